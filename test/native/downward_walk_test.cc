#include "project/downward_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace quillfen {
namespace {

class TreeWalkTest : public TempDirTest {
 protected:
  void write(const std::string& relative, const std::string& content = "") {
    std::string path = dir_;
    size_t start = 0;
    while (true) {
      const size_t slash = relative.find('/', start);
      if (slash == std::string::npos)
        break;
      mkdir((dir_ + "/" + relative.substr(0, slash)).c_str(), 0755);
      start = slash + 1;
    }
    const int fd = open((dir_ + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << relative;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  // The walk's result with `lanes` threads running lanes at once.
  TreeWalkResult walk(int lanes, TreeWalkOptions options = {}) {
    TreeWalk walk(dir_, std::move(options));
    EXPECT_EQ(walk.start(), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; i++)
      threads.emplace_back([&walk] { EXPECT_TRUE(walk.runLane(nullptr)); });
    for (std::thread& thread : threads)
      thread.join();
    return walk.finish();
  }
};

std::vector<std::string> split(const std::string& encoded) {
  std::vector<std::string> paths;
  size_t start = 0;
  for (size_t nul; (nul = encoded.find('\0', start)) != std::string::npos; start = nul + 1)
    paths.push_back(encoded.substr(start, nul - start));
  return paths;
}

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr)
    count++;
  closedir(dir);
  return count;
}

TEST_F(TreeWalkTest, LanesOnManyThreadsListWhatOneLaneLists) {
  std::vector<std::string> expected;
  for (int d = 0; d < 40; d++) {
    for (int f = 0; f < 5; f++) {
      const std::string file =
          "d" + std::to_string(d) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f);
      write(file);
      expected.push_back(file);
    }
  }
  std::sort(expected.begin(), expected.end());
  const TreeWalkResult one = walk(1);
  EXPECT_EQ(split(one.encoded), expected);
  EXPECT_EQ(one.count, expected.size());
  for (int run = 0; run < 20; run++)
    EXPECT_EQ(walk(6).encoded, one.encoded);
}

// Whole paths sort bytewise: "a-b" (0x2d) before "a/b" (0x2f), a byte above 0x7f last.
TEST_F(TreeWalkTest, SortsWholePathsBytewise) {
  for (const char* file : {"a0", "a/b", "a-b", "\xff", "B", "a/a/z"})
    write(file);
  EXPECT_EQ(split(walk(3).encoded),
            (std::vector<std::string>{"B", "a-b", "a/a/z", "a/b", "a0", "\xff"}));
}

TEST_F(TreeWalkTest, CallerPatternsRankAboveIgnoreFilesWhichRankAboveExtraFiles) {
  write(".gitignore", "*.log\n!keep.txt\n");
  write("extra", "*.txt\nother\n");
  write("sub/.gitignore", "!deep.log\n");
  for (const char* file : {"a.log", "keep.txt", "drop.txt", "other", "sub/deep.log", "sub/x.log"})
    write(file);
  TreeWalkOptions options;
  options.patterns = {"!a.log", "sub/"};
  options.ignoreFiles = {dir_ + "/extra"};
  EXPECT_EQ(split(walk(2, options).encoded),
            (std::vector<std::string>{".gitignore", "a.log", "extra", "keep.txt"}));
  options.patterns = {};
  EXPECT_EQ(split(walk(2, options).encoded),
            (std::vector<std::string>{".gitignore", "extra", "keep.txt", "sub/.gitignore",
                                      "sub/deep.log"}));
  options.useIgnoreFiles = false;
  EXPECT_EQ(split(walk(2, options).encoded),
            (std::vector<std::string>{".gitignore", "a.log", "extra", "sub/.gitignore",
                                      "sub/deep.log", "sub/x.log"}));
}

// A stopped walk returns at once and, destroyed unfinished, closes every descriptor it opened.
TEST_F(TreeWalkTest, StopEndsLanesAndDestructionClosesDescriptors) {
  for (int d = 0; d < 100; d++)
    write("d" + std::to_string(d) + "/f");
  const size_t before = openDescriptors();
  {
    TreeWalk walk(dir_, {});
    ASSERT_EQ(walk.start(), 0);
    const std::atomic<int32_t> stop{1};
    EXPECT_FALSE(walk.runLane(&stop));
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(TreeWalkTest, ARootThatCannotBeOpenedGivesItsErrno) {
  write("file");
  EXPECT_EQ(TreeWalk(dir_ + "/missing", {}).start(), ENOENT);
  EXPECT_EQ(TreeWalk(dir_ + "/file", {}).start(), ENOTDIR);
}

}  // namespace
}  // namespace quillfen
