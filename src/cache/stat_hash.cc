#include "cache/stat_hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cache/format.h"
#include "cache/lock.h"
#include "cache/state.h"

namespace quillfen {

namespace {

// The StatHash of the file at the state's path; false when there is no terminated path or the
// file cannot be opened or examined.
bool statHashOfStateFile(CacheState state, StatHash* out) {
  const char* path = state.path();
  if (path == nullptr)
    return false;
  const int descriptor = openCacheFileToQuery(path);
  if (descriptor < 0)
    return false;
  struct stat info;
  const bool examined = fstatRetrying(descriptor, &info);
  close(descriptor);
  if (examined)
    *out = statHashOf(info);
  return examined;
}

}  // namespace

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) {
  const CacheState state = readCacheState(info);
  StatHash current;
  const bool matches =
      state.isValid() && statHashOfStateFile(state, &current) && current == state.statHash();
  return Napi::Boolean::New(info.Env(), !matches);
}

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) {
  CacheState state = readCacheState(info);
  if (state.isValid()) {
    StatHash current;
    state.setStatHash(statHashOfStateFile(state, &current) ? current : StatHash());
  }
  return info.Env().Undefined();
}

}  // namespace quillfen
