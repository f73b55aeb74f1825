// The hand-off of cache images to JavaScript: the Buffer that cacheOpen, cacheOpenChanges and
// cacheStore resolve with shares the image's memory with every task that later works in it.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache/image.h"

namespace quillfen {

// The memory of an image handed to JavaScript, with one share per owner: the Buffer's backing
// store (which a transfer moves to another ArrayBuffer, perhaps on another thread), the Buffer
// object (which a transfer leaves behind, detached) and each task that works in it or copies it.
// The last share frees it, so that a task can work in the image without a copy however JavaScript
// gives the Buffer up.
struct SharedImage {
  std::atomic<int32_t> shares;
  uint8_t* data;
  size_t length;
};

// Any thread: gives up one share.
void releaseSharedImage(SharedImage* image);
// Event loop: hands the image to JavaScript as an external Buffer of exactly the image length,
// with a share for its backing store and one for the Buffer object; empty with the out-of-memory
// error of `function` pending (and the image freed) when the Buffer cannot be made.
Napi::Value imageBuffer(napi_env env, CacheImage image, const char* function);
// Event loop: a new share of the image that `value` (a typed array) is when it is a Buffer made by
// imageBuffer
// that still has the image's memory and length; null for anything else (another array, a view
// of part of it, one that was detached).
SharedImage* shareImage(napi_env env, napi_value value);

}  // namespace quillfen
