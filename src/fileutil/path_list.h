// The parser of an EncodedPathList: paths each followed by a NUL byte, in one byte array, as the
// list digests and the cache receive file lists. Plain C++ (no Node-API), so that it is fuzzed on
// its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillfen {

// The entries of an EncodedPathList, parsed in place: each points into the list's own bytes and
// ends at its NUL. Bytes after the last NUL are not an entry; two NULs in a row are an empty
// entry.
class EncodedPathList {
 public:
  EncodedPathList() = default;
  ~EncodedPathList();
  EncodedPathList(const EncodedPathList&) = delete;
  EncodedPathList& operator=(const EncodedPathList&) = delete;

  // Parses once. False when the entry array cannot be allocated; the list is then empty.
  bool parse(const uint8_t* data, size_t length);

  const char* const* entries() const { return entries_; }
  size_t count() const { return count_; }

 private:
  bool grow();

  // Null-terminated array from realloc; room for 16 entries at first, doubling when full.
  const char** entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quillfen
