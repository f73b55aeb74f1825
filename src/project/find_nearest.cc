#include "project/find_nearest.h"

#include "project/lookup.h"
#include "project/upward_walk.h"

namespace quillfen {

namespace {

// This family's messages and what the shared lookup code needs to run its walk.
struct NearestProjectFilesLookup {
  static constexpr const char* kSyncTypeError =
      "findNearestProjectFilesSync: startPath must be a string";
  static constexpr const char* kAsyncTypeError =
      "findNearestProjectFiles: startPath must be a string";
  static constexpr const char* kBuildFailed =
      "findNearestProjectFiles: failed to build result object";

  using Result = NearestProjectFilesResult;
  static constexpr auto walk = &walkNearestProjectFiles;

  static napi_value toObject(napi_env env, const Result& result) {
    return buildResultObject(env, kNearestFilesFactory,
                             {
                                 {"packageJson", &result.packageJson},
                                 {"tsconfigJson", &result.tsconfigJson},
                                 {"nodeModules", &result.nodeModules},
                             });
  }
};

}  // namespace

Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info) {
  return lookupAsync<NearestProjectFilesLookup>(info);
}

Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info) {
  return lookupSync<NearestProjectFilesLookup>(info);
}

}  // namespace quillfen
