// Digests of whole file lists, in parallel lanes or in sequence.
//
// A list is an EncodedPathList: paths each followed by a NUL byte, in one byte array. The parallel
// strategy digests every file on its own, spread over up to 10 lanes of the pool, and hashes (or
// feeds) the array of per-file Digest128s in list order; the sequential strategy feeds the files'
// contents one after another into one XXH3-128 computation.
#pragma once

#include <napi.h>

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

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info);

}  // namespace quillfen
