#include "hash/file_list_digest.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "binding/task.h"
#include "fileutil/malloc_block.h"
#include "fileutil/path_list.h"
#include "hash/file_digest.h"
#include "hash/stream.h"
#include "hash/xxh3.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// The names that begin the work steps' messages: the parallel digest's, the stream's parallel
// feed's and the sequential one's (both forms).
constexpr const char* kParallelOrigin = "digestFilesParallelTo";
constexpr const char* kStreamParallelOrigin = "hash_files";
constexpr const char* kSequentialOrigin = "hashFilesSequential";

constexpr uint64_t kEntriesPerLane = 4;
// About 4 chunks per lane, of 1 to 32 entries.
constexpr ChunkRule kListChunks = {kEntriesPerLane, 1, 32};
constexpr size_t kCacheLine = 64;

using AlignedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

AlignedBytes allocateAligned(size_t bytes) {
  void* block = nullptr;
  if (posix_memalign(&block, kCacheLine, bytes) != 0)
    return nullptr;
  return AlignedBytes(static_cast<uint8_t*>(block));
}

// The output of a list digest, checked at the call only for its offset: `available` is the room
// after it, tested against 16 bytes by the work step.
struct ListOutput {
  ByteView view;
  uint32_t offset = 0;
  size_t available = 0;
};

// An output that is not a typed array reads as an empty one, which the work step finds too small.
bool readListOutput(const Napi::CallbackInfo& info, size_t index, const char* function,
                    ListOutput* output) {
  const napi_env env = info.Env();
  output->view = readElementsAsBytes(info[index], env);
  output->offset = readUint32(info[index + 1], env);
  if (output->view.length < output->offset) {
    throwError(env, errors::kOutputOffsetExceedsOutputSize, function);
    return false;
  }
  output->available = output->view.length - output->offset;
  return true;
}

// The parallel strategy shared by the digest and the stream form: parse the list, digest each
// file into its slot of `digests_` on the lanes, and let the last lane hand the slots, in list
// order, to consumeDigests(). The list is a copy made at the call (a few bytes per file, against a
// file open and read per path), so that the lanes never read the caller's buffer.
class ParallelListTask : public ListLanesTask {
 public:
  ParallelListTask(napi_env env, const char* origin, ByteView listBytes, int32_t concurrency,
                   bool throwOnError)
      : ListLanesTask(env),
        origin_(origin),
        listCopied_(list_.copyFrom(listBytes)),
        concurrency_(concurrency),
        throwOnError_(throwOnError) {}

  void execute() override {
    const ByteView list = list_.view();
    if (!listCopied_ || !paths_.parse(list.data, list.length))
      return fail(errors::kOutOfMemory);
    const uint64_t count = paths_.count();
    if (count == 0) {
      consumeDigests(nullptr, 0);
      return postCompletion(this);
    }
    digests_ = allocateAligned(count * kDigestBytes);
    if (digests_ == nullptr)
      return fail(errors::kOutOfMemory);
    startLanes(count, concurrency_, kMaxListLanes);
  }

 protected:
  // Worker: takes the per-file digests of the whole list (none for an empty list).
  virtual void consumeDigests(const uint8_t* digests, size_t bytes) = 0;

  void fail(const ErrorEntry& failure) {
    errorReport = ErrorReport{&failure, origin_};
    postCompletion(this);
  }

 private:
  FileError visitEntry(uint64_t index, int32_t) override {
    uint8_t* slot = digests_.get() + index * kDigestBytes;
    const char* path = paths_.entries()[index];
    // The lanes keep the other workers busy already: each file is read and hashed on its lane.
    const FileError error =
        *path == '\0' ? FileError() : openAndDigestFile(path, slot, FeedOptions{pool, false});
    if (*path == '\0' || error.failed())
      std::memset(slot, 0, kDigestBytes);
    return error;
  }

  void lanesFinished() override {
    if (throwOnError_ && collectFailures())
      return fail(errors::kFilesUnreadable);
    consumeDigests(digests_.get(), paths_.count() * kDigestBytes);
    postCompletion(this);
  }

  const char* const origin_;
  ByteCopy list_;
  const bool listCopied_;
  const int32_t concurrency_;
  const bool throwOnError_;
  EncodedPathList paths_;
  AlignedBytes digests_;
};

