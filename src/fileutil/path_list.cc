/*
 * Splits a byte array into pointers to its NUL-ended paths without copying them, so the bytes must
 * outlive the list. parse fills the array and calls grow whenever it is full.
 */
#include "fileutil/path_list.h"

#include <cstdlib>
#include <cstring>

namespace quillfen {

namespace {

constexpr size_t kInitialEntryCapacity = 16;

}  // namespace

EncodedPathList::~EncodedPathList() {
  std::free(entries_);
}

bool EncodedPathList::grow() {
  const size_t capacity = capacity_ == 0 ? kInitialEntryCapacity : capacity_ * 2;
  // The extra slot keeps room for the closing null when count_ equals capacity_.
  void* grown = std::realloc(entries_, (capacity + 1) * sizeof *entries_);
  if (grown == nullptr) {
    std::free(entries_);
    entries_ = nullptr;
    count_ = capacity_ = 0;
    return false;
  }
  entries_ = static_cast<const char**>(grown);
  capacity_ = capacity;
  return true;
}

bool EncodedPathList::parse(const uint8_t* data, size_t length) {
  // Allocating first gives even an empty list an array that holds the closing null.
  if (!grow())
    return false;
  const uint8_t* start = data;
  const uint8_t* const end = data != nullptr ? data + length : data;
  while (start < end) {
    const void* nul = std::memchr(start, 0, static_cast<size_t>(end - start));
    if (nul == nullptr)
      break;
    if (count_ == capacity_ && !grow())
      return false;
    entries_[count_++] = reinterpret_cast<const char*>(start);
    start = static_cast<const uint8_t*>(nul) + 1;
  }
  entries_[count_] = nullptr;
  return true;
}

}  // namespace quillfen
