// The entry-point code both project lookups share: reading (startPath, stopPath1?, stopPath2?),
// running the family's walk on the event-loop thread (Sync) or as a PoolTask (Promise), and
// building the plain result object.
//
// A family is a struct with:
//   using Result = ...;                      the walk's result record, with its error
//   static constexpr auto walk = ...;        the walk over (start, stop1, stop2, Result&)
//   static napi_value toObject(napi_env, const Result&);   the result object, or null, built
//                                            with buildResultObject in its own factory slot
//   static constexpr const char* kName, kSyncName;   the names of the Promise and the Sync
//                                            form: the Sync form's begins its TypeError, the
//                                            Promise form's every other message of both
#pragma once

#include <napi.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/task.h"

namespace quillfen {

// The three path arguments as owned UTF-8 strings; an empty stop path means not given, which is
// also how the walks read an empty string.
struct LookupPaths {
  std::string start;
  std::string stop1;
  std::string stop2;
};

// One property of a result object: its name and the walk's string for it (empty: null).
struct ResultProperty {
  const char* name;
  const std::string* value;
};

// At most this many properties per result object.
inline constexpr size_t kMaxResultProperties = 9;

// The factory slots of the two result objects.
inline constexpr size_t kProjectRootFactory = 0;
inline constexpr size_t kNearestFilesFactory = 1;
inline constexpr size_t kResultFactoryCount = 2;

// The project lookups' part of the per-environment record: the functions that make their result
// objects from the property values, so that the property names are made once per environment.
// Compiled on first use, kept until teardown, null while not made yet.
struct ResultFactories {
  napi_ref slots[kResultFactoryCount] = {};
};

// The environment's result factories, or null when registration failed. Defined by the module,
// which composes the per-environment record.
ResultFactories* resultFactories(napi_env env);

// Teardown: deletes the references to every factory made.
void releaseResultFactories(napi_env env, ResultFactories* factories);

// True when the first argument was passed and is a string.
bool hasStartPath(const Napi::CallbackInfo& info);

// Reads the start path (checked with hasStartPath) and the optional stop paths, which count as
// not given unless they are strings. False when a string conversion raised an exception.
bool readLookupPaths(const Napi::CallbackInfo& info, LookupPaths* paths);

// A fresh plain object with the properties defined in the given order, each a string, or null for
// an empty field or one whose string cannot be created. Null when the object cannot be built.
// The object comes from the environment's function in `factorySlot` (ResultFactories), an
// object literal of these names compiled on the first call: creating the
// names and adding the properties through Node-API on every call would cost more than the rest of
// a short lookup. The same properties must be passed on every call with the same slot.
napi_value buildResultObject(napi_env env, size_t factorySlot,
                             std::initializer_list<ResultProperty> properties);

// A Promise already rejected with the error `entry` of `origin`.
Napi::Value rejectedWith(napi_env env, const ErrorEntry& entry, const char* origin);

// Runs the walk on a pool thread; owns its copies of the paths and the result.
template <typename Family>
class LookupTask final : public PoolTask {
 public:
  LookupTask(napi_env env, LookupPaths paths) : PoolTask(env), paths_(std::move(paths)) {}

  void execute() override {
    Family::walk(paths_.start.c_str(), paths_.stop1.c_str(), paths_.stop2.c_str(), result_);
    errorReport = ErrorReport{result_.error, Family::kName};
    postCompletion(this);
  }

  void onOK() override {
    const napi_value object = Family::toObject(env, result_);
    if (object == nullptr) {
      deferred.Reject(makeError(env, errors::kResultObjectFailed, Family::kName));
      return;
    }
    deferred.Resolve(object);
  }

 private:
  LookupPaths paths_;
  typename Family::Result result_;
};

template <typename Family>
Napi::Value lookupSync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!hasStartPath(info))
    return throwError(env, errors::kStartPathNotString, Family::kSyncName);
  LookupPaths paths;
  if (!readLookupPaths(info, &paths))
    return Napi::Value();
  typename Family::Result result;
  Family::walk(paths.start.c_str(), paths.stop1.c_str(), paths.stop2.c_str(), result);
  if (result.error != nullptr)
    return throwError(env, *result.error, Family::kName);
  const napi_value object = Family::toObject(env, result);
  if (object == nullptr)
    return throwError(env, errors::kResultObjectFailed, Family::kName);
  return Napi::Value(env, object);
}

// Every outcome other than a failed argument conversion arrives through the Promise.
template <typename Family>
Napi::Value lookupAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!hasStartPath(info))
    return rejectedWith(env, errors::kStartPathNotString, Family::kName);
  LookupPaths paths;
  if (!readLookupPaths(info, &paths))
    return Napi::Value();
  return submitTask(new LookupTask<Family>(env, std::move(paths)));
}

}  // namespace quillfen
