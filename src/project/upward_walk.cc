#include "project/upward_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quillfen {

namespace {

constexpr std::string_view kGit = ".git";
constexpr std::string_view kPackageJson = "package.json";
constexpr std::string_view kTsconfigJson = "tsconfig.json";
constexpr std::string_view kNodeModules = "node_modules";
// Candidates in order of preference when their modification times are equal.
constexpr std::string_view kLockfiles[] = {"pnpm-lock.yaml", "yarn.lock", "package-lock.json"};

// A directory path in a fixed buffer, NUL-terminated at `length`.
struct PathBuffer {
  char bytes[kPathBufferSize];
  size_t length = 0;

  std::string_view view() const { return std::string_view(bytes, length); }
  bool isRoot() const { return length == 1 && bytes[0] == '/'; }
};

// A stop path; length 0 means not given.
using StopPath = PathBuffer;

bool isEmpty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// File type bits of the entry at `path`, following links; 0 when it cannot be examined.
mode_t entryType(const char* path, struct stat* info) {
  if (stat(path, info) != 0)
    return 0;
  return info->st_mode & S_IFMT;
}

// `input` made absolute without touching the file system beyond getcwd: ".", ".." and links are
// kept as written. Returns the length in `out`, or 0 when it does not fit.
size_t buildLexicalPath(const char* input, char* out) {
  const size_t inputLength = strnlen(input, kPathBufferSize - 1);
  if (input[0] == '/') {
    if (inputLength > kPathBufferSize - 2)
      return 0;
    std::memcpy(out, input, inputLength);
    out[inputLength] = '\0';
    return inputLength;
  }
  if (getcwd(out, kPathBufferSize) == nullptr)
    return 0;
  size_t length = strnlen(out, kPathBufferSize);
  if (length < 1 || length > kPathBufferSize - 3)
    return 0;
  if (inputLength + length + 1 > kPathBufferSize - 1)
    return 0;
  if (out[length - 1] != '/')
    out[length++] = '/';
  std::memcpy(out + length, input, inputLength);
  length += inputLength;
  out[length] = '\0';
  return length;
}

// realpath of `input` copied into `out` (at most 4095 bytes); 0 when realpath fails. `input` may
// be `out` itself.
size_t copyRealPath(const char* input, char* out) {
  char resolved[kPathBufferSize];
  if (realpath(input, resolved) == nullptr)
    return 0;
  const size_t length = strnlen(resolved, kPathBufferSize - 1);
  std::memcpy(out, resolved, length);
  out[length] = '\0';
  return length;
}

// Up to this many path components, realpath (a readlink per component) and a stat cost less than
// the open, the readlink of /proc and the close, whose cost hardly depends on the depth (measured:
// about five plain readlinks' worth).
constexpr int kRealpathMaxComponents = 5;

// An absolute path of at most kRealpathMaxComponents components. A relative one is taken as deep:
// realpath would walk the current directory's components too.
bool isShallowAbsolute(const char* input) {
  if (input[0] != '/')
    return false;
  int components = 0;
  for (const char* c = input + 1; *c != '\0'; ++c) {
    if (*c != '/' && c[-1] == '/' && ++components > kRealpathMaxComponents)
      return false;
  }
  return true;
}

// What /proc appends to the name of an open file that has since been removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool endsWith(const char* text, size_t length, std::string_view suffix) {
  return length >= suffix.size() &&
         std::string_view(text + length - suffix.size(), suffix.size()) == suffix;
}

// The real path of an existing `input` as the kernel names what it opened: open(O_PATH), one
// readlink of /proc/self/fd/N and a close, where realpath makes a readlink per path component
// and the type would cost a stat more (the O_DIRECTORY open tells it). Returns the length in
// `out`, or 0 when the path cannot be opened or /proc gives no usable name (not mounted, a name
// that is not absolute, too long, or of a removed entry); realpath then decides as before.
size_t openedRealPath(const char* input, char* out, bool* isDirectory) {
  bool directory = true;
  int fd = open(input, O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0 && errno == ENOTDIR) {
    directory = false;
    fd = open(input, O_PATH | O_CLOEXEC);
  }
  if (fd < 0)
    return 0;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t read = readlink(link, out, kPathBufferSize - 1);
  close(fd);
  if (read <= 0 || static_cast<size_t>(read) >= kPathBufferSize - 1 || out[0] != '/')
    return 0;
  const size_t length = static_cast<size_t>(read);
  out[length] = '\0';
  if (endsWith(out, length, kDeletedSuffix))
    return 0;
  *isDirectory = directory;
  return length;
}

// Cuts `out` back to its nearest existing ancestor directory; 0 when no ancestor is a directory.
size_t nearestExistingAncestor(char* out, size_t length) {
  struct stat info;
  for (;;) {
    const size_t parent = parentDirectory(out, length);
    if (parent == 0 || parent >= length)
      return 0;
    length = parent;
    if (entryType(out, &info) == S_IFDIR)
      return length;
  }
}

