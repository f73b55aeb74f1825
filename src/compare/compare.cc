#include "compare/compare.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "fileutil/descriptor.h"

namespace quillfen {

namespace {

constexpr size_t kChunkBytes = 65536;

// Compares both files to their ends, chunk by chunk, stopping at the first difference. A chunk
// that comes back short is the end of that file, so the other must end at the same byte.
bool sameContentToEnd(RegularFile* a, RegularFile* b) {
  uint8_t chunkA[kChunkBytes];
  uint8_t chunkB[kChunkBytes];
  for (;;) {
    FileError error;
    const size_t gotA = a->read(chunkA, kChunkBytes, &error);
    const size_t gotB = b->read(chunkB, kChunkBytes, &error);
    if (error.failed() || gotA != gotB || std::memcmp(chunkA, chunkB, gotA) != 0)
      return false;
    if (gotA < kChunkBytes)
      return true;
  }
}

}  // namespace

bool sameFileContents(const char* pathA, const char* pathB) {
  FileError error;
  RegularFile a;
  RegularFile b;
  if (!a.open(AT_FDCWD, pathA, &error) || !b.open(AT_FDCWD, pathB, &error))
    return false;
  const off_t sizeA = a.info().st_size;
  const off_t sizeB = b.info().st_size;
  if (sizeA != 0 && sizeB != 0 && sizeA != sizeB)
    return false;
  return sameContentToEnd(&a, &b);
}

}  // namespace quillfen
