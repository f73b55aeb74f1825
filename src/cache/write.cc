#include "cache/write.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/check.h"
#include "cache/entry_task.h"
#include "cache/format.h"
#include "cache/lock.h"
#include "cache/state.h"

namespace quillfen {

namespace {

constexpr const char* kCompressedItemType =
    "FileHashCache: compressed payload items must be Uint8Array";
constexpr const char* kUncompressedItemType =
    "FileHashCache: uncompressed payload items must be Uint8Array";
constexpr const char* kCompressedTooLarge =
    "FileHashCache: total compressed payload size exceeds 128 MiB";
constexpr const char* kUncompressedTooLarge =
    "FileHashCache: total uncompressed payload size exceeds 128 MiB";
constexpr const char* kPayloadOutOfMemory = "FileHashCache: out of memory reading payloads";
constexpr const char* kWriteBuildFailed = "cacheWrite: failed to build dataBuf";
constexpr const char* kWriteNewBuildFailed = "CacheWriteNew: failed to build dataBuf";

// Stale entries per lane of a refresh, and how many are counted to size it (more would not add
// lanes).
constexpr uint64_t kRefreshItemsPerLane = 4;
constexpr uint32_t kStaleCountCap = kMaxEntryLanes * kRefreshItemsPerLane;

struct PayloadMessages {
  const char* itemType;
  const char* tooLarge;
};
constexpr PayloadMessages kCompressedMessages = {kCompressedItemType, kCompressedTooLarge};
constexpr PayloadMessages kUncompressedMessages = {kUncompressedItemType, kUncompressedTooLarge};

// One payload list argument: its items' bytes and a reference per item that keeps the array
// alive until release().
class PayloadArgument {
 public:
  // Reads argument `index`. Anything but a non-empty array gives an empty list. False, with a
  // TypeError or RangeError pending, for an item that is not a typed array or a byte total above
  // 128 MiB.
  bool read(const Napi::CallbackInfo& info, size_t index, const PayloadMessages& messages) {
    const napi_env env = info.Env();
    if (index >= info.Length() || !info[index].IsArray())
      return true;
    uint32_t length = 0;
    napi_get_array_length(env, info[index], &length);
    uint64_t total = 0;
    for (uint32_t i = 0; i < length; i++) {
      napi_value element = nullptr;
      if (napi_get_element(env, info[index], i, &element) != napi_ok || isExceptionPending(env))
        return false;
      if (!isTypedArray(env, element)) {
        throwTypeError(env, messages.itemType);
        return false;
      }
      const ByteView bytes = readBytesExact(element, env);
      total += bytes.length;
      if (total > kMaxCacheAreaBytes) {
        throwRangeError(env, messages.tooLarge);
        return false;
      }
      if (!ensureRoom()) {
        throwError(env, kPayloadOutOfMemory);
        return false;
      }
      items_[count_] = PayloadItem{bytes.data, bytes.length};
      refs_[count_] = holdReference(env, element);
      count_++;
    }
    return true;
  }

  PayloadList list() const { return PayloadList{items_.get(), count_}; }

  void release(napi_env env) {
    for (size_t i = 0; i < count_; i++)
      releaseReference(env, &refs_[i]);
    count_ = 0;
  }

 private:
  // Room for one more item, growing the arrays by doubling; false when memory runs out.
  bool ensureRoom() {
    if (count_ < capacity_)
      return true;
    const size_t capacity = capacity_ == 0 ? 8 : 2 * capacity_;
    if (!grow(&items_, capacity) || !grow(&refs_, capacity))
      return false;
    capacity_ = capacity;
    return true;
  }

  template <typename T>
  static bool grow(std::unique_ptr<T[], FreeDeleter>* array, size_t capacity) {
    void* grown = std::realloc(array->get(), sizeof(T) * capacity);
    if (grown == nullptr)
      return false;
    array->release();
    array->reset(static_cast<T*>(grown));
    return true;
  }

  std::unique_ptr<PayloadItem[], FreeDeleter> items_;
  std::unique_ptr<napi_ref[], FreeDeleter> refs_;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// What both writers share: the file list and root, the payloads, the working image and the
// refresh lanes, the write itself and the completion.
struct CacheWriterTask : CacheTask {
  CacheWriterTask(napi_env env, napi_value stateValue, CacheState state)
      : CacheTask(env, stateValue, state), fileCount(state.fileCount()) {}

