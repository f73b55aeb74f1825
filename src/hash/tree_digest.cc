#include "hash/tree_digest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/task.h"
#include "fileutil/descriptor.h"
#include "fileutil/malloc_block.h"
#include "fileutil/memory.h"
#include "fileutil/open.h"
#include "fileutil/path_list.h"
#include "hash/file_digest.h"
#include "hash/file_list_digest.h"
#include "hash/tree_encoding.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// The name that begins the messages of both forms.
constexpr const char* kTreeDigest = "treeDigest";

// Link targets are at most PATH_MAX - 1 bytes on Linux; readlink fills the whole buffer only when
// the target may have been cut.
constexpr size_t kLinkTargetBytes = 4096;

// A lane's buffers for the CRLF filter, taken at its first text file.
struct LaneScratch {
  std::unique_ptr<uint8_t[], FreeDeleter> block;
  std::unique_ptr<uint8_t[], FreeDeleter> converted;

  bool ready() {
    if (block == nullptr)
      block.reset(static_cast<uint8_t*>(std::malloc(kFileBlockBytes)));
    if (converted == nullptr)
      converted.reset(static_cast<uint8_t*>(std::malloc(kFileBlockBytes + 1)));
    return block != nullptr && converted != nullptr;
  }
};

// What examining a listed path needs, the same for every entry.
struct LeafReader {
  int root = -1;
  uint32_t flags = 0;
  const uint8_t* known = nullptr;  // null: nothing is known, every path is examined
  const uint8_t* knownDigests = nullptr;
  const uint8_t* knownSizes = nullptr;
  WorkPool* pool = nullptr;

  bool follows() const { return (flags & kTreeFollowLinks) != 0; }
  bool filtersLineEndings() const { return (flags & kTreeLfLineEndings) != 0; }
  uint8_t knownOf(uint64_t index) const { return known != nullptr ? known[index] : 0; }
};

FileError statAt(int root, const char* path, struct stat* info, int flags) {
  int result;
  do {
    result = fstatat(root, path, info, flags);
  } while (result != 0 && errno == EINTR);
  if (result == 0)
    return FileError();
  return FileError{errno, (flags & AT_SYMLINK_NOFOLLOW) != 0 ? "lstat" : "stat"};
}

void setFile(TreeLeaf* leaf, const struct stat& info) {
  leaf->kind = TreeNodeKind::kFile;
  leaf->executable = (info.st_mode & S_IXUSR) != 0;
}

// A text file's digest with CR LF turned into LF, or the plain digest of a binary one.
FileError digestTextFile(const LeafReader& reader, RegularFile* file, LaneScratch* scratch,
                         TreeLeaf* leaf) {
  if (!scratch->ready())
    abortOutOfMemory("the line-ending buffers of treeDigest");
  uint8_t* block = scratch->block.get();
  FileError error;
  size_t got = file->read(block, kFileBlockBytes, &error);
  if (got == 0 && error.failed())
    return error;
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  const bool binary = looksBinary(block, got);
  if (binary && got == kFileBlockBytes) {
    XXH3_128bits_update(&state, block, got);
    error = feedRest(file, &state, block, FeedOptions{reader.pool, false});
    if (error.failed())
      return error;
    leaf->size = file->bytesRead();
  } else if (binary) {
    XXH3_128bits_update(&state, block, got);
    leaf->size = got;
  } else {
    LineEndingFilter filter;
    uint8_t* converted = scratch->converted.get();
    leaf->size = 0;
    for (;;) {
      const size_t length = filter.convert(block, got, converted);
      XXH3_128bits_update(&state, converted, length);
      leaf->size += length;
      if (got < kFileBlockBytes)
        break;
      if (isStopping(reader.pool))
        return kFeedStopped;
      got = file->read(block, kFileBlockBytes, &error);
      if (error.failed())
        return error;
    }
    const size_t held = filter.finish(converted);
    XXH3_128bits_update(&state, converted, held);
    leaf->size += held;
  }
  storeDigest128(leaf->digest, XXH3_128bits_digest(&state));
  return FileError();
}

FileError digestListedFile(const LeafReader& reader, RegularFile* file, LaneScratch* scratch,
                           TreeLeaf* leaf) {
  setFile(leaf, file->info());
  if (reader.filtersLineEndings())
    return digestTextFile(reader, file, scratch, leaf);
  // The lanes keep the other workers busy already: each file is read and hashed on its lane.
  const FileError error = digestOpenFile(file, leaf->digest, FeedOptions{reader.pool, false});
  leaf->size = file->bytesRead();
  return error;
}

