#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "project/upward_walk.h"
#include "test_support.h"

namespace quillfen {
namespace {

// Each test runs in a fresh temporary directory (its real path in dir_), which is also the
// current directory.
class ProjectWalkTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    enterDir();
  }

  // Paths are relative to dir_ unless absolute.
  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }
  static void makeDirs(const std::string& path) {
    std::string command = "mkdir -p '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  static void setModified(const std::string& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  ProjectRootResult root(const std::string& start, const char* stop1 = nullptr,
                         const char* stop2 = nullptr) {
    ProjectRootResult result;
    walkProjectRoot(start.c_str(), stop1, stop2, result);
    return result;
  }
  NearestProjectFilesResult nearest(const std::string& start, const char* stop1 = nullptr) {
    NearestProjectFilesResult result;
    walkNearestProjectFiles(start.c_str(), stop1, nullptr, result);
    return result;
  }
};

TEST(ParentDirectory, CutsToTheParentInPlace) {
  struct Case {
    const char* path;
    const char* parent;
    size_t length;
  };
  const Case cases[] = {
      {"/", "/", 1},          // the root is its own parent
      {"/a", "/", 1},         // a child of the root
      {"/a/b", "/a", 2},      // an ordinary cut
      {"/a/bc///", "/a", 2},  // trailing slashes are dropped first
      {"//", "/", 1},         // slashes only
      {"/a//b", "/a/", 3},    // only the last slash is cut
      {"a/b", "a", 1},        // relative paths split the same way
      {"name", "", 0},        // no slash at all: emptied
      {"", "", 0},            // nothing to cut
      {"a\\b", "", 0},        // a backslash is no separator here
  };
  for (const Case& c : cases) {
    char buffer[kPathBufferSize];
    std::strcpy(buffer, c.path);
    EXPECT_EQ(parentDirectory(buffer, std::strlen(c.path)), c.length) << c.path;
    EXPECT_STREQ(buffer, c.parent) << c.path;
  }
}

TEST_F(ProjectWalkTest, ResolvesExistingPathsThroughRealpath) {
  makeDirs(at("real/sub"));
  touch(at("real/file"));
  ASSERT_EQ(symlink("real", at("link").c_str()), 0);
  struct Case {
    std::string input;
    std::string expected;
    bool isDirectory;
  };
  const Case cases[] = {
      {at("real/sub"), at("real/sub"), true},  // an absolute directory
      {"real/sub/..", at("real"), true},       // relative, with ".." resolved
      {at("link/sub"), at("real/sub"), true},  // a link is resolved
      {"link/file", at("real/file"), false},   // a file through a link
      {at("real/file/"), at("real"), true},    // ENOTDIR: the ancestor directory instead
  };
  for (const Case& c : cases) {
    char out[kPathBufferSize];
    bool isDirectory = !c.isDirectory;
    const size_t length = resolveStartPath(c.input.c_str(), out, &isDirectory);
    EXPECT_EQ(std::string(out, length), c.expected) << c.input;
    EXPECT_EQ(std::strlen(out), length);
    EXPECT_EQ(isDirectory, c.isDirectory) << c.input;
  }
}

TEST_F(ProjectWalkTest, MissingPathsFallBackToTheNearestExistingAncestor) {
  makeDirs(at("a/b"));
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {at("a/b/missing/deeper/"), at("a/b")},  // two missing levels and a trailing slash
      {"a/missing", at("a")},                  // relative
      {at("a/./b/../missing"), at("a")},       // the ancestor found is taken as its real path
      {at("a/b/../../a/missing/x"), at("a")},  // ".." that climbs out and back in
      {"/quillfen-surely-missing/x", "/"},     // up to the root
  };
  for (const Case& c : cases) {
    char out[kPathBufferSize];
    bool isDirectory = false;
    const size_t length = resolveStartPath(c.input.c_str(), out, &isDirectory);
    EXPECT_EQ(std::string(out, length), c.expected) << c.input;
    EXPECT_TRUE(isDirectory) << c.input;
  }
}

