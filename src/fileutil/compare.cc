#include "fileutil/compare.h"

#include <cstdint>
#include <cstring>

#include "fileutil/descriptor.h"
#include "fileutil/open.h"

namespace quillfen {

namespace {

constexpr size_t kChunkBytes = 65536;

// Compares `remaining` bytes of both descriptors chunk by chunk, stopping at the first difference.
// A chunk of A that ends early is compared as far as it got; the next chunk then finds the end.
bool sameBytes(int fdA, int fdB, uint64_t remaining) {
  uint8_t chunkA[kChunkBytes];
  uint8_t chunkB[kChunkBytes];
  while (remaining > 0) {
    const size_t want = remaining < kChunkBytes ? static_cast<size_t>(remaining) : kChunkBytes;
    const size_t gotA = readUpTo(fdA, chunkA, want);
    if (gotA == 0)
      return false;
    const size_t gotB = readUpTo(fdB, chunkB, gotA);
    if (gotB < gotA || std::memcmp(chunkA, chunkB, gotA) != 0)
      return false;
    remaining -= gotA;
  }
  return true;
}

}  // namespace

bool sameFileContents(const char* pathA, const char* pathB) {
  const FileDescriptor a(openReadOnly(pathA));
  if (!a.isOpen())
    return false;
  const FileDescriptor b(openReadOnly(pathB));
  if (!b.isOpen())
    return false;
  const int64_t sizeA = fileSize(a.get());
  const int64_t sizeB = fileSize(b.get());
  if (sizeA < 0 || sizeB < 0 || sizeA != sizeB)
    return false;
  return sameBytes(a.get(), b.get(), static_cast<uint64_t>(sizeA));
}

}  // namespace quillfen
