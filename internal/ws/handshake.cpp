#include "internal/ws/handshake.h"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/uuid/detail/sha1.hpp>

namespace pusher {

namespace beasthttp = boost::beast::http;
using beasthttp::field;
using beasthttp::status;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any of the header's values lists `token` (comma-separated, any letter case).
bool hasToken(const http::RequestMessage& req, field name, std::string_view token) {
  auto [it, end] = req.equal_range(name);
  for (; it != end; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      if (boost::beast::iequals(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Base64 with padding of exactly 16 bytes: 22 characters of the alphabet and "==".
bool isWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

std::optional<HandshakeRefusal> CheckHandshake(const http::RequestMessage& req) {
  auto needUpgrade = [](std::string text) {
    return HandshakeRefusal{status::upgrade_required, std::move(text), field::upgrade, "websocket"};
  };
  auto bad = [](std::string text, field hint = field::unknown, std::string value = "") {
    return HandshakeRefusal{status::bad_request, std::move(text), hint, std::move(value)};
  };
  if (req.version() != 11) return needUpgrade("a WebSocket upgrade needs HTTP/1.1");
  if (!hasToken(req, field::connection, "upgrade")) {
    return needUpgrade("the Connection header does not ask for an upgrade");
  }
  if (!hasToken(req, field::upgrade, "websocket")) {
    return needUpgrade("the Upgrade header does not ask for websocket");
  }
  if (req.method() != beasthttp::verb::get) {
    return HandshakeRefusal{status::method_not_allowed, "a WebSocket upgrade needs a GET request",
                            field::allow, "GET"};
  }
  switch (req.count(field::sec_websocket_key)) {
    case 0:
      return bad("the Sec-WebSocket-Key header is missing");
    case 1:
      if (!isWebSocketKey(trim(req[field::sec_websocket_key]))) {
        return bad("the Sec-WebSocket-Key header is not 16 bytes in base64");
      }
      break;
    default:
      return bad("the Sec-WebSocket-Key header is repeated");
  }
  if (req.count(field::sec_websocket_version) != 1 ||
      trim(req[field::sec_websocket_version]) != "13") {
    return bad("only WebSocket version 13 is supported", field::sec_websocket_version, "13");
  }
  return std::nullopt;
}

std::string_view RequestKey(const http::RequestMessage& req) {
  return trim(req[field::sec_websocket_key]);
}

}  // namespace pusher

namespace pusher::ws {

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(key.data(), key.size());
  sha.process_bytes(guid.data(), guid.size());
  boost::uuids::detail::sha1::digest_type words;
  sha.get_digest(words);
  unsigned char digest[20];
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
  }
  std::string out(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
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
