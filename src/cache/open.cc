#include "cache/open.h"

#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "binding/buffers.h"
#include "cache/cache_task.h"
#include "cache/changes.h"
#include "cache/check.h"
#include "cache/entry_task.h"
#include "cache/image.h"
#include "cache/lock.h"
#include "cache/lock_handover.h"
#include "cache/patch.h"
#include "cache/shared_image.h"
#include "cache/state.h"

namespace quillfen {

namespace {

// Files per lane of a check. A stat costs about as much as handing a lane to another thread
// does for 32 files, and the check keeps getting faster up to one lane per core from there on
// (measured on 1,000 to 20,000 files), so a check gets a lane per 32 files, up to every core.
constexpr uint64_t kCheckItemsPerLane = 32;

// Values of CheckLanes::change; it only rises.
constexpr int32_t kNoChange = 0;
constexpr int32_t kStatChange = 1;
constexpr int32_t kStopCheck = 2;

// A new Buffer of `length` zero bytes; empty with the out-of-memory error of `function` pending
// when it cannot be made.
Napi::Value zeroBuffer(napi_env env, size_t length, const char* function) {
  uint8_t* data = nullptr;
  const Napi::Value buffer = newBuffer(env, length, function, &data);
  // An empty Buffer may have no memory at all.
  if (!buffer.IsEmpty() && length > 0)
    std::memset(data, 0, length);
  return buffer;
}

struct CacheOpenTask;

struct CheckLanes : TaskLanes<CacheOpenTask> {
  alignas(64) std::atomic<int32_t> change{kNoChange};
  alignas(64) std::atomic<int32_t> started{0};
  // Set by a lane that stopped for a cancellation or a pool stop, leaving work unchecked.
  std::atomic<uint8_t> interrupted{0};
};

// Locks and loads the cache file, compares version, fingerprint and file list, and checks the
// listed files in lanes: a stat per file, a hash only when the stat data moved, and a stop at the
// first real change.
//
// An open that reports every change (cacheOpenChanges) goes through every entry instead of
// stopping, and always comes back with an image of the caller's list: the stored one, one rebuilt
// from it with the stored entries carried over, or a fresh one when no stored data counts. Its
// completion names what changed, what was added and what was removed, and how many entries a
// refresh still has to hash.
//
// An open against a kept image (cacheOpenPatch) reads no part of the file while the file is the
// one the image was kept from: it checks a patch of the entries that may have changed (see
// cache/patch.h) as a report open checks its image, and reports the same way. When the file has
// moved on, it opens the whole list that the kept image and the changes make, as a report open.
struct CacheOpenTask final : CacheTask {
  CacheOpenTask(napi_env env, const char* function, napi_value stateValue, CacheState state,
                bool reportChanges)
      : CacheTask(env, function, stateValue, state),
        expectedVersion(state.version()),
        lockTimeoutMs(state.lockTimeoutMs()),
        fileCount(state.fileCount()),
        reportChanges(reportChanges) {
    std::memcpy(fingerprint, state.fingerprint(), sizeof fingerprint);
    static constexpr uint8_t kNone[16] = {};
    hasFingerprint = std::memcmp(fingerprint, kNone, sizeof fingerprint) != 0;
  }
  ~CacheOpenTask() override {
    if (kept != nullptr)
      releaseSharedImage(kept);
  }