  ~CacheWriterTask() override {
    if (rootDirectory >= 0)
      close(rootDirectory);
    fileList.release(env);
    rootPath.release(env);
    compressed.release(env);
    uncompressed.release(env);
  }

  // Reads the compressed list at `position` and the uncompressed list after it; false with the
  // exception pending.
  bool readPayloads(const Napi::CallbackInfo& info, size_t position) {
    return compressed.read(info, position, kCompressedMessages) &&
           uncompressed.read(info, position + 1, kUncompressedMessages);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    CacheState live = liveState();
    if (live.isValid()) {
      live.setFailure(failure);
      if (written)
        live.setStatHash(newStatHash);
    }
    deferred.Resolve(Napi::Number::New(env, noWrite || written ? 0 : -1));
  }

  // A lane: refreshes the chunks it claims; the last one to end writes.
  void runLane() {
    EntryPath entryPath(rootPath.view.data, rootPath.view.length);
    uint8_t buffer[kEntryReadBytes];
    refreshEntries(EntryFiles{rootDirectory, &entryPath, buffer, statClock});
    if (lanes.finishLane())
      writeAndComplete();
  }

  HeldBytes fileList;
  HeldBytes rootPath;
  uint32_t fileCount;
  bool noWrite = false;

 protected:
  // Refreshes the working image when `stale` entries need it (lanes sized by that count), then
  // writes; writes at once when none does.
  void refreshOrWrite(uint32_t stale) {
    if (stale == 0) {
      writeAndComplete();
      return;
    }
    if (shouldStop()) {
      complete();
      return;
    }
    const LanePlan plan =
        planLanes(laneCount(0, stale, kMaxEntryLanes, kRefreshItemsPerLane), table.count);
    if (table.count >= 4)
      rootDirectory = EntryPath(rootPath.view.data, rootPath.view.length).openRoot();
    statClock = readStatClock();
    lanes.start(this, plan, table.count);
  }

  // Gives up the lock (if the write did not take it) and hands the task back.
  void complete() {
    releaseLock(&lock);
    postCompletion(this);
  }

  void useImage(uint8_t* data) {
    image = data;
    table = entryTableOf(data);
  }

  uint8_t* image = nullptr;  // the working image: dataBuf, or ownImage
  CacheImage ownImage;
  EntryTable table;

 private:
  void refreshEntries(const EntryFiles& files) {
    uint64_t begin, end;
    while (!shouldStop() && lanes.claim(&begin, &end)) {
      if (begin > 0 && table.pathEnd(begin - 1) > table.pathBytes)
        return;
      for (uint64_t index = begin; index < end; index++) {
        if (index + 1 < end)
          __builtin_prefetch(table.entry(index + 1));
        const PathSelect selected = selectEntryPath(table, index, files);
        if (selected == PathSelect::kBadOffset)
          break;
        // A path too long for the buffer is written as it stands.
        if (selected == PathSelect::kSelected)
          refreshEntry(table.entry(index), files);
      }
    }
  }

  void writeAndComplete() {
    if (noWrite) {
      postCompletion(this);
      return;
    }
    if (shouldStop()) {
      complete();
      return;
    }
    written = writeCacheFile(image, compressed.list(), uncompressed.list(),
                             takeLockDescriptor(&lock), &newStatHash, &failure);
    complete();
  }

  PayloadArgument compressed;
  PayloadArgument uncompressed;
  int rootDirectory = -1;
  int64_t statClock = 0;  // read before the first stat
  TaskLanes<CacheWriterTask> lanes;
  bool written = false;
  StatHash newStatHash;
};

struct CacheWriteTask final : CacheWriterTask {
  using CacheWriterTask::CacheWriterTask;
  ~CacheWriteTask() override { dataBuf.release(env); }