class DigestFilesParallelTask final : public ParallelListTask {
 public:
  DigestFilesParallelTask(napi_env env, ByteView listBytes, int32_t concurrency, bool throwOnError,
                          napi_value output, const ListOutput& out)
      : ParallelListTask(env, kParallelOrigin, listBytes, concurrency, throwOnError),
        outputRef_(holdReference(env, output)),
        outputLength_(out.view.length),
        outputOffset_(out.offset),
        available_(out.available) {}
  ~DigestFilesParallelTask() override { releaseReference(env, &outputRef_); }

  void execute() override {
    if (available_ < kDigestBytes)
      return fail(errors::kOutputTooSmall);
    ParallelListTask::execute();
  }

  void onOK() override {
    settleWithDigest(this, "encodedPathsDigestFilesParallelTo", outputRef_, outputLength_,
                     outputOffset_, aggregate_);
  }

 private:
  void consumeDigests(const uint8_t* digests, size_t bytes) override {
    digestBytes(digests, bytes, aggregate_);
  }

  napi_ref outputRef_;
  const size_t outputLength_;
  const uint32_t outputOffset_;
  const size_t available_;
  uint8_t aggregate_[kDigestBytes] = {};
};

class StreamAddFilesParallelTask final : public ParallelListTask {
 public:
  StreamAddFilesParallelTask(napi_env env, ByteView listBytes, int32_t concurrency,
                             bool throwOnError, napi_value stateValue, HashStreamState* state)
      : ParallelListTask(env, kStreamParallelOrigin, listBytes, concurrency, throwOnError),
        stateRef_(holdReference(env, stateValue)),
        state_(state) {}
  ~StreamAddFilesParallelTask() override { releaseReference(env, &stateRef_); }

  void onOK() override {
    markStreamIdle(state_);
    deferred.Resolve(Napi::Env(env).Null());
  }

  void onError(Napi::Value error) override {
    markStreamIdle(state_);
    PoolTask::onError(error);
  }

 private:
  void consumeDigests(const uint8_t* digests, size_t bytes) override {
    if (bytes != 0)
      XXH3_128bits_update(&state_->xxh3, digests, bytes);
  }

  napi_ref stateRef_;
  HashStreamState* const state_;
};

// Both sequential functions: into an output (`state` null) or into a stream. The list is copied
// at the call, as for the parallel strategy.
class HashFilesSequentialTask final : public PoolTask {
 public:
  HashFilesSequentialTask(napi_env env, bool throwOnError, ByteView listBytes,
                          napi_value stateValue, HashStreamState* state, napi_value output,
                          const ListOutput& out)
      : PoolTask(env),
        throwOnError_(throwOnError),
        listCopied_(list_.copyFrom(listBytes)),
        stateRef_(holdReference(env, stateValue)),
        state_(state),
        outputRef_(holdReference(env, output)),
        outputLength_(out.view.length),
        outputOffset_(out.offset),
        available_(out.available) {}
  ~HashFilesSequentialTask() override {
    releaseReference(env, &stateRef_);
    releaseReference(env, &outputRef_);
  }

  void execute() override {
    errorReport = ErrorReport{hashFilesSequential(), kSequentialOrigin};
    postCompletion(this);
  }

  void onOK() override {
    if (state_ != nullptr) {
      markStreamIdle(state_);
      deferred.Resolve(Napi::Env(env).Null());
    } else {
      settleWithDigest(this, "encodedPathsDigestFilesSequentialTo", outputRef_, outputLength_,
                       outputOffset_, digest_);
    }
  }

  void onError(Napi::Value error) override {
    if (state_ != nullptr)
      markStreamIdle(state_);
    PoolTask::onError(error);
  }

 private:
  bool hasOutput() const { return state_ == nullptr; }

  // The whole job; the row of the failure, or null.
  const ErrorEntry* hashFilesSequential() {
    if (hasOutput() && available_ < kDigestBytes)
      return &errors::kOutputTooSmall;
    EncodedPathList paths;
    const ByteView list = list_.view();
    if (!listCopied_ || !paths.parse(list.data, list.length))
      return &errors::kOutOfMemory;
    if (paths.count() == 0) {
      if (hasOutput())
        digestBytes(nullptr, 0, digest_);
      return nullptr;
    }
    const AlignedBytes buffer = allocateAligned(kFileBlockBytes);
    if (buffer == nullptr)
      return &errors::kOutOfMemory;
    XXH3_state_t ownState;
    XXH3_state_t* state = hasOutput() ? &ownState : &state_->xxh3;
    if (hasOutput())
      XXH3_128bits_reset(&ownState);
    // A stream that a failed call fed stays as it was before the call.
    XXH3_state_t atCall;
    XXH3_copyState(&atCall, state);
    for (size_t i = 0; i < paths.count(); i++) {
      // Teardown discards this task unsettled; the rest of a long list is not worth reading.
      if (isStopping(pool))
        return nullptr;
      const char* path = paths.entries()[i];
      if (*path == '\0')
        continue;
      const FileError error = feedFile(state, path, buffer.get(), FeedOptions{pool, true});
      if (throwOnError_ && error.failed()) {
        XXH3_copyState(state, &atCall);
        errorCause = error;
        errorIndex = static_cast<int64_t>(i);
        failedCount = 1;
        return &fileErrorEntry(error);
      }
    }
    if (hasOutput())
      storeDigest128(digest_, XXH3_128bits_digest(&ownState));
    return nullptr;
  }