  void execute() override {
    if (shouldStop()) {
      completeNotLocked();
      return;
    }
    lock = acquireCacheLock(path, lockTimeoutMs, &waitNode, &failure);
    if (lock.fd < 0) {
      completeNotLocked();
      return;
    }
    if (patched && openPatch())
      return;
    ImageLoad load;
    const uint8_t* expectedFingerprint = hasFingerprint ? fingerprint : nullptr;
    const bool reused =
        kept != nullptr && reuseKeptImage(lock.fd, kept->data, kept->length, keptHash,
                                          expectedVersion, expectedFingerprint, &load);
    // A hint about the kept image says nothing about a file that someone else rewrote.
    if (!reused && hintNeedsKept)
      changedGiven = false;
    const bool loaded = reused || loadImage(lock.fd, expectedVersion, expectedFingerprint, &load);
    fileStatHash = load.statHash;
    headerAccepted = load.headerAccepted;
    fileVersion = load.version;
    if (!loaded) {
      finish(kStatusNoData);
      return;
    }
    image = std::move(load.image);
    const uint32_t entryCount = loadHeader(image.data()).entryCount;
    if (reportChanges) {
      openForReport(load.verdict, entryCount);
      return;
    }
    if (fileList.view.length == 0)
      fileCount = entryCount;
    if (load.verdict != kStatusUnchanged) {
      keepImageIf(fileCount == entryCount);
      finish(load.verdict);
      return;
    }
    if (fileCount == 0) {
      finish(kStatusUnchanged);
      return;
    }
    if (fileList.view.length != 0 && !pathListEquals(fileList.view.data, fileList.view.length,
                                                     fileCount, image.data(), image.length)) {
      keepImageIf(fileCount == entryCount);
      finish(kStatusChanged);
      return;
    }
    if (shouldStop()) {
      finish(kStatusNoData);
      return;
    }
    table = entryTableOf(image.data());
    if (markEntries())
      startCheck();
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    CacheState live = liveState();
    if (!live.isValid())
      return;
    live.setFailure(failure);
    if (notLocked) {
      live.setStatus(kStatusNotLocked);
      live.setLockFd(-1);
      live.setStatHash(StatHash());
      resolveWith(zeroBuffer(env, kCacheHeaderBytes, function));
      return;
    }
    live.setStatus(status);
    if (headerAccepted)
      live.setVersion(fileVersion);
    live.setStatHash(fileStatHash);
    registerLock(locks, live, &lock);
    if (!image) {
      resolveWith(zeroBuffer(env, kCacheHeaderBytes, function));
      return;
    }
    resolveWith(imageBuffer(env, std::move(image), function));
  }

  // A lane: checks the chunks it claims; the last one to end finishes the task.
  void runLane() {
    LaneFiles lane(root);
    checkEntries(lane.files);
    if (lanes.finishLane())
      finishCheck();
  }

  HeldBytes fileList;
  HeldBytes rootPath;
  HeldBytes changedPaths;
  bool changedGiven = false;
  // The hint holds only against the kept image.
  bool hintNeedsKept = false;
  // An image of the cache file from this caller's last open or store, and the file's StatHash
  // then: used in place of a load while the file still has it.
  SharedImage* kept = nullptr;
  StatHash keptHash;
  // For cacheOpenPatch: the paths that may have changed since the kept image was current, and
  // whether the kept image's paths are the list whatever they say.
  bool patched = false;
  bool fixedList = false;
  HeldBytes existingPaths;
  HeldBytes gonePaths;

 private:
  // The image alone, or for a report { image, changed, added, removed, stale }.
  void resolveWith(Napi::Value imageValue) {
    if (imageValue.IsEmpty())
      return;
    if (!reportChanges) {
      deferred.Resolve(imageValue);
      return;
    }
    Napi::Object result = Napi::Object::New(env);
    if (patched && !notLocked)
      result.Set("count", Napi::Number::New(env, listCount));
    const Napi::Value lists[] = {pathListBuffer(env, std::move(changedList), function),
                                 pathListBuffer(env, std::move(addedList), function),
                                 pathListBuffer(env, std::move(removedList), function)};
    for (const Napi::Value& list : lists) {
      if (list.IsEmpty())
        return;
    }
    result.Set(patched && !notLocked ? "patch" : "image", imageValue);
    result.Set("changed", lists[0]);
    result.Set("added", lists[1]);
    result.Set("removed", lists[2]);
    result.Set("stale", Napi::Number::New(env, staleEntries));
    deferred.Resolve(result);
  }

  void completeNotLocked() {
    notLocked = true;
    postCompletion(this);
  }

  // The rest of execute() for a report, with the stored image loaded and its header accepted.
  void openForReport(CacheStatus verdict, uint32_t storedCount) {
    if (verdict != kStatusUnchanged) {
      image = CacheImage();
      finish(verdict);
      return;
    }
    // No files at all: every stored one is gone, and the stored image stays for its payloads.
    if (fileList.view.length == 0) {
      const EntryTable stored = entryTableOf(image.data());
      if (!everyIndex(storedCount, &difference.removed) ||
          !encodeEntryPaths(stored, difference.removed, &removedList)) {
        failBuild();
        return;
      }
      fileCount = 0;
      finish(storedCount == 0 ? kStatusUnchanged : kStatusChanged);
      return;
    }
    if (!pathListEquals(fileList.view.data, fileList.view.length, fileCount, image.data(),
                        image.length)) {
      CacheImage rebuilt = rebuildImageForList(image.data(), image.length, fileList.view.data,
                                               fileList.view.length, fileCount, &difference);
      if (!rebuilt ||
          !encodeEntryPaths(entryTableOf(image.data()), difference.removed, &removedList)) {
        failBuild();
        return;
      }
      image = std::move(rebuilt);
      listDiffers = true;
    }
    if (shouldStop()) {
      finish(kStatusNoData);
      return;
    }
    startReportCheck();
  }