// A missing start written with ".." must not make the walk visit directories that do not enclose
// it: from "r/a/../b/missing" a lexical walk would examine "r/a/.." and then "r/a".
TEST_F(ProjectWalkTest, MissingStartWithDotDotWalksOnlyItsRealAncestors) {
  makeDirs(at("r/.git"));
  makeDirs(at("r/a"));
  makeDirs(at("r/b"));
  touch(at("r/package.json"));
  touch(at("r/a/package.json"));
  const ProjectRootResult r = root(at("r/a/../b/missing.ts"));
  EXPECT_EQ(r.gitRoot, at("r"));
  EXPECT_EQ(r.nearestPackageJson, at("r/package.json"));
  EXPECT_EQ(r.rootPackageJson, at("r/package.json"));
}

TEST_F(ProjectWalkTest, LexicalPathsMustFitTheBuffer) {
  char out[kPathBufferSize];
  bool isDirectory = false;
  // Absolute: at most 4094 bytes.
  const std::string longest = "/" + std::string(kPathBufferSize - 3, 'x');
  ASSERT_EQ(longest.size(), 4094u);
  EXPECT_EQ(resolveStartPath(longest.c_str(), out, &isDirectory), 1u);  // its ancestor "/"
  EXPECT_STREQ(out, "/");
  const std::string tooLong = longest + "x";
  EXPECT_EQ(resolveStartPath(tooLong.c_str(), out, &isDirectory), 0u);

  // Relative: the current directory, "/" and the input together at most 4095 bytes.
  const std::string relativeFits(kPathBufferSize - 2 - dir_.size(), 'y');
  EXPECT_EQ(resolveStartPath(relativeFits.c_str(), out, &isDirectory), dir_.size());
  EXPECT_EQ(std::string(out), dir_);
  const std::string relativeTooLong = relativeFits + "y";
  EXPECT_EQ(resolveStartPath(relativeTooLong.c_str(), out, &isDirectory), 0u);
}

TEST_F(ProjectWalkTest, EmptyStartPathIsTheOnlyError) {
  for (const char* start : {static_cast<const char*>(nullptr), ""}) {
    ProjectRootResult rootResult;
    walkProjectRoot(start, nullptr, nullptr, rootResult);
    EXPECT_EQ(rootResult.error, &errors::kStartPathEmpty);
    NearestProjectFilesResult nearestResult;
    walkNearestProjectFiles(start, nullptr, nullptr, nearestResult);
    EXPECT_EQ(nearestResult.error, &errors::kStartPathEmpty);
  }
  const std::string tooLong(kPathBufferSize + 10, 'z');
  EXPECT_EQ(root(tooLong).error, nullptr);
  EXPECT_TRUE(root(tooLong).rootPackageJson.empty());
}

TEST_F(ProjectWalkTest, RootWalkCollectsNearestAndOutermostUpToTheGitRoot) {
  makeDirs(at("outer/.git"));
  touch(at("outer/package.json"));  // above the git root: never reported
  makeDirs(at("outer/repo/.git"));
  touch(at("outer/repo/package.json"));
  touch(at("outer/repo/tsconfig.json"));
  makeDirs(at("outer/repo/node_modules"));
  makeDirs(at("outer/repo/packages/a/node_modules"));
  touch(at("outer/repo/packages/a/package.json"));
  makeDirs(at("outer/repo/packages/a/src/tsconfig.json"));  // a directory: does not count
  touch(at("outer/repo/packages/a/src/node_modules"));      // a file: does not count
  touch(at("outer/repo/pnpm-lock.yaml"));

  const ProjectRootResult r = root(at("outer/repo/packages/a/src"));
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.gitRoot, at("outer/repo"));
  EXPECT_EQ(r.gitSuperRoot, at("outer"));
  EXPECT_EQ(r.nearestPackageJson, at("outer/repo/packages/a/package.json"));
  EXPECT_EQ(r.rootPackageJson, at("outer/repo/package.json"));
  EXPECT_EQ(r.nearestTsconfigJson, at("outer/repo/tsconfig.json"));
  EXPECT_EQ(r.rootTsconfigJson, at("outer/repo/tsconfig.json"));
  EXPECT_EQ(r.nearestNodeModules, at("outer/repo/packages/a/node_modules"));
  EXPECT_EQ(r.rootNodeModules, at("outer/repo/node_modules"));
  EXPECT_EQ(r.rootLockfile, at("outer/repo/pnpm-lock.yaml"));
}

