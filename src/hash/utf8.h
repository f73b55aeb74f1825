// Reading a JavaScript string as UTF-8 without touching the heap for strings of up to 65535
// bytes: an 8192-byte stack buffer first, then a 65536-byte one, and the heap only beyond.
#pragma once

#include <node_api.h>

#include <cstdlib>

namespace quillfen {

inline constexpr size_t kUtf8SmallBuffer = 8192;
// A conversion that copied at most this many bytes cannot have been cut short.
inline constexpr size_t kUtf8SmallComplete = 8186;
inline constexpr size_t kUtf8LargeBuffer = 65536;

// Calls `consume(const char* bytes, size_t length)` with the UTF-8 form of `text` (without the
// terminating NUL). A value that is not a string reads as the empty string. Returns false, having
// consumed nothing, when the heap buffer of a string above 65535 bytes cannot be allocated.
template <typename Consume>
bool withUtf8(napi_env env, napi_value text, Consume&& consume) {
  char small[kUtf8SmallBuffer];
  size_t copied = 0;
  napi_get_value_string_utf8(env, text, small, sizeof small, &copied);
  if (copied <= kUtf8SmallComplete) {
    consume(small, copied);
    return true;
  }
  size_t full = 0;
  napi_get_value_string_utf8(env, text, nullptr, 0, &full);
  if (full == copied) {
    consume(small, copied);
    return true;
  }
  if (full < kUtf8LargeBuffer) {
    char large[kUtf8LargeBuffer];
    napi_get_value_string_utf8(env, text, large, sizeof large, &copied);
    consume(large, copied);
    return true;
  }
  char* heap = static_cast<char*>(std::malloc(full + 1));
  if (heap == nullptr)
    return false;
  napi_get_value_string_utf8(env, text, heap, full + 1, &copied);
  consume(heap, copied);
  std::free(heap);
  return true;
}

}  // namespace quillfen
