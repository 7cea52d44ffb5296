// The WebSocket opening handshake: whether a request is one we accept (CheckHandshake), and the
// server's 101 answer, written by the endpoint before the connection starts.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/handler.h"

namespace pusher {

// Why a request is not a WebSocket opening handshake we accept: the HTTP status, our text for
// the body and the log, and the header that tells the client what is needed (may be empty).
struct HandshakeRefusal {
  boost::beast::http::status status;
  std::string text;
  boost::beast::http::field hintField = boost::beast::http::field::unknown;
  std::string hintValue;
};
std::optional<HandshakeRefusal> CheckHandshake(const http::RequestMessage& req);
// The request's Sec-WebSocket-Key without the blanks around it.
std::string_view RequestKey(const http::RequestMessage& req);
// ws::NegotiateDeflate over all of the request's Sec-WebSocket-Extensions headers.
std::optional<std::string> NegotiateDeflate(const http::RequestMessage& req);

}  // namespace pusher

namespace pusher::ws {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + the protocol's
// GUID)).
std::string AcceptKey(std::string_view key);
// The Sec-WebSocket-Extensions answer to a client's offers: permessage-deflate with
// server_no_context_takeover and client_no_context_takeover, for the first offer of it that is
// well-formed and asks nothing we cannot honour (a server window below 15 bits: every message
// is compressed once, with the full window, for all its receivers). Nothing when no offer is
// acceptable or the header does not parse; the extension is then declined, not the handshake.
std::optional<std::string> NegotiateDeflate(std::string_view offers);
// The whole 101 answer for that key, headers and blank line; after a "100 Continue" answer when
// the request said "Expect: 100-continue". `extensions`: the Sec-WebSocket-Extensions value
// (none when empty).
std::string UpgradeAnswer(std::string_view key, bool expectContinue = false,
                          std::string_view extensions = {});

}  // namespace pusher::ws
