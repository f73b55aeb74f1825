// TreeWatcher: what changed below a directory, from one inotify instance read on a thread of its
// own, as plain C++ (no Node-API).
//
// Watches are placed by the walk's rules (project/downward_walk.h): one per directory that the walk
// with the same options enters, each placed just before the directory is read, so that every
// change is either seen by the read or reported by the watch. The watcher keeps the tree as the
// walk would list it; each event only names an entry that may have changed, and the entry is then
// looked up on disk, so that events that arrive late or in bursts still leave the tree as it is.
// What cannot be followed (a full kernel queue, a watch the kernel dropped, one that could not be
// placed) is walked again and flagged as a rescan: nothing is lost without saying so.
//
// Threads: the owner (the event loop) calls start(), arm(), requestFlush(), requestStop() and
// join(); the reader thread does everything else and hands each message to the sink. Shared words
// are guarded by `mutex_`; the reader is woken through an eventfd.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "project/downward_walk.h"

namespace quillfen {

// Change types, as the message's `types` bytes hold them.
enum WatchChangeType : uint8_t { kWatchCreate = 1, kWatchUpdate = 2, kWatchDelete = 3 };

// Why a watcher ended on its own.
enum WatchEnd : uint8_t { kWatchRunning = 0, kWatchRootDeleted = 1, kWatchRootMoved = 2 };

struct WatchOptions {
  std::string root;      // absolute
  TreeWalkOptions walk;  // as listFiles takes them (the observer is the watcher's own)
  // Where flush() creates its cookie files: the git directory, else the root.
  std::string cookieDirectory;
  // Ignore files that apply to the whole tree (info/exclude, the caller's, core.excludesFile, the
  // .gitignore files above the root): a change to one walks the whole tree again.
  std::vector<std::string> ignoreSources;
  uint32_t debounceMs = 20;
  uint32_t maxDelayMs = 200;
};

// One hand-over to the owner: a batch of changes, and the watcher's state with it.
struct WatchMessage {
  std::string paths;           // changed paths relative to the root, sorted bytewise, each + NUL
  std::vector<uint8_t> types;  // one WatchChangeType per path
  // Paths that events named but that are no entry of the tree, before or now: they may have come
  // and gone between two looks, and a consumer that read the tree in between may have seen them.
  // Sorted, each + NUL; one ending in "/" stands for everything below that directory.
  std::string passed;
  bool ready = false;       // every watch of the first walk is placed
  bool rescan = false;      // something may have changed unseen: check everything
  uint64_t flushed = 0;     // every flush up to this one is complete
  uint32_t watchCount = 0;  // inotify watches held
  // The first watch that could not be placed for want of watches or instances (ENOSPC, EMFILE;
  // 0: none), the watches the tree needs and those placed.
  int limitError = 0;
  uint32_t watchesNeeded = 0;
  // Directories without a watch and the entries of the tree a walk could not read for a reason
  // that may pass, relative to the root ("" for the root), sorted.
  std::vector<std::string> unwatched;
  WatchEnd end = kWatchRunning;  // the last message of a watcher that ended on its own
  bool closed = false;           // the last message after requestStop()
};

// Receives the messages, on the reader thread, at most one per arm().
class WatchSink {
 public:
  virtual void deliver(WatchMessage message) = 0;

 protected:
  ~WatchSink() = default;
};

// Runs the lanes of a walk; the default runs one lane on the calling thread.
class WalkLanes {
 public:
  virtual void run(TreeWalk* walk, const std::atomic<int32_t>* stop) { walk->runLane(stop); }

 protected:
  ~WalkLanes() = default;
};

class TreeWatcher final : TreeWalkObserver {
 public:
  TreeWatcher(WatchOptions options, WatchSink* sink, WalkLanes* lanes);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Owner: starts the reader thread, which places the watches and then sends the ready message.
  // Returns 0, or the errno of creating the eventfd or the thread, whose call `*syscall` names.
  int start(const char** syscall);
  // Owner: the sink may deliver one message. False once the watcher has sent its last message
  // (nothing will be delivered for this arm()).
  bool arm();
  // Owner: a barrier; returns its number, which WatchMessage::flushed reaches once every change
  // made before the call has been delivered.
  uint64_t requestFlush();
  // Owner: the watcher stops; with `deliverLast`, once armed it sends a last message (`closed`).
  void requestStop(bool deliverLast);
  // Owner, after requestStop(): waits for the reader thread to end. Idempotent.
  void join();
  // Inotify watches held now (a hint, from any thread).
  uint32_t watchCount() const { return watchCount_.load(std::memory_order_relaxed); }

 private:
  struct Directory;
  // An entry named by events of the current read: where its directory's path ends in its path,
  // and the events seen.
  struct DirtyEntry {
    size_t directoryLength;
    uint32_t mask;
  };

  int enteringDirectory(const std::string& path, int fd) override;