  // Marks the image's entries for a report's check and starts it.
  void startReportCheck() {
    table = entryTableOf(image.data());
    // An empty hint still has the smudged entries checked (see markChangedEntries).
    if (!markForCheck(table, changedGiven, changedPaths.view.data, changedPaths.view.length,
                      difference.added, &work)) {
      failBuild();
      return;
    }
    if (work.count == 0) {
      finishCheck();
      return;
    }
    startCheck();
  }

  // The open against the kept image, with the lock held. True when the task goes on with the
  // patch (or has failed); false when the file is no longer the kept one or its header no longer
  // matches, with the kept image given up and `fileList` holding the whole list instead.
  bool openPatch() {
    ImageLoad load;
    const bool current =
        keptImageIsCurrent(lock.fd, kept->data, kept->length, keptHash, expectedVersion,
                           hasFingerprint ? fingerprint : nullptr, &load) &&
        load.verdict == kStatusUnchanged;
    const WorkList none;
    const WorkList* smudged = current ? smudgedEntries(kept) : &none;
    ImagePatch patch;
    if (!isUsableImage(kept->data, kept->length) || smudged == nullptr ||
        !buildPatch(kept->data, kept->length, *smudged, existingPaths.view.data,
                    existingPaths.view.length, gonePaths.view.data, gonePaths.view.length,
                    fixedList, &patch)) {
      failBuild();
      return true;
    }
    const EntryTable base = entryTableOf(kept->data);
    if (!current) {
      const CacheImage whole = applyPatch(kept->data, kept->length, patch.image.data(),
                                          patch.image.length, patch.removed);
      WorkList every;
      if (!whole || !everyIndex(loadHeader(whole.data()).entryCount, &every) ||
          !encodeEntryPaths(entryTableOf(whole.data()), every, &wholeList)) {
        failBuild();
        return true;
      }
      fileList.view = ByteView{wholeList.bytes.get(), wholeList.length};
      fileCount = every.count;
      releaseSharedImage(kept);
      kept = nullptr;
      patched = false;
      return false;
    }
    fileStatHash = load.statHash;
    headerAccepted = true;
    fileVersion = load.version;
    if (!encodeEntryPaths(base, patch.removed, &removedList)) {
      failBuild();
      return true;
    }
    image = std::move(patch.image);
    difference.added = std::move(patch.fresh);
    fileCount = loadHeader(image.data()).entryCount;
    listCount = base.count - patch.removed.count + difference.added.count;
    listDiffers = patch.removed.count > 0 || difference.added.count > 0;
    if (shouldStop()) {
      finish(kStatusNoData);
      return true;
    }
    startReportCheck();
    return true;
  }

  void failBuild() {
    errorReport = ErrorReport{&errors::kCacheImageFailed, "cacheOpenChanges"};
    releaseLock(&lock);
    postCompletion(this);
  }

  // Completes a report: the changes found, the lists that name them, and the entries left for
  // the refresh. Data that does not count makes every listed file new.
  void finishReport(uint32_t result) {
    if (result == kStatusNoData || result == kStatusFingerprintMismatch ||
        result == kStatusVersionMismatch) {
      image = CacheImage();
      if (fileList.view.length != 0 && fileCount != 0) {
        image = buildImageFromList(fileList.view.data, fileList.view.length, fileCount, 0, 0, 0, 0);
        if (!image || !everyIndex(fileCount, &difference.added) ||
            !encodeEntryPaths(entryTableOf(image.data()), difference.added, &addedList)) {
          failBuild();
          return;
        }
      }
      removedList = PathListBlock();
      staleEntries = difference.added.count;
      complete(result);
      return;
    }
    // A patch may hold no entry while the list lost some.
    if (fileCount == 0) {
      complete(listDiffers ? kStatusChanged : result);
      return;
    }
    CheckReport report;
    if (!reportCheck(table, difference.added, &report) ||
        !encodeEntryPaths(table, report.changed, &changedList) ||
        !encodeEntryPaths(table, difference.added, &addedList)) {
      failBuild();
      return;
    }
    staleEntries = report.stale;
    if (listDiffers || report.changed.count > 0) {
      result = kStatusChanged;
    } else if (report.unchecked > 0) {
      result = kStatusStatRefreshed;
    }
    complete(result);
  }

  void keepImageIf(bool keep) {
    if (!keep)
      image = CacheImage();
  }

  // Completes with `result`, through the report for an open that names every change.
  void finish(uint32_t result) {
    if (reportChanges) {
      finishReport(result);
    } else {
      complete(result);
    }
  }

