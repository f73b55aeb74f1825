// Blocks from malloc, owned by one holder at a time: the LZ4 results made on worker threads
// before they pass to JavaScript as external Buffers, cache images, read buffers. No Node-API
// here, so that code without it (the codecs and their fuzz targets) uses the same blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quillfen {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
// A block from malloc; whoever holds it frees it, until it passes to a Buffer.
using MallocBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// Gives back the unused tail of a block of `size` useful bytes; keeps the block as it is when
// the allocator cannot.
inline void shrinkBlock(MallocBlock* block, size_t size) {
  void* smaller = std::realloc(block->get(), size);
  if (smaller == nullptr)
    return;
  block->release();
  block->reset(static_cast<uint8_t*>(smaller));
}

}  // namespace quillfen
