#include "cache/write.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/cache_task.h"
#include "cache/check.h"
#include "cache/entry_task.h"
#include "cache/image.h"
#include "cache/lock.h"
#include "cache/lock_handover.h"
#include "cache/patch.h"
#include "cache/payload_argument.h"
#include "cache/shared_image.h"
#include "cache/state.h"
#include "cache/store.h"

namespace quillfen {

namespace {

// The header fields a store takes from the state: the caller's version, fingerprint (all zero for
// none) and user data.
struct HeaderStamp {
  uint32_t version = 0;
  uint8_t fingerprint[16] = {};
  uint8_t userData[32] = {};
};

HeaderStamp stampOf(CacheState state) {
  HeaderStamp stamp;
  stamp.version = state.version();
  std::memcpy(stamp.fingerprint, state.fingerprint(), sizeof stamp.fingerprint);
  std::memcpy(stamp.userData, state.userData(), sizeof stamp.userData);
  return stamp;
}

void stampHeader(ByteView image, const HeaderStamp& stamp) {
  if (image.length < kCacheHeaderBytes)
    return;
  CacheFileHeader header = loadHeader(image.data);
  header.version = stamp.version;
  std::memcpy(header.fingerprint, stamp.fingerprint, sizeof header.fingerprint);
  std::memcpy(header.userData, stamp.userData, sizeof header.userData);
  storeHeader(image.data, header);
}

// Stale entries per lane of a refresh, and how many are counted to size it (more would not add
// lanes).
constexpr uint64_t kRefreshItemsPerLane = 4;
constexpr uint32_t kStaleCountCap = kMaxEntryLanes * kRefreshItemsPerLane;

// What both writers share: the file list and root, the payloads, the working image and the
// refresh lanes, the write itself and the completion.
struct CacheWriterTask : CacheTask {
  CacheWriterTask(napi_env env, const char* function, napi_value stateValue, CacheState state)
      : CacheTask(env, function, stateValue, state), fileCount(state.fileCount()) {}

  // Reads the compressed list at `position`, placed in a body of the given shape, and the
  // uncompressed list after it; false with the exception pending.
  bool readPayloads(const Napi::CallbackInfo& info, size_t position, const BodyShape& body) {
    return compressed.read(info, position, kCompressedErrors, &body) &&
           uncompressed.read(info, position + 1, kUncompressedErrors, nullptr);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    CacheState live = liveState();
    if (!live.isValid() || !deliverImage())
      return;
    live.setFailure(failure);
    if (written)
      live.setStatHash(newStatHash);
    if (keepWritten && written) {
      Napi::Value kept = Napi::Env(env).Null();
      WorkList* smudged = keptSmudgedFound ? &keptSmudged : nullptr;
      if (writtenImage) {
        kept = imageBuffer(env, std::move(writtenImage), function, smudged);
      } else if (writtenInPlace) {
        kept = imageWorkedIn(smudged);
      }
      if (!kept.IsEmpty())
        deferred.Resolve(kept);
      return;
    }
    deferred.Resolve(Napi::Number::New(env, noWrite || written ? 0 : -1));
  }

  // Completion: the image that the task worked in, given its smudged entries (null: not known).
  virtual Napi::Value imageWorkedIn(WorkList*) { return Napi::Env(env).Null(); }

  // Completion: hands the working image's changes to the caller where it expects them; false,
  // with the Promise rejected and nothing written, when that cannot be done.
  virtual bool deliverImage() { return true; }

  // A lane: refreshes the chunks it claims; the last one to end writes.
  void runLane() {
    LaneFiles lane(root);
    refreshEntries(lane.files);
    if (lanes.finishLane())
      writeAndComplete();
  }

  HeldBytes fileList;
  HeldBytes rootPath;
  uint32_t fileCount;
  bool noWrite = false;
  // Resolve with the image of what was written instead of 0 (see cacheStore).
  bool keepWritten = false;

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
    const LanePlan plan = planLanes(laneCount(0, stale, kMaxEntryLanes, kRefreshItemsPerLane),
                                    table.count, kEntryChunks);
    root.open(rootPath.view.data, rootPath.view.length, table.count);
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
        // Most entries of a refresh after a check are current: they need not even their path.
        if (isCurrentEntry(table.entry(index)))
          continue;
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
    writtenInPlace = writesImageAsBody(image, compressed.list(), uncompressed.list());
    written =
        writeCacheFile(image, compressed.list(), uncompressed.list(), takeLockDescriptor(&lock),
                       &newStatHash, &failure, keepWritten ? &writtenImage : nullptr);
    // The smudged entries of the image kept for the next open are found here, off the event loop.
    if (written && keepWritten && (writtenImage || writtenInPlace)) {
      keptSmudgedFound = findSmudgedEntries(
          entryTableOf(writtenImage ? writtenImage.data() : image), &keptSmudged);
    }
    complete();
  }

