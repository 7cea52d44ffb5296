// The server's half of the WebSocket opening handshake once the request has been checked
// (checkHandshake): the 101 answer, written by the endpoint before the connection starts.
#pragma once

#include <string>
#include <string_view>

namespace pusher::ws {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + the protocol's
// GUID)).
std::string AcceptKey(std::string_view key);
// The whole 101 answer for that key, headers and blank line; after a "100 Continue" answer when
// the request said "Expect: 100-continue".
std::string UpgradeAnswer(std::string_view key, bool expectContinue = false);

}  // namespace pusher::ws
