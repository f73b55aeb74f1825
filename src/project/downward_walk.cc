#include "project/downward_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "fileutil/descriptor.h"

namespace quillfen {

namespace {

// Bytes read per getdents64 call, per lane.
constexpr size_t kEntryBufferSize = 64 * 1024;

// Directories waiting to be read keep their descriptor open up to this many at once; the others
// are opened again from the root by path when their turn comes, so that a directory with
// thousands of subdirectories cannot run the process out of descriptors.
constexpr size_t kMaxWaitingDescriptors = 64;

constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The kernel's record of getdents64.
struct LinuxDirent64 {
  uint64_t inode;
  int64_t offset;
  unsigned short recordLength;
  unsigned char type;
  char name[];
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

unsigned char typeFromMode(mode_t mode) {
  if (S_ISREG(mode))
    return DT_REG;
  if (S_ISDIR(mode))
    return DT_DIR;
  if (S_ISLNK(mode))
    return DT_LNK;
  return DT_UNKNOWN;
}

// The entry's type when getdents64 did not say; DT_UNKNOWN when it cannot be examined, with the
// errno in `*error`.
unsigned char typeAt(int directoryFd, const char* name, int* error) {
  struct stat status;
  int result;
  do {
    result = fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = errno;
    return DT_UNKNOWN;
  }
  return typeFromMode(status.st_mode);
}

// Names the walk never lists nor enters: "." and "..", and ".git" (a repository's own data).
bool isNeverWalked(const char* name) {
  return isDotOrDotDot(name) || std::strcmp(name, ".git") == 0;
}

WalkEntryKind kindOfType(unsigned char type) {
  if (type == DT_DIR)
    return WalkEntryKind::kEnter;
  return type == DT_REG || type == DT_LNK ? WalkEntryKind::kList : WalkEntryKind::kSkip;
}

// Reads the whole file at `path` (relative to `directoryFd`) into `text`. Returns 0 or errno.
int readFileAt(int directoryFd, const char* path, int extraFlags, std::string* text) {
  const FileDescriptor file(openat(directoryFd, path, O_RDONLY | O_CLOEXEC | extraFlags));
  if (!file.isOpen())
    return errno;
  char block[16384];
  while (true) {
    const ssize_t got = read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno;
    if (got == 0)
      return 0;
    text->append(block, static_cast<size_t>(got));
  }
}

// The git directory named by a ".git" file ("gitdir: <path>"), relative paths taken against
// `root`; empty when the text names none.
std::string gitDirectoryFromFile(const std::string& text, const std::string& root) {
  static constexpr std::string_view kPrefix = "gitdir: ";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::string();
  std::string path = text.substr(kPrefix.size());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
    path.pop_back();
  if (path.empty() || path[0] == '/')
    return path;
  return root + "/" + path;
}

// What a linked work tree's git directory shares with the main one (info/exclude among it): the
// directory its "commondir" file names, relative paths taken against `gitDirectory`; else
// `gitDirectory` itself.
std::string commonGitDirectory(const std::string& gitDirectory) {
  std::string path;
  if (readFileAt(AT_FDCWD, (gitDirectory + "/commondir").c_str(), 0, &path) != 0)
    return gitDirectory;
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back())) != 0)
    path.pop_back();
  if (path.empty())
    return gitDirectory;
  return path[0] == '/' ? path : gitDirectory + "/" + path;
}

// The directory's path without its trailing "/", as errors name it.
std::string withoutTrailingSlash(const std::string& path) {
  return path.empty() ? path : path.substr(0, path.size() - 1);
}

}  // namespace

struct TreeWalk::Directory {
  ~Directory() {
    if (fd >= 0)
      close(fd);
  }

  int fd = -1;       // open from queueing until read, unless the descriptor budget was spent
  std::string path;  // from the top: the prefix for the root, else ending in "/"
  int32_t depth = 0;
  dev_t device = 0;
  ino_t inode = 0;
  const Directory* parent = nullptr;
  IgnoreScopeRef scope;         // the rules of the directories above
  IgnoreScopeRef entriesScope;  // once read: the rules for its entries
  int tag = 0;                  // the observer's
  bool read = false;            // its entries were read
};

