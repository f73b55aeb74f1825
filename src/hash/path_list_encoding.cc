#include "hash/path_list_encoding.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "binding/args.h"
#include "binding/buffers.h"
#include "binding/errors.h"
#include "fileutil/malloc_block.h"
#include "hash/utf16_to_utf8.h"

namespace quillfen {

namespace {

// One piece of the list: a string and its length in UTF-16 code units.
struct Piece {
  napi_value text = nullptr;
  size_t units = 0;
};

// Copies the code units of `piece` into `units`, which grows to hold them; false when the piece
// is not a string.
bool readUnits(napi_env env, const Piece& piece, std::vector<char16_t>* units) {
  if (units->size() < piece.units + 1)
    units->resize(piece.units + 1);
  size_t copied = 0;
  return napi_get_value_string_utf16(env, piece.text, units->data(), piece.units + 1, &copied) ==
             napi_ok &&
         copied == piece.units;
}

// The number of NUL bytes among `length` from `bytes` on, sixteen at a time.
size_t countNuls(const uint8_t* bytes, size_t length) {
  size_t nuls = 0;
  size_t index = 0;
  for (; index + 16 <= length; index += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + index));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128()));
    nuls += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
  }
  for (; index < length; index++)
    nuls += bytes[index] == 0 ? 1 : 0;
  return nuls;
}

// A list shorter than this is copied into a Buffer of Node's own: an external Buffer costs some
// microseconds more to make and to collect (its finalizer runs) than a short copy.
constexpr size_t kCopiedListBytes = 64 * 1024;

// The list under construction, in one malloc'd block. Its room is what an all-ASCII list needs
// (most are) and what the worst case of one piece needs more, three bytes a code unit: each piece
// is then written where it goes as soon as its code units are read, and the block grows only for
// a list that is not ASCII, by realloc, which moves a large block's pages rather than copying them.
class ListBuilder {
 public:
  bool reserve(size_t capacity) {
    if (capacity <= capacity_)
      return true;
    void* grown = std::realloc(block_.get(), capacity);
    if (grown == nullptr)
      return false;
    block_.release();
    block_.reset(static_cast<uint8_t*>(grown));
    capacity_ = capacity;
    return true;
  }

  // Appends the piece and a NUL; adds the NULs it wrote to `nuls`. A piece whose UTF-8 form has a
  // byte a code unit is all ASCII, and V8 then copies its bytes out as they stand (its Latin-1
  // form); any other goes through its code units, in `units`.
  bool append(napi_env env, const Piece& piece, std::vector<char16_t>* units, size_t* nuls) {
    size_t bytes = 0;
    napi_get_value_string_utf8(env, piece.text, nullptr, 0, &bytes);
    const size_t room = size_ + (bytes == piece.units ? bytes : piece.units * kMaxBytesPerUnit) + 1;
    if (room > capacity_ && !reserve(std::max(room, capacity_ + capacity_ / 2)))
      return false;
    uint8_t* const out = block_.get() + size_;
    size_t written = 0;
    if (bytes == piece.units) {
      napi_get_value_string_latin1(env, piece.text, reinterpret_cast<char*>(out), bytes + 1,
                                   &written);
    } else {
      if (!readUnits(env, piece, units))
        return false;
      written = writeUtf8(units->data(), piece.units, out);
    }
    *nuls += countNuls(out, written) + 1;
    out[written] = 0;
    size_ += written + 1;
    return true;
  }

  // The list as a Buffer that owns the block; empty with the out-of-memory error pending when it
  // cannot be made.
  Napi::Value toBuffer(napi_env env) {
    if (size_ < kCopiedListBytes)
      return copyBuffer(env, block_.get(), size_, "encodePathPieces");
    shrinkBlock(&block_, size_);
    return externalBuffer(env, std::move(block_), size_, "encodePathPieces");
  }

 private:
  MallocBlock block_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

napi_value encodePathPieces(napi_env env, napi_callback_info info) {
  const FixedArgs<2> args(env, info);
  uint32_t pieceCount = 0;
  int64_t pathCount = 0;
  if (napi_get_array_length(env, args[0], &pieceCount) != napi_ok ||
      napi_get_value_int64(env, args[1], &pathCount) != napi_ok)
    return throwError(env, errors::kPathPiecesExpected, "encodePathPieces");

  std::vector<Piece> pieces(pieceCount);
  size_t totalUnits = 0;
  size_t largestPiece = 0;
  for (uint32_t index = 0; index < pieceCount; index++) {
    Piece& piece = pieces[index];
    if (napi_get_element(env, args[0], index, &piece.text) != napi_ok)
      return nullptr;
    if (napi_get_value_string_utf16(env, piece.text, nullptr, 0, &piece.units) != napi_ok)
      return throwError(env, errors::kPathPiecesExpected, "encodePathPieces");
    totalUnits += piece.units;
    largestPiece = std::max(largestPiece, piece.units);
  }

  ListBuilder list;
  size_t nuls = 0;
  if (!list.reserve(totalUnits + pieceCount + largestPiece * (kMaxBytesPerUnit - 1)))
    return throwError(env, errors::kOutOfMemory, "encodePathPieces");
  std::vector<char16_t> units;
  for (const Piece& piece : pieces) {
    if (!list.append(env, piece, &units, &nuls))
      return throwError(env, errors::kOutOfMemory, "encodePathPieces");
  }
  if (nuls != static_cast<uint64_t>(pathCount)) {
    napi_value null = nullptr;
    napi_get_null(env, &null);
    return null;
  }
  return list.toBuffer(env);
}

}  // namespace quillfen
