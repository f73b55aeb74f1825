#include "watch/tree_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace quillfen {

namespace {

// What every watch reports. Opens, reads and closes without a write are left out, so that reading
// or hashing the files causes no event; IN_EXCL_UNLINK drops the writes to files already unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

// Bytes read from the inotify descriptor at once, and reads before the batch is looked at again,
// so that a long burst still delivers within maxDelayMs.
constexpr size_t kEventBufferBytes = 256 * 1024;
constexpr int kReadsPerTurn = 4;

constexpr std::string_view kCookiePrefix = ".quillfen-cookie-";

// Numbers the watchers of this process (of all its environments) for their cookie names; only
// uniqueness matters.
std::atomic<uint32_t> nextInstance{1};

uint64_t monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// "a/b/" for "a/b/c/" and for "a/b/c"; "" for "a/" and "a".
std::string parentOf(const std::string& path) {
  const size_t end = !path.empty() && path.back() == '/' ? path.size() - 1 : path.size();
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "c" for "a/b/c/" and for "a/b/c".
std::string nameOf(const std::string& path) {
  const size_t end = !path.empty() && path.back() == '/' ? path.size() - 1 : path.size();
  const size_t start = parentOf(path).size();
  return path.substr(start, end - start);
}

bool isBelow(const std::string& path, const std::string& directory) {
  return path.size() >= directory.size() && path.compare(0, directory.size(), directory) == 0;
}

// The paths of `paths` (each a directory path ending in "/", or "") that no other one contains.
std::vector<std::string> outermost(const std::set<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (kept.empty() || !isBelow(path, kept.back()))
      kept.push_back(path);
  }
  return kept;
}

// Whether a walk's failure to read `error` may pass (EMFILE, ENOMEM, EIO, ...): what it could not
// read is then a gap, unlike an entry gone, unreadable or not of a kind that can be read (an
// ignore file that is a directory), which listFiles would not list either.
bool isPassingFailure(int error) {
  return error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM &&
         error != ELOOP && error != EISDIR && error != ENAMETOOLONG;
}

void writeWake(int fd) {
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct TreeWatcher::Directory {
  std::string path;  // relative to the root: "" for the root, else ending in "/"
  int32_t depth = 0;
  dev_t device = 0;
  ino_t inode = 0;
  IgnoreScopeRef scope;                            // the rules for its entries
  int wd = -1;                                     // -1: not watched
  std::unordered_set<std::string> files;           // listed entries (files, links)
  std::unordered_set<std::string> subdirectories;  // entered ones
};

TreeWatcher::TreeWatcher(WatchOptions options, WatchSink* sink, WalkLanes* lanes)
    : options_(std::move(options)),
      sink_(sink),
      lanes_(lanes),
      instance_(nextInstance.fetch_add(1, std::memory_order_relaxed)),
      rootPathPrefix_(options_.root + "/"),
      eventBuffer_(new char[kEventBufferBytes]) {}

TreeWatcher::~TreeWatcher() {
  requestStop(false);
  join();
  if (wakeFd_ >= 0)
    close(wakeFd_);
}

int TreeWatcher::start(const char** syscall) {
  *syscall = "eventfd";
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0)
    return errno;
  *syscall = "pthread_create";
  const int error = pthread_create(&thread_, nullptr, threadMain, this);
  threadStarted_ = error == 0;
  return error;
}

bool TreeWatcher::arm() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_)
      return false;
    armed_ = true;
  }
  writeWake(wakeFd_);
  return true;
}

uint64_t TreeWatcher::requestFlush() {
  uint64_t flush;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    flush = ++flushRequested_;
  }
  writeWake(wakeFd_);
  return flush;
}

void TreeWatcher::requestStop(bool deliverLast) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_ && !deliverLast_)
      return;
    stopRequested_ = true;
    deliverLast_ = deliverLast;
  }
  stopping_.store(1, std::memory_order_relaxed);
  if (wakeFd_ >= 0)
    writeWake(wakeFd_);
}

void TreeWatcher::join() {
  if (!threadStarted_)
    return;
  pthread_join(thread_, nullptr);
  threadStarted_ = false;
}

void* TreeWatcher::threadMain(void* self) {
  static_cast<TreeWatcher*>(self)->run();
  return nullptr;
}

