#include "project/list_files.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/task.h"
#include "project/downward_walk.h"
#include "project/lookup.h"
#include "work/lanes.h"

namespace quillfen {

namespace {

// The exports' names, which begin their messages; the options' errors name the Promise form.
constexpr const char* kListFiles = "listFiles";
constexpr const char* kListFilesSync = "listFilesSync";

// An optional string; false with a TypeError pending when it is something else.
bool readOptionalString(const Napi::CallbackInfo& info, size_t index, std::string* out) {
  if (!isPresent(info, index))
    return true;
  if (!info[index].IsString()) {
    throwError(info.Env(), errors::kTopNotString, kListFiles);
    return false;
  }
  *out = info[index].As<Napi::String>().Utf8Value();
  return !isExceptionPending(info.Env());
}

}  // namespace

bool readStringArray(const Napi::CallbackInfo& info, size_t index, const ErrorEntry& error,
                     const char* origin, std::vector<std::string>* out) {
  if (!isPresent(info, index))
    return true;
  if (!info[index].IsArray()) {
    throwError(info.Env(), error, origin);
    return false;
  }
  const Napi::Array array = info[index].As<Napi::Array>();
  for (uint32_t i = 0; i < array.Length(); i++) {
    const Napi::Value item = array.Get(i);
    if (isExceptionPending(info.Env()))
      return false;
    if (!item.IsString()) {
      throwError(info.Env(), error, origin);
      return false;
    }
    out->push_back(item.As<Napi::String>().Utf8Value());
    if (isExceptionPending(info.Env()))
      return false;
  }
  return true;
}

bool readTreeWalkArguments(const Napi::CallbackInfo& info, std::string* root,
                           TreeWalkOptions* options) {
  const napi_env env = info.Env();
  *root = info[0].As<Napi::String>().Utf8Value();
  if (isExceptionPending(env))
    return false;
  if (!readStringArray(info, 1, errors::kPatternsNotStrings, kListFiles, &options->patterns) ||
      !readStringArray(info, 2, errors::kPatternsNotStrings, kListFiles, &options->ignoreFiles)) {
    return false;
  }
  options->useIgnoreFiles = readBoolean(info[3], env, true);
  options->maxDepth = isPresent(info, 4) ? readInt32(info[4], env) : -1;
  return readOptionalString(info, 5, &options->top) &&
         readOptionalString(info, 6, &options->rootBelowTop);
}

namespace {

// The walk the arguments describe, or null with an exception pending.
std::unique_ptr<TreeWalk> readWalk(const Napi::CallbackInfo& info) {
  std::string root;
  TreeWalkOptions options;
  if (!readTreeWalkArguments(info, &root, &options))
    return nullptr;
  options.listDirectories = readBoolean(info[7], info.Env(), false);
  return std::make_unique<TreeWalk>(std::move(root), std::move(options));
}

bool hasRoot(const Napi::CallbackInfo& info) {
  return info.Length() > 0 && info[0].IsString();
}

napi_value errorsArray(napi_env env, const std::vector<TreeWalkError>& errors) {
  Napi::Array array = Napi::Array::New(env, errors.size());
  for (size_t i = 0; i < errors.size(); i++) {
    Napi::Object item = Napi::Object::New(env);
    item.Set("path", Napi::String::New(env, errors[i].path));
    item.Set("errno", Napi::Number::New(env, errors[i].error));
    array.Set(static_cast<uint32_t>(i), item);
  }
  return array;
}

void freePaths(napi_env, void* paths, void*) {
  std::free(paths);
}

// A Buffer that takes over the listed paths, so that a list of megabytes is not copied on the
// main thread; null when it cannot be made.
napi_value pathsBuffer(napi_env env, TreeWalkResult* result) {
  napi_value buffer = nullptr;
  if (result->encodedSize == 0)
    return napi_create_buffer(env, 0, nullptr, &buffer) == napi_ok ? buffer : nullptr;
  if (napi_create_external_buffer(env, result->encodedSize, result->encoded.get(), freePaths,
                                  nullptr, &buffer) != napi_ok) {
    return nullptr;
  }
  result->encoded.release();
  return buffer;
}

// The result object (taking over the result's paths), or null.
napi_value resultObject(napi_env env, TreeWalkResult* result, int rootError) {
  const napi_value paths = pathsBuffer(env, result);
  if (paths == nullptr)
    return nullptr;
  Napi::Object object = Napi::Object::New(env);
  object.Set("paths", paths);
  object.Set("count", Napi::Number::New(env, static_cast<double>(result->count)));
  object.Set("errors", errorsArray(env, result->errors));
  object.Set("rootErrno", Napi::Number::New(env, rootError));
  return isExceptionPending(env) ? nullptr : static_cast<napi_value>(object);
}

// Starts the walk on a worker, then runs its lanes on up to TreeWalk::kMaxLanes pool threads;
// the last lane to finish collects the result.
class ListFilesTask final : public PoolTask {
 public:
  ListFilesTask(napi_env env, std::unique_ptr<TreeWalk> walk)
      : PoolTask(env), walk_(std::move(walk)) {}

  void execute() override {
    rootError_ = walk_->start();
    if (rootError_ != 0)
      return postCompletion(this);
    group_.task = this;
    // The last lane may finish and free the task before this returns: nothing here touches the
    // task afterwards.
    startLanes(pool, &group_, lanes_, laneCount(0, TreeWalk::kMaxLanes, TreeWalk::kMaxLanes, 1));
  }

  void runLane() { walk_->runLane(&pool->stopping); }

  // Run by the lane that finished last.
  void finishLanes() {
    // Lanes that stopped early left the walk unfinished; the environment discards this task.
    if (!isStopping(pool))
      result_ = walk_->finish();
    // The walk's memory is given back on this thread, while the main thread takes the result.
    const std::unique_ptr<TreeWalk> walk = std::move(walk_);
    postCompletion(this);
  }

  void onOK() override {
    const napi_value object = resultObject(env, &result_, rootError_);
    if (object == nullptr) {
      deferred.Reject(makeError(env, errors::kResultObjectFailed, kListFiles));
      return;
    }
    deferred.Resolve(object);
  }

 private:
  std::unique_ptr<TreeWalk> walk_;
  int rootError_ = 0;
  TreeWalkResult result_;
  CountedLaneGroup<ListFilesTask> group_;
  CountedLane<ListFilesTask> lanes_[TreeWalk::kMaxLanes];
};

}  // namespace

Napi::Value listFiles(const Napi::CallbackInfo& info) {
  if (!hasRoot(info))
    return rejectedWith(info.Env(), errors::kRootNotString, kListFiles);
  std::unique_ptr<TreeWalk> walk = readWalk(info);
  if (walk == nullptr)
    return Napi::Value();
  return submitTask(new ListFilesTask(info.Env(), std::move(walk)));
}

// One lane, on the calling thread.
Napi::Value listFilesSync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!hasRoot(info))
    return throwError(env, errors::kRootNotString, kListFilesSync);
  std::unique_ptr<TreeWalk> walk = readWalk(info);
  if (walk == nullptr)
    return Napi::Value();
  const int rootError = walk->start();
  TreeWalkResult result;
  if (rootError == 0) {
    walk->runLane(nullptr);
    result = walk->finish();
  }
  const napi_value object = resultObject(env, &result, rootError);
  if (object == nullptr && !isExceptionPending(env))
    return throwError(env, errors::kResultObjectFailed, kListFilesSync);
  return Napi::Value(env, object);
}

}  // namespace quillfen