// What one lane collects, merged by finish().
struct TreeWalk::Lane {
  std::string paths;  // each listed path followed by a NUL
  std::vector<size_t> starts;
  // Once the walk is complete: the lane's paths relative to the root, sorted by the lane itself,
  // so that the lanes sort in parallel and finish() only merges.
  std::vector<std::string_view> sorted;
  bool isSorted = false;
  std::string path;   // the entry being looked at
  std::string names;  // the directory's entries: each a type byte, the name and a NUL
  std::vector<std::unique_ptr<Directory>> children;  // found in it, queued once it is read
  std::unique_ptr<char[]> entries{new char[kEntryBufferSize]};
};

TreeWalk::TreeWalk(std::string root, TreeWalkOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

TreeWalk::~TreeWalk() {
  if (rootFd_ >= 0)
    close(rootFd_);
}

int TreeWalk::openRoot() {
  rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return rootFd_ < 0 ? errno : 0;
}

void TreeWalk::queueFirst(std::unique_ptr<Directory> first) {
  waitingDescriptors_++;
  std::vector<std::unique_ptr<Directory>> found;
  found.push_back(std::move(first));
  const std::lock_guard<std::mutex> lock(mutex_);
  queue(&found);
}

int TreeWalk::start() {
  const int error = openRoot();
  if (error != 0)
    return error;
  struct stat status;
  auto top = std::make_unique<Directory>();
  top->fd = fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  if (top->fd < 0 || fstat(top->fd, &status) != 0)
    return errno;
  top->device = status.st_dev;
  top->inode = status.st_ino;
  auto rules = std::make_shared<TreeRules>();
  if (!options_.rootBelowTop.empty())
    rules->prefix_ = options_.rootBelowTop + "/";
  rules->maxDepth_ = options_.maxDepth;
  for (const std::string& pattern : options_.patterns)
    rules->patterns_.addFileText(pattern.data(), pattern.size());
  prefix_ = rules->prefix_;
  readWholeTreeIgnoreFiles(rules.get());
  if (options_.useIgnoreFiles)
    rules->ignoresRoot_ = !readIgnoreFilesAboveRoot(rules.get(), &rules->rootScope_);
  rules_ = rules;
  top->path = prefix_;
  top->scope = rules_->rootScope_;
  if (!rules_->ignoresRoot_)
    queueFirst(std::move(top));
  return 0;
}

int TreeWalk::startBelow(std::shared_ptr<const TreeRules> rules, const TreeWalkStart& below) {
  rules_ = std::move(rules);
  prefix_ = rules_->prefix_;
  const int rootError = openRoot();
  if (rootError != 0)
    return rootError;
  // Stand-ins for the directories above the start, which the loop check compares against.
  const Directory* parent = nullptr;
  for (const auto& [device, inode] : below.ancestors) {
    auto above = std::make_unique<Directory>();
    above->device = device;
    above->inode = inode;
    above->parent = parent;
    parent = directories_.emplace_back(std::move(above)).get();
  }
  const std::string path = below.path.substr(0, below.path.size() - 1);
  auto start = std::make_unique<Directory>();
  start->fd = openat(rootFd_, path.c_str(), kOpenDirectoryFlags);
  struct stat status;
  if (start->fd < 0 || fstat(start->fd, &status) != 0) {
    const int error = errno;
    addError(path, error);
    return error;
  }
  for (const Directory* above = parent; above != nullptr; above = above->parent) {
    if (above->device == status.st_dev && above->inode == status.st_ino) {
      addError(path, ELOOP);
      return ELOOP;
    }
  }
  start->path = prefix_ + below.path;
  start->depth = below.depth;
  start->device = status.st_dev;
  start->inode = status.st_ino;
  start->parent = parent;
  start->scope = below.scope;
  queueFirst(std::move(start));
  return 0;
}

void TreeWalk::readWholeTreeIgnoreFiles(TreeRules* rules) {
  if (options_.useIgnoreFiles) {
    const std::string& top = prefix_.empty() ? root_ : options_.top;
    std::string text;
    std::string gitFile;
    if (readFileAt(AT_FDCWD, (top + "/.git/info/exclude").c_str(), 0, &text) != 0 &&
        readFileAt(AT_FDCWD, (top + "/.git").c_str(), O_NOFOLLOW, &gitFile) == 0) {
      const std::string gitDirectory = gitDirectoryFromFile(gitFile, top);
      if (!gitDirectory.empty())
        readFileAt(AT_FDCWD, (commonGitDirectory(gitDirectory) + "/info/exclude").c_str(), 0,
                   &text);
    }
    rules->treeLists_.emplace_back().addFileText(text.data(), text.size());
  }
  for (size_t i = options_.ignoreFiles.size(); i-- > 0;) {
    const std::string& file = options_.ignoreFiles[i];
    std::string text;
    const int error = readFileAt(AT_FDCWD, file.c_str(), 0, &text);
    if (error != 0 && error != ENOENT)
      addError(file, error);
    rules->treeLists_.emplace_back().addFileText(text.data(), text.size());
  }
}

// The directories from the top down to the root: each must not be ignored by the rules above it,
// and each but the root adds its ".gitignore". False when the root is ignored.
bool TreeWalk::readIgnoreFilesAboveRoot(TreeRules* rules, IgnoreScopeRef* scope) {
  if (prefix_.empty())
    return true;
  for (size_t end = 0; end < prefix_.size(); end = prefix_.find('/', end) + 1) {
    if (end > 0) {
      const std::string directory = prefix_.substr(0, end - 1);
      const size_t slash = directory.rfind('/');
      const size_t nameOffset = slash == std::string::npos ? 0 : slash + 1;
      if (rules->fileVerdict(scope->get(), directory, nameOffset, true) == IgnoreVerdict::kIgnored)
        return false;
    }
    std::string text;
    const std::string file = options_.top + "/" + prefix_.substr(0, end) + ".gitignore";
    if (readFileAt(AT_FDCWD, file.c_str(), O_NOFOLLOW, &text) != 0)
      continue;
    auto outer = std::make_shared<IgnoreScope>();
    outer->list.addFileText(text.data(), text.size());
    outer->baseLength = end;
    outer->parent = std::move(*scope);
    *scope = std::move(outer);
  }
  const size_t slash = prefix_.rfind('/', prefix_.size() - 2);
  const size_t nameOffset = slash == std::string::npos ? 0 : slash + 1;
  const std::string root = prefix_.substr(0, prefix_.size() - 1);
  return rules->fileVerdict(scope->get(), root, nameOffset, true) != IgnoreVerdict::kIgnored;
}

bool TreeWalk::runLane(const std::atomic<int32_t>* stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  Lane* lane = lanes_.emplace_back(std::make_unique<Lane>()).get();
  while (true) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) {
      workArrived_.notify_all();
      return false;
    }
    if (stack_.empty()) {
      if (unfinished_ == 0) {
        // Nothing more comes to any lane: this one's paths are final.
        lock.unlock();
        sortPaths(lane);
        return true;
      }
      // A condition variable on the mutex that guards the stack: the wait is for a state that
      // only the mutex's holders change, and queue() wakes one lane for one directory found and
      // every lane only for more. (A spin-then-futex word woke every waiting lane for each change
      // and made a walk of 14,780 files take twice as long.)
      sleepingLanes_++;
      workArrived_.wait(lock);
      sleepingLanes_--;
      continue;
    }
    Directory* directory = stack_.back();
    stack_.pop_back();
    lock.unlock();
    if (directory->fd >= 0)
      waitingDescriptors_--;
    walkDirectory(directory, lane);
    lock.lock();
    queue(&lane->children);
    if (--unfinished_ == 0)
      workArrived_.notify_all();
  }
}