int TreeWatcher::enteringDirectory(const std::string& path, int fd) {
  if (inotifyFd_ < 0)
    return -EMFILE;
  // The directory as it was opened: a rename between the open and the watch cannot make the watch
  // land on another one.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int wd = inotify_add_watch(inotifyFd_, link, kWatchMask);
  if (wd < 0 && errno == ENOENT)
    wd = inotify_add_watch(inotifyFd_, (rootPathPrefix_ + path).c_str(),
                           kWatchMask | IN_DONT_FOLLOW);
  return wd >= 0 ? wd : -errno;
}

void TreeWatcher::run() {
  // Named, so that a thread left behind would show in /proc (prctl rather than
  // pthread_setname_np, which newer glibc versions export under a version older ones lack).
  prctl(PR_SET_NAME, "quillfen-watch");
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0)
    limitError_ = errno;
  struct stat status;
  if (stat(options_.root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    end_ = kWatchRootDeleted;
  } else {
    // The mount table before the first walk: a file system mounted or unmounted in the tree
    // later sends no inotify event on the directory it covers or uncovers.
    char* realRoot = realpath(options_.root.c_str(), nullptr);
    if (realRoot != nullptr) {
      realRoot_ = realRoot;
      std::free(realRoot);
      mountsFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      mountPoints_ = readMountPoints();
    }
    placeSpecialWatches();
    reconcile("", false);
  }
  // The first walk is the starting point, not a change; what it could not read is a gap, which
  // the first batch tells.
  pending_.clear();
  rescan_ = !gaps_.empty();
  ready_ = true;
  while (true) {
    takeCommands();
    if (stopping_.load(std::memory_order_relaxed) != 0)
      break;
    if (end_ == kWatchRunning) {
      readEvents();
      applyPendingWork();
      if (mountsChanged_)
        applyMountChanges();
    }
    if (shouldDeliver(monotonicMs())) {
      deliver();
      if (end_ != kWatchRunning)
        break;
    }
    waitForWork();
  }
  finish();
}

void TreeWatcher::placeSpecialWatches() {
  for (const auto& [wd, names] : specialWatches_) {
    if (--watchUses_[wd] == 0) {
      watchUses_.erase(wd);
      orphanWatches_.push_back(wd);
    }
  }
  specialWatches_.clear();
  if (cookieWatch_ >= 0 && --watchUses_[cookieWatch_] == 0) {
    watchUses_.erase(cookieWatch_);
    orphanWatches_.push_back(cookieWatch_);
  }
  cookieWatch_ = -1;
  if (inotifyFd_ < 0)
    return;
  const auto place = [this](const std::string& directory) {
    const int wd = inotify_add_watch(inotifyFd_, directory.c_str(), kWatchMask);
    if (wd >= 0)
      watchUses_[wd]++;
    return wd;
  };
  if (!options_.cookieDirectory.empty())
    cookieWatch_ = place(options_.cookieDirectory);
  for (const std::string& source : options_.ignoreSources) {
    // The ignore file's directory; while that does not exist, the nearest one above it that does,
    // for the name that leads down to it: the file's appearing there is then seen too.
    std::string directory = source;
    std::string name;
    int wd = -1;
    while (wd < 0 && directory.size() > 1 && directory[0] == '/') {
      const size_t slash = directory.rfind('/');
      name = directory.substr(slash + 1);
      directory.resize(slash == 0 ? 1 : slash);
      wd = inotify_add_watch(inotifyFd_, directory.c_str(), kWatchMask);
      if (wd < 0 && errno != ENOENT && errno != ENOTDIR)
        break;
    }
    if (wd < 0)
      continue;
    auto [entry, added] = specialWatches_.try_emplace(wd);
    if (added)
      watchUses_[wd]++;
    entry->second.push_back(name);
  }
  updateWatchCount();
}

void TreeWatcher::takeCommands() {
  uint64_t requested;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    requested = flushRequested_;
  }
  if (flushIssued_ == requested)
    return;
  // A root moved with a directory above it sends no event of its own: a barrier looks.
  if (ready_ && end_ == kWatchRunning) {
    checkRootInPlace();
    if (end_ != kWatchRunning)
      endWith(end_);
  }
  while (flushIssued_ < requested)
    sendCookie(++flushIssued_);
}

