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

// A directory that was read keeps its descriptor open while its subdirectories wait, so that each
// of them is opened by its name alone when its turn comes; up to this many directories at once.
// The subdirectories of the others are opened from the root by path, so that no tree can run the
// process out of descriptors.
constexpr size_t kMaxKeptDescriptors = 64;

// The pieces the writing of the result is cut into, per lane: enough for lanes that finish early to
// take more, few enough that taking them costs little.
constexpr size_t kPiecesPerLane = 4;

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

// Whether a failed read of an ignore file means that there is none: nothing by that name, or a
// symbolic link where `flags` follow none (git reads no in-tree ignore file through a link).
bool isAbsentIgnoreFile(int error, int flags) {
  return error == ENOENT || error == ENOTDIR || (error == ELOOP && (flags & O_NOFOLLOW) != 0);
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

// An entry that its directory lists or enters: its name, in the lane's copy of the entries.
struct KeptEntry {
  const char* name;
  size_t length;
  bool entered;
};

// The bytewise order of the entries' whole paths: within one directory, a subdirectory sorts as
// its name followed by "/", the byte that follows it in every path below it. So each directory's
// paths form one run of the sorted whole, and the listings of the directories, each sorted by
// itself, need only be put in place (TreeWalk::appendListing).
bool sortsBefore(const KeptEntry& a, const KeptEntry& b) {
  const size_t common = std::min(a.length, b.length);
  const int order = std::memcmp(a.name, b.name, common);
  if (order != 0)
    return order < 0;
  if (a.length < b.length)
    return !a.entered || '/' < static_cast<unsigned char>(b.name[common]);
  if (b.length < a.length)
    return b.entered && static_cast<unsigned char>(a.name[common]) < '/';
  return false;
}

// openat2 and its argument, as the kernel defines them for x86-64 (from Linux 5.6 on; older
// kernel headers, which source builds may have, lack them).
constexpr long kSysOpenat2 = 437;
constexpr uint64_t kResolveNoCrossingMounts = 0x01;  // RESOLVE_NO_XDEV
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};

// Opens the directory `name` below `directoryFd`. Where the kernel has openat2, a directory on the
// same mount as `directoryFd` is opened as one (`*sameMount`), and one across a mount
// (EXDEV) as any; elsewhere every one is opened as one that may lie across a mount.
int openSubdirectory(int directoryFd, const char* name, bool* sameMount) {
  // Cleared for good once openat2 is missing or refused (a seccomp filter may say EPERM).
  static std::atomic<bool> hasOpenat2{true};
  if (hasOpenat2.load(std::memory_order_relaxed)) {
    const OpenHow how{kOpenDirectoryFlags, 0, kResolveNoCrossingMounts};
    const long fd = syscall(kSysOpenat2, directoryFd, name, &how, sizeof how);
    if (fd >= 0) {
      *sameMount = true;
      return static_cast<int>(fd);
    }
    const int error = errno;
    if (error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG)
      hasOpenat2.store(false, std::memory_order_relaxed);
    else if (error != EXDEV)
      return -1;
  }
  *sameMount = false;
  return openat(directoryFd, name, kOpenDirectoryFlags);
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

  // Open while the directory is read, then kept while subdirectories to be opened from it wait.
  int fd = -1;
  // The subdirectories not yet opened from `fd`; the last one to open closes it.
  std::atomic<size_t> waitingSubdirectories{0};
  std::string path;  // from the top: the prefix for the root, else ending in "/"
  size_t nameLength = 0;
  int32_t depth = 0;
  // Known when `identified`: for the first directory and the stand-ins above it, those reached
  // across a mount or by a path, and every one when the walk has an observer.
  dev_t device = 0;
  ino_t inode = 0;
  bool identified = false;
  Directory* parent = nullptr;
  IgnoreScopeRef scope;         // the rules of the directories above
  IgnoreScopeRef entriesScope;  // once read: the rules for its entries
  int tag = 0;                  // the observer's
  bool read = false;            // its entries were read
  // What the directory itself lists, sorted, each path followed by a NUL (with listDirectories,
  // its own path first), and where among them each subdirectory's listing goes.
  std::string listed;
  std::vector<std::pair<size_t, const Directory*>> subdirectories;
  // The bytes of the listings of this directory and of every one below it, final once
  // `unfinished` is zero: the directory itself and each of its subdirectories count one until
  // they are done (read, or given up).
  std::atomic<size_t> subtreeBytes{0};
  std::atomic<size_t> unfinished{1};
};