  const bool throwOnError_;
  ByteCopy list_;
  const bool listCopied_;
  napi_ref stateRef_;
  HashStreamState* const state_;
  napi_ref outputRef_;
  const size_t outputLength_;
  const uint32_t outputOffset_;
  const size_t available_;
  uint8_t digest_[kDigestBytes] = {};
};

}  // namespace

void ListLanesTask::startLanes(uint64_t count, int32_t concurrency, int32_t maxLanes) {
  const int32_t planned =
      laneCount(concurrency, count, std::min(maxLanes, kMaxLanes), kEntriesPerLane);
  const LanePlan plan = planLanes(planned, count, kListChunks);
  cursor_.reset(plan, count);
  group_.task = this;
  quillfen::startLanes(pool, &group_, lanes_, plan.lanes);
}

void ListLanesTask::runLane() {
  const int32_t lane = nextLane_.fetch_add(1, std::memory_order_relaxed);
  // Each lane takes a failure record of its own, so that lanes never write the same one.
  LaneFailures* failures = &failures_[lane];
  uint64_t start, end;
  while (!isStopping(pool) && cursor_.claim(&start, &end)) {
    for (uint64_t i = start; i < end; i++) {
      const FileError error = visitEntry(i, lane);
      // Entries come in ascending order, so a lane's first failure is its lowest.
      if (error.failed() && failures->count++ == 0) {
        failures->first = i;
        failures->firstError = error;
      }
    }
  }
}

void ListLanesTask::finishLanes() {
  // Lanes that stopped early left entries unvisited; the environment discards this task unsettled.
  if (isStopping(pool))
    return postCompletion(this);
  lanesFinished();
}

bool ListLanesTask::collectFailures() {
  for (const LaneFailures& lane : failures_) {
    if (lane.count == 0)
      continue;
    if (failedCount == 0 || lane.first < static_cast<uint64_t>(errorIndex)) {
      errorIndex = static_cast<int64_t>(lane.first);
      errorCause = lane.firstError;
    }
    failedCount += lane.count;
  }
  return failedCount != 0;
}

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView list;
  int32_t concurrency = 0;
  ListOutput output;
  if (!readByteArray(env, info[0], &list) || !readNumberAsInt32(env, info[1], &concurrency) ||
      !readListOutput(info, 2, "encodedPathsDigestFilesParallelTo", &output)) {
    return Napi::Value();
  }
  const bool throwOnError = readBoolean(info[4], env, true);
  return submitTask(
      new DigestFilesParallelTask(env, list, concurrency, throwOnError, info[2], output));
}

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView list;
  ListOutput output;
  if (!readByteArray(env, info[0], &list) ||
      !readListOutput(info, 1, "encodedPathsDigestFilesSequentialTo", &output)) {
    return Napi::Value();
  }
  const bool throwOnError = readBoolean(info[3], env, true);
  return submitTask(
      new HashFilesSequentialTask(env, throwOnError, list, nullptr, nullptr, info[1], output));
}

Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) {
  return feedStream(info, [&info](HashStreamState* state) {
    const napi_env env = info.Env();
    const bool throwOnError = readBoolean(info[3], env, true);
    ByteView list;
    int32_t concurrency = 0;
    if (!readByteArray(env, info[1], &list) || !readNumberAsInt32(env, info[2], &concurrency)) {
      return Napi::Value();
    }
    return submitTask(
        new StreamAddFilesParallelTask(env, list, concurrency, throwOnError, info[0], state));
  });
}

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) {
  return feedStream(info, [&info](HashStreamState* state) {
    const napi_env env = info.Env();
    ByteView list;
    if (!readByteArray(env, info[1], &list))
      return Napi::Value();
    const bool throwOnError = readBoolean(info[2], env, true);
    return submitTask(new HashFilesSequentialTask(env, throwOnError, list, info[0], state, nullptr,
                                                  ListOutput()));
  });
}

}  // namespace quillfen