void TreeWatcher::sendCookie(uint64_t flush) {
  if (cookieWatch_ >= 0) {
    char name[96];
    std::snprintf(name, sizeof name, "%s%d-%u-%llu", kCookiePrefix.data(), getpid(), instance_,
                  static_cast<unsigned long long>(flush));
    const std::string path = options_.cookieDirectory + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      outstandingCookies_.push_back(path);
      return;
    }
  }
  // Without a cookie the barrier is the queue itself: every change made before the request is
  // queued by the time the request is read, so a read to the end of the queue has seen it.
  drainFlushes_.push_back(flush);
}

bool TreeWatcher::handleCookie(const char* name, uint32_t mask) {
  if (std::strncmp(name, kCookiePrefix.data(), kCookiePrefix.size()) != 0)
    return false;
  char ours[64];
  const int length =
      std::snprintf(ours, sizeof ours, "%s%d-%u-", kCookiePrefix.data(), getpid(), instance_);
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 && std::strncmp(name, ours, length) == 0) {
    const uint64_t flush = std::strtoull(name + length, nullptr, 10);
    flushDone_ = std::max(flushDone_, flush);
    const std::string path = options_.cookieDirectory + "/" + name;
    unlink(path.c_str());
    outstandingCookies_.erase(
        std::remove(outstandingCookies_.begin(), outstandingCookies_.end(), path),
        outstandingCookies_.end());
  }
  return true;
}

bool TreeWatcher::readEvents() {
  char* buffer = eventBuffer_.get();
  for (int turn = 0; turn < kReadsPerTurn; turn++) {
    const ssize_t got = inotifyFd_ < 0 ? 0 : read(inotifyFd_, buffer, kEventBufferBytes);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      // The queue is empty: every flush waiting for that is complete, and the watches that no
      // directory took back can go.
      for (const uint64_t flush : drainFlushes_)
        flushDone_ = std::max(flushDone_, flush);
      drainFlushes_.clear();
      releaseOrphans();
      return true;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      handleEvent(event->wd, event->mask, event->len > 0 ? event->name : nullptr);
    }
    applyPendingWork();
  }
  return false;
}

void TreeWatcher::handleEvent(int wd, uint32_t mask, const char* name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    fullRescan_ = true;
    return;
  }
  if ((mask & IN_IGNORED) != 0)
    return handleLostWatch(wd);
  const bool named = name != nullptr && name[0] != '\0';
  if (named && wd == cookieWatch_ && handleCookie(name, mask))
    return;
  const auto special = specialWatches_.find(wd);
  if (named && special != specialWatches_.end() &&
      std::find(special->second.begin(), special->second.end(), name) != special->second.end()) {
    rulesChanged_ = true;
  }
  // The git directory or an ignore file's directory moved away: its watch follows it, and the
  // cookies and ignore files at the old paths would go unseen.
  if (!named && (mask & IN_MOVE_SELF) != 0 &&
      (wd == cookieWatch_ || special != specialWatches_.end())) {
    rulesChanged_ = true;
  }
  const auto range = watchedPaths_.equal_range(wd);
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& path = it->second;
    if (!named) {
      if (path.empty() && (mask & IN_DELETE_SELF) != 0)
        end_ = kWatchRootDeleted;
      else if (path.empty() && (mask & IN_MOVE_SELF) != 0)
        end_ = kWatchRootMoved;
      continue;
    }
    if (std::strcmp(name, ".gitignore") == 0)
      dirtySubtrees_.insert(path);
    std::string entry = path + name;
    const auto [at, added] = dirtyIndex_.try_emplace(std::move(entry), dirtyEntries_.size());
    if (added)
      dirtyEntries_.push_back(DirtyEntry{path.size(), mask});
    else
      dirtyEntries_[at->second].mask |= mask;
  }
}

void TreeWatcher::handleLostWatch(int wd) {
  if (wd == cookieWatch_ || specialWatches_.count(wd) != 0)
    rulesChanged_ = true;
  const auto range = watchedPaths_.equal_range(wd);
  if (range.first == range.second)
    return;
  for (auto it = range.first; it != range.second; ++it) {
    const auto directory = directories_.find(it->second);
    if (directory != directories_.end())
      directory->second->wd = -1;
    lostSubtrees_.insert(it->second);
  }
  watchedPaths_.erase(range.first, range.second);
  watchUses_.erase(wd);
}

