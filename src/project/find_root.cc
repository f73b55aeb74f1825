/*
 * Exposes walkProjectRoot to JavaScript through an asynchronous and a synchronous entry point,
 * which share one traits struct for the names, the walk and the conversion of its result to an
 * object.
 */
#include "project/find_root.h"

#include "project/lookup.h"
#include "project/upward_walk.h"

namespace quillfen {

namespace {

// This family's names and what the shared lookup code needs to run its walk.
struct ProjectRootLookup {
  static constexpr const char* kName = "findProjectRoot";
  static constexpr const char* kSyncName = "findProjectRootSync";

  using Result = ProjectRootResult;
  // A constant function pointer, so the walk is fixed at compile time for each lookup template
  // given this struct.
  static constexpr auto walk = &walkProjectRoot;

  static napi_value toObject(napi_env env, const Result& result) {
    // Three kinds come as a nearest and a root entry, while the lockfile has a root entry only.
    // Each pair points into `result`, which must outlive this call.
    return buildResultObject(env, kProjectRootFactory,
                             {
                                 {"gitRoot", &result.gitRoot},
                                 {"gitSuperRoot", &result.gitSuperRoot},
                                 {"nearestPackageJson", &result.nearestPackageJson},
                                 {"rootPackageJson", &result.rootPackageJson},
                                 {"nearestTsconfigJson", &result.nearestTsconfigJson},
                                 {"rootTsconfigJson", &result.rootTsconfigJson},
                                 {"nearestNodeModules", &result.nearestNodeModules},
                                 {"rootNodeModules", &result.rootNodeModules},
                                 {"rootLockfile", &result.rootLockfile},
                             });
  }
};

}  // namespace

Napi::Value findProjectRoot(const Napi::CallbackInfo& info) {
  return lookupAsync<ProjectRootLookup>(info);
}

Napi::Value findProjectRootSync(const Napi::CallbackInfo& info) {
  return lookupSync<ProjectRootLookup>(info);
}

}  // namespace quillfen
