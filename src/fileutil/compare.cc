#include "fileutil/compare.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "fileutil/descriptor.h"
#include "fileutil/open.h"

namespace quillfen {

namespace {

constexpr size_t kChunkBytes = 65536;

// Compares both descriptors to their ends, chunk by chunk, stopping at the first difference. A
// chunk that comes back short is the end of that file, so the other must end at the same byte.
bool sameBytes(int fdA, int fdB) {
  uint8_t chunkA[kChunkBytes];
  uint8_t chunkB[kChunkBytes];
  for (;;) {
    FileError error;
    const size_t gotA = readUpTo(fdA, chunkA, kChunkBytes, &error);
    const size_t gotB = readUpTo(fdB, chunkB, kChunkBytes, &error);
    if (error.failed() || gotA != gotB || std::memcmp(chunkA, chunkB, gotA) != 0)
      return false;
    if (gotA < kChunkBytes)
      return true;
  }
}

}  // namespace

bool sameFileContents(const char* pathA, const char* pathB) {
  FileError error;
  struct stat infoA;
  struct stat infoB;
  const FileDescriptor a(openRegularFile(pathA, &error, &infoA));
  if (!a.isOpen())
    return false;
  const FileDescriptor b(openRegularFile(pathB, &error, &infoB));
  if (!b.isOpen())
    return false;
  if (infoA.st_size != 0 && infoB.st_size != 0 && infoA.st_size != infoB.st_size)
    return false;
  return sameBytes(a.get(), b.get());
}

}  // namespace quillfen