TEST_F(ProjectWalkTest, GitFilesSetOnlyTheGitRoot) {
  makeDirs(at("super/.git"));
  makeDirs(at("super/sub"));
  touch(at("super/sub/.git"));  // a submodule or linked work tree
  makeDirs(at("alone/.git"));
  makeDirs(at("linked"));
  touch(at("linked/.git"));

  const ProjectRootResult sub = root(at("super/sub"));
  EXPECT_EQ(sub.gitRoot, at("super/sub"));
  EXPECT_EQ(sub.gitSuperRoot, at("super"));

  const ProjectRootResult alone = root(at("alone"));
  EXPECT_EQ(alone.gitRoot, at("alone"));
  EXPECT_EQ(alone.gitSuperRoot, "");  // equal to gitRoot, so emptied

  const ProjectRootResult linked = root(at("linked"));
  EXPECT_EQ(linked.gitRoot, at("linked"));
  EXPECT_EQ(linked.gitSuperRoot, "");

  // A ".git" file further up does not make a super-repository.
  makeDirs(at("linked/inner/.git"));
  const ProjectRootResult inner = root(at("linked/inner"));
  EXPECT_EQ(inner.gitRoot, at("linked/inner"));
  EXPECT_EQ(inner.gitSuperRoot, "");
}

TEST_F(ProjectWalkTest, LinksAreFollowedAndDanglingLinksAreAbsent) {
  makeDirs(at("p/real_modules"));
  touch(at("p/real.json"));
  ASSERT_EQ(symlink("real.json", at("p/package.json").c_str()), 0);
  ASSERT_EQ(symlink("real_modules", at("p/node_modules").c_str()), 0);
  ASSERT_EQ(symlink("missing.json", at("p/tsconfig.json").c_str()), 0);
  const NearestProjectFilesResult r = nearest(at("p"), dir_.c_str());
  EXPECT_EQ(r.packageJson, at("p/package.json"));
  EXPECT_EQ(r.nodeModules, at("p/node_modules"));
  EXPECT_EQ(r.tsconfigJson, "");
}

TEST_F(ProjectWalkTest, InsideNodeModulesTheDirectoryItselfIsTheAnswer) {
  makeDirs(at("app/node_modules/pkg/lib"));
  touch(at("app/node_modules/pkg/package.json"));
  touch(at("app/package.json"));

  const ProjectRootResult r = root(at("app/node_modules/pkg/lib"), dir_.c_str());
  EXPECT_EQ(r.nearestNodeModules, at("app/node_modules"));
  EXPECT_EQ(r.rootNodeModules, at("app/node_modules"));
  EXPECT_EQ(r.nearestPackageJson, at("app/node_modules/pkg/package.json"));
  EXPECT_EQ(r.rootPackageJson, at("app/package.json"));

  EXPECT_EQ(nearest(at("app/node_modules/pkg"), dir_.c_str()).nodeModules, at("app/node_modules"));
  // Found by its own name even when its parent is never examined, and its own node_modules
  // child is not looked at.
  makeDirs(at("app/node_modules/node_modules"));
  const std::string app = at("app");
  EXPECT_EQ(root(at("app/node_modules/pkg"), app.c_str()).nearestNodeModules,
            at("app/node_modules"));
  EXPECT_EQ(nearest(at("app/node_modules"), app.c_str()).nodeModules, at("app/node_modules"));
  // The name must be a whole component.
  makeDirs(at("my_node_modules"));
  EXPECT_EQ(nearest(at("my_node_modules"), dir_.c_str()).nodeModules, "");
}

