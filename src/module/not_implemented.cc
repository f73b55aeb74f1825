// Exports whose families are still to be built. Each throws "<name>: not implemented yet" so that
// the export table keeps its shape until the family replaces its entry points.
#include "module/args.h"
#include "cache/open.h"
#include "cache/write.h"

namespace quillfen {

// cache/open

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheOpen: not implemented yet");
}


// cache/write

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheWrite: not implemented yet");
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheWriteNew: not implemented yet");
}

}  // namespace quillfen