// True when the walk must end before examining `dir`: `dir` is the stop path itself or one of its
// ancestors.
bool reachedStop(const PathBuffer& dir, const StopPath& stop) {
  if (stop.length == 0 || dir.length > stop.length)
    return false;
  if (std::memcmp(dir.bytes, stop.bytes, dir.length) != 0)
    return false;
  return dir.length == stop.length || isSeparator(stop.bytes[dir.length]);
}

void resolveStopPath(const char* input, StopPath* stop) {
  bool isDirectory = true;
  stop->length = isEmpty(input) ? 0 : resolveStartPath(input, stop->bytes, &isDirectory);
}

// Type of the entry dir + "/" + name. The marker path is formed in place and the directory's NUL
// put back afterwards; a path that would not fit the buffer counts as absent.
mode_t probe(PathBuffer& dir, std::string_view name, struct stat* info) {
  if (dir.length + 1 + name.size() + 1 > kPathBufferSize)
    return 0;
  dir.bytes[dir.length] = '/';
  std::memcpy(dir.bytes + dir.length + 1, name.data(), name.size());
  dir.bytes[dir.length + 1 + name.size()] = '\0';
  const mode_t type = entryType(dir.bytes, info);
  dir.bytes[dir.length] = '\0';
  return type;
}

// `field` = dir + "/" + name, or the directory itself for an empty name. Reuses the field's
// storage, so the outermost markers, assigned in every directory, rarely allocate.
void assignPath(std::string& field, const PathBuffer& dir, std::string_view name) {
  field.assign(dir.bytes, dir.length);
  if (!name.empty()) {
    field.push_back('/');
    field.append(name);
  }
}

// Where a marker kind is recorded: `nearest` once, `outermost` (when there is one) every time.
struct MarkerSlots {
  std::string* nearest;
  std::string* outermost;
};

void record(MarkerSlots slots, const PathBuffer& dir, std::string_view name) {
  if (slots.outermost != nullptr)
    assignPath(*slots.outermost, dir, name);
  if (slots.nearest->empty())
    assignPath(*slots.nearest, dir, name);
}

// Records dir + "/" + name when that entry has the file type `type`.
void probeMarker(PathBuffer& dir, std::string_view name, mode_t type, MarkerSlots slots) {
  struct stat info;
  if (probe(dir, name, &info) == type)
    record(slots, dir, name);
}

// A directory that is itself a node_modules directory: its last path component is
// "node_modules", after "/" or a backslash.
bool isNodeModulesDirectory(const PathBuffer& dir) {
  const size_t nameLength = kNodeModules.size();
  return dir.length > nameLength && dir.view().substr(dir.length - nameLength) == kNodeModules &&
         isSeparator(dir.bytes[dir.length - nameLength - 1]);
}

// Inside a node_modules directory the directory itself is the answer; no child is probed.
void probeNodeModules(PathBuffer& dir, MarkerSlots slots) {
  if (isNodeModulesDirectory(dir)) {
    record(slots, dir, std::string_view());
  } else {
    probeMarker(dir, kNodeModules, S_IFDIR, slots);
  }
}

// A ".git" directory or file makes the first such directory gitRoot; only ".git" directories
// (not the files of submodules and linked work trees) move gitSuperRoot outward.
void probeGit(PathBuffer& dir, ProjectRootResult& result) {
  struct stat info;
  const mode_t type = probe(dir, kGit, &info);
  if (type != S_IFDIR && type != S_IFREG)
    return;
  if (result.gitRoot.empty())
    assignPath(result.gitRoot, dir, std::string_view());
  if (type == S_IFDIR)
    assignPath(result.gitSuperRoot, dir, std::string_view());
}

void examineForRoot(PathBuffer& dir, ProjectRootResult& result) {
  // Above the git root only the repository probe runs, so that nothing of an enclosing project
  // leaks into this one.
  const bool aboveGitRoot = !result.gitRoot.empty();
  probeGit(dir, result);
  if (aboveGitRoot)
    return;
  probeMarker(dir, kPackageJson, S_IFREG, {&result.nearestPackageJson, &result.rootPackageJson});
  probeMarker(dir, kTsconfigJson, S_IFREG, {&result.nearestTsconfigJson, &result.rootTsconfigJson});
  probeNodeModules(dir, {&result.nearestNodeModules, &result.rootNodeModules});
}

// Returns true once all three markers are known, which ends the walk.
bool examineForNearest(PathBuffer& dir, NearestProjectFilesResult& result) {
  if (result.packageJson.empty()) {
    probeMarker(dir, kPackageJson, S_IFREG, {&result.packageJson, nullptr});
  }
  if (result.tsconfigJson.empty()) {
    probeMarker(dir, kTsconfigJson, S_IFREG, {&result.tsconfigJson, nullptr});
  }
  if (result.nodeModules.empty())
    probeNodeModules(dir, {&result.nodeModules, nullptr});
  return !result.packageJson.empty() && !result.tsconfigJson.empty() && !result.nodeModules.empty();
}