void TreeWalk::walkDirectory(Directory* directory, Lane* lane) {
  if (directory->fd < 0) {
    directory->fd = openat(rootFd_, directory->path.c_str() + prefix_.size(), kOpenDirectoryFlags);
    if (directory->fd < 0)
      return addError(withoutTrailingSlash(relativeToRoot(directory->path)), errno);
  }
  if (options_.observer != nullptr)
    directory->tag =
        options_.observer->enteringDirectory(relativeToRoot(directory->path), directory->fd);
  bool hasIgnoreFile = false;
  if (readEntries(directory, lane, &hasIgnoreFile)) {
    directory->entriesScope = directory->scope;
    if (options_.useIgnoreFiles && hasIgnoreFile)
      directory->entriesScope = readDirectoryIgnoreFile(directory, directory->scope);
    directory->read = true;
    visitEntries(directory, lane);
  }
  close(directory->fd);
  directory->fd = -1;
}

IgnoreScopeRef TreeWalk::readDirectoryIgnoreFile(Directory* directory,
                                                 const IgnoreScopeRef& inherited) {
  // Like git, an in-tree ignore file that is a symbolic link is not read.
  std::string text;
  if (readFileAt(directory->fd, ".gitignore", O_NOFOLLOW, &text) != 0)
    return inherited;
  auto scope = std::make_shared<IgnoreScope>();
  scope->list.addFileText(text.data(), text.size());
  if (scope->list.empty())
    return inherited;
  scope->baseLength = directory->path.size();
  scope->parent = inherited;
  return scope;
}

