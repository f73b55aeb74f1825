// In-memory XXH3-128 digests written as Digest128 into caller arrays.
#pragma once

#include <napi.h>

namespace quillfen {

// Plain Node-API callbacks: they are called per small input, where the wrapper's per-call cost
// shows.
napi_value digestBufferTo(napi_env env, napi_callback_info info);
napi_value digestBufferRangeTo(napi_env env, napi_callback_info info);
napi_value digestStringTo(napi_env env, napi_callback_info info);

}  // namespace quillfen
