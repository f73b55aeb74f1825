#include "watch/watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/task.h"
#include "project/list_files.h"
#include "watch/tree_watcher.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// The exports' names, which begin their messages.
constexpr const char* kWatchStart = "watchStart";
constexpr const char* kWatchNext = "watchNext";

// Marks the externals watchStart makes, so that no other external is taken for one.
constexpr napi_type_tag kWatchHandleTag = {0x3f8d6a1c52e94b07ULL, 0xb1c47e20d9a6538fULL};

struct PullTask;

// Runs a walk's lanes on the pool: helpers there, one lane on the calling thread, and a wait
// until every helper has counted itself out.
class PoolWalkLanes final : public WalkLanes {
 public:
  explicit PoolWalkLanes(WorkPool* pool) : pool_(pool) {}

  void run(TreeWalk* walk, const std::atomic<int32_t>* stop) override {
    const int32_t helpers =
        pool_ == nullptr ? 0 : laneCount(0, TreeWalk::kMaxLanes, TreeWalk::kMaxLanes, 1) - 1;
    walk_ = walk;
    stop_ = stop;
    if (helpers > 0) {
      group_.task = this;
      group_.remaining.store(helpers, std::memory_order_relaxed);
      for (int32_t i = 0; i < helpers; i++)
        lanes_[i].group = &group_;
      fanOut(pool_, lanes_, helpers);
    }
    walk->runLane(stop);
    if (helpers == 0)
      return;
    // Helpers still queued behind other work are taken back: the walk is over, and waiting for
    // them would wait for that work.
    int32_t withdrawn = 0;
    for (int32_t i = 0; i < helpers; i++)
      withdrawn += withdraw(pool_, &lanes_[i]) ? 1 : 0;
    if (withdrawn > 0 &&
        group_.remaining.fetch_sub(withdrawn, std::memory_order_acq_rel) == withdrawn)
      return;
    std::unique_lock<std::mutex> lock(doneLock_);
    helpersDone_.wait(lock, [this] { return done_; });
    done_ = false;
  }

  void runLane() { walk_->runLane(stop_); }
  void finishLanes() {
    const std::lock_guard<std::mutex> lock(doneLock_);
    done_ = true;
    helpersDone_.notify_one();
  }

 private:
  WorkPool* const pool_;
  TreeWalk* walk_ = nullptr;
  const std::atomic<int32_t>* stop_ = nullptr;
  std::mutex doneLock_;  // guards done_
  std::condition_variable helpersDone_;
  bool done_ = false;  // the last helper counted itself out
  CountedLaneGroup<PoolWalkLanes> group_;
  CountedLane<PoolWalkLanes> lanes_[TreeWalk::kMaxLanes];
};

}  // namespace

// One watcher as JavaScript holds it. Shared by the external and the pull in flight, which each
// hold a reference, so that neither a collected external nor a pull delivered late finds it gone.
struct WatchHandle final : WatchSink {
  WatchHandle(napi_env env, WatchOptions options, bool persistent)
      : env(env),
        persistent(persistent),
        registry(watchRegistry(env)),
        lanes(workPool(env)),
        watcher(std::make_unique<TreeWatcher>(std::move(options), this, &lanes)) {}

  // Reader thread: hands the message to the armed pull and posts it.
  void deliver(WatchMessage message) override;

  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

  // Event loop: joins the reader thread and drops the watcher; idempotent.
  void retire() {
    if (watcher == nullptr)
      return;
    watcher->requestStop(false);
    watcher->join();
    watcher.reset();
    if (registry != nullptr) {
      std::vector<WatchHandle*>& live = registry->live;
      live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
  }

  const napi_env env;
  // Whether the pending pull keeps the event loop alive while nobody waits for it, as a
  // persistent fs.watch() does.
  const bool persistent;
  WatchRegistry* registry;  // null once teardown has begun
  PoolWalkLanes lanes;
  std::unique_ptr<TreeWatcher> watcher;
  std::atomic<int32_t> references{1};
  std::mutex armedLock;  // guards `armed`, which the reader thread takes
  PullTask* armed = nullptr;
  // Event loop only: the pending watchNext, and what JavaScript waits for: the ready message, the
  // flushes asked for beyond those delivered, the last message after close(). A pull that they
  // wait for keeps the loop alive.
  PullTask* pulling = nullptr;
  bool readyDelivered = false;
  bool closeAsked = false;
  uint64_t flushAsked = 0;
  uint64_t flushDelivered = 0;

  bool awaited() const {
    return persistent || !readyDelivered || closeAsked || flushAsked > flushDelivered;
  }
  // Something JavaScript waits for was asked: the pending pull brings it, and keeps the loop alive
  // from now on.
  void holdPendingPull();
};

namespace {

napi_value bytesBuffer(napi_env env, const std::string& bytes) {
  return Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
}

// The pending watchNext: never run on the pool, only settled through the completion queue.
struct PullTask final : PoolTask {
  explicit PullTask(WatchHandle* handle) : PoolTask(handle->env), handle(handle) {
    handle->references.fetch_add(1, std::memory_order_relaxed);
  }
  ~PullTask() override { handle->release(); }