void TreeWatcher::applyPendingWork() {
  if (end_ == kWatchRunning && (fullRescan_ || rulesChanged_ || !lostSubtrees_.empty() ||
                                !dirtySubtrees_.empty() || !dirtyEntries_.empty())) {
    checkRootInPlace();
  }
  if (end_ != kWatchRunning) {
    endWith(end_);
    return;
  }
  if (fullRescan_ || rulesChanged_) {
    if (rulesChanged_)
      placeSpecialWatches();
    const bool lost = fullRescan_ || !lostSubtrees_.empty();
    fullRescan_ = rulesChanged_ = false;
    lostSubtrees_.clear();
    dirtySubtrees_.clear();
    // The walk sees every change made before it began, so every flush asked for so far is
    // complete once it ends; their cookies' events may be among those an overflow dropped, or
    // sent to a git directory that has moved.
    const uint64_t issued = flushIssued_;
    reconcile("", lost);
    completeFlushes(issued);
    // After an overflow the walk has seen everything, and the rescan flag stands for the rest.
    if (lost) {
      dirtyIndex_.clear();
      dirtyEntries_.clear();
    }
  }
  // A watch the kernel dropped because its directory went is a deletion, which the parent's events
  // report; one dropped from a directory still there (an unmount, a kernel decision) is a loss.
  // A directory made again at the path may have the inode of the one deleted: the parent's events
  // tell that it went all the same.
  for (const std::string& path : outermost(lostSubtrees_)) {
    if (isStillThere(path) && !wentAway(path)) {
      reconcile(path, true);
    } else if (path.empty()) {
      end_ = kWatchRootDeleted;
    } else {
      // Another directory may stand at the path now (the one under an unmounted file system),
      // which no event of the parent announces.
      removeSubtree(path);
      const std::string entry = path.substr(0, path.size() - 1);
      refreshEntry(entry, parentOf(entry).size(), 0);
    }
  }
  lostSubtrees_.clear();
  if (end_ != kWatchRunning)
    return endWith(end_);
  for (const std::string& path : outermost(dirtySubtrees_))
    reconcile(path, false);
  dirtySubtrees_.clear();
  if (dirtyEntries_.empty())
    return;
  std::vector<std::pair<std::string, DirtyEntry>> entries;
  entries.reserve(dirtyEntries_.size());
  for (auto& [path, index] : dirtyIndex_)
    entries.emplace_back(path, dirtyEntries_[index]);
  dirtyIndex_.clear();
  dirtyEntries_.clear();
  for (const auto& [path, entry] : entries)
    refreshEntry(path, entry.directoryLength, entry.mask);
  if (end_ != kWatchRunning)
    endWith(end_);
}

void TreeWatcher::completeFlushes(uint64_t flush) {
  flushDone_ = std::max(flushDone_, flush);
  for (const std::string& cookie : outstandingCookies_)
    unlink(cookie.c_str());
  outstandingCookies_.clear();
}

void TreeWatcher::checkRootInPlace() {
  const Directory* root = find("");
  struct stat status;
  if (root == nullptr)
    return;
  if (stat(options_.root.c_str(), &status) != 0)
    end_ = kWatchRootDeleted;
  else if (status.st_dev != root->device || status.st_ino != root->inode)
    end_ = kWatchRootMoved;
}

