#include "internal/wire/deflate.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace pusher {

namespace {

// Raw DEFLATE (no zlib header), the protocol's 32 KB window. Small JSON messages compress
// nearly as well at the fastest level as at the default, for a fraction of the time.
constexpr int windowBits = -15;
constexpr int level = 1;
constexpr int memLevel = 8;
constexpr unsigned char flushTail[4] = {0x00, 0x00, 0xff, 0xff};
// Shorter messages (joins, leaves, short answers) gain a few bytes for the ~3 us a message
// costs to compress whatever its size: they go as they are.
constexpr size_t minDeflated = 128;

// One stream per thread, reset before each message: a message never refers to another, and
// the state costs each thread once, not each connection.
struct Deflater {
  z_stream s{};
  bool ok = deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  ~Deflater() {
    if (ok) deflateEnd(&s);
  }
};

struct Inflater {
  z_stream s{};
  bool ok = inflateInit2(&s, windowBits) == Z_OK;
  std::vector<char> out;  // the last message decompressed
  ~Inflater() {
    if (ok) inflateEnd(&s);
  }
};

Bytef* bytes(const void* p) { return static_cast<Bytef*>(const_cast<void*>(p)); }

}  // namespace

void DeflateMessage(std::string_view text, std::string& out) {
  thread_local Deflater d;
  out.clear();
  if (!d.ok || deflateReset(&d.s) != Z_OK) return;
  z_stream& s = d.s;
  out.resize(deflateBound(&s, text.size()) + 8);
  s.next_in = bytes(text.data());
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = bytes(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_SYNC_FLUSH);
  // The flush is complete only once it leaves room unused.
  while ((rc == Z_OK || rc == Z_BUF_ERROR) && s.avail_out == 0) {
    const size_t used = out.size();
    out.resize(used * 2);
    s.next_out = bytes(out.data() + used);
    s.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&s, Z_SYNC_FLUSH);
  }
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    out.clear();
    return;
  }
  out.resize(out.size() - s.avail_out);
  if (out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, flushTail, 4) == 0) {
    out.resize(out.size() - 4);
  }
}

Inflated InflateMessage(std::string_view compressed, size_t limit, std::string_view& out) {
  thread_local Inflater f;
  out = {};
  // No bytes at all is not DEFLATE, but can only mean an empty message.
  if (compressed.empty()) return Inflated::ok;
  if (!f.ok || inflateReset(&f.s) != Z_OK) return Inflated::corrupt;
  z_stream& s = f.s;
  // One byte past the limit tells a message that is too long; zlib writes nothing beyond.
  if (f.out.size() < limit + 1) f.out.resize(limit + 1);
  s.next_out = bytes(f.out.data());
  s.avail_out = static_cast<uInt>(limit + 1);
  auto run = [&s](const void* p, size_t n, int flush) {
    s.next_in = bytes(p);
    s.avail_in = static_cast<uInt>(n);
    return inflate(&s, flush);
  };
  int rc = run(compressed.data(), compressed.size(), Z_SYNC_FLUSH);
  const bool more = rc == Z_OK || rc == Z_BUF_ERROR;
  // The tail is an empty block of its own: inflate stops right after it (Z_BLOCK), where a
  // message that ended between blocks leaves it.
  if (more && s.avail_in == 0 && s.avail_out > 0) rc = run(flushTail, sizeof flushTail, Z_BLOCK);
  const size_t produced = limit + 1 - s.avail_out;
  if (produced > limit) return Inflated::tooBig;
  // Whole: the sender's final block ended it, or all of it was read and inflate stands
  // between blocks (bit 128 of data_type).
  const bool ended = rc == Z_STREAM_END && s.avail_in == 0;
  const bool between =
      (rc == Z_OK || rc == Z_BUF_ERROR) && s.avail_in == 0 && (s.data_type & 128) != 0;
  if (!ended && !between) return Inflated::corrupt;
  out = std::string_view(f.out.data(), produced);
  return Inflated::ok;
}

std::string_view EncodedMessage::Deflated() const {
  if (text.size() < minDeflated) return {};
  std::call_once(made, [this] {
    thread_local std::string scratch;
    DeflateMessage(text, scratch);
    if (scratch.size() < text.size()) deflated.assign(scratch);
  });
  return deflated;
}

}  // namespace pusher