  // Writes the caller's version and fingerprint into the image that JavaScript receives (a fresh
  // one from the list when none was kept) and completes with `result`.
  void complete(uint32_t result) {
    if (!image) {
      if (fileList.view.length != 0 && fileCount != 0) {
        image = buildImageFromList(fileList.view.data, fileList.view.length, fileCount, 0, 0, 0, 0);
      }
      if (!image) {
        image = allocateZeroedImage(kCacheHeaderBytes);
        fileCount = 0;
      }
    }
    if (image) {
      CacheFileHeader header = loadHeader(image.data());
      setMagic(&header, kBodyLz4);
      header.version = expectedVersion;
      if (hasFingerprint)
        std::memcpy(header.fingerprint, fingerprint, sizeof fingerprint);
      storeHeader(image.data(), header);
    }
    status = result;
    postCompletion(this);
  }

  // Flags the entries for the check and fills the work list. False when nothing is left to check
  // (the task is then finished).
  bool markEntries() {
    if (changedGiven &&
        markChangedEntries(table, changedPaths.view.data, changedPaths.view.length, &work)) {
      if (work.count == 0) {
        finish(kStatusUnchanged);
        return false;
      }
      return true;
    }
    // Every entry, listed in order: the work list is the identity.
    work = WorkList();
    markAllEntries(table, ENTRY_CHECK);
    return true;
  }

  uint32_t workItems() const { return work.indices ? work.count : table.count; }
  uint32_t entryAt(uint64_t position) const {
    return work.indices ? work.indices[position] : static_cast<uint32_t>(position);
  }

  void startCheck() {
    const uint32_t items = workItems();
    const LanePlan plan =
        planLanes(laneCount(0, items, kMaxEntryLanes, kCheckItemsPerLane), items, kEntryChunks);
    root.open(rootPath.view.data, rootPath.view.length, fileCount);
    lanes.started.store(plan.lanes, std::memory_order_relaxed);
    lanes.start(this, plan, items);
  }

  void checkEntries(const EntryFiles& files) {
    uint64_t begin, end;
    while (lanes.change.load(std::memory_order_relaxed) < kStopCheck) {
      if (shouldStop()) {
        lanes.interrupted.store(1, std::memory_order_relaxed);
        return;
      }
      if (!lanes.claim(&begin, &end))
        return;
      for (uint64_t position = begin; position < end; position++) {
        if (position + 1 < end)
          prefetchEntry(entryAt(position + 1));
        if (!checkEntry(entryAt(position), files) && !reportChanges) {
          raiseChange(kStopCheck);
          return;
        }
      }
    }
  }

  void prefetchEntry(uint32_t index) const {
    __builtin_prefetch(table.entry(index));
    __builtin_prefetch(table.paths + (index == 0 ? 0 : table.pathEnd(index - 1)));
  }

  // False when the entry ends the check: a real change, or an entry that cannot be checked.
  bool checkEntry(uint32_t index, const EntryFiles& files) {
    uint8_t* entry = table.entry(index);
    const PathSelect selected = selectEntryPath(table, index, files);
    if (selected == PathSelect::kBadOffset)
      return false;
    const uint64_t flags = entryFlags(entry);
    if (flags == ENTRY_VERIFIED)
      return true;
    if (flags != ENTRY_CHECK || selected == PathSelect::kTooLong)
      return false;
    CacheEntry old;
    switch (statCheckEntry(entry, files, &old)) {
      case EntryCheck::kUnchanged:
        return true;
      case EntryCheck::kChanged:
        return false;
      case EntryCheck::kStatChanged:
        break;
    }
    noteStatChange();
    if (hashCheckedEntry(entry, files, old))
      return true;
    if (reportChanges)
      setEntryFlags(entry, ENTRY_CHANGED);
    return false;
  }

  void raiseChange(int32_t to) {
    int32_t seen = lanes.change.load(std::memory_order_relaxed);
    while (seen < to && !lanes.change.compare_exchange_weak(seen, to)) {
    }
  }

  // The first stat change means content hashing starts: one more lane joins, up to the cap.
  void noteStatChange() {
    int32_t expected = kNoChange;
    if (!lanes.change.compare_exchange_strong(expected, kStatChange))
      return;
    const int32_t cap = std::min(maxThreads(), kMaxEntryLanes);
    const int32_t index = lanes.started.fetch_add(1);
    if (index >= cap) {
      lanes.started.store(cap);
      return;
    }
    // This lane still counts in `remaining`, so the task cannot finish before the new one runs.
    lanes.remaining.fetch_add(1);
    addLane(pool, &lanes.jobs[index], index + 1);
  }