  void execute() override {}

  void onOK() override {
    handle->pulling = nullptr;
    handle->readyDelivered = true;
    handle->flushDelivered = std::max(handle->flushDelivered, message.flushed);
    const bool last = message.closed || message.end != kWatchRunning;
    if (last)
      handle->retire();
    const napi_value object = messageObject();
    if (object == nullptr) {
      deferred.Reject(makeError(env, errors::kResultObjectFailed, kWatchNext));
      return;
    }
    deferred.Resolve(object);
  }

  napi_value messageObject() const {
    Napi::Object object = Napi::Object::New(env);
    object.Set("ready", Napi::Boolean::New(env, message.ready));
    object.Set("rescan", Napi::Boolean::New(env, message.rescan));
    object.Set("flushed", Napi::Number::New(env, static_cast<double>(message.flushed)));
    object.Set("watchCount", Napi::Number::New(env, message.watchCount));
    object.Set("limitErrno", Napi::Number::New(env, -message.limitError));
    object.Set("watchesNeeded", Napi::Number::New(env, message.watchesNeeded));
    Napi::Array unwatched = Napi::Array::New(env, message.unwatched.size());
    for (size_t i = 0; i < message.unwatched.size(); i++)
      unwatched.Set(static_cast<uint32_t>(i), bytesBuffer(env, message.unwatched[i]));
    object.Set("unwatched", unwatched);
    object.Set("end", Napi::Number::New(env, message.end));
    object.Set("closed", Napi::Boolean::New(env, message.closed));
    object.Set("paths", bytesBuffer(env, message.paths));
    object.Set("types",
               Napi::Buffer<uint8_t>::Copy(env, message.types.data(), message.types.size()));
    object.Set("passed", bytesBuffer(env, message.passed));
    return isExceptionPending(env) ? nullptr : static_cast<napi_value>(object);
  }

