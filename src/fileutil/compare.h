// Byte-for-byte comparison of two files, without any Node-API: the work step of filesEqual.
#pragma once

namespace quillfen {

// True when both files can be opened and read and hold the same bytes, up to the sizes fstat
// reported when they were opened. Any file that cannot be opened, examined or read gives false.
// Files that report size 0 compare equal without being read. Blocking; allocates nothing.
bool sameFileContents(const char* pathA, const char* pathB);

}  // namespace quillfen