bool TreeWalk::readEntries(Directory* directory, Lane* lane, bool* hasIgnoreFile) {
  char* buffer = lane->entries.get();
  std::string& names = lane->names;
  names.clear();
  while (true) {
    const long got = syscall(SYS_getdents64, directory->fd, buffer, kEntryBufferSize);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      addError(withoutTrailingSlash(relativeToRoot(directory->path)), errno);
      return false;
    }
    if (got == 0)
      return true;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      offset += entry->recordLength;
      if (std::strcmp(entry->name, ".gitignore") == 0)
        *hasIgnoreFile = true;
      names.push_back(static_cast<char>(entry->type));
      names.append(entry->name);
      names.push_back('\0');
    }
  }
}

void TreeWalk::visitEntries(Directory* directory, Lane* lane) {
  const std::string& names = lane->names;
  for (size_t at = 0; at < names.size();) {
    const unsigned char type = static_cast<unsigned char>(names[at]);
    const char* name = names.data() + at + 1;
    at += 2 + std::strlen(name);
    visitEntry(directory, name, type, lane);
  }
}

WalkEntryKind TreeWalk::entryKind(int directoryFd, const char* name, unsigned char type) {
  const char* slash = std::strrchr(name, '/');
  if (isNeverWalked(slash == nullptr ? name : slash + 1))
    return WalkEntryKind::kSkip;
  // A single change whose entry cannot be typed is skipped, as one that is gone.
  int error = 0;
  if (type == DT_UNKNOWN)
    type = typeAt(directoryFd, name, &error);
  return kindOfType(type);
}

void TreeWalk::visitEntry(Directory* directory, const char* name, unsigned char type, Lane* lane) {
  if (isNeverWalked(name))
    return;
  std::string& path = lane->path;
  path.assign(directory->path);
  const size_t nameOffset = path.size();
  path.append(name);
  if (type == DT_UNKNOWN) {
    // An entry that cannot be typed is reported, not taken for a file nor dropped unseen; one
    // removed since the directory was read is simply gone.
    int error = 0;
    type = typeAt(directory->fd, name, &error);
    if (error != 0 && error != ENOENT)
      return addError(relativeToRoot(path), error);
  }
  const WalkEntryKind kind = kindOfType(type);
  if (kind == WalkEntryKind::kSkip)
    return;
  if (rules_->ignores(directory->entriesScope.get(), path, nameOffset, type == DT_DIR))
    return;
  if (kind == WalkEntryKind::kEnter)
    return enterDirectory(directory, name, lane);
  // A symbolic link is an entry of its own, whatever it points to, and never followed.
  lane->starts.push_back(lane->paths.size());
  lane->paths.append(path);
  lane->paths.push_back('\0');
}

void TreeWalk::enterDirectory(Directory* parent, const char* name, Lane* lane) {
  if (!rules_->entersBelow(parent->depth))
    return;
  auto child = std::make_unique<Directory>();
  child->fd = openat(parent->fd, name, kOpenDirectoryFlags);
  struct stat status;
  if (child->fd < 0 || fstat(child->fd, &status) != 0)
    return addError(relativeToRoot(lane->path), errno);
  for (const Directory* above = parent; above != nullptr; above = above->parent) {
    if (above->device == status.st_dev && above->inode == status.st_ino)
      return addError(relativeToRoot(lane->path), ELOOP);
  }
  child->path = lane->path + "/";
  if (options_.listDirectories) {
    lane->starts.push_back(lane->paths.size());
    lane->paths.append(child->path);
    lane->paths.push_back('\0');
  }
  child->depth = parent->depth + 1;
  child->device = status.st_dev;
  child->inode = status.st_ino;
  child->parent = parent;
  child->scope = parent->entriesScope;
  if (waitingDescriptors_.fetch_add(1, std::memory_order_relaxed) >= kMaxWaitingDescriptors) {
    waitingDescriptors_--;
    close(child->fd);
    child->fd = -1;
  }
  lane->children.push_back(std::move(child));
}