  PayloadArgument compressed;
  PayloadArgument uncompressed;
  EntryRoot root;
  TaskLanes<CacheWriterTask> lanes;
  bool written = false;
  StatHash newStatHash;
  // The image of what was written: a new one, or the working image itself.
  CacheImage writtenImage;
  bool writtenInPlace = false;
  WorkList keptSmudged;
  bool keptSmudgedFound = false;
};

// The worker writes into dataBuf (the refresh, the cleared flags of a write) while JavaScript may
// detach or shrink the caller's buffer. The image that cacheOpen returned is worked on in place,
// under a share of its memory that outlives any detach (see SharedImage); any other dataBuf in a
// copy that the task takes at the call and copies back at completion. Either way the completion
// hands the result over only when the buffer still has its length, and rejects otherwise.
struct CacheWriteTask final : CacheWriterTask {
  CacheWriteTask(napi_env env, const char* function, napi_value stateValue, CacheState state)
      : CacheWriterTask(env, function, stateValue, state) {}
  ~CacheWriteTask() override {
    if (sharedImage != nullptr)
      releaseSharedImage(sharedImage);
    releaseReference(env, &dataBufRef);
  }

  bool hold(napi_env env, napi_value value) {
    dataBufRef = holdReference(env, value);
    sharedImage = shareImage(env, value);
    if (sharedImage != nullptr) {
      working = ByteView{sharedImage->data, sharedImage->length};
      return true;
    }
    if (!copy.hold(env, value))
      return false;
    working = copy.view;
    return true;
  }

  // The file list is compared with dataBuf's paths at the call, which costs less than a copy, and
  // copied only when it differs (the task then works in an image built for it). Call after
  // hold().
  bool holdFileList(napi_env env, napi_value value) {
    const ByteView list = readTypedArrayBytes(value, env);
    if (list.length == 0 ||
        pathListEquals(list.data, list.length, fileCount, working.data, working.length)) {
      return true;
    }
    return fileList.hold(env, value);
  }

  Napi::Value imageWorkedIn(WorkList* smudged) override {
    if (image == ownImage.data())
      return imageBuffer(env, std::move(ownImage), function, smudged);
    if (sharedImage != nullptr && smudged != nullptr)
      setSmudgedEntries(sharedImage, std::move(*smudged));
    napi_value value = nullptr;
    napi_get_reference_value(env, dataBufRef, &value);
    return Napi::Value(env, value);
  }

  bool deliverImage() override {
    if (image != working.data)
      return true;
    const ByteView target = readReferencedBytes(dataBufRef, env);
    if (target.length != working.length ||
        (sharedImage != nullptr && target.data != working.data)) {
      rejectChangedBuffer(errors::kDataBufChanged);
      return false;
    }
    // A dataBuf that was empty (or detached) at the call has no memory to copy to or from.
    if (sharedImage == nullptr && target.length > 0)
      std::memcpy(target.data, working.data, target.length);
    return true;
  }

  void execute() override {
    // Without the lock nothing can be written, so nothing in dataBuf is refreshed either.
    if (shouldStop() || (!noWrite && lock.fd < 0) || !isUsableImage(working.data, working.length)) {
      complete();
      return;
    }
    if (patch.view.length != 0) {
      if (!applyHeldPatch())
        return;
      refreshOrWrite(countStaleEntries(table, kStaleCountCap));
      return;
    }
    const ByteView list = fileList.view;
    if (list.length != 0) {
      ownImage =
          rebuildImageForList(working.data, working.length, list.data, list.length, fileCount);
      if (!ownImage) {
        errorReport = ErrorReport{&errors::kCacheImageFailed, "cacheWrite"};
        complete();
        return;
      }
      if (!isUsableImage(ownImage.data(), ownImage.length)) {
        complete();
        return;
      }
      useImage(ownImage.data());
    } else {
      useImage(working.data);
    }
    refreshOrWrite(countStaleEntries(table, kStaleCountCap));
  }

  ByteView working;  // dataBuf's bytes as the worker sees them
  SharedImage* sharedImage = nullptr;
  HeldBytes copy;
  napi_ref dataBufRef = nullptr;
  // cacheStore of a patch: dataBuf is the base, which is only read; the task works in the whole
  // image, stamped with the header fields taken from the state at the call.
  HeldBytes patch;
  HeldBytes removedPaths;
  HeaderStamp stamp;