  static void* threadMain(void* self);
  void run();
  void placeSpecialWatches();
  void takeCommands();
  void sendCookie(uint64_t flush);
  bool handleCookie(const char* name, uint32_t mask);
  // Whether `name` is a cookie file's, of this watcher or of another one whose root is in the
  // tree (in its root when it has no git directory) or the same.
  static bool isCookie(const std::string& name);
  // Every flush up to `flush` is complete: the cookies still out are no longer waited for.
  void completeFlushes(uint64_t flush);
  // Ends the watcher when the root's path no longer leads to the root (a directory above it was
  // renamed, or a link on the way retargeted): its entries could no longer be looked up.
  void checkRootInPlace();
  // Reads up to a few buffers of events; true when the queue was read to its end.
  bool readEvents();
  void handleEvent(int wd, uint32_t mask, const char* name);
  void handleLostWatch(int wd);
  // Applies what the events of the last read asked for: walks, then single entries.
  void applyPendingWork();
  Directory* find(const std::string& path) const;
  // Whether the known directory `path` is still there on disk (the same inode).
  bool isStillThere(const std::string& path) const;
  // Whether events of the current read tell that the known directory `path` was
  // deleted or moved away from its parent, whatever stands at the path now.
  bool wentAway(const std::string& path) const;
  // The mount points at or below the root, relative to it as directories are ("" for the root).
  std::set<std::string> readMountPoints() const;
  // A file system was mounted or unmounted somewhere: the directories whose path now shows
  // another one are walked again.
  void applyMountChanges();
  // Whether the walk enters the directory `path` (ending in "/") of `parent`, by the rules.
  bool entersDirectory(const Directory& parent, const std::string& path) const;
  // Looks the entry `path` up on disk and brings the tree in line with what is there.
  void refreshEntry(const std::string& path, size_t directoryLength, uint32_t mask);
  // Walks the directory `path` ("" for the root) again and reports the difference; `lost`: its
  // events may have been missed, so the next message flags a rescan.
  void reconcile(const std::string& path, bool lost);
  // What detachSubtree() takes out of the tree.
  struct DetachedSubtree {
    std::vector<int> watches;        // those nobody else uses
    std::vector<std::string> files;  // listed ones, relative to the root
    // Each directory's identity by its path, to tell one replaced by another at the same path.
    std::unordered_map<std::string, std::pair<dev_t, ino_t>> directories;
  };
  void detachSubtree(const std::string& path, DetachedSubtree* detached);
  // The subtree is gone: its files are reported deleted.
  void removeSubtree(const std::string& path);
  // The gaps at or below the directory `path` ("" for all) are read again by the walk under way.
  void forgetGaps(const std::string& path);
  void setFile(Directory* directory, const std::string& name, bool listed);
  // Records that `path` may have changed; `existed`: it was listed before (kept from the first
  // change of the batch).
  void touch(const std::string& path, bool existed);
  bool isListed(const std::string& path) const;
  void releaseOrphans();
  void retryUnwatched();
  bool isArmed() const;
  bool shouldDeliver(uint64_t nowMs) const;
  int pollTimeoutMs(uint64_t nowMs) const;
  void waitForWork();
  void deliver();
  void endWith(WatchEnd end);
  void finish();
  void updateWatchCount();

  const WatchOptions options_;
  WatchSink* const sink_;
  WalkLanes* const lanes_;
  const uint32_t instance_;           // numbers this watcher's cookie files within the process
  const std::string rootPathPrefix_;  // the root and a "/"

  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  int mountsFd_ = -1;  // /proc/self/mountinfo, polled for changes of the mount table
  pthread_t thread_{};
  bool threadStarted_ = false;
  std::atomic<int32_t> stopping_{0};
  std::atomic<uint32_t> watchCount_{0};

  mutable std::mutex mutex_;  // guards the words below up to `flushRequested_`
  bool armed_ = false;
  bool stopRequested_ = false;
  bool deliverLast_ = false;
  bool finished_ = false;  // the last message was sent, or none will be
  uint64_t flushRequested_ = 0;

  // The reader thread's own state.
  std::unique_ptr<char[]> eventBuffer_;
  std::shared_ptr<const TreeRules> rules_;
  std::unordered_map<std::string, std::unique_ptr<Directory>> directories_;  // by path
  // The directories of each watch: more than one where a bind mount shows a directory twice.
  std::unordered_multimap<int, std::string> watchedPaths_;
  // How many directories and roles (cookie, ignore files) each watch serves; one that serves none
  // is removed once the queue has been read to its end, unless a walk placed it again meanwhile.
  std::unordered_map<int, int> watchUses_;
  std::vector<int> orphanWatches_;
  std::unordered_map<int, std::vector<std::string>> specialWatches_;  // ignore file names by wd
  int cookieWatch_ = -1;
  // Per changed path: whether it was listed before its first change in the batch.
  std::unordered_map<std::string, bool> pending_;
  std::set<std::string> passed_;                        // for WatchMessage::passed
  std::unordered_map<std::string, size_t> dirtyIndex_;  // entry path -> index in dirtyEntries_
  std::vector<DirtyEntry> dirtyEntries_;
  std::set<std::string> dirtySubtrees_;  // a .gitignore changed in them
  std::set<std::string> lostSubtrees_;   // their watch was dropped
  std::string realRoot_;                 // the root as the mount table names it
  std::set<std::string> mountPoints_;    // as readMountPoints() gave them last
  bool mountsChanged_ = false;
  bool fullRescan_ = false;
  bool rulesChanged_ = false;
  bool rescan_ = false;  // the next message flags a rescan
  bool ready_ = false;
  bool readySent_ = false;
  uint64_t flushIssued_ = 0;
  uint64_t flushDone_ = 0;
  uint64_t flushDelivered_ = 0;
  std::vector<std::string> outstandingCookies_;
  std::vector<uint64_t> drainFlushes_;  // flushes without a cookie: done once the queue drains
  uint64_t firstChangeMs_ = 0;
  uint64_t lastChangeMs_ = 0;
  int limitError_ = 0;
  std::set<std::string> unwatched_;
  // What a walk could not read for a reason that may pass (EMFILE, ENOMEM, EIO, ...), by its path
  // (relative to the root; an ignore file as given): every batch flags a rescan and names those
  // in the tree, and each flush reads them again.
  std::set<std::string> gaps_;
  WatchEnd end_ = kWatchRunning;
};

}  // namespace quillfen
