/*
 * Keeps a pointer to a state array only when the array can hold the whole header, and finds the
 * path that follows the header.
 */
#include "cache/state.h"

namespace quillfen {

CacheState::CacheState(ByteView bytes) {
  if (bytes.data != nullptr && bytes.length >= kCacheStateHeaderBytes) {
    bytes_ = bytes.data;
    length_ = bytes.length;
  }
}

const char* CacheState::path() const {
  if (bytes_ == nullptr)
    return nullptr;
  const uint8_t* start = bytes_ + kCacheStateHeaderBytes;
  // The constructor keeps no array below 96 bytes, so this subtraction cannot wrap.
  if (std::memchr(start, 0, length_ - kCacheStateHeaderBytes) == nullptr)
    return nullptr;
  return reinterpret_cast<const char*>(start);
}

CacheState readCacheState(const Napi::CallbackInfo& info, size_t index) {
  if (!isPresent(info, index))
    return CacheState();
  return CacheState(readTypedArrayBytes(info[index], info.Env()));
}

}  // namespace quillfen
