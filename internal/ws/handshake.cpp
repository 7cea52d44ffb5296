/*
 * Checks a request as a WebSocket opening handshake and builds the bytes of the 101 answer.
 * CheckHandshake names the first thing wrong or returns nothing; the key it accepted is then what
 * RequestKey reads and AcceptKey hashes. Compression is settled separately: the extension headers
 * are joined into one list and parsed into offers, and the first acceptable one gives the value
 * for UpgradeAnswer. No state is kept between calls, and UpgradeAnswer does not look at the key's
 * form, so the check has to come first.
 */
#include "internal/ws/handshake.h"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <vector>

namespace pusher {

namespace beasthttp = boost::beast::http;
using beasthttp::field;
using beasthttp::status;

namespace {

// Strips spaces and tabs only; a value of nothing but blanks ends up empty. The result points into
// the caller's string and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any of the header's values lists `token` (comma-separated, any letter case).
bool hasToken(const http::RequestMessage& req, field name, std::string_view token) {
  // A header may be repeated, with "upgrade" on its second line only, so every line is searched.
  auto [it, end] = req.equal_range(name);
  for (; it != end; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      // For "keep-alive, Upgrade" the first piece is "keep-alive" and the second " Upgrade",
      // trimmed before comparing. Without a comma, substr takes the whole rest, so the last piece
      // is compared before the loop breaks.
      if (boost::beast::iequals(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Base64 with padding of exactly 16 bytes: 22 characters of the alphabet and "==".
bool isWebSocketKey(std::string_view key) {
  // 16 bytes are five groups of three and one byte over: 5 * 4 + 2 = 22 characters, then two pads.
  // The size is tested first because substr(22) throws on a shorter key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

// The order decides which refusal a client sees: a POST that asks for no upgrade gets 426, and
// only one with both upgrade headers gets 405.
std::optional<HandshakeRefusal> CheckHandshake(const http::RequestMessage& req) {
  auto needUpgrade = [](std::string text) {
    return HandshakeRefusal{status::upgrade_required, std::move(text), field::upgrade, "websocket"};
  };
  auto bad = [](std::string text, field hint = field::unknown, std::string value = "") {
    return HandshakeRefusal{status::bad_request, std::move(text), hint, std::move(value)};
  };
  // Beast gives the version as ten times the major number plus the minor, so 11 is HTTP/1.1.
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
  // Counted first, since req[...] yields a single value and would hide a repeated header.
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

std::optional<std::string> NegotiateDeflate(const http::RequestMessage& req) {
  std::string offers;
  auto [it, end] = req.equal_range(field::sec_websocket_extensions);
  for (; it != end; ++it) {
    // Repeated headers mean the same as one comma-separated list. Joined, they also parse as one:
    // a malformed line declines the offers of the others too.
    if (!offers.empty()) offers += ',';
    offers.append(it->value());
  }
  if (offers.empty()) return std::nullopt;
  return ws::NegotiateDeflate(offers);
}

}  // namespace pusher

namespace pusher::ws {

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as its base64 text, not decoded, with the GUID straight after it.
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(key.data(), key.size());
  sha.process_bytes(guid.data(), guid.size());
  boost::uuids::detail::sha1::digest_type words;
  sha.get_digest(words);
  unsigned char digest[20];
  // The five 32-bit words are laid out high byte first, whatever the machine's own order: for i =
  // 1, b = 2 the word shifted right by 8 gives digest[6].
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
  }
  std::string out(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

namespace {

struct Param {
  std::string name;
  // No value and an empty one differ: a bare client_max_window_bits is accepted, while
  // client_max_window_bits="" is declined.
  std::optional<std::string> value;
};
struct Offer {
  std::string name;
  std::vector<Param> params;
};

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The extension list of Sec-WebSocket-Extensions: 1#(token *(";" token ["=" (token |
// quoted-string)])), blanks allowed around the separators; nothing when it does not parse.
std::optional<std::vector<Offer>> parseOffers(std::string_view s) {
  // The one cursor all the lambdas share. Each leaves it just past what it took, and s[at] is read
  // only after a check against the end.
  size_t at = 0;
  auto blanks = [&] {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  };
  auto token = [&]() -> std::optional<std::string> {
    const size_t from = at;
    while (at < s.size() && isTokenChar(s[at])) ++at;
    if (at == from) return std::nullopt;
    return std::string(s.substr(from, at - from));
  };
  auto quoted = [&]() -> std::optional<std::string> {
    std::string out;
    for (++at; at < s.size(); ++at) {
      char c = s[at];
      if (c == '"') {
        ++at;
        return out;
      }
      // The character after a backslash is taken literally, so \" does not close the string; a
      // backslash at the very end is an error.
      if (c == '\\') {
        if (++at == s.size()) return std::nullopt;
        c = s[at];
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
      out.push_back(c);
    }
    return std::nullopt;
  };
  std::vector<Offer> offers;
  while (true) {
    blanks();
    // Empty elements of the list are allowed and ignored.
    if (at < s.size() && s[at] == ',') {
      ++at;
      continue;
    }
    if (at == s.size()) break;
    Offer offer;
    auto name = token();
    if (!name) return std::nullopt;
    offer.name = std::move(*name);
    blanks();
    while (at < s.size() && s[at] == ';') {
      ++at;
      blanks();
      Param p;
      auto pname = token();
      if (!pname) return std::nullopt;
      p.name = std::move(*pname);
      blanks();
      if (at < s.size() && s[at] == '=') {
        ++at;
        blanks();
        p.value = at < s.size() && s[at] == '"' ? quoted() : token();
        if (!p.value) return std::nullopt;
        blanks();
      }
      offer.params.push_back(std::move(p));
    }
    // Only a comma or the end may follow an offer, so "a b" fails at the b. The comma stays for
    // the next round, which skips it like an empty element.
    if (at < s.size() && s[at] != ',') return std::nullopt;
    offers.push_back(std::move(offer));
  }
  if (offers.empty()) return std::nullopt;
  return offers;
}

// A window size: a decimal from 8 to 15 without leading zeros.
std::optional<int> windowBits(std::string_view v) {
  if (v.size() == 1 && v[0] >= '8' && v[0] <= '9') return v[0] - '0';
  // "15" gives 10 + 5; "08" and "16" match neither form.
  if (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5') return 10 + (v[1] - '0');
  return std::nullopt;
}

// The answer to one permessage-deflate offer, or nothing when it must be declined.
std::optional<std::string> answer(const Offer& offer) {
  bool serverNoTakeover = false, clientNoTakeover = false, clientBits = false;
  std::optional<int> serverBits;
  for (const Param& p : offer.params) {
    // True the first time a parameter is seen and false on a repeat, which declines the whole
    // offer.
    auto once = [&](bool& seen) {
      if (seen) return false;
      return seen = true;
    };
    if (boost::beast::iequals(p.name, "server_no_context_takeover")) {
      if (p.value || !once(serverNoTakeover)) return std::nullopt;
    } else if (boost::beast::iequals(p.name, "client_no_context_takeover")) {
      if (p.value || !once(clientNoTakeover)) return std::nullopt;
    } else if (boost::beast::iequals(p.name, "server_max_window_bits")) {
      // A set serverBits doubles as the mark that the parameter was already seen.
      if (serverBits || !p.value) return std::nullopt;
      serverBits = windowBits(*p.value);
      if (!serverBits) return std::nullopt;
    } else if (boost::beast::iequals(p.name, "client_max_window_bits")) {
      if (!once(clientBits) || (p.value && !windowBits(*p.value))) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Our messages are compressed once for every receiver, with the whole window.
  if (serverBits && *serverBits != 15) return std::nullopt;
  // Both sides start each message afresh, whatever the offer said: no connection keeps a
  // compressor or a decompressor between its messages. The client's window is left as it
  // offered: ours reads any.
  std::string out = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  // Named only when the client offered it, and by now the value can only be 15.
  if (serverBits) out += "; server_max_window_bits=15";
  return out;
}

}  // namespace

std::optional<std::string> NegotiateDeflate(std::string_view offers) {
  auto parsed = parseOffers(offers);
  if (!parsed) return std::nullopt;
  for (const Offer& offer : *parsed) {
    if (!boost::beast::iequals(offer.name, "permessage-deflate")) continue;
    // A declined offer does not end the search: in "permessage-deflate; server_max_window_bits=10,
    // permessage-deflate" the second one is accepted.
    if (auto accepted = answer(offer)) return accepted;
  }
  return std::nullopt;
}

std::string UpgradeAnswer(std::string_view key, bool expectContinue, std::string_view extensions) {
  std::string out;
  if (expectContinue) out = "HTTP/1.1 100 Continue\r\nServer: pusher\r\nContent-Length: 0\r\n\r\n";
  out +=
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(AcceptKey(key));
  // The accept line is still open here, so this header starts with its own line break; the last
  // append closes whichever line came last and adds the blank one.
  if (!extensions.empty()) out.append("\r\nSec-WebSocket-Extensions: ").append(extensions);
  out.append("\r\nServer: pusher\r\n\r\n");
  return out;
}

}  // namespace pusher::ws
