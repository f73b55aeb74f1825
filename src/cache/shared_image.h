// The hand-off of cache images to JavaScript: the Buffer that cacheOpen, cacheOpenChanges and
// cacheStore resolve with shares the image's memory with every task that later works in it. Also
// the hand-off of encoded path lists.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cache/changes.h"
#include "cache/image.h"

namespace quillfen {

// The memory of an image handed to JavaScript, with one share per owner: the Buffer's backing
// store (which a transfer moves to another ArrayBuffer, perhaps on another thread), the Buffer
// object (which a transfer leaves behind, detached) and each task that works in it or copies it.
// The last share frees it, so that a task can work in the image without a copy however JavaScript
// gives the Buffer up.
//
// An image that an open takes as its base (see cache/patch.h) is no longer written to, which lets
// the entries it stores smudged be found once for every open against it: by the store that made
// it, or by the first such open.
struct SharedImage {
  SharedImage(uint8_t* imageData, size_t imageLength)
      : shares(2), data(imageData), length(imageLength) {}

  std::atomic<int32_t> shares;
  uint8_t* data;
  size_t length;
  std::mutex smudgedLock;
  bool smudgedKnown = false;  // under smudgedLock
  WorkList smudged;           // under smudgedLock
};

// Event loop: an encoded path list as a Buffer that takes its block over; empty with the
// out-of-memory error of `function` pending when the Buffer cannot be made.
Napi::Value pathListBuffer(napi_env env, PathListBlock block, const char* function);

// Any thread: gives up one share.
void releaseSharedImage(SharedImage* image);
// Event loop: hands the image to JavaScript as an external Buffer of exactly the image length,
// with a share for its backing store and one for the Buffer object; empty with the out-of-memory
// error of `function` pending (and the image freed) when the Buffer cannot be made. `smudged`
// (may be null), when given, is taken over as the image's smudged entries.
Napi::Value imageBuffer(napi_env env, CacheImage image, const char* function,
                        WorkList* smudged = nullptr);
// Any thread: the entries of the (usable) image stored smudged, ascending, found at the first
// call; null when memory runs out. Valid while the caller holds its share.
const WorkList* smudgedEntries(SharedImage* image);
// Any thread: records `smudged` as the image's smudged entries (for a store that found them).
void setSmudgedEntries(SharedImage* image, WorkList smudged);
// Event loop: a new share of the image that `value` (a typed array) is when it is a Buffer made by
// imageBuffer
// that still has the image's memory and length; null for anything else (another array, a view
// of part of it, one that was detached).
SharedImage* shareImage(napi_env env, napi_value value);

}  // namespace quillfen
