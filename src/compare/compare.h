// Byte-for-byte comparison of two files, without any Node-API: the work step of filesEqual.
#pragma once

namespace quillfen {

// True when both paths name regular files that can be opened and read and hold the same bytes,
// each read to its end. Sizes that fstat reports as different (neither 0) give false without a
// read; a size of 0 is not trusted (files of /proc and /sys report it and have content). Any file
// that is not regular or cannot be opened, examined or read gives false. Blocking; allocates
// nothing.
bool sameFileContents(const char* pathA, const char* pathB);

}  // namespace quillfen
