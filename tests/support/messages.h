// Client messages as the tests write them: string payloads only, channel ids taken as they are.
#pragma once

#include <string>

namespace testsupport {

inline std::string SubscribeJson(const std::string& channel) {
  return "{\"type\":\"subscribe\",\"channel\":\"" + channel + "\"}";
}
inline std::string UnsubscribeJson(const std::string& channel) {
  return "{\"type\":\"unsubscribe\",\"channel\":\"" + channel + "\"}";
}
inline std::string BroadcastJson(const std::string& channel, const std::string& payload) {
  return "{\"type\":\"message\",\"channel\":\"" + channel + "\",\"payload\":\"" + payload + "\"}";
}

}  // namespace testsupport
