/*
 * Binds walkNearestProjectFiles to an asynchronous and a synchronous Node-API entry point; both
 * hand the same traits struct to the shared lookup templates, so they differ only in the template
 * they call.
 */
#include "project/find_nearest.h"

#include "project/lookup.h"
#include "project/upward_walk.h"

namespace quillfen {

namespace {

// This family's names and what the shared lookup code needs to run its walk.
struct NearestProjectFilesLookup {
  static constexpr const char* kName = "findNearestProjectFiles";
  static constexpr const char* kSyncName = "findNearestProjectFilesSync";

  using Result = NearestProjectFilesResult;
  static constexpr auto walk = &walkNearestProjectFiles;

  static napi_value toObject(napi_env env, const Result& result) {
    // The pairs hold addresses of fields in `result`, not copies, so `result` must stay alive
    // until this call returns. Names and fields are matched by hand.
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