TEST_F(ProjectWalkTest, NearestWalkIgnoresGitAndStopsOnceComplete) {
  touch(at("package.json"));
  makeDirs(at("repo/.git"));
  makeDirs(at("repo/app"));
  touch(at("repo/app/tsconfig.json"));
  makeDirs(at("repo/app/node_modules"));
  touch(at("tsconfig.json"));

  const NearestProjectFilesResult r = nearest(at("repo/app"));
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.packageJson, at("package.json"));  // above the repository, still found
  EXPECT_EQ(r.tsconfigJson, at("repo/app/tsconfig.json"));
  EXPECT_EQ(r.nodeModules, at("repo/app/node_modules"));

  const ProjectRootResult rootResult = root(at("repo/app"));
  EXPECT_EQ(rootResult.rootPackageJson, "");  // above the git root
  EXPECT_EQ(rootResult.rootLockfile, "");
}

TEST_F(ProjectWalkTest, StartFileStartsInItsDirectory) {
  makeDirs(at("d"));
  touch(at("d/package.json"));
  touch(at("d/index.js"));
  EXPECT_EQ(nearest(at("d/index.js"), dir_.c_str()).packageJson, at("d/package.json"));
  EXPECT_EQ(nearest("d/index.js", dir_.c_str()).packageJson, at("d/package.json"));
  EXPECT_EQ(nearest(at("d/missing/file.js"), dir_.c_str()).packageJson, at("d/package.json"));
}

TEST_F(ProjectWalkTest, StopPathsAreNeverExamined) {
  makeDirs(at("w/x/y/z"));
  makeDirs(at("w/x\\q"));
  makeDirs(at("w/xy"));
  for (const char* dir : {"w", "w/x", "w/x/y"})
    touch(at(std::string(dir) + "/package.json"));
  touch(at("w/x/file"));
  struct Case {
    const char* label;
    std::string stop1;
    std::string stop2;
    std::string rootPackageJson;
  };
  const Case cases[] = {
      {"stop equal to the start", at("w/x/y"), "", ""},
      {"stop above the start", at("w/x"), "", at("w/x/y/package.json")},
      {"stop below the start", at("w/x/y/z"), "", ""},
      {"stop given as a file", at("w/x/file"), "", at("w/x/y/package.json")},
      {"stop through a relative path", "w/x/y/..", "", at("w/x/y/package.json")},
      {"the nearer of two stops ends the walk", at("w"), at("w/x"), at("w/x/y/package.json")},
      {"second stop alone", "", at("w"), at("w/x/package.json")},
      {"a backslash after the prefix counts", at("w/x\\q"), "", at("w/x/y/package.json")},
      {"a longer sibling name does not", at("w/xy"), "", at("w/x/package.json")},
  };
  for (const Case& c : cases) {
    const ProjectRootResult r = root(at("w/x/y"), c.stop1.c_str(), c.stop2.c_str());
    EXPECT_EQ(r.rootPackageJson, c.rootPackageJson) << c.label;
  }
}

TEST_F(ProjectWalkTest, AtMost128DirectoriesAreExamined) {
  // dir_/package.json and dir_/d/d/.../d, 128 levels: from the deepest, dir_ is the 129th.
  touch(at("package.json"));
  touch(at("tsconfig.json"));
  std::string deepest = dir_;
  for (int level = 1; level <= kMaxWalkDirectories; ++level) {
    deepest += "/d";
    ASSERT_EQ(mkdir(deepest.c_str(), 0755), 0);
  }
  touch(at("d/tsconfig.json"));  // the 128th directory from the deepest

  const ProjectRootResult r = root(deepest);
  EXPECT_EQ(r.rootPackageJson, "");
  EXPECT_EQ(r.rootTsconfigJson, at("d/tsconfig.json"));
  const std::string parent = deepest.substr(0, deepest.size() - 2);
  EXPECT_EQ(root(parent).rootPackageJson, at("package.json"));
  EXPECT_EQ(nearest(deepest).packageJson, "");
  EXPECT_EQ(nearest(parent).packageJson, at("package.json"));
}