// Whether the `known` bits give a regular file with its digest (for a link, the file it leads to).
bool isKnownFile(uint8_t known) {
  return (known & kKnownRegular) != 0 && (known & kKnownDigest) != 0;
}

// A regular file that the caller knows with its digest (`known`: its bits).
void setKnownFile(const LeafReader& reader, uint64_t index, uint8_t known, TreeLeaf* leaf) {
  leaf->kind = TreeNodeKind::kFile;
  leaf->executable = (known & kKnownExecutable) != 0;
  std::memcpy(&leaf->size, reader.knownSizes + index * sizeof leaf->size, sizeof leaf->size);
  std::memcpy(leaf->digest, reader.knownDigests + index * kDigestBytes, kDigestBytes);
}

FileError readLinkTarget(const LeafReader& reader, const char* path, TreeLeaf* leaf) {
  char target[kLinkTargetBytes];
  const ssize_t length = readlinkat(reader.root, path, target, sizeof target);
  if (length < 0)
    return FileError{errno, "readlink"};
  if (static_cast<size_t>(length) == sizeof target)
    return FileError{ENAMETOOLONG, "readlink"};
  leaf->target.reset(new char[length]);
  std::memcpy(leaf->target.get(), target, length);
  leaf->targetLength = static_cast<uint32_t>(length);
  leaf->kind = TreeNodeKind::kLink;
  return FileError();
}

// A symbolic link: its target's bytes, or, when links are followed and it leads to a regular
// file, that file.
FileError readLink(const LeafReader& reader, const char* path, LaneScratch* scratch,
                   TreeLeaf* leaf) {
  struct stat info;
  if (reader.follows() && !statAt(reader.root, path, &info, 0).failed() && S_ISREG(info.st_mode)) {
    RegularFile file;
    FileError error;
    if (!file.open(reader.root, path, &error))
      return error;
    return digestListedFile(reader, &file, scratch, leaf);
  }
  return readLinkTarget(reader, path, leaf);
}

// Examines a listed file path. The open refuses to follow a link in the last component, so that a
// regular file costs an open, an fstat, its reads and a close; ELOOP then tells a link, which
// costs a readlink (and with links followed a stat before it).
FileError examineLeaf(const LeafReader& reader, const char* path, LaneScratch* scratch,
                      TreeLeaf* leaf) {
  RegularFile file;
  FileError error;
  if (file.open(reader.root, path, &error, O_NOFOLLOW))
    return digestListedFile(reader, &file, scratch, leaf);
  if (error.number != ELOOP)
    return error;
  // ELOOP also comes from a loop of links further up the path, which fails the link's calls with
  // ELOOP too; EINVAL means that the path is no longer a link. Either way the open's error stands.
  const FileError linkError = readLink(reader, path, scratch, leaf);
  return linkError.number == ELOOP || linkError.number == EINVAL ? error : linkError;
}

// A listed file path that the caller knows (`known`: its bits): a regular file with its digest
// costs nothing, a link (unless it is followed to a file known so) a readlink. True when the leaf
// is done; false leaves it to examineLeaf, as for a link that has gone since (a failed readlink),
// which then reports what the path is now.
bool takeKnownLeaf(const LeafReader& reader, const char* path, uint64_t index, uint8_t known,
                   TreeLeaf* leaf) {
  const bool knownFile = isKnownFile(known);
  if ((known & kKnownLink) != 0 && !(reader.follows() && knownFile))
    return !readLinkTarget(reader, path, leaf).failed();
  if (!knownFile)
    return false;
  setKnownFile(reader, index, known, leaf);
  return true;
}

// Examines one listed path, or takes what the caller knows of it.
FileError readLeaf(const LeafReader& reader, const char* path, uint64_t index, LaneScratch* scratch,
                   TreeLeaf* leaf) {
  const size_t length = std::strlen(path);
  if (length == 0)
    return FileError();
  if (path[length - 1] == '/') {
    struct stat info;
    const FileError error = statAt(reader.root, path, &info, 0);
    if (error.failed())
      return error;
    leaf->kind = TreeNodeKind::kDirectory;
    return S_ISDIR(info.st_mode) ? FileError() : FileError{ENOTDIR, "stat"};
  }
  const uint8_t known = reader.knownOf(index);
  if (known != 0 && takeKnownLeaf(reader, path, index, known, leaf))
    return FileError();
  return examineLeaf(reader, path, scratch, leaf);
}