  // The last lane: a check cut short by a cancellation or a pool stop reports no usable data
  // rather than an answer for files it never looked at.
  void finishCheck() {
    const int32_t change = lanes.change.load();
    if (change == kStopCheck) {
      finish(kStatusChanged);
    } else if (lanes.interrupted.load() != 0) {
      finish(kStatusNoData);
    } else {
      finish(change == kStatChange ? kStatusStatRefreshed : kStatusUnchanged);
    }
  }

  uint8_t fingerprint[16];
  bool hasFingerprint = false;
  const uint32_t expectedVersion;
  const int32_t lockTimeoutMs;
  uint32_t fileCount;
  const bool reportChanges;

  bool notLocked = false;
  uint32_t status = kStatusNoData;
  bool headerAccepted = false;
  uint32_t fileVersion = 0;
  StatHash fileStatHash;
  CacheImage image;

  EntryTable table;
  WorkList work;
  EntryRoot root;
  CheckLanes lanes;

  // A report's findings.
  bool listDiffers = false;
  // The whole list of a patched open whose file moved on, and a patch's list length.
  PathListBlock wholeList;
  uint32_t listCount = 0;
  ListDifference difference;
  PathListBlock changedList;
  PathListBlock addedList;
  PathListBlock removedList;
  uint32_t staleEntries = 0;
};

}  // namespace

namespace {

// The kept image and its file's StatHash (16 bytes), when they are that.
void holdKeptImage(napi_env env, Napi::Value image, Napi::Value statHash, CacheOpenTask* task) {
  if (!image.IsTypedArray() || !statHash.IsTypedArray())
    return;
  const ByteView hash = readTypedArrayBytes(statHash, env);
  if (hash.length != kStatHashBytes)
    return;
  task->kept = shareImage(env, image);
  task->keptHash = loadStatHash(hash.data);
}

Napi::Value openCache(const Napi::CallbackInfo& info, const char* function, bool reportChanges) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid())
    return fulfilledPromise(env, zeroBuffer(env, kCacheHeaderBytes, function));
  if (info.Length() < 3 || !info[1].IsTypedArray() || !info[2].IsTypedArray()) {
    state.setStatus(kStatusNoData);
    state.setLockFd(-1);
    return fulfilledPromise(env, zeroBuffer(env, kCacheHeaderBytes, function));
  }
  std::unique_ptr<CacheOpenTask> task(
      new CacheOpenTask(env, function, info[0], state, reportChanges));
  bool held = task->fileList.hold(env, info[1]) && holdRootPath(env, info[2], &task->rootPath);
  if (held && info.Length() >= 4 && info[3].IsTypedArray()) {
    task->changedGiven = true;
    // The count (argument 4) adds nothing: the paths are read up to the list's end.
    held = task->changedPaths.hold(env, info[3]);
  }
  if (reportChanges && info.Length() >= 7)
    holdKeptImage(env, info[5], info[6], task.get());
  task->hintNeedsKept = info.Length() >= 8 && info[7].IsBoolean() && info[7].As<Napi::Boolean>();
  // A throw leaves the Promise made with the task unsettled; the caller never sees it.
  if (!held)
    return throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
  return submitTask(task.release());
}

}  // namespace

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
  return openCache(info, "cacheOpen", false);
}

Napi::Value cacheOpenChanges(const Napi::CallbackInfo& info) {
  return openCache(info, "cacheOpenChanges", true);
}

Napi::Value cacheOpenPatch(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid())
    return fulfilledPromise(env, zeroBuffer(env, kCacheHeaderBytes, "cacheOpenPatch"));
  std::unique_ptr<CacheOpenTask> task(
      new CacheOpenTask(env, "cacheOpenPatch", info[0], state, true));
  if (info.Length() >= 7 && info[1].IsTypedArray() && info[4].IsTypedArray() &&
      info[5].IsTypedArray()) {
    holdKeptImage(env, info[2], info[3], task.get());
  }
  if (task->kept == nullptr) {
    state.setStatus(kStatusNoData);
    state.setLockFd(-1);
    return fulfilledPromise(env, zeroBuffer(env, kCacheHeaderBytes, "cacheOpenPatch"));
  }
  task->patched = true;
  task->fixedList = info[6].IsBoolean() && info[6].As<Napi::Boolean>();
  if (!holdRootPath(env, info[1], &task->rootPath) || !task->existingPaths.hold(env, info[4]) ||
      !task->gonePaths.hold(env, info[5])) {
    return throwError(env, errors::kOutOfMemoryForArguments, kCacheClass);
  }
  return submitTask(task.release());
}

}  // namespace quillfen
