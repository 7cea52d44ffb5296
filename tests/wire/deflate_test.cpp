// Messages compressed and decompressed one at a time: what goes out decompresses to the same
// text with any raw inflater, no message depends on one before it (no connection needs a
// stream of its own), and decompression never grows past its limit.
#include "internal/wire/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using pusher::DeflateMessage;
using pusher::Inflated;
using pusher::InflateMessage;

const std::string tail("\x00\x00\xff\xff", 4);

// A JSON message of the kind the service sends, `n` bytes or a little more.
std::string typical(size_t n, int seed = 0) {
  std::string out = "{\"type\":\"message\",\"channel\":\"network:n1\",\"humanId\":\"h" +
                    std::to_string(seed) + "\",\"payload\":[";
  for (int i = 0; out.size() < n; ++i) {
    out += "{\"id\":" + std::to_string(i * 7 + seed) + ",\"text\":\"hello there\",\"ok\":true},";
  }
  out.back() = ']';
  return out + "}";
}

// Compresses `parts` as a client that keeps its context would: one stream, flushed after each
// message, the tail taken off.
std::vector<std::string> withContext(const std::vector<std::string>& parts, int flush) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::string> out;
  for (const auto& p : parts) {
    std::string buf(p.size() + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    s.avail_in = static_cast<uInt>(p.size());
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    deflate(&s, flush);
    buf.resize(buf.size() - s.avail_out);
    if (buf.size() >= 4 && buf.substr(buf.size() - 4) == tail) buf.resize(buf.size() - 4);
    out.push_back(buf);
  }
  deflateEnd(&s);
  return out;
}

// What a client's own raw inflater makes of a compressed message, the tail put back.
std::string clientInflate(const std::string& body) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string in = body + tail, out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}

TEST(Deflate, EachMessageStandsAlone) {
  const std::string a = typical(2000, 1), b = typical(2000, 2);
  std::string first, again, other;
  DeflateMessage(a, first);
  DeflateMessage(b, other);
  DeflateMessage(a, again);
  // The same text compresses to the same bytes whatever went before: nothing carried over.
  EXPECT_EQ(first, again);
  EXPECT_LT(first.size(), a.size() / 4);
  EXPECT_NE(first.substr(first.size() >= 4 ? first.size() - 4 : 0), tail);
  EXPECT_EQ(clientInflate(first), a);
  EXPECT_EQ(clientInflate(other), b);

  std::string_view out;
  ASSERT_EQ(InflateMessage(other, 32768, out), Inflated::ok);
  EXPECT_EQ(out, b);
  ASSERT_EQ(InflateMessage(first, 32768, out), Inflated::ok);
  EXPECT_EQ(out, a);

  // A client that kept its context: its second message refers back into the first, which
  // our decompressor never keeps.
  auto kept = withContext({a, a}, Z_SYNC_FLUSH);
  ASSERT_EQ(InflateMessage(kept[0], 32768, out), Inflated::ok);
  EXPECT_EQ(out, a);
  EXPECT_EQ(InflateMessage(kept[1], 32768, out), Inflated::corrupt);
}

TEST(Inflate, WholeMessagesWithinTheLimitOnly) {
  const size_t limit = 32768;
  const std::string atLimit(limit, 'a'), past(limit + 1, 'a');
  std::string z;
  struct Case {
    std::string name;
    std::string compressed;
    Inflated want;
    size_t size = 0;
  };
  DeflateMessage(atLimit, z);
  const std::string atLimitZ = z;
  DeflateMessage(past, z);
  const std::string pastZ = z;
  // About 10 KB that would make 10 MB.
  const std::string bomb = withContext({std::string(10 << 20, '\0')}, Z_SYNC_FLUSH)[0];
  ASSERT_LT(bomb.size(), 16u * 1024);
  const std::string text = typical(500);
  DeflateMessage(text, z);
  const std::string textZ = z;
  const Case cases[] = {
      {"exactly the limit", atLimitZ, Inflated::ok, limit},
      {"one byte past it", pastZ, Inflated::tooBig},
      {"a bomb", bomb, Inflated::tooBig},
      {"no bytes at all", "", Inflated::ok, 0},
      {"an empty message as one byte", std::string(1, '\0'), Inflated::ok, 0},
      // Some clients end each message with a final block instead of the flush.
      {"ended by a final block", withContext({text}, Z_FINISH)[0], Inflated::ok, text.size()},
      {"cut inside a block", textZ.substr(0, textZ.size() / 2), Inflated::corrupt},
      {"not DEFLATE", "\xff\xff\xff\xff", Inflated::corrupt},
      {"bytes after a final block", withContext({text}, Z_FINISH)[0] + "x", Inflated::corrupt},
  };
  for (const auto& c : cases) {
    std::string_view out;
    EXPECT_EQ(InflateMessage(c.compressed, limit, out), c.want) << c.name;
    if (c.want == Inflated::ok) {
      EXPECT_EQ(out.size(), c.size) << c.name;
    }
  }
}

// The compressed form is made once, whichever thread asks first, and shared by every receiver;
// a message compression would not shorten goes as it is.
TEST(EncodedMessage, CompressedOnceForEveryReceiver) {
  const auto msg = pusher::MakeEncoded(typical(3000));
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = msg->Deflated().data(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const char*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(clientInflate(std::string(msg->Deflated())), msg->Text());
  EXPECT_EQ(pusher::MakeEncoded("{\"type\":\"x\"}")->Deflated(), "");
  std::string noise;
  for (uint32_t x = 1; noise.size() < 300; x = x * 1103515245 + 12345) {
    noise.push_back(static_cast<char>(x >> 24));
  }
  EXPECT_EQ(pusher::MakeEncoded(noise)->Deflated(), "");
}

}  // namespace
