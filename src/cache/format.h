// The cache file format and its in-memory image.
#pragma once

namespace quillfen {

inline constexpr double kCacheAbiVersion = 1;
inline constexpr double kCacheFileHeaderSize = 80;

}  // namespace quillfen
