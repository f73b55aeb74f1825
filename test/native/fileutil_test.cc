/*
 * Runs the helpers that open files and create directories against the real file system. The
 * fixture makes the test's own temporary directory the working directory, so a relative path such
 * as "a/b/c/file" lands there. The tests look at the returned descriptor or status and at errno,
 * then confirm the effect with plain stat, fstat and access calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileutil/open.h"
#include "test_support.h"

namespace quillfen {
namespace {

// Each test runs inside a fresh temporary directory.
class FileUtilTest : public TempDirTest {
 protected:
  void SetUp() override {
    // Returns from SetUp if the base setup failed, so that enterDir() never runs without its
    // directory.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    enterDir();
  }
  static bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
  }
};

TEST_F(FileUtilTest, OpenCreatingParentsMakesEveryMissingDirectory) {
  const int fd = openCreatingParents("a/b/c/file");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(isDirectory("a"));
  EXPECT_TRUE(isDirectory("a/b"));
  EXPECT_TRUE(isDirectory("a/b/c"));
  EXPECT_EQ(access("a/b/c/file", F_OK), 0);
}

TEST_F(FileUtilTest, OpenCreatingParentsKeepsExistingContent) {
  int fd = openCreatingParents("x/file");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // The second open must not truncate: the three bytes written above have to survive it.
  fd = openCreatingParents("x/file");
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 3);
  close(fd);
}

TEST_F(FileUtilTest, OpenCreatingParentsRefusesABareNameItCannotPlace) {
  // In a deleted working directory a bare name fails with ENOENT and has no parent to create.
  ASSERT_EQ(mkdir("gone", 0777), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir("../gone"), 0);
  EXPECT_EQ(openCreatingParents("file"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Back out first: inside the deleted directory the lookup below would fail anyway and could not
  // show that "gone" was not recreated.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(access("gone", F_OK), -1);
}

TEST_F(FileUtilTest, MakeDirectoriesLengthLimit) {
  std::string longPath(4096, 'd');
  EXPECT_EQ(makeDirectories(longPath.c_str(), 4096), -1);
  EXPECT_FALSE(isDirectory("d"));
  // The length, not the NUL, ends the path: 3 bytes of this string are "p/q".
  EXPECT_EQ(makeDirectories("p/q/r-ignored", 3), 0);
  EXPECT_TRUE(isDirectory("p/q"));
  EXPECT_FALSE(isDirectory("p/q/r-ignored"));
  EXPECT_EQ(makeDirectories("p/q", 3), 0);  // existing directories are accepted
}

TEST_F(FileUtilTest, MakeDirectoriesFailsBelowAFile) {
  const int fd = openForWriting("plain");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(makeDirectories("plain/sub", 9), -1);
}

TEST_F(FileUtilTest, OpenReadOnlyReadsAndRejectsMissing) {
  const int fd = openForWriting("f");
  ASSERT_GE(fd, 0);
  close(fd);
  const int reader = openReadOnly("f");
  ASSERT_GE(reader, 0);
  // Close-on-exec is a descriptor flag, hence F_GETFD and not F_GETFL.
  EXPECT_NE(fcntl(reader, F_GETFD) & FD_CLOEXEC, 0);
  close(reader);
  EXPECT_EQ(openReadOnly("missing"), -1);
  EXPECT_EQ(errno, ENOENT);

  const int directory = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const int relative = openReadOnlyAt(directory, "f");
  EXPECT_GE(relative, 0);
  close(relative);
  close(directory);
}

}  // namespace
}  // namespace quillfen