// The work of one call, shared by both forms: the inputs (copied at the call, so that the work
// never reads the caller's buffers), the parse, the root, the leaves and the tree.
class TreeJob {
 public:
  TreeJob() = default;
  ~TreeJob() {
    if (reader_.root >= 0)
      close(reader_.root);
  }
  TreeJob(const TreeJob&) = delete;
  TreeJob& operator=(const TreeJob&) = delete;

  // Reads the arguments; false with an exception pending.
  bool readArguments(const Napi::CallbackInfo& info) {
    const napi_env env = info.Env();
    if (info.Length() == 0 || !info[0].IsString()) {
      throwError(env, errors::kRootNotString, kTreeDigest);
      return false;
    }
    root_ = info[0].As<Napi::String>().Utf8Value();
    ByteView list;
    if (isExceptionPending(env) || !readByteArray(env, info[1], &list))
      return false;
    reader_.flags = readUint32(info[2], env);
    copied_ = list_.copyFrom(list);
    hasKnown_ = isPresent(info, 3);
    if (!hasKnown_)
      return true;
    ByteView digests;
    ByteView known;
    ByteView sizes;
    if (!readByteArray(env, info[3], &digests) || !readByteArray(env, info[4], &known) ||
        (isPresent(info, 5) && !readByteArray(env, info[5], &sizes)))
      return false;
    copied_ = copied_ && knownDigests_.copyFrom(digests) && known_.copyFrom(known) &&
              knownSizes_.copyFrom(sizes);
    return true;
  }

  // Parses the list and opens the root; the row of the failure (with `*cause` for the root) or
  // null.
  const ErrorEntry* start(WorkPool* pool, FileError* cause) {
    const ByteView list = list_.view();
    if (!copied_ || !paths_.parse(list.data, list.length))
      return &errors::kOutOfMemory;
    const uint64_t count = paths_.count();
    if (hasKnown_) {
      if (knownDigests_.view().length < count * kDigestBytes || known_.view().length < count)
        return &errors::kKnownTooShort;
      if (knownSizes_.view().length < count * sizeof(uint64_t))
        return &errors::kKnownSizesTooShort;
      reader_.known = known_.view().data;
      reader_.knownDigests = knownDigests_.view().data;
      reader_.knownSizes = knownSizes_.view().data;
    }
    reader_.pool = pool;
    reader_.root = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (reader_.root < 0) {
      *cause = FileError{errno, "open"};
      return &errors::kCannotOpenRoot;
    }
    leaves_.resize(count);
    return nullptr;
  }

  uint64_t count() const { return paths_.count(); }

  // Takes every leaf that is known without a system call (a regular file with its digest, unless
  // it sits behind a link that is not followed) and gathers the positions of the others, which
  // the lanes then examine: copying a known leaf costs far less than waking a lane, and on a busy
  // machine a lane can wait for a CPU longer than the whole copy takes.
  void takeKnownLeaves() {
    examined_.clear();
    for (uint64_t i = 0; i < count(); i++) {
      const uint8_t known = reader_.knownOf(i);
      if (isKnownFile(known) && ((known & kKnownLink) == 0 || reader_.follows()))
        setKnownFile(reader_, i, known, &leaves_[i]);
      else
        examined_.push_back(i);
    }
  }

  // The paths that takeKnownLeaves() left to examine, by their positions in the list.
  uint64_t examinedCount() const { return examined_.size(); }
  uint64_t examinedIndex(uint64_t position) const { return examined_[position]; }

  FileError visit(uint64_t index, LaneScratch* scratch) {
    return readLeaf(reader_, paths_.entries()[index], index, scratch, &leaves_[index]);
  }

  // Builds the tree once every entry has been visited; the list need not be sorted.
  void build() {
    const char* const* entries = paths_.entries();
    const uint64_t count = paths_.count();
    std::vector<uint32_t> order;
    for (uint64_t i = 1; i < count && order.empty(); i++) {
      if (std::strcmp(entries[i - 1], entries[i]) > 0) {
        order.resize(count);
        for (uint64_t k = 0; k < count; k++)
          order[k] = static_cast<uint32_t>(k);
        std::stable_sort(order.begin(), order.end(), [entries](uint32_t a, uint32_t b) {
          return std::strcmp(entries[a], entries[b]) < 0;
        });
      }
    }
    buildTreeDigests(entries, order.empty() ? nullptr : order.data(), count, leaves_.data(),
                     &digests_);
  }

