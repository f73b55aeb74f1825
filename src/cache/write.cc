#include "cache/write.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/check.h"
#include "cache/entry_task.h"
#include "cache/format.h"
#include "cache/lock.h"
#include "cache/open.h"
#include "cache/state.h"

namespace quillfen {

namespace {

// Stale entries per lane of a refresh, and how many are counted to size it (more would not add
// lanes).
constexpr uint64_t kRefreshItemsPerLane = 4;
constexpr uint32_t kStaleCountCap = kMaxEntryLanes * kRefreshItemsPerLane;

// The errors of one payload list's argument.
struct PayloadErrors {
  const ErrorEntry& itemNotBytes;
  const ErrorEntry& tooLarge;
};
constexpr PayloadErrors kCompressedErrors = {errors::kCompressedItemNotBytes,
                                             errors::kCompressedPayloadTooLarge};
constexpr PayloadErrors kUncompressedErrors = {errors::kUncompressedItemNotBytes,
                                               errors::kUncompressedPayloadTooLarge};

// Payload blocks of up to this size are kept for reuse (see PayloadBlock).
constexpr size_t kSpareBlockBytes = size_t{16} << 20;

// A block of memory and its size.
struct Block {
  uint8_t* data = nullptr;
  size_t capacity = 0;
};

// The block kept on this thread (each environment's event loop has its own) for the next payload
// list; freed when the thread ends.
struct SpareBlock : Block {
  ~SpareBlock() { std::free(data); }
};

Block& spareBlock() {
  static thread_local SpareBlock spare;
  return spare;
}

// The memory of one payload list's copy, taken and given up on the event-loop thread. A block of
// up to kSpareBlockBytes is kept there for the next list: a fresh block costs a page fault per
// 4 KiB as it is first filled, which for a list of some MiB takes longer than the copy itself.
class PayloadBlock {
 public:
  PayloadBlock() = default;
  PayloadBlock(const PayloadBlock&) = delete;
  PayloadBlock& operator=(const PayloadBlock&) = delete;
  ~PayloadBlock() {
    if (own_.capacity > spareBlock().capacity && own_.capacity <= kSpareBlockBytes)
      std::swap(own_, spareBlock());
    std::free(own_.data);
  }

  // Room for `length` bytes; null when the memory cannot be had.
  uint8_t* allocate(size_t length) {
    if (own_.capacity == 0 && length <= spareBlock().capacity)
      std::swap(own_, spareBlock());
    if (length > own_.capacity || own_.data == nullptr) {
      std::free(own_.data);
      own_ = Block{static_cast<uint8_t*>(std::malloc(std::max<size_t>(length, 1))),
                   std::max<size_t>(length, 1)};
      if (own_.data == nullptr)
        own_.capacity = 0;
    }
    return own_.data;
  }

 private:
  Block own_;
};

// The entries and path bytes of the image that a write will store, as far as they can be told at
// the call (none where they cannot).
struct BodyShape {
  uint32_t entryCount = 0;
  uint32_t pathBytes = 0;
};

// The shape of an image built for `list`, a list of `count` paths.
BodyShape shapeOfList(ByteView list, uint32_t count) {
  if (count > kMaxCacheItems || list.length < count || list.length - count > kMaxCacheAreaBytes)
    return BodyShape{};
  return BodyShape{count, static_cast<uint32_t>(list.length - count)};
}

BodyShape shapeOfImage(ByteView image) {
  if (!isUsableImage(image.data, image.length))
    return BodyShape{};
  const CacheFileHeader header = loadHeader(image.data);
  return BodyShape{header.entryCount, header.pathBytes};
}

// One payload list argument, copied at the call into one block that the task owns: the worker
// writes the items long after the call, when JavaScript may have detached or shrunk their
// buffers. The copy goes straight where the store writes the items (its section, or its body
// with room left for the entries and paths), so that the worker copies them no more; it runs
// at memory speed, a fraction of the worker's own work on the same bytes (it compresses the
// body, hashes it for the checksum and writes it).
class PayloadArgument {
 public:
  // Reads argument `index`. Anything but a non-empty array gives an empty list. False, with a
  // TypeError or RangeError pending, for an item that is not a typed array or a byte total above
  // 128 MiB. The items go to a body of the given shape, or to the section when that is null.
  bool read(const Napi::CallbackInfo& info, size_t index, const PayloadErrors& listErrors,
            const BodyShape* body) {
    const napi_env env = info.Env();
    if (index >= info.Length() || !info[index].IsArray())
      return true;
    uint32_t length = 0;
    napi_get_array_length(env, info[index], &length);
    // Every item is fetched before any byte is read, as a fetch may run JavaScript (a getter)
    // that takes an item fetched earlier away.
    std::unique_ptr<napi_value[], FreeDeleter> values(
        static_cast<napi_value*>(std::malloc(sizeof(napi_value) * std::max<size_t>(length, 1))));
    if (values == nullptr) {
      throwError(env, errors::kOutOfMemoryForPayloads, kCacheClass);
      return false;
    }
    for (uint32_t i = 0; i < length; i++) {
      if (napi_get_element(env, info[index], i, &values[i]) != napi_ok || isExceptionPending(env))
        return false;
      if (!isTypedArray(env, values[i])) {
        throwError(env, listErrors.itemNotBytes, kCacheClass);
        return false;
      }
    }
    return copyItems(env, values.get(), length, listErrors, body);
  }

