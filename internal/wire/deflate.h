// permessage-deflate without context takeover: each message is compressed and decompressed on
// its own, with a stream each thread keeps and resets between messages, so that no connection
// holds compression state. EncodedMessage is a server message encoded once for all its
// receivers, with its compressed form made at the first one that negotiated compression.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pusher {

// Raw DEFLATE of one whole message, flushed, without the 00 00 ff ff the flush ends with.
void DeflateMessage(std::string_view text, std::string& out);

enum class Inflated { ok, tooBig, corrupt };
// Decompresses one whole message (the 00 00 ff ff is appended here) into the thread's buffer,
// which `out` then views until the next call on this thread. The buffer holds `limit` + 1
// bytes: output beyond `limit` stops it as tooBig, so no message grows past that. corrupt: not
// a DEFLATE stream, or one that ends inside a block or refers to bytes before the message.
Inflated InflateMessage(std::string_view compressed, size_t limit, std::string_view& out);

class EncodedMessage {
 public:
  explicit EncodedMessage(std::string text) : text(std::move(text)) {}
  EncodedMessage(const EncodedMessage&) = delete;
  EncodedMessage& operator=(const EncodedMessage&) = delete;

  const std::string& Text() const { return text; }
  size_t size() const { return text.size(); }
  // The message compressed, made on the first call (from any thread; callers meanwhile wait
  // for it) and shared by every later one; empty when the message is short (under 128 bytes)
  // or compressing does not make it shorter.
  std::string_view Deflated() const;

 private:
  const std::string text;
  mutable std::once_flag made;
  mutable std::string deflated;
};

using Encoded = std::shared_ptr<const EncodedMessage>;
inline Encoded MakeEncoded(std::string text) {
  return std::make_shared<const EncodedMessage>(std::move(text));
}

}  // namespace pusher
