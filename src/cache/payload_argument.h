// The payload list arguments of the cache writers: each list copied at the call into one block
// the task owns, laid out where the store writes it.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "binding/args.h"
#include "binding/error_table.h"
#include "cache/store.h"
#include "fileutil/malloc_block.h"
#include "fileutil/memory.h"

namespace quillfen {

// The errors of one payload list's argument.
struct PayloadErrors {
  const ErrorEntry& itemNotBytes;
  const ErrorEntry& tooLarge;
};
inline constexpr PayloadErrors kCompressedErrors = {errors::kCompressedItemNotBytes,
                                                    errors::kCompressedPayloadTooLarge};
inline constexpr PayloadErrors kUncompressedErrors = {errors::kUncompressedItemNotBytes,
                                                      errors::kUncompressedPayloadTooLarge};

// The entries and path bytes of the image that a write will store, as far as they can be told at
// the call (none where they cannot).
struct BodyShape {
  uint32_t entryCount = 0;
  uint32_t pathBytes = 0;
};

// The shape of an image built for `list`, a list of `count` paths.
BodyShape shapeOfList(ByteView list, uint32_t count);
// The shape of `image` as it stands.
BodyShape shapeOfImage(ByteView image);

// The memory of one payload list's copy, taken and given up on the event-loop thread.
class PayloadBlock {
 public:
  PayloadBlock() = default;
  PayloadBlock(const PayloadBlock&) = delete;
  PayloadBlock& operator=(const PayloadBlock&) = delete;
  ~PayloadBlock();

  // Room for `length` bytes; null when the memory cannot be had.
  uint8_t* allocate(size_t length);

 private:
  MemoryBlock own_;
};

// One payload list argument, copied at the call into one block that the task owns: the worker
// writes the items long after the call, when JavaScript may have detached or shrunk their
// buffers. The copy goes straight where the store writes the items (its section, or its body
// with room left for the entries and paths), so that the worker copies them no more; it runs
// at memory speed, a fraction of the worker's own work on the same bytes (it compresses the
// body, hashes it for the checksum and writes it).
class PayloadArgument {
 public:
  // Reads argument `index`. Anything but a non-empty array gives an empty list. False, with a
  // TypeError or RangeError pending, for an item that is not a typed array or a byte total above
  // 128 MiB. The items go to a body of the given shape, or to the section when that is null.
  bool read(const Napi::CallbackInfo& info, size_t index, const PayloadErrors& listErrors,
            const BodyShape* body);

  PayloadList list() const { return PayloadList{items_.get(), count_, placed_}; }

 private:
  bool copyItems(napi_env env, const napi_value* values, uint32_t count,
                 const PayloadErrors& listErrors, const BodyShape* body);

  PayloadBlock block_;
  std::unique_ptr<PayloadItem[], FreeDeleter> items_;
  size_t count_ = 0;
  PlacedPayload placed_;
};

}  // namespace quillfen
