#include "internal/core/exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace core {
namespace {

std::atomic<void (*)()> fatalCleanup{nullptr};

}  // namespace

void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void Fatal(std::string_view text) {
  if (auto cleanup = fatalCleanup.load()) cleanup();
  std::string line(text);
  line += '\n';
  log::WriteStderr(line);
  Exit(2);
}

void Refuse(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  log::Error(msg, attrs);
  Exit(1);
}

void OnFatal(void (*cleanup)()) { fatalCleanup.store(cleanup); }

}  // namespace core
