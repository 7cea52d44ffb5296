// Every seed and every saved crash of the fuzz targets, run through the same property checks
// with the normal compiler, so that CI keeps a fixed fault fixed without needing clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fuzz/check.h"
#include "tests/fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

// The name is also the directory name under corpus and regressions, and the start of the test's
// name.
struct Target {
  std::string name;
  std::function<void(std::string_view)> run;
};

const std::vector<Target>& targets() {
  // Static because each Input keeps a pointer to an element: the vector must outlive the tests and
  // never change.
  static const std::vector<Target> all = {
      {"client_message", fuzz::ClientMessage},
      {"redis_event", fuzz::RedisEvent},
      {"typeid", fuzz::TypeID},
      {"email", fuzz::Email},
      {"http_request", fuzz::HttpRequest},
  };
  return all;
}

struct Input {
  const Target* target;
  fs::path file;
};

// GoogleTest finds this by argument-dependent lookup and shows the path as the parameter's value.
void PrintTo(const Input& in, std::ostream* os) { *os << in.file.string(); }

// tests/fuzz/corpus/<target>/* and tests/fuzz/regressions/<target>/*, in a stable order.
std::vector<Input> inputs() {
  std::vector<Input> out;
  const fs::path root = fs::path(PUSHER_SOURCE_DIR) / "tests" / "fuzz";
  for (const Target& t : targets()) {
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = root / kind / t.name;
      // A target may lack either directory; it then adds no tests from there.
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // directory_iterator gives no fixed order, and the tests are numbered and run in this one.
      std::sort(files.begin(), files.end());
      for (auto& f : files) out.push_back({&t, f});
    }
  }
  return out;
}

class FuzzInput : public testing::TestWithParam<Input> {};

TEST_P(FuzzInput, HoldsEveryProperty) {
  const Input& in = GetParam();
  std::ifstream f(in.file, std::ios::binary);
  ASSERT_TRUE(f) << in.file;
  const std::string data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // Set before the run, so a broken property unwinds to the catch below and is reported with its
  // file.
  fuzz::failureHandler() = [](const std::string& what) { throw std::runtime_error(what); };
  try {
    in.target->run(data);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << in.file << ": " << e.what();
  }
}

// GoogleTest wants unique names of letters, digits and underscores: the email seed a-1.txt becomes
// email_corpus_a_1_txt. Files in one directory must therefore differ in more than punctuation.
std::string testName(const testing::TestParamInfo<Input>& info) {
  std::string name = info.param.target->name + "_" +
                     info.param.file.parent_path().parent_path().filename().string() + "_" +
                     info.param.file.filename().string();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

// The directories are listed when the test program starts, so a newly saved file needs no rebuild.
INSTANTIATE_TEST_SUITE_P(Saved, FuzzInput, testing::ValuesIn(inputs()), testName);

}  // namespace