  // The result object, or null with an exception pending.
  napi_value result(napi_env env) const {
    Napi::Object object = Napi::Object::New(env);
    object.Set("digest", Napi::Buffer<uint8_t>::Copy(env, digests_.root, kDigestBytes));
    object.Set("paths", Napi::Buffer<uint8_t>::Copy(
                            env, reinterpret_cast<const uint8_t*>(digests_.directoryPaths.data()),
                            digests_.directoryPaths.size()));
    object.Set("digests", Napi::Buffer<uint8_t>::Copy(env, digests_.directoryDigests.data(),
                                                      digests_.directoryDigests.size()));
    object.Set("count", Napi::Number::New(env, static_cast<double>(digests_.directoryCount)));
    return isExceptionPending(env) ? nullptr : static_cast<napi_value>(object);
  }

 private:
  std::string root_;
  ByteCopy list_;
  ByteCopy knownDigests_;
  ByteCopy known_;
  ByteCopy knownSizes_;
  bool hasKnown_ = false;
  bool copied_ = false;
  EncodedPathList paths_;
  LeafReader reader_;
  std::vector<TreeLeaf> leaves_;
  std::vector<uint64_t> examined_;  // ascending positions in the list, for the lanes
  TreeDigests digests_;
};

class TreeDigestTask final : public ListLanesTask {
 public:
  TreeDigestTask(napi_env env, std::unique_ptr<TreeJob> job)
      : ListLanesTask(env), job_(std::move(job)) {}

  void execute() override {
    FileError cause;
    if (const ErrorEntry* failure = job_->start(pool, &cause)) {
      failWith(ErrorReport{failure, kTreeDigest}, cause);
      return postCompletion(this);
    }
    if (job_->count() == 0)
      return lanesFinished();
    job_->takeKnownLeaves();
    if (job_->examinedCount() == 0)
      return lanesFinished();
    startLanes(job_->examinedCount(), 0, kMaxLanes);
  }

  void onOK() override {
    const napi_value object = job_->result(env);
    if (object == nullptr) {
      napi_value exception = nullptr;
      napi_get_and_clear_last_exception(env, &exception);
      deferred.Reject(exception);
      return;
    }
    deferred.Resolve(object);
  }

 private:
  FileError visitEntry(uint64_t position, int32_t lane) override {
    return job_->visit(job_->examinedIndex(position), &scratch_[lane]);
  }

  void lanesFinished() override {
    if (collectFailures()) {
      // The lanes count in examined positions; the error names the path's place in the list.
      errorIndex = static_cast<int64_t>(job_->examinedIndex(static_cast<uint64_t>(errorIndex)));
      errorReport = ErrorReport{&errors::kCannotReadFile, kTreeDigest};
    } else {
      job_->build();
    }
    postCompletion(this);
  }

  const std::unique_ptr<TreeJob> job_;
  LaneScratch scratch_[kMaxLanes];
};

// The Error of a failed blocking call, raised.
Napi::Value throwTreeError(napi_env env, const ErrorEntry& failure, const FileError& cause,
                           int64_t index, uint64_t failed) {
  const napi_value error = makeError(env, failure, kTreeDigest);
  if (error == nullptr)
    return Napi::Value();
  if (cause.failed())
    setSystemCallDetails(env, error, cause.number, cause.syscall, cause.notRegular);
  if (index >= 0) {
    setErrorNumber(env, error, "index", static_cast<double>(index));
    setErrorNumber(env, error, "failed", static_cast<double>(failed));
  }
  return raiseError(env, error);
}

}  // namespace

Napi::Value treeDigest(const Napi::CallbackInfo& info) {
  auto job = std::make_unique<TreeJob>();
  if (!job->readArguments(info))
    return Napi::Value();
  return submitTask(new TreeDigestTask(info.Env(), std::move(job)));
}

Napi::Value treeDigestSync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  TreeJob job;
  if (!job.readArguments(info))
    return Napi::Value();
  WorkPool* pool = workPool(env);
  if (pool == nullptr)
    return throwError(env, errors::kOutOfMemory, kTreeDigest);
  FileError cause;
  // The pool only tells a long read that teardown began; nothing runs on it.
  if (const ErrorEntry* failure = job.start(pool, &cause))
    return throwTreeError(env, *failure, cause, -1, 0);
  LaneScratch scratch;
  int64_t firstFailure = -1;
  uint64_t failed = 0;
  for (uint64_t i = 0; i < job.count(); i++) {
    const FileError error = job.visit(i, &scratch);
    if (error.failed() && failed++ == 0) {
      firstFailure = static_cast<int64_t>(i);
      cause = error;
    }
  }
  if (failed != 0)
    return throwTreeError(env, errors::kCannotReadFile, cause, firstFailure, failed);
  job.build();
  const napi_value object = job.result(env);
  if (object == nullptr)
    return Napi::Value();
  return Napi::Value(env, object);
}

}  // namespace quillfen