// A subtree whose listings one lane writes, at `offset` in the result.
struct TreeWalk::Piece {
  const Directory* directory;
  size_t offset;
};

// What one lane collects, merged by finish().
struct TreeWalk::Lane {
  size_t count = 0;             // the paths listed
  std::string path;             // the entry being looked at
  std::string name;             // the directory being opened
  std::string names;            // the directory's entries: each a type byte, the name and a NUL
  std::vector<KeptEntry> kept;  // those it lists or enters
  std::vector<Piece> pieces;    // the subtrees still to write, while the listings are put together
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
  first_ = first.get();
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
  top->identified = true;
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
  Directory* parent = nullptr;
  for (const auto& [device, inode] : below.ancestors) {
    auto above = std::make_unique<Directory>();
    above->device = device;
    above->identified = true;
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
  start->identified = true;
  start->parent = parent;
  start->scope = below.scope;
  queueFirst(std::move(start));
  return 0;
}

void TreeWalk::readWholeTreeIgnoreFiles(TreeRules* rules) {
  if (options_.useIgnoreFiles) {
    const std::string& top = prefix_.empty() ? root_ : options_.top;
    // Files outside the walked tree are reported by the path they were read from.
    const std::string exclude = top + "/.git/info/exclude";
    std::string text;
    std::string gitFile;
    const int error = readFileAt(AT_FDCWD, exclude.c_str(), 0, &text);
    if (error != 0) {
      text.clear();
      if (!isAbsentIgnoreFile(error, 0)) {
        addError(exclude, error);
      } else if (readFileAt(AT_FDCWD, (top + "/.git").c_str(), O_NOFOLLOW, &gitFile) == 0) {
        // A linked work tree: its ".git" is a file naming its git directory.
        const std::string gitDirectory = gitDirectoryFromFile(gitFile, top);
        if (!gitDirectory.empty()) {
          const std::string shared = commonGitDirectory(gitDirectory) + "/info/exclude";
          readIgnoreFile(AT_FDCWD, shared, 0, shared, &text);
        }
      }
    }
    rules->treeLists_.emplace_back().addFileText(text.data(), text.size());
  }
  for (size_t i = options_.ignoreFiles.size(); i-- > 0;) {
    const std::string& file = options_.ignoreFiles[i];
    std::string text;
    readIgnoreFile(AT_FDCWD, file, 0, file, &text);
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
    if (!readIgnoreFile(AT_FDCWD, file, O_NOFOLLOW, file, &text))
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

template <typename Item, typename Run, typename Done>
bool TreeWalk::takeUntilDone(std::unique_lock<std::mutex>* lock, std::vector<Item>* items,
                             size_t* pending, const std::atomic<int32_t>* stop, Run run,
                             Done done) {
  while (true) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) {
      workArrived_.notify_all();
      return false;
    }
    if (items->empty()) {
      if (*pending == 0)
        return true;
      // A condition variable on the mutex that guards the items: the wait is for a state that
      // only the mutex's holders change, and queue() wakes one lane for one directory found and
      // every lane only for more. (A spin-then-futex word woke every waiting lane for each change
      // and made a walk of 14,780 files take twice as long.)
      sleepingLanes_++;
      workArrived_.wait(*lock);
      sleepingLanes_--;
      continue;
    }
    Item item = items->back();
    items->pop_back();
    lock->unlock();
    run(item);
    lock->lock();
    done();
    if (--*pending == 0)
      workArrived_.notify_all();
  }
}

bool TreeWalk::runLane(const std::atomic<int32_t>* stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  Lane* lane = lanes_.emplace_back(std::make_unique<Lane>()).get();
  const bool walked = takeUntilDone(
      &lock, &stack_, &unfinished_, stop,
      [this, lane](Directory* directory) { walkDirectory(directory, lane); },
      [this, lane] { queue(&lane->children); });
  if (!walked)
    return false;
  // Every directory is read: the lanes put the listings together.
  if (!assembling_) {
    assembling_ = true;
    splitListing();
    workArrived_.notify_all();
  }
  return takeUntilDone(
      &lock, &pieces_, &unwrittenPieces_, stop,
      [this, lane](Piece piece) { writeSubtree(piece, &lane->pieces); }, [] {});
}

void TreeWalk::walkDirectory(Directory* directory, Lane* lane) {
  // The first directory comes open; those found on the way are opened when their turn comes.
  if (directory->fd >= 0 || openDirectory(directory, lane))
    readDirectory(directory, lane);
  // Each subdirectory found counts until it is done; they are queued after this, and the
  // directory's own count goes last.
  directory->subtreeBytes.fetch_add(directory->listed.size(), std::memory_order_relaxed);
  directory->unfinished.fetch_add(lane->children.size(), std::memory_order_relaxed);
  completeDirectory(directory);
}

void TreeWalk::completeDirectory(Directory* directory) {
  for (Directory* done = directory;; done = done->parent) {
    // The last to count a directory done adds its subtree to its parent's, then counts the
    // parent: so a parent's sum is whole when its own count reaches zero.
    if (done->unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1 || done == first_)
      return;
    done->parent->subtreeBytes.fetch_add(done->subtreeBytes.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
  }
}

void TreeWalk::readDirectory(Directory* directory, Lane* lane) {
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
  const size_t subdirectories = lane->children.size();
  if (subdirectories > 0 &&
      keptDescriptors_.fetch_add(1, std::memory_order_relaxed) < kMaxKeptDescriptors) {
    // Published to the subdirectories with the stack, under mutex_.
    directory->waitingSubdirectories.store(subdirectories, std::memory_order_relaxed);
    return;
  }
  if (subdirectories > 0)
    keptDescriptors_.fetch_sub(1, std::memory_order_relaxed);
  close(directory->fd);
  directory->fd = -1;
}

bool TreeWalk::openDirectory(Directory* directory, Lane* lane) {
  Directory* parent = directory->parent;
  bool sameMount = false;
  int error = 0;
  if (parent->fd >= 0) {
    // By name, without the trailing "/" (which would follow a link put in its place).
    lane->name.assign(directory->path, directory->path.size() - 1 - directory->nameLength,
                      directory->nameLength);
    directory->fd = openSubdirectory(parent->fd, lane->name.c_str(), &sameMount);
    error = errno;
    // The parent's descriptor stays open until every subdirectory has used it.
    if (parent->waitingSubdirectories.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      close(parent->fd);
      parent->fd = -1;
      keptDescriptors_.fetch_sub(1, std::memory_order_relaxed);
    }
  } else {
    directory->fd = openat(rootFd_, directory->path.c_str() + prefix_.size(), kOpenDirectoryFlags);
    error = errno;
  }
  if (directory->fd < 0) {
    addError(withoutTrailingSlash(relativeToRoot(directory->path)), error);
    return false;
  }
  // A directory on its parent's mount cannot be one of the directories above it (they form a
  // tree there): only one reached across a mount, or by a path, is examined for a loop, unless
  // the observer wants every directory's identity.
  error = sameMount && options_.observer == nullptr ? 0 : identifyDirectory(directory);
  if (error != 0) {
    addError(withoutTrailingSlash(relativeToRoot(directory->path)), error);
    return false;
  }
  if (options_.listDirectories) {
    directory->listed.append(directory->path, prefix_.size());
    directory->listed.push_back('\0');
    lane->count++;
  }
  return true;
}

int TreeWalk::identifyDirectory(Directory* directory) {
  struct stat status;
  if (fstat(directory->fd, &status) != 0)
    return errno;
  directory->device = status.st_dev;
  directory->inode = status.st_ino;
  directory->identified = true;
  for (const Directory* above = directory->parent; above != nullptr; above = above->parent) {
    dev_t device = above->device;
    ino_t inode = above->inode;
    // One opened on its parent's mount was not examined: it is looked up by its path, which
    // the walk does only where it crosses a mount.
    struct stat aboveStatus;
    if (!above->identified) {
      const char* relative = above->path.c_str() + prefix_.size();
      if (fstatat(rootFd_, relative, &aboveStatus, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      device = aboveStatus.st_dev;
      inode = aboveStatus.st_ino;
    }
    if (device == status.st_dev && inode == status.st_ino)
      return ELOOP;
  }
  return 0;
}

bool TreeWalk::readIgnoreFile(int directoryFd, const std::string& path, int flags,
                              std::string reportedPath, std::string* text) {
  const int error = readFileAt(directoryFd, path.c_str(), flags, text);
  if (error == 0)
    return true;
  // Rules read in part could re-include what the rest would ignore: none of them count.
  text->clear();
  if (!isAbsentIgnoreFile(error, flags))
    addError(std::move(reportedPath), error);
  return false;
}

IgnoreScopeRef TreeWalk::readDirectoryIgnoreFile(Directory* directory,
                                                 const IgnoreScopeRef& inherited) {
  // Like git, an in-tree ignore file that is a symbolic link is not read.
  std::string text;
  if (!readIgnoreFile(directory->fd, ".gitignore", O_NOFOLLOW,
                      relativeToRoot(directory->path) + ".gitignore", &text)) {
    return inherited;
  }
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
  std::vector<KeptEntry>& kept = lane->kept;
  kept.clear();
  // Each entry's path is the directory's with the entry's name after it.
  lane->path.assign(directory->path);
  size_t listedBytes = 0;
  for (size_t at = 0; at < names.size();) {
    const unsigned char type = static_cast<unsigned char>(names[at]);
    const char* name = names.data() + at + 1;
    const size_t length = std::strlen(name);
    at += 2 + length;
    const WalkEntryKind kind = useOfEntry(directory, name, type, lane);
    if (kind != WalkEntryKind::kSkip)
      kept.push_back(KeptEntry{name, length, kind == WalkEntryKind::kEnter});
    if (kind == WalkEntryKind::kList)
      listedBytes += directory->path.size() - prefix_.size() + length + 1;
  }
  std::sort(kept.begin(), kept.end(), sortsBefore);
  std::string& listed = directory->listed;
  listed.reserve(listed.size() + listedBytes);
  for (const KeptEntry& entry : kept) {
    if (entry.entered) {
      enterDirectory(directory, entry.name, entry.length, lane);
      continue;
    }
    listed.append(directory->path, prefix_.size());
    listed.append(entry.name, entry.length + 1);  // with its NUL
    lane->count++;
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

WalkEntryKind TreeWalk::useOfEntry(Directory* directory, const char* name, unsigned char type,
                                   Lane* lane) {
  if (isNeverWalked(name))
    return WalkEntryKind::kSkip;
  std::string& path = lane->path;
  const size_t nameOffset = directory->path.size();
  path.resize(nameOffset);
  path.append(name);
  if (type == DT_UNKNOWN) {
    // An entry that cannot be typed is reported, not taken for a file nor dropped unseen; one
    // removed since the directory was read is simply gone.
    int error = 0;
    type = typeAt(directory->fd, name, &error);
    if (error != 0 && error != ENOENT) {
      addError(relativeToRoot(path), error);
      return WalkEntryKind::kSkip;
    }
  }
  const WalkEntryKind kind = kindOfType(type);
  if (kind == WalkEntryKind::kSkip)
    return kind;
  if (rules_->ignores(directory->entriesScope.get(), path, nameOffset, type == DT_DIR))
    return WalkEntryKind::kSkip;
  if (kind == WalkEntryKind::kEnter)
    return rules_->entersBelow(directory->depth) ? kind : WalkEntryKind::kSkip;
  // A symbolic link is an entry of its own, whatever it points to, and never followed.
  return kind;
}

void TreeWalk::enterDirectory(Directory* parent, const char* name, size_t nameLength, Lane* lane) {
  auto child = std::make_unique<Directory>();
  child->path.reserve(parent->path.size() + nameLength + 1);
  child->path.append(parent->path).append(name, nameLength).push_back('/');
  child->nameLength = nameLength;
  child->depth = parent->depth + 1;
  child->parent = parent;
  child->scope = parent->entriesScope;
  parent->subdirectories.emplace_back(parent->listed.size(), child.get());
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

void TreeWalk::writeDirectory(const Directory& directory, size_t offset,
                              std::vector<Piece>* found) {
  char* out = reinterpret_cast<char*>(listing_.get());
  const std::string& listed = directory.listed;
  size_t copied = 0;
  for (const auto& [slot, subdirectory] : directory.subdirectories) {
    std::memcpy(out + offset, listed.data() + copied, slot - copied);
    offset += slot - copied;
    copied = slot;
    found->push_back(Piece{subdirectory, offset});
    offset += subdirectory->subtreeBytes.load(std::memory_order_relaxed);
  }
  std::memcpy(out + offset, listed.data() + copied, listed.size() - copied);
}

void TreeWalk::writeSubtree(Piece piece, std::vector<Piece>* pieces) {
  pieces->assign(1, piece);
  while (!pieces->empty()) {
    const Piece next = pieces->back();
    pieces->pop_back();
    writeDirectory(*next.directory, next.offset, pieces);
  }
}

void TreeWalk::splitListing() {
  if (first_ == nullptr)
    return;
  listingSize_ = first_->subtreeBytes.load(std::memory_order_relaxed);
  if (listingSize_ == 0)
    return;
  listing_.reset(static_cast<uint8_t*>(std::malloc(listingSize_)));
  if (listing_ == nullptr) {
    listingSize_ = 0;
    errors_.push_back(TreeWalkError{std::string(), ENOMEM});
    return;
  }
  // The top directories are written here, breadth first, until their subdirectories make
  // enough pieces for every lane to take several; the largest are taken first.
  std::vector<Piece> pieces{Piece{first_, 0}};
  std::vector<Piece> below;
  const size_t wanted = kPiecesPerLane * lanes_.size();
  for (bool split = true; split && pieces.size() < wanted;) {
    below.clear();
    split = false;
    for (size_t i = 0; i < pieces.size(); i++) {
      const Piece& piece = pieces[i];
      const bool enough = below.size() + (pieces.size() - i) >= wanted;
      if (enough || piece.directory->subdirectories.empty()) {
        below.push_back(piece);
        continue;
      }
      writeDirectory(*piece.directory, piece.offset, &below);
      split = true;
    }
    pieces.swap(below);
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.directory->subtreeBytes.load(std::memory_order_relaxed) <
           b.directory->subtreeBytes.load(std::memory_order_relaxed);
  });
  pieces_ = std::move(pieces);
  unwrittenPieces_ = pieces_.size();
}

TreeWalkResult TreeWalk::finish() {
  TreeWalkResult result;
  for (const std::unique_ptr<Lane>& lane : lanes_)
    result.count += lane->count;
  result.encoded = std::move(listing_);
  result.encodedSize = listingSize_;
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
