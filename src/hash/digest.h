// In-memory XXH3-128 digests written as Digest128 into caller arrays, or returned as hex strings.
#pragma once

#include <napi.h>

namespace quillfen {

// Plain Node-API callbacks: they are called per small input, where the wrapper's per-call cost
// shows.
napi_value digestBufferTo(napi_env env, napi_callback_info info);
napi_value digestBufferRangeTo(napi_env env, napi_callback_info info);
napi_value digestStringTo(napi_env env, napi_callback_info info);

// The one-call forms behind hashBuffer and hashString: the digest of a byte array (read as
// digestBufferTo reads its input) or of a string's UTF-8 bytes, returned as the 32 lowercase hex
// digits of Digest128.
napi_value digestBufferHex(napi_env env, napi_callback_info info);
napi_value digestStringHex(napi_env env, napi_callback_info info);

}  // namespace quillfen
