/*
 * Builds the bytes that answer a WebSocket upgrade request, placing a value hashed from the
 * client's key into ready-made header text.
 */
#include "internal/pusher/ws_accept.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/uuid/detail/sha1.hpp>

namespace pusher::ws {

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(key.data(), key.size());
  sha.process_bytes(guid.data(), guid.size());
  boost::uuids::detail::sha1::digest_type words;
  sha.get_digest(words);
  unsigned char digest[20];
  // The digest is read as five 32-bit words and laid out most significant byte first, whatever the
  // host's byte order: b = 0 shifts by 24, b = 3 by 0.
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
  }
  std::string out(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
  // 20 bytes encode to 28 characters; the resize keeps just what encode says it wrote.
  out.resize(boost::beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

std::string UpgradeAnswer(std::string_view key, bool expectContinue) {
  std::string out;
  if (expectContinue) out = "HTTP/1.1 100 Continue\r\nServer: pusher\r\nContent-Length: 0\r\n\r\n";
  out +=
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(AcceptKey(key)).append("\r\nServer: pusher\r\n\r\n");
  return out;
}

}  // namespace pusher::ws