std::set<std::string> TreeWatcher::readMountPoints() const {
  std::set<std::string> points;
  if (mountsFd_ < 0)
    return points;
  std::string table;
  char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t got = pread(mountsFd_, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    table.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  // Each line: id, parent id, device, root, mount point, ...; the mount point escapes space, tab,
  // newline and backslash as three octal digits.
  const std::string below = realRoot_ == "/" ? realRoot_ : realRoot_ + "/";
  for (size_t line = 0; line < table.size();) {
    size_t end = table.find('\n', line);
    if (end == std::string::npos)
      end = table.size();
    size_t field = line;
    for (int skipped = 0; skipped < 4 && field < end; skipped++) {
      field = table.find(' ', field);
      field = field == std::string::npos || field >= end ? end : field + 1;
    }
    std::string point;
    for (size_t at = field; at < end && table[at] != ' '; at++) {
      if (table[at] == '\\' && at + 3 < end) {
        point.push_back(
            static_cast<char>(std::strtol(table.substr(at + 1, 3).c_str(), nullptr, 8)));
        at += 3;
      } else {
        point.push_back(table[at]);
      }
    }
    if (point == realRoot_)
      points.insert("");
    else if (isBelow(point, below))
      points.insert(point.substr(below.size()) + "/");
    line = end + 1;
  }
  return points;
}

void TreeWatcher::applyMountChanges() {
  mountsChanged_ = false;
  std::set<std::string> now = readMountPoints();
  std::vector<std::string> changed;
  std::set_symmetric_difference(now.begin(), now.end(), mountPoints_.begin(), mountPoints_.end(),
                                std::back_inserter(changed));
  mountPoints_ = std::move(now);
  for (const std::string& point : changed) {
    if (point.empty()) {
      checkRootInPlace();
      continue;
    }
    // A directory whose path now shows another one is walked again by the refresh.
    const std::string entry = point.substr(0, point.size() - 1);
    refreshEntry(entry, parentOf(entry).size(), 0);
  }
  if (end_ != kWatchRunning)
    endWith(end_);
}

bool TreeWatcher::isStillThere(const std::string& path) const {
  const Directory* directory = find(path);
  struct stat status;
  const int got = fstatat(AT_FDCWD, (rootPathPrefix_ + path).c_str(), &status, AT_SYMLINK_NOFOLLOW);
  return directory != nullptr && got == 0 && S_ISDIR(status.st_mode) &&
         status.st_dev == directory->device && status.st_ino == directory->inode;
}

bool TreeWatcher::wentAway(const std::string& path) const {
  if (path.empty())
    return false;
  const auto entry = dirtyIndex_.find(path.substr(0, path.size() - 1));
  return entry != dirtyIndex_.end() &&
         (dirtyEntries_[entry->second].mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
}

TreeWatcher::Directory* TreeWatcher::find(const std::string& path) const {
  const auto found = directories_.find(path);
  return found == directories_.end() ? nullptr : found->second.get();
}

bool TreeWatcher::entersDirectory(const Directory& parent, const std::string& path) const {
  const std::string& prefix = rules_->prefix();
  const std::string name = path.substr(0, path.size() - 1);
  return rules_->entersBelow(parent.depth) &&
         !rules_->ignores(parent.scope.get(), prefix + name, prefix.size() + parent.path.size(),
                          true);
}

void TreeWatcher::refreshEntry(const std::string& path, size_t directoryLength, uint32_t mask) {
  const std::string directoryPath = path.substr(0, directoryLength);
  Directory* directory = find(directoryPath);
  if (directory == nullptr)
    return;
  const std::string name = path.substr(directoryLength);
  if (isCookie(name))
    return;
  struct stat status;
  // By its path from the root: a descriptor held open on the root would keep the kernel from
  // telling its deletion (IN_DELETE_SELF comes once nothing holds the directory).
  const std::string fullPath = rootPathPrefix_ + path;
  const bool exists = fstatat(AT_FDCWD, fullPath.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  const WalkEntryKind kind =
      exists ? TreeWalk::entryKind(AT_FDCWD, fullPath.c_str(), IFTODT(status.st_mode))
             : WalkEntryKind::kSkip;
  const std::string subdirectory = path + "/";
  Directory* known = find(subdirectory);
  if (kind == WalkEntryKind::kEnter && entersDirectory(*directory, subdirectory)) {
    setFile(directory, name, false);
    const bool same =
        known != nullptr && known->device == status.st_dev && known->inode == status.st_ino;
    // A directory that can no longer be read is walked again, which drops what it held.
    const bool unreadable =
        same && (mask & IN_ATTRIB) != 0 && access(fullPath.c_str(), R_OK | X_OK) != 0;
    // Files made in a new directory and removed again before its watch was placed left no event.
    // (The walk of one that replaced a known directory names it so itself.)
    if (known == nullptr)
      passed_.insert(subdirectory);
    if (!same || unreadable)
      reconcile(subdirectory, false);
    return;
  }
  if (known != nullptr)
    removeSubtree(subdirectory);
  const std::string& prefix = rules_->prefix();
  const bool listed =
      kind == WalkEntryKind::kList && !rules_->ignores(directory->scope.get(), prefix + path,
                                                       prefix.size() + directoryLength, false);
  // Gone before this look: a file, or a directory whose files no watch ever saw.
  if (!listed && directory->files.count(name) == 0)
    passed_.insert((mask & IN_ISDIR) != 0 ? subdirectory : path);
  setFile(directory, name, listed);
}

bool TreeWatcher::isCookie(const std::string& name) {
  return name.compare(0, kCookiePrefix.size(), kCookiePrefix) == 0;
}

void TreeWatcher::reconcile(const std::string& path, bool lost) {
  if (lost)
    rescan_ = true;
  TreeWalkOptions walkOptions = options_.walk;
  walkOptions.observer = this;
  TreeWalk walk(options_.root, std::move(walkOptions));
  int error = 0;
  if (path.empty()) {
    error = walk.start();
    if (error == 0)
      rules_ = walk.rules();
  } else {
    Directory* parent = find(parentOf(path));
    if (parent == nullptr || !entersDirectory(*parent, path))
      return removeSubtree(path);
    TreeWalkStart start;
    start.path = path;
    start.depth = parent->depth + 1;
    start.scope = parent->scope;
    for (const Directory* above = parent; above != nullptr;
         above = above->path.empty() ? nullptr : find(parentOf(above->path))) {
      start.ancestors.emplace_back(above->device, above->inode);
    }
    std::reverse(start.ancestors.begin(), start.ancestors.end());
    error = walk.startBelow(rules_, start);
  }
  if (error != 0) {
    // A failure that may pass leaves what was known of the subtree as it was (its files are not
    // reported deleted) and makes it a gap, which each flush reads again.
    if (isPassingFailure(error)) {
      gaps_.insert(path.empty() ? path : path.substr(0, path.size() - 1));
      rescan_ = true;
    } else if (path.empty()) {
      end_ = kWatchRootDeleted;
    } else {
      removeSubtree(path);
    }
    return;
  }
  if (path.empty() || lost)
    lanes_->run(&walk, &stopping_);
  else
    walk.runLane(&stopping_);
  if (stopping_.load(std::memory_order_relaxed) != 0)
    return;
  TreeWalkResult result = walk.finish();

  // The subtree as it was: its files, and its watches, which the walk has mostly placed again
  // (a watch on a directory already watched is the same watch).
  DetachedSubtree old;
  detachSubtree(path, &old);
  std::unordered_set<std::string> previous(old.files.begin(), old.files.end());

  std::vector<std::string> added;
  added.reserve(result.directories.size());
  std::unordered_set<std::string> replaced;
  for (WalkedDirectory& walked : result.directories) {
    auto directory = std::make_unique<Directory>();
    directory->path = std::move(walked.path);
    directory->depth = walked.depth;
    directory->device = walked.device;
    directory->inode = walked.inode;
    directory->scope = std::move(walked.scope);
    if (walked.tag >= 0) {
      directory->wd = walked.tag;
      watchedPaths_.emplace(walked.tag, directory->path);
      watchUses_[walked.tag]++;
    } else {
      unwatched_.insert(directory->path);
      if (walked.tag == -ENOSPC || walked.tag == -EMFILE)
        limitError_ = -walked.tag;
    }
    // Another directory at a known path holds other files, whatever their names: the names alone
    // cannot tell what changed in it, nor what came and went in it before the walk looked.
    const auto known = old.directories.find(directory->path);
    if (known != old.directories.end() &&
        known->second != std::make_pair(directory->device, directory->inode)) {
      replaced.insert(directory->path);
      passed_.insert(directory->path);
    }
    added.push_back(directory->path);
    directories_[added.back()] = std::move(directory);
  }
  for (const std::string& key : added) {
    Directory* parent = key.empty() ? nullptr : find(parentOf(key));
    if (parent != nullptr)
      parent->subdirectories.insert(nameOf(key));
  }
  const char* at = result.paths().data();
  const char* end = at + result.paths().size();
  while (at < end) {
    const std::string file(at);
    at += file.size() + 1;
    const size_t slash = file.rfind('/');
    Directory* directory =
        find(slash == std::string::npos ? std::string() : file.substr(0, slash + 1));
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (directory == nullptr || isCookie(name))
      continue;
    directory->files.insert(name);
    const bool existed = previous.erase(file) != 0;
    if (!existed || replaced.count(directory->path) != 0)
      touch(file, existed);
  }
  for (const std::string& file : previous)
    touch(file, true);
  forgetGaps(path);
  for (const TreeWalkError& failed : result.errors) {
    if (!isPassingFailure(failed.error))
      continue;
    gaps_.insert(failed.path);
    rescan_ = true;
  }
  for (const int wd : old.watches)
    orphanWatches_.push_back(wd);
  if (unwatched_.empty())
    limitError_ = 0;
  updateWatchCount();
}

void TreeWatcher::detachSubtree(const std::string& path, DetachedSubtree* detached) {
  const auto found = directories_.find(path);
  if (found == directories_.end())
    return;
  std::unique_ptr<Directory> directory = std::move(found->second);
  directories_.erase(found);
  if (!path.empty()) {
    Directory* parent = find(parentOf(path));
    if (parent != nullptr)
      parent->subdirectories.erase(nameOf(path));
  }
  detached->directories.emplace(path, std::make_pair(directory->device, directory->inode));
  for (const std::string& name : directory->subdirectories)
    detachSubtree(path + name + "/", detached);
  for (const std::string& name : directory->files)
    detached->files.push_back(path + name);
  if (directory->wd >= 0) {
    const auto range = watchedPaths_.equal_range(directory->wd);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == path) {
        watchedPaths_.erase(it);
        break;
      }
    }
    if (--watchUses_[directory->wd] == 0) {
      watchUses_.erase(directory->wd);
      detached->watches.push_back(directory->wd);
    }
  }
  unwatched_.erase(path);
  forgetGaps(path);
}

void TreeWatcher::forgetGaps(const std::string& path) {
  if (!path.empty())
    gaps_.erase(path.substr(0, path.size() - 1));
  for (auto it = gaps_.lower_bound(path); it != gaps_.end() && isBelow(*it, path);)
    it = gaps_.erase(it);
}

void TreeWatcher::removeSubtree(const std::string& path) {
  DetachedSubtree old;
  detachSubtree(path, &old);
  for (const std::string& file : old.files)
    touch(file, true);
  for (const int wd : old.watches)
    orphanWatches_.push_back(wd);
  if (unwatched_.empty())
    limitError_ = 0;
  updateWatchCount();
}

void TreeWatcher::updateWatchCount() {
  watchCount_.store(static_cast<uint32_t>(watchUses_.size()), std::memory_order_relaxed);
}

void TreeWatcher::setFile(Directory* directory, const std::string& name, bool listed) {
  const bool was = directory->files.count(name) != 0;
  if (!was && !listed)
    return;
  touch(directory->path + name, was);
  if (listed && !was)
    directory->files.insert(name);
  else if (!listed && was)
    directory->files.erase(name);
}

void TreeWatcher::touch(const std::string& path, bool existed) {
  const uint64_t now = monotonicMs();
  if (pending_.empty())
    firstChangeMs_ = now;
  pending_.emplace(path, existed);
  lastChangeMs_ = now;
}

bool TreeWatcher::isListed(const std::string& path) const {
  const size_t slash = path.rfind('/');
  const Directory* directory =
      find(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
  return directory != nullptr &&
         directory->files.count(slash == std::string::npos ? path : path.substr(slash + 1)) != 0;
}

void TreeWatcher::releaseOrphans() {
  for (const int wd : orphanWatches_) {
    if (watchUses_.count(wd) == 0)
      inotify_rm_watch(inotifyFd_, wd);
  }
  orphanWatches_.clear();
}

void TreeWatcher::retryUnwatched() {
  if (unwatched_.empty() && gaps_.empty())
    return;
  if (inotifyFd_ < 0) {
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ >= 0) {
      placeSpecialWatches();
      reconcile("", true);
      return;
    }
  }
  // A gap is read again from the directory that holds it (an ignore file named by the caller, or
  // the root itself: from the root).
  std::set<std::string> again = unwatched_;
  for (const std::string& path : gaps_)
    again.insert(path.empty() || path[0] == '/' ? std::string() : parentOf(path));
  for (const std::string& path : outermost(again))
    reconcile(path, true);
}

bool TreeWatcher::isArmed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

bool TreeWatcher::shouldDeliver(uint64_t nowMs) const {
  if (!ready_ || !isArmed())
    return false;
  if (!readySent_ || end_ != kWatchRunning || flushDone_ > flushDelivered_)
    return true;
  if (pending_.empty() && !rescan_)
    return false;
  return nowMs - lastChangeMs_ >= options_.debounceMs ||
         nowMs - firstChangeMs_ >= options_.maxDelayMs;
}

int TreeWatcher::pollTimeoutMs(uint64_t nowMs) const {
  if (!isArmed())
    return -1;
  if (flushDone_ > flushDelivered_)
    return 0;
  if (pending_.empty() && !rescan_)
    return -1;
  const uint64_t due =
      std::min(lastChangeMs_ + options_.debounceMs, firstChangeMs_ + options_.maxDelayMs);
  return due <= nowMs ? 0 : static_cast<int>(std::min<uint64_t>(due - nowMs, 1 << 30));
}

void TreeWatcher::waitForWork() {
  // The mount table reports a change as POLLPRI (and POLLERR) once per change. Poll leaves out
  // the negative descriptors.
  const bool running = end_ == kWatchRunning;
  struct pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                          {running ? inotifyFd_ : -1, POLLIN, 0},
                          {running ? mountsFd_ : -1, POLLPRI, 0}};
  const int timeout = pollTimeoutMs(monotonicMs());
  while (poll(fds, 3, timeout) < 0 && errno == EINTR) {
  }
  if ((fds[2].revents & (POLLPRI | POLLERR)) != 0)
    mountsChanged_ = true;
  uint64_t wakes;
  while (read(wakeFd_, &wakes, sizeof wakes) < 0 && errno == EINTR) {
  }
}

