// Feeds arbitrary bytes to the encoded path list parser and checks every entry against a plain
// restatement of the format: one entry per NUL byte, each the bytes since the previous NUL (or
// the start), pointing into the input; the bytes after the last NUL are no entry.
#include <cstdint>
#include <cstring>

#include "fileutil/path_list.h"

namespace quillfen {
namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillfen::require;
  quillfen::EncodedPathList list;
  require(list.parse(data, size));
  size_t entry = 0;
  size_t start = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] != 0)
      continue;
    require(entry < list.count());
    const char* path = list.entries()[entry];
    require(path == reinterpret_cast<const char*>(data + start));
    require(std::strlen(path) == i - start);
    entry++;
    start = i + 1;
  }
  require(entry == list.count());
  require(list.entries()[list.count()] == nullptr);
  return 0;
}
