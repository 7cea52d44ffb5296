// How a fuzz target reports a broken property. Under libFuzzer the process must crash so that
// the input is saved; the regression test installs a handler that throws, so that one bad file
// fails one test case and the others still run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace fuzz {

inline std::function<void(const std::string&)>& failureHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

// Escapes every byte outside printable ASCII, so that a report can be pasted back as input.
inline std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    }
  }
  return out;
}

[[noreturn]] inline void fail(const std::string& what) {
  if (auto& handler = failureHandler()) handler(what);
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::abort();
}

// `detail` is only built when the property fails.
template <class Detail>
inline void Expect(bool ok, std::string_view property, Detail&& detail) {
  if (ok) return;
  fail(std::string(property) + ": " + std::string(detail()));
}

inline void Expect(bool ok, std::string_view property) {
  if (!ok) fail(std::string(property));
}

}  // namespace fuzz