 private:
  // Puts the whole image together; false (the task completed) when that fails.
  bool applyHeldPatch() {
    WorkList removed;
    if (findEntries(entryTableOf(working.data), removedPaths.view.data, removedPaths.view.length,
                    &removed)) {
      ownImage =
          applyPatch(working.data, working.length, patch.view.data, patch.view.length, removed);
    }
    if (!ownImage) {
      errorReport = ErrorReport{&errors::kCacheImageFailed, function};
      complete();
      return false;
    }
    stampHeader(ByteView{ownImage.data(), ownImage.length}, stamp);
    useImage(ownImage.data());
    return true;
  }
};

struct CacheWriteNewTask final : CacheWriterTask {
  CacheWriteNewTask(napi_env env, napi_value stateValue, CacheState state)
      : CacheWriterTask(env, "cacheWriteNew", stateValue, state),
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
      errorReport = ErrorReport{&errors::kCacheImageFailed, "CacheWriteNew"};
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

// The start of cacheRefresh and cacheStore: a task for `function` that holds the image and the
// root of (state, image, rootPath); null when the call ends here, with `*early` what it returns.
std::unique_ptr<CacheWriteTask> imageTask(const Napi::CallbackInfo& info, const char* function,
                                          CacheState state, Napi::Value* early) {
  const napi_env env = info.Env();
  if (!state.isValid() || info.Length() < 3 || !info[1].IsTypedArray() || !info[2].IsTypedArray()) {
    *early = notWritten(env);
    return nullptr;
  }
  std::unique_ptr<CacheWriteTask> task(new CacheWriteTask(env, function, info[0], state));
  if (!task->hold(env, info[1]) || !holdRootPath(env, info[2], &task->rootPath)) {
    *early = throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
    return nullptr;
  }
  return task;
}

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || info.Length() < 6 || !info[1].IsTypedArray() || !info[3].IsTypedArray()) {
    return notWritten(env);
  }
  std::unique_ptr<CacheWriteTask> task(new CacheWriteTask(env, "cacheWrite", info[0], state));
  if (!task->hold(env, info[1]) || (info[2].IsTypedArray() && !task->holdFileList(env, info[2])) ||
      !holdRootPath(env, info[3], &task->rootPath)) {
    // A throw leaves the Promise made with the task unsettled; the caller never sees it.
    return throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
  }
  const BodyShape body = task->fileList.view.length != 0
                             ? shapeOfList(task->fileList.view, task->fileCount)
                             : shapeOfImage(task->working);
  if (!task->readPayloads(info, 4, body))
    return Napi::Value();
  task->noWrite = (state.flags() & kStateFlagNoWrite) != 0;
  if (!task->noWrite && task->locks != nullptr)
    takeHeldLock(task->locks, state, &task->lock);
  return submitTask(task.release());
}

Napi::Value cacheRefresh(const Napi::CallbackInfo& info) {
  Napi::Value early;
  std::unique_ptr<CacheWriteTask> task =
      imageTask(info, "cacheRefresh", readCacheState(info), &early);
  if (task == nullptr)
    return early;
  task->noWrite = true;
  return submitTask(task.release());
}

Napi::Value cacheStore(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  Napi::Value early;
  std::unique_ptr<CacheWriteTask> task = imageTask(info, "cacheStore", state, &early);
  if (task == nullptr)
    return early;
  // A patch (argument 6) and the paths it removed (7) make an image of another shape.
  if (info.Length() >= 8 && info[6].IsTypedArray() && info[7].IsTypedArray() &&
      (!task->patch.hold(env, info[6]) || !task->removedPaths.hold(env, info[7]))) {
    return throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
  }
  const bool patched = task->patch.view.length != 0;
  if (!task->readPayloads(info, 3, patched ? BodyShape() : shapeOfImage(task->working)))
    return Napi::Value();
  // Written at the call, on the event-loop thread, before any worker reads the image; a base is
  // never written to, so its whole image is stamped on the worker.
  task->stamp = stampOf(state);
  if (!patched)
    stampHeader(task->working, task->stamp);
  task->keepWritten = info.Length() >= 6 && coercedBoolean(env, info[5]);
  if (task->locks != nullptr)
    takeHeldLock(task->locks, state, &task->lock);
  return submitTask(task.release());
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || info.Length() < 5 || !info[1].IsTypedArray() || !info[2].IsTypedArray()) {
    return notWritten(env);
  }
  std::unique_ptr<CacheWriteNewTask> task(new CacheWriteNewTask(env, info[0], state));
  if (!task->fileList.hold(env, info[1]) || !holdRootPath(env, info[2], &task->rootPath))
    return throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
  if (!task->readPayloads(info, 3, shapeOfList(task->fileList.view, task->fileCount)))
    return Napi::Value();
  if (info.Length() >= 6 && coercedBoolean(env, info[5]) && task->locks != nullptr)
    takeHeldLock(task->locks, state, &task->lock);
  return submitTask(task.release());
}

}  // namespace quillfen
