#include "watch/tree_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace quillfen {
namespace {

using std::chrono::milliseconds;

// Keeps what the watcher delivers, for the test thread to take in order.
class RecordingSink final : public WatchSink {
 public:
  void deliver(WatchMessage message) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    arrived_.notify_all();
  }

  // The next message, arming the watcher for it when none is waiting; false if none came within
  // `timeout`.
  bool next(TreeWatcher* watcher, milliseconds timeout, WatchMessage* message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (messages_.size() == taken_) {
      lock.unlock();
      watcher->arm();
      lock.lock();
    }
    if (!arrived_.wait_for(lock, timeout, [&] { return messages_.size() > taken_; }))
      return false;
    *message = messages_[taken_++];
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<WatchMessage> messages_;
  size_t taken_ = 0;
};

// Runs the walks of the whole tree on the watcher's thread; the first one, once it has placed its
// watches and read the tree, waits at a gate until the test opens it (or the watcher stops).
class GatedLanes final : public WalkLanes {
 public:
  void run(TreeWalk* walk, const std::atomic<int32_t>* stop) override {
    walk->runLane(stop);
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    while (!open_ && stop->load(std::memory_order_relaxed) == 0)
      changed_.wait_for(lock, milliseconds(50));
    open_ = true;
  }

  bool waitUntilHeld(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
  }
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// Runs each walk on the watcher's thread alone.
class OneLane final : public WalkLanes {};

class TreeWatcherTest : public TempDirTest {
 protected:
  void write(const std::string& name) {
    const int fd = open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    close(fd);
  }

  // A watcher of the test directory, with its cookies there, that delivers at once.
  WatchOptions immediateOptions() const {
    WatchOptions options;
    options.root = dir_;
    options.cookieDirectory = dir_;
    options.debounceMs = 0;
    return options;
  }
};

int maxQueuedEvents() {
  std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
  int value = 0;
  file >> value;
  return value;
}

// A flush asked for while the kernel queue is full (here while the first walk is held, with the
// watches placed): the overflow drops its cookie's event, and the walk after the overflow, which
// sees every change made before it, completes it.
TEST_F(TreeWatcherTest, FlushCompletesWhenAnOverflowDropsItsCookie) {
  const int queued = maxQueuedEvents();
  ASSERT_GT(queued, 0);
  GatedLanes lanes;
  RecordingSink sink;
  TreeWatcher watcher(immediateOptions(), &sink, &lanes);
  const char* syscall = nullptr;
  ASSERT_EQ(watcher.start(&syscall), 0) << syscall;
  ASSERT_TRUE(lanes.waitUntilHeld(milliseconds(10000)));
  // Two events (created, closed after a write) per file: more than the queue holds.
  for (int i = 0; i < queued / 2 + 1000; i++)
    write("f" + std::to_string(i));
  const uint64_t flush = watcher.requestFlush();
  lanes.open();

  WatchMessage message;
  bool flushed = false;
  bool rescan = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flushed && std::chrono::steady_clock::now() < deadline) {
    if (!sink.next(&watcher, milliseconds(500), &message))
      continue;
    rescan = rescan || message.rescan;
    flushed = message.flushed >= flush;
  }
  EXPECT_TRUE(rescan) << "the queue did not overflow";
  EXPECT_TRUE(flushed) << "the flush never completed";
  watcher.requestStop(false);
  watcher.join();
  // No cookie is left behind.
  const std::string command = "ls -a '" + dir_ + "' | grep -q quillfen-cookie";
  EXPECT_NE(std::system(command.c_str()), 0);
}

// The owner's calls against a reader busy with a stream of changes: flushes asked for and
// delivered in order, then a stop that still sends the last message, after which the watcher
// delivers nothing and joins.
TEST_F(TreeWatcherTest, StopsWhileBusyAndSendsItsLastMessage) {
  RecordingSink sink;
  OneLane lanes;
  TreeWatcher watcher(immediateOptions(), &sink, &lanes);
  const char* syscall = nullptr;
  ASSERT_EQ(watcher.start(&syscall), 0) << syscall;
  WatchMessage message;
  ASSERT_TRUE(sink.next(&watcher, milliseconds(10000), &message));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(std::memory_order_relaxed); i++)
      write("f" + std::to_string(i % 500));
  });
  uint64_t flushed = 0;
  for (int round = 0; round < 20; round++) {
    const uint64_t flush = watcher.requestFlush();
    while (flushed < flush && sink.next(&watcher, milliseconds(10000), &message)) {
      EXPECT_GE(message.flushed, flushed);
      flushed = message.flushed;
    }
    ASSERT_GE(flushed, flush);
  }
  watcher.requestStop(true);
  bool closed = false;
  while (!closed && sink.next(&watcher, milliseconds(10000), &message))
    closed = message.closed;
  writing.store(false, std::memory_order_relaxed);
  writer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(watcher.arm()) << "armed after its last message";
  watcher.join();
  EXPECT_EQ(watcher.watchCount(), 0u);
}

}  // namespace
}  // namespace quillfen
