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

std::vector<std::string> split(std::string_view encoded) {
  std::vector<std::string> paths;
  size_t start = 0;
  for (size_t nul; (nul = encoded.find('\0', start)) != std::string::npos; start = nul + 1)
    paths.emplace_back(encoded.substr(start, nul - start));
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
  EXPECT_EQ(split(one.paths()), expected);
  EXPECT_EQ(one.count, expected.size());
  for (int run = 0; run < 20; run++)
    EXPECT_EQ(walk(6).paths(), one.paths());
}

// The lanes write the result in pieces cut from the top directories down: trees that cut into
// few pieces or many, with empty directories among them, come out as one lane writes them.
TEST_F(TreeWalkTest, AnyNumberOfLanesWritesTheSameResultForAnyShapeOfTree) {
  std::vector<std::string> files;
  std::string chain;
  for (int level = 0; level < 12; level++)
    chain += "c" + std::to_string(level) + "/";
  for (int f = 0; f < 30; f++)
    files.push_back(chain + "f" + std::to_string(f));
  for (int d = 0; d < 150; d++)
    files.push_back("wide/d" + std::to_string(d) + "/f");
  files.push_back("top");
  for (const std::string& file : files)
    write(file);
  for (const char* empty : {"empty", "wide/empty", "wide/d7/empty"})
    ASSERT_EQ(mkdir((dir_ + "/" + empty).c_str(), 0755), 0);
  std::sort(files.begin(), files.end());
  for (const bool listDirectories : {false, true}) {
    TreeWalkOptions options;
    options.listDirectories = listDirectories;
    const TreeWalkResult one = walk(1, options);
    if (!listDirectories) {
      EXPECT_EQ(split(one.paths()), files);
    }
    for (const int lanes : {2, 3, 8, 13})
      EXPECT_EQ(walk(lanes, options).paths(), one.paths()) << lanes << " lanes";
  }
}

// Whole paths sort bytewise: "a-b" (0x2d) before "a/b" (0x2f), a byte above 0x7f last.
TEST_F(TreeWalkTest, SortsWholePathsBytewise) {
  for (const char* file : {"a0", "a/b", "a-b", "\xff", "B", "a/a/z"})
    write(file);
  EXPECT_EQ(split(walk(3).paths()),
            (std::vector<std::string>{"B", "a-b", "a/a/z", "a/b", "a0", "\xff"}));
}

// Each directory's entries are sorted by themselves and the listings put together: names that
// share a start with a directory's name, with bytes on either side of "/", must still land where
// the sort of the whole paths puts them, with and without the directories' own entries.
TEST_F(TreeWalkTest, ListingsOfDirectoriesMergeInWholePathOrder) {
  const std::vector<std::string> names = {"a", "a.", "a-", "a0", "aa", "a\xff", "b"};
  std::vector<std::string> files;
  std::vector<std::string> directories;
  for (const std::string& top : names) {
    // Odd names are files here, even ones directories holding the same names again.
    const size_t index = &top - names.data();
    if (index % 2 == 1) {
      files.push_back(top);
      continue;
    }
    directories.push_back(top + "/");
    for (const std::string& inner : names) {
      const size_t innerIndex = &inner - names.data();
      if (innerIndex % 3 == 0) {
        directories.push_back(top + "/" + inner + "/");
        files.push_back(top + "/" + inner + "/" + inner);
      } else {
        files.push_back(top + "/" + inner);
      }
    }
  }
  for (const std::string& file : files)
    write(file);
  for (const bool listDirectories : {false, true}) {
    std::vector<std::string> expected = files;
    if (listDirectories)
      expected.insert(expected.end(), directories.begin(), directories.end());
    std::sort(expected.begin(), expected.end());
    TreeWalkOptions options;
    options.listDirectories = listDirectories;
    const TreeWalkResult result = walk(4, options);
    EXPECT_EQ(split(result.paths()), expected) << "listDirectories " << listDirectories;
    EXPECT_EQ(result.count, expected.size());
  }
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
  EXPECT_EQ(split(walk(2, options).paths()),
            (std::vector<std::string>{".gitignore", "a.log", "extra", "keep.txt"}));
  options.patterns = {};
  EXPECT_EQ(split(walk(2, options).paths()),
            (std::vector<std::string>{".gitignore", "extra", "keep.txt", "sub/.gitignore",
                                      "sub/deep.log"}));
  options.useIgnoreFiles = false;
  EXPECT_EQ(split(walk(2, options).paths()),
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