  WatchHandle* const handle;
  WatchMessage message;
};

void finalizeHandle(napi_env, void* data, void*) {
  WatchHandle* handle = static_cast<WatchHandle*>(data);
  handle->retire();
  handle->release();
}

// The handle in info[0], or null with a TypeError of `origin` pending.
WatchHandle* readHandle(const Napi::CallbackInfo& info, const char* origin) {
  const napi_env env = info.Env();
  bool tagged = false;
  void* data = nullptr;
  if (info.Length() < 1 || !info[0].IsExternal() ||
      napi_check_object_type_tag(env, info[0], &kWatchHandleTag, &tagged) != napi_ok || !tagged ||
      napi_get_value_external(env, info[0], &data) != napi_ok) {
    throwError(env, errors::kNotWatchHandle, origin);
    return nullptr;
  }
  return static_cast<WatchHandle*>(data);
}

}  // namespace

void WatchHandle::deliver(WatchMessage message) {
  PullTask* task;
  {
    const std::lock_guard<std::mutex> lock(armedLock);
    task = armed;
    armed = nullptr;
  }
  if (task == nullptr)
    return;
  task->message = std::move(message);
  postCompletion(task);
}

void WatchHandle::holdPendingPull() {
  // A pull is settled on this thread only, so the pending one is still in flight here.
  if (pulling != nullptr && !pulling->holdsEventLoop && awaited()) {
    pulling->holdsEventLoop = true;
    countPending(pulling->completions);
  }
}

void stopWatchers(WatchRegistry* registry) {
  std::vector<WatchHandle*> live = std::move(registry->live);
  registry->live.clear();
  for (WatchHandle* handle : live) {
    handle->registry = nullptr;
    handle->retire();
    // The thread is gone: a pull still armed was never posted, and is dropped unsettled.
    PullTask* task = handle->armed;
    handle->armed = nullptr;
    handle->pulling = nullptr;
    delete task;
  }
}

Napi::Value watchStart(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    return throwError(env, errors::kRootNotString, kWatchStart);
  WatchOptions options;
  if (!readTreeWalkArguments(info, &options.root, &options.walk))
    return Napi::Value();
  if (isPresent(info, 7) && info[7].IsString())
    options.cookieDirectory = info[7].As<Napi::String>().Utf8Value();
  if (!readStringArray(info, 8, errors::kIgnoreSourcesNotStrings, kWatchStart,
                       &options.ignoreSources)) {
    return Napi::Value();
  }
  if (isPresent(info, 9))
    options.debounceMs = readUint32(info[9], env);
  if (isPresent(info, 10))
    options.maxDelayMs = std::max(readUint32(info[10], env), options.debounceMs);
  const bool persistent = !isPresent(info, 11) || info[11].ToBoolean().Value();
  WatchRegistry* registry = watchRegistry(env);
  if (registry == nullptr)
    return throwError(env, errors::kOutOfMemoryForAddonData, kWatchStart);
  auto* handle = new WatchHandle(env, std::move(options), persistent);
  napi_value external = nullptr;
  if (napi_create_external(env, handle, finalizeHandle, nullptr, &external) != napi_ok) {
    handle->release();
    return Napi::Value();
  }
  napi_type_tag_object(env, external, &kWatchHandleTag);
  const char* syscall = nullptr;
  const int error = handle->watcher->start(&syscall);
  if (error != 0) {
    handle->watcher.reset();
    const napi_value failure = makeError(env, errors::kCannotStartWatcher, kWatchStart);
    if (failure != nullptr)
      setSystemCallDetails(env, failure, error, syscall, false);
    return raiseError(env, failure);
  }
  registry->live.push_back(handle);
  return Napi::Value(env, external);
}

Napi::Value watchNext(const Napi::CallbackInfo& info) {
  WatchHandle* handle = readHandle(info, kWatchNext);
  if (handle == nullptr)
    return Napi::Value();
  if (handle->pulling)
    return throwError(info.Env(), errors::kWatchPullPending, kWatchNext);
  auto* task = new PullTask(handle);
  const napi_value promise = task->deferred.Promise();
  if (!task->deferred.created()) {
    delete task;
    return Napi::Value();
  }
  handle->pulling = task;
  task->holdsEventLoop = handle->awaited();
  if (task->holdsEventLoop)
    countPending(task->completions);
  {
    const std::lock_guard<std::mutex> lock(handle->armedLock);
    handle->armed = task;
  }
  if (handle->watcher == nullptr || !handle->watcher->arm()) {
    // The watcher has ended: its last word is that it is closed.
    {
      const std::lock_guard<std::mutex> lock(handle->armedLock);
      handle->armed = nullptr;
    }
    task->message.closed = true;
    postCompletion(task);
  }
  return Napi::Value(info.Env(), promise);
}

Napi::Value watchFlush(const Napi::CallbackInfo& info) {
  WatchHandle* handle = readHandle(info, "watchFlush");
  if (handle == nullptr)
    return Napi::Value();
  const uint64_t flush = handle->watcher != nullptr ? handle->watcher->requestFlush() : 0;
  handle->flushAsked = std::max(handle->flushAsked, flush);
  handle->holdPendingPull();
  return Napi::Number::New(info.Env(), static_cast<double>(flush));
}

Napi::Value watchClose(const Napi::CallbackInfo& info) {
  WatchHandle* handle = readHandle(info, "watchClose");
  if (handle == nullptr)
    return Napi::Value();
  if (handle->watcher != nullptr) {
    handle->watcher->requestStop(true);
    handle->closeAsked = true;
    handle->holdPendingPull();
  }
  return info.Env().Undefined();
}

Napi::Value watchCount(const Napi::CallbackInfo& info) {
  WatchHandle* handle = readHandle(info, "watchCount");
  if (handle == nullptr)
    return Napi::Value();
  const uint32_t count = handle->watcher != nullptr ? handle->watcher->watchCount() : 0;
  return Napi::Number::New(info.Env(), count);
}

}  // namespace quillfen