bool TreeRules::ignores(const IgnoreScope* scope, const std::string& path, size_t nameOffset,
                        bool isDirectory) const {
  const size_t below = prefix_.size();
  const IgnoreVerdict verdict =
      patterns_.match(path.data() + below, path.size() - below, nameOffset - below, isDirectory);
  if (verdict != IgnoreVerdict::kNoMatch)
    return verdict == IgnoreVerdict::kIgnored;
  return fileVerdict(scope, path, nameOffset, isDirectory) == IgnoreVerdict::kIgnored;
}

IgnoreVerdict TreeRules::fileVerdict(const IgnoreScope* scope, const std::string& path,
                                     size_t nameOffset, bool isDirectory) const {
  IgnoreVerdict verdict = IgnoreVerdict::kNoMatch;
  for (; verdict == IgnoreVerdict::kNoMatch && scope != nullptr; scope = scope->parent.get()) {
    const size_t base = scope->baseLength;
    verdict =
        scope->list.match(path.data() + base, path.size() - base, nameOffset - base, isDirectory);
  }
  for (const IgnoreList& list : treeLists_) {
    if (verdict != IgnoreVerdict::kNoMatch)
      break;
    verdict = list.match(path.data(), path.size(), nameOffset, isDirectory);
  }
  return verdict;
}

void TreeWalk::queue(std::vector<std::unique_ptr<Directory>>* found) {
  for (std::unique_ptr<Directory>& directory : *found) {
    stack_.push_back(directory.get());
    directories_.push_back(std::move(directory));
  }
  unfinished_ += found->size();
  // Lanes sleep only while the stack is empty; wake as many as there is new work for.
  if (sleepingLanes_ > 0 && found->size() == 1)
    workArrived_.notify_one();
  else if (sleepingLanes_ > 0 && found->size() > 1)
    workArrived_.notify_all();
  found->clear();
}

std::string TreeWalk::relativeToRoot(const std::string& path) const {
  return path.substr(prefix_.size());
}

void TreeWalk::addError(std::string path, int error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(TreeWalkError{std::move(path), error});
}

void TreeWalk::sortPaths(Lane* lane) const {
  const size_t count = lane->starts.size();
  lane->sorted.resize(count);
  for (size_t i = 0; i < count; i++) {
    const size_t start = lane->starts[i] + prefix_.size();
    const size_t end = (i + 1 < count ? lane->starts[i + 1] : lane->paths.size()) - 1;
    lane->sorted[i] = std::string_view(lane->paths.data() + start, end - start);
  }
  // string_view compares as unsigned bytes, which is the order the cache and git use.
  std::sort(lane->sorted.begin(), lane->sorted.end());
  lane->isSorted = true;
}

TreeWalkResult TreeWalk::finish() {
  std::vector<std::string_view> paths;
  std::vector<size_t> runEnds;
  size_t bytes = 0;
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    // A lane that stopped early has not sorted its paths.
    if (!lane->isSorted)
      sortPaths(lane.get());
    paths.insert(paths.end(), lane->sorted.begin(), lane->sorted.end());
    runEnds.push_back(paths.size());
    bytes += lane->paths.size();
  }
  // Neighbouring runs merge in pairs until one is left.
  while (runEnds.size() > 1) {
    std::vector<size_t> merged;
    size_t begin = 0;
    for (size_t i = 0; i < runEnds.size(); i += 2) {
      if (i + 1 < runEnds.size()) {
        std::inplace_merge(paths.begin() + begin, paths.begin() + runEnds[i],
                           paths.begin() + runEnds[i + 1]);
        begin = runEnds[i + 1];
      } else {
        begin = runEnds[i];
      }
      merged.push_back(begin);
    }
    runEnds.swap(merged);
  }
  TreeWalkResult result;
  result.encoded.reserve(bytes);
  for (const std::string_view path : paths) {
    result.encoded.append(path);
    result.encoded.push_back('\0');
  }
  result.count = paths.size();
  if (options_.observer != nullptr) {
    for (const std::unique_ptr<Directory>& directory : directories_) {
      if (directory->read) {
        result.directories.push_back(
            WalkedDirectory{relativeToRoot(directory->path), directory->depth, directory->device,
                            directory->inode, directory->entriesScope, directory->tag});
      }
    }
  }
  result.errors = std::move(errors_);
  std::sort(result.errors.begin(), result.errors.end(),
            [](const TreeWalkError& a, const TreeWalkError& b) { return a.path < b.path; });
  return result;
}

}  // namespace quillfen