void TreeWatcher::deliver() {
  if (flushDone_ > flushDelivered_ && (!unwatched_.empty() || !gaps_.empty()))
    retryUnwatched();
  WatchMessage message;
  std::vector<std::pair<std::string, uint8_t>> changes;
  changes.reserve(pending_.size());
  for (auto& [path, existed] : pending_) {
    const bool listed = isListed(path);
    if (existed || listed)
      changes.emplace_back(path, existed ? (listed ? kWatchUpdate : kWatchDelete) : kWatchCreate);
    else
      passed_.insert(path);
  }
  pending_.clear();
  for (const std::string& path : passed_) {
    message.passed.append(path);
    message.passed.push_back('\0');
  }
  passed_.clear();
  std::sort(changes.begin(), changes.end());
  message.types.reserve(changes.size());
  for (const auto& [path, type] : changes) {
    message.paths.append(path);
    message.paths.push_back('\0');
    message.types.push_back(type);
  }
  message.ready = !readySent_;
  readySent_ = true;
  message.rescan = rescan_ || !unwatched_.empty() || !gaps_.empty();
  rescan_ = false;
  message.flushed = flushDelivered_ = flushDone_;
  message.watchCount = static_cast<uint32_t>(watchUses_.size());
  message.limitError = limitError_;
  message.watchesNeeded = static_cast<uint32_t>(watchUses_.size() + unwatched_.size());
  for (const std::string& path : unwatched_)
    message.unwatched.push_back(path.empty() ? path : path.substr(0, path.size() - 1));
  // An ignore file named by its absolute path is no entry of the tree: the rescan flag tells of it.
  for (const std::string& path : gaps_) {
    if (path.empty() || path[0] != '/')
      message.unwatched.push_back(path);
  }
  std::sort(message.unwatched.begin(), message.unwatched.end());
  message.end = end_;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    if (end_ != kWatchRunning)
      finished_ = true;
  }
  sink_->deliver(std::move(message));
}