TEST_F(ProjectWalkTest, NewestLockfileWinsAndTiesGoByOrder) {
  makeDirs(at("p/.git"));
  touch(at("p/package.json"));
  const std::string pnpm = at("p/pnpm-lock.yaml");
  const std::string yarn = at("p/yarn.lock");
  const std::string npm = at("p/package-lock.json");
  for (const std::string& file : {pnpm, yarn, npm})
    touch(file);
  struct Case {
    const char* label;
    long pnpmNs, yarnNs, npmNs;
    std::string expected;
  };
  const Case cases[] = {
      {"all equal: pnpm first", 0, 0, 0, pnpm},
      {"yarn and npm tie above pnpm: yarn", 0, 5, 5, yarn},
      {"npm newer by one nanosecond", 7, 7, 8, npm},
      {"pnpm newest", 9, 1, 2, pnpm},
  };
  for (const Case& c : cases) {
    setModified(pnpm, 1700000000, c.pnpmNs);
    setModified(yarn, 1700000000, c.yarnNs);
    setModified(npm, 1700000000, c.npmNs);
    EXPECT_EQ(root(at("p")).rootLockfile, c.expected) << c.label;
  }
  ASSERT_EQ(unlink(pnpm.c_str()), 0);
  ASSERT_EQ(unlink(yarn.c_str()), 0);
  ASSERT_EQ(mkdir(pnpm.c_str(), 0755), 0);  // a directory is no candidate
  EXPECT_EQ(root(at("p")).rootLockfile, npm);
  ASSERT_EQ(unlink(at("p/package.json").c_str()), 0);
  EXPECT_EQ(root(at("p")).rootLockfile, "");  // no package.json: no lockfile
}

// Makes a directory below `base` whose absolute path is exactly `length` bytes, in components of
// at most 200 bytes, and returns its path ("" when mkdir fails).
std::string makeDirectoryOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t remaining = length - path.size();
    const size_t component = remaining > 201 ? 150 : remaining - 1;
    path += "/" + std::string(component, 'n');
    if (mkdir(path.c_str(), 0755) != 0)
      return "";
  }
  return path;
}

TEST_F(ProjectWalkTest, ProbesThatWouldOverflowTheBufferAreSkipped) {
  // dir + "/package.json" + NUL is exactly 4096 bytes; "/tsconfig.json" is one byte longer.
  const std::string dir = makeDirectoryOfLength(dir_, kPathBufferSize - 14);
  ASSERT_EQ(dir.size(), 4082u);
  makeDirs(at(".git"));
  const int fd = open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const char* name : {"package.json", "tsconfig.json", "pnpm-lock.yaml", "yarn.lock"}) {
    const int file = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << name;
    close(file);
  }
  ASSERT_EQ(mkdirat(fd, "node_modules", 0755), 0);
  close(fd);

  const ProjectRootResult r = root(dir);
  EXPECT_EQ(r.gitRoot, dir_);
  EXPECT_EQ(r.nearestPackageJson, dir + "/package.json");
  EXPECT_EQ(r.nearestPackageJson.size(), kPathBufferSize - 1);
  EXPECT_EQ(r.nearestNodeModules, dir + "/node_modules");
  EXPECT_EQ(r.nearestTsconfigJson, "");
  // The lockfile directory is the same; "yarn.lock" fits, "pnpm-lock.yaml" does not.
  EXPECT_EQ(r.rootLockfile, dir + "/yarn.lock");

  const NearestProjectFilesResult n = nearest(dir, dir_.c_str());
  EXPECT_EQ(n.packageJson, dir + "/package.json");
  EXPECT_EQ(n.tsconfigJson, "");
}

// The root directory is examined when reached, and its markers read "//name". Run in a child
// chrooted into a fixture so that nothing is written to the real "/".
TEST_F(ProjectWalkTest, MarkersInTheRootDirectoryHaveADoubledSlash) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for chroot";
  makeDirs(at("a/b"));
  makeDirs(at("node_modules"));
  touch(at("package.json"));
  touch(at("yarn.lock"));
  const std::string fixture = dir_;
  EXPECT_EXIT(
      {
        if (chroot(fixture.c_str()) != 0 || chdir("/") != 0)
          _exit(2);
        ProjectRootResult r;
        walkProjectRoot("/a/b", nullptr, nullptr, r);
        NearestProjectFilesResult n;
        walkNearestProjectFiles("a", nullptr, nullptr, n);
        const bool ok = r.rootPackageJson == "//package.json" &&
                        r.nearestNodeModules == "//node_modules" &&
                        r.rootLockfile == "//yarn.lock" && r.gitRoot.empty() &&
                        n.packageJson == "//package.json";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillfen
