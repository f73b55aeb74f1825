// The Buffers that entry points and completions hand to JavaScript. Each helper raises the row
// errors::kOutOfMemory of its origin ("<origin>: out of memory") when Node-API cannot make the
// Buffer, in place of whatever error the runtime left pending, so that a failed result carries
// the code of every failed allocation. Nothing here throws a C++ exception.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

#include "fileutil/malloc_block.h"

namespace quillfen {

// Raises the row errors::kOutOfMemory of `origin` after a Node-API call that was to make a result
// failed (with valid arguments, a creation fails for want of memory), in place of the error the
// runtime may have left pending; only Node's own ERR_BUFFER_TOO_LARGE, for a length above its
// largest Buffer, stays. Returns the empty value.
Napi::Value throwNotCreated(napi_env env, const char* origin);

// A new Buffer of `length` bytes of Node's memory, not initialised; `*data` is its memory. Empty,
// with the error pending, when it cannot be made.
Napi::Value newBuffer(napi_env env, size_t length, const char* origin, uint8_t** data);

// A new Buffer of Node's memory holding a copy of the `length` bytes at `data`; empty, with the
// error pending, when it cannot be made.
Napi::Value copyBuffer(napi_env env, const void* data, size_t length, const char* origin);

// A Buffer of `length` bytes that takes over `block` and frees it when collected; empty, with the
// error pending, when it cannot be made (the block is then freed too).
Napi::Value externalBuffer(napi_env env, MallocBlock block, size_t length, const char* origin);

}  // namespace quillfen