  PayloadList list() const { return PayloadList{items_.get(), count_, placed_}; }

 private:
  // Offsets in the list's block: its end offsets at `ends`, its items from `data`.
  struct Placement {
    size_t length;
    size_t ends;
    size_t data;
  };

  static Placement placementOf(const BodyShape* body, uint32_t count, uint64_t total) {
    if (count == 0)
      return Placement{0, 0, 0};
    if (body == nullptr)
      return Placement{4 * size_t{count} + total, 0, 4 * size_t{count}};
    CacheFileHeader header = {};
    header.entryCount = body->entryCount;
    header.pathBytes = body->pathBytes;
    header.compressedCount = count;
    header.compressedBytes = static_cast<uint32_t>(total);
    const ImageLayout layout = layoutOf(header);
    return Placement{layout.bodyBytes, layout.compressedEnds - layout.entries,
                     layout.compressedData - layout.entries};
  }

  bool copyItems(napi_env env, const napi_value* values, uint32_t count,
                 const PayloadErrors& listErrors, const BodyShape* body) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
      total += readTypedArrayBytes(values[i], env).length;
      if (total > kMaxCacheAreaBytes) {
        throwError(env, listErrors.tooLarge, kCacheClass);
        return false;
      }
    }
    const Placement placement = placementOf(body, count, total);
    items_.reset(
        static_cast<PayloadItem*>(std::malloc(sizeof(PayloadItem) * std::max<size_t>(count, 1))));
    uint8_t* block = block_.allocate(placement.length);
    if (items_ == nullptr || block == nullptr) {
      throwError(env, errors::kOutOfMemoryForPayloads, kCacheClass);
      return false;
    }
    uint8_t* at = block + placement.data;
    uint32_t end = 0;
    for (uint32_t i = 0; i < count; i++) {
      const ByteView bytes = readTypedArrayBytes(values[i], env);
      if (bytes.length > 0)
        std::memcpy(at, bytes.data, bytes.length);
      items_[i] = PayloadItem{at, bytes.length};
      at += bytes.length;
      end += static_cast<uint32_t>(bytes.length);
      storeU32(block + placement.ends + 4 * size_t{i}, end);
    }
    count_ = count;
    if (count > 0) {
      const BodyShape shape = body != nullptr ? *body : BodyShape{};
      placed_ = PlacedPayload{block, placement.length, shape.entryCount, shape.pathBytes};
    }
    return true;
  }

  PayloadBlock block_;
  std::unique_ptr<PayloadItem[], FreeDeleter> items_;
  size_t count_ = 0;
  PlacedPayload placed_;
};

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
    deferred.Resolve(Napi::Number::New(env, noWrite || written ? 0 : -1));
  }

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
  EntryRoot root;
  TaskLanes<CacheWriterTask> lanes;
  bool written = false;
  StatHash newStatHash;
};

// The worker writes into dataBuf (the refresh, the cleared flags of a write) while JavaScript may
// detach or shrink the caller's buffer. The image that cacheOpen returned is worked on in place,
// under a share of its memory that outlives any detach (see SharedImage); any other dataBuf in a
// copy that the task takes at the call and copies back at completion. Either way the completion
// hands the result over only when the buffer still has its length, and rejects otherwise.
struct CacheWriteTask final : CacheWriterTask {
  CacheWriteTask(napi_env env, napi_value stateValue, CacheState state)
      : CacheWriterTask(env, "cacheWrite", stateValue, state) {}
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

  bool deliverImage() override {
    if (image != working.data)
      return true;
    const ByteView target = readReferencedBytes(dataBufRef, env);
    if (target.length != working.length ||
        (sharedImage != nullptr && target.data != working.data)) {
      rejectChangedBuffer(errors::kDataBufChanged);
      return false;
    }
    if (sharedImage == nullptr)
      std::memcpy(target.data, working.data, target.length);
    return true;
  }

  void execute() override {
    // Without the lock nothing can be written, so nothing in dataBuf is refreshed either.
    if (shouldStop() || (!noWrite && lock.fd < 0) || !isUsableImage(working.data, working.length)) {
      complete();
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

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || info.Length() < 6 || !info[1].IsTypedArray() || !info[3].IsTypedArray()) {
    return notWritten(env);
  }
  std::unique_ptr<CacheWriteTask> task(new CacheWriteTask(env, info[0], state));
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