  void execute() override {
    // Without the lock nothing can be written, so nothing in dataBuf is refreshed either.
    if (shouldStop() || (!noWrite && lock.fd < 0) ||
        !isUsableImage(dataBuf.view.data, dataBuf.view.length)) {
      complete();
      return;
    }
    const ByteView list = fileList.view;
    if (list.length != 0 && !pathListEquals(list.data, list.length, fileCount, dataBuf.view.data,
                                            dataBuf.view.length)) {
      ownImage = rebuildImageForList(dataBuf.view.data, dataBuf.view.length, list.data, list.length,
                                     fileCount);
      if (!ownImage) {
        errorMessage = kWriteBuildFailed;
        complete();
        return;
      }
      if (!isUsableImage(ownImage.data(), ownImage.length)) {
        complete();
        return;
      }
      useImage(ownImage.data());
    } else {
      useImage(dataBuf.view.data);
    }
    refreshOrWrite(countStaleEntries(table, kStaleCountCap));
  }

  HeldBytes dataBuf;
};

struct CacheWriteNewTask final : CacheWriterTask {
  CacheWriteNewTask(napi_env env, napi_value stateValue, CacheState state)
      : CacheWriterTask(env, stateValue, state),
        version(state.version()),
        lockTimeoutMs(state.lockTimeoutMs()) {
    std::memcpy(fingerprint, state.fingerprint(), sizeof fingerprint);
    std::memcpy(userData, state.userData(), sizeof userData);
  }

  void execute() override {
    if (shouldStop()) {
      complete();
      return;
    }
    if (lock.fd < 0) {
      lock = acquireCacheLock(path, lockTimeoutMs, &waitNode, &failure);
      if (lock.fd < 0) {
        complete();
        return;
      }
    }
    ownImage = buildImageFromList(fileList.view.data, fileList.view.length, fileCount, 0, 0, 0, 0);
    if (!ownImage) {
      errorMessage = kWriteNewBuildFailed;
      complete();
      return;
    }
    CacheFileHeader header = loadHeader(ownImage.data());
    header.version = version;
    std::memcpy(header.userData, userData, sizeof userData);
    static constexpr uint8_t kNone[16] = {};
    if (std::memcmp(fingerprint, kNone, sizeof fingerprint) != 0)
      std::memcpy(header.fingerprint, fingerprint, sizeof fingerprint);
    storeHeader(ownImage.data(), header);
    useImage(ownImage.data());
    // Every entry is new.
    refreshOrWrite(table.count);
  }

  uint8_t fingerprint[16];
  uint8_t userData[32];
  const uint32_t version;
  const int32_t lockTimeoutMs;
};

Napi::Value notWritten(napi_env env) {
  return fulfilledPromise(env, Napi::Number::New(env, -1));
}

bool coercedBoolean(napi_env env, napi_value value) {
  napi_value coerced = nullptr;
  bool result = false;
  return napi_coerce_to_bool(env, value, &coerced) == napi_ok &&
         napi_get_value_bool(env, coerced, &result) == napi_ok && result;
}

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || info.Length() < 6 || !info[1].IsTypedArray() || !info[3].IsTypedArray()) {
    return notWritten(env);
  }
  std::unique_ptr<CacheWriteTask> task(new CacheWriteTask(env, info[0], state));
  task->dataBuf.hold(env, info[1]);
  if (info[2].IsTypedArray())
    task->fileList.hold(env, info[2]);
  holdRootPath(env, info[3], &task->rootPath);
  // A throw leaves the Promise made with the task unsettled; the caller never sees it.
  if (!task->readPayloads(info, 4))
    return Napi::Value();
  task->noWrite = (state.flags() & kStateFlagNoWrite) != 0;
  if (!task->noWrite && task->addon != nullptr)
    takeHeldLock(task->addon, state, &task->lock);
  return submitTask(task.release());
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || info.Length() < 5 || !info[1].IsTypedArray() || !info[2].IsTypedArray()) {
    return notWritten(env);
  }
  std::unique_ptr<CacheWriteNewTask> task(new CacheWriteNewTask(env, info[0], state));
  task->fileList.hold(env, info[1]);
  holdRootPath(env, info[2], &task->rootPath);
  if (!task->readPayloads(info, 3))
    return Napi::Value();
  if (info.Length() >= 6 && coercedBoolean(env, info[5]) && task->addon != nullptr)
    takeHeldLock(task->addon, state, &task->lock);
  return submitTask(task.release());
}

}  // namespace quillfen