// Modification time in nanoseconds, compared as an unsigned number.
uint64_t modificationTime(const struct stat& info) {
  return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

// The newest lockfile beside rootPackageJson; on equal times the earlier candidate wins.
void chooseLockfile(ProjectRootResult& result) {
  if (result.rootPackageJson.empty())
    return;
  PathBuffer dir;
  dir.length = result.rootPackageJson.size() - (1 + kPackageJson.size());
  std::memcpy(dir.bytes, result.rootPackageJson.data(), dir.length);
  dir.bytes[dir.length] = '\0';

  std::string_view chosen;
  uint64_t chosenTime = 0;
  for (std::string_view name : kLockfiles) {
    struct stat info;
    if (probe(dir, name, &info) != S_IFREG)
      continue;
    const uint64_t time = modificationTime(info);
    if (chosen.empty() || time > chosenTime) {
      chosen = name;
      chosenTime = time;
    }
  }
  if (!chosen.empty())
    assignPath(result.rootLockfile, dir, chosen);
}

// The frame both walks share: resolves the start and stop paths, then calls examine(dir) for the
// start directory and each parent until a stop path, "/", the directory limit, or examine
// returning true.
template <typename Examine>
void walkUp(const char* startPath, const char* stopPath1, const char* stopPath2, Examine examine) {
  PathBuffer dir;
  bool isDirectory = true;
  dir.length = resolveStartPath(startPath, dir.bytes, &isDirectory);
  if (dir.length == 0)
    return;
  if (!isDirectory) {
    const size_t parent = parentDirectory(dir.bytes, dir.length);
    if (parent == 0 || parent >= dir.length)
      return;
    dir.length = parent;
  }
  StopPath stops[2];
  resolveStopPath(stopPath1, &stops[0]);
  resolveStopPath(stopPath2, &stops[1]);

  for (int examined = 0;;) {
    if (reachedStop(dir, stops[0]) || reachedStop(dir, stops[1]))
      return;
    if (examine(dir))
      return;
    if (dir.isRoot() || ++examined == kMaxWalkDirectories)
      return;
    const size_t parent = parentDirectory(dir.bytes, dir.length);
    if (parent == 0 || parent == dir.length)
      return;
    dir.length = parent;
  }
}

}  // namespace

size_t resolveStartPath(const char* input, char* out, bool* isDirectory) {
  *isDirectory = true;
  struct stat info;
  size_t length = isShallowAbsolute(input) ? 0 : openedRealPath(input, out, isDirectory);
  if (length != 0)
    return length;
  length = copyRealPath(input, out);
  if (length != 0) {
    if (stat(out, &info) == 0)
      *isDirectory = S_ISDIR(info.st_mode);
    return length;
  }

  length = buildLexicalPath(input, out);
  if (length == 0)
    return 0;
  const mode_t type = entryType(out, &info);
  if (type == S_IFDIR || type == S_IFREG) {
    *isDirectory = type == S_IFDIR;
    return length;
  }
  const size_t ancestor = nearestExistingAncestor(out, length);
  if (ancestor != 0) {
    // The lexical ancestor may still hold ".." or links, and cutting such a path upward would
    // visit directories that do not enclose the start ("/r/a/../b" leads to "/r/a"). It exists,
    // so its real path is known.
    const size_t real = copyRealPath(out, out);
    return real != 0 ? real : ancestor;
  }
  return buildLexicalPath(input, out);
}

size_t parentDirectory(char* path, size_t length) {
  if (length == 1 && path[0] == '/')
    return 1;
  while (length > 1 && path[length - 1] == '/')
    path[--length] = '\0';
  size_t slash = length;
  while (slash > 0 && path[slash - 1] != '/')
    --slash;
  if (slash == 0) {
    path[0] = '\0';
    return 0;
  }
  if (slash == 1) {
    path[1] = '\0';
    return 1;
  }
  path[slash - 1] = '\0';
  return slash - 1;
}

void walkProjectRoot(const char* startPath, const char* stopPath1, const char* stopPath2,
                     ProjectRootResult& result) {
  if (isEmpty(startPath)) {
    result.error = &errors::kStartPathEmpty;
    return;
  }
  walkUp(startPath, stopPath1, stopPath2, [&result](PathBuffer& dir) {
    examineForRoot(dir, result);
    return false;
  });
  if (result.gitSuperRoot == result.gitRoot)
    result.gitSuperRoot.clear();
  chooseLockfile(result);
}

void walkNearestProjectFiles(const char* startPath, const char* stopPath1, const char* stopPath2,
                             NearestProjectFilesResult& result) {
  if (isEmpty(startPath)) {
    result.error = &errors::kStartPathEmpty;
    return;
  }
  walkUp(startPath, stopPath1, stopPath2,
         [&result](PathBuffer& dir) { return examineForNearest(dir, result); });
}

}  // namespace quillfen
