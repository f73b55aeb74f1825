// What several native tests need: seeded bytes, encoded path lists, and a fixture that gives each
// test a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillfen {

// Tests that repeat a race many times divide their repetitions by this. Under ThreadSanitizer,
// where every memory access costs many times more, fewer repetitions still give it the
// interleavings it checks, and keep its run short.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kRepeatDivisor = 8;
#else
inline constexpr int kRepeatDivisor = 1;
#endif

using Bytes = std::vector<uint8_t>;

// `length` bytes of a xorshift sequence started from `seed`.
inline Bytes seededBytes(size_t length, uint32_t seed) {
  Bytes bytes(length);
  uint32_t x = seed | 1;
  for (uint8_t& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return bytes;
}

// Paths, each followed by one NUL.
inline Bytes encodeList(const std::vector<std::string>& paths) {
  Bytes list;
  for (const std::string& path : paths) {
    list.insert(list.end(), path.begin(), path.end());
    list.push_back(0);
  }
  return list;
}

// Each test gets a fresh temporary directory (its real path in dir_), removed at the end.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillfen-native-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(pattern, resolved), nullptr);
    dir_ = resolved;
  }

  void TearDown() override {
    if (!previous_.empty()) {
      ASSERT_EQ(chdir(previous_.c_str()), 0);
    }
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Makes the directory the current one until the test ends.
  void enterDir() {
    char previous[PATH_MAX];
    ASSERT_EQ(getcwd(previous, sizeof previous), previous);
    previous_ = previous;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  std::string dir_;

 private:
  std::string previous_;
};

}  // namespace quillfen
