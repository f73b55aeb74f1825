#include "compare/files_equal.h"

#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/task.h"
#include "compare/compare.h"

namespace quillfen {

namespace {

struct FilesEqualTask final : PoolTask {
  FilesEqualTask(napi_env env, std::string a, std::string b)
      : PoolTask(env), pathA(std::move(a)), pathB(std::move(b)) {}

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
  // The paths are read before the task (and its Promise) exists: a Promise that is never settled
  // would keep its deferred handle forever.
  std::string pathA;
  std::string pathB;
  if (!readString(env, info[1], &pathB) || !readString(env, info[0], &pathA))
    return Napi::Value();
  return submitTask(new FilesEqualTask(env, std::move(pathA), std::move(pathB)));
}

}  // namespace quillfen
