/*
 * Compares two files as a pool task: the call copies both paths into the task, execute stores the
 * answer of sameFileContents and posts completion, and onOK resolves the Promise with it.
 */
#include "fileutil/files_equal.h"

#include <memory>
#include <string>

#include "fileutil/compare.h"
#include "module/args.h"
#include "work/task.h"

namespace quillfen {

namespace {

struct FilesEqualTask final : PoolTask {
  explicit FilesEqualTask(napi_env env) : PoolTask(env) {}

  void execute() override {
    equal = sameFileContents(pathA.c_str(), pathB.c_str());
    postCompletion(this);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    deferred.Resolve(Napi::Boolean::New(env, equal));
  }

  std::string pathA;
  std::string pathB;
  bool equal = false;
};

}  // namespace

Napi::Value filesEqual(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  auto task = std::make_unique<FilesEqualTask>(env);
  task->pathB = info[1].As<Napi::String>().Utf8Value();
  if (isExceptionPending(env))
    return Napi::Value();
  task->pathA = info[0].As<Napi::String>().Utf8Value();
  if (isExceptionPending(env))
    return Napi::Value();
  // Until this release the unique_ptr owns the task, so the early returns above delete it.
  return submitTask(task.release());
}

}  // namespace quillfen