void TreeWatcher::endWith(WatchEnd end) {
  end_ = end;
  for (auto& [path, directory] : directories_) {
    for (const std::string& name : directory->files)
      touch(path + name, true);
  }
  directories_.clear();
  watchedPaths_.clear();
  unwatched_.clear();
  dirtyIndex_.clear();
  dirtyEntries_.clear();
  dirtySubtrees_.clear();
  lostSubtrees_.clear();
}

void TreeWatcher::finish() {
  for (const std::string& cookie : outstandingCookies_)
    unlink(cookie.c_str());
  outstandingCookies_.clear();
  if (inotifyFd_ >= 0)
    close(inotifyFd_);
  inotifyFd_ = -1;
  if (mountsFd_ >= 0)
    close(mountsFd_);
  mountsFd_ = -1;
  watchUses_.clear();
  watchCount_.store(0, std::memory_order_relaxed);
  // After a stop the owner may still want a last message: it comes once it is armed.
  while (true) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (finished_ || !deliverLast_ || armed_)
        break;
    }
    struct pollfd wake = {wakeFd_, POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
    uint64_t wakes;
    while (read(wakeFd_, &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
  }
  WatchMessage message;
  bool last = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    last = !finished_ && deliverLast_ && armed_;
    armed_ = false;
    finished_ = true;
    message.flushed = flushRequested_;
  }
  if (last) {
    message.closed = true;
    sink_->deliver(std::move(message));
  }
}

}  // namespace quillfen
