/*
 * Copies a JavaScript array of typed arrays into one block of memory during the call. The read
 * method fetches and checks the items, then copyItems adds up their lengths, has placementOf
 * choose the offsets, and writes the bytes and their end offsets there. The shape functions supply
 * the entry and path sizes that a placement in a body needs. Blocks come from a spare kept per
 * thread and go back to it, so a PayloadBlock must be filled and destroyed on the same thread.
 */
#include "cache/payload_argument.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "binding/errors.h"
#include "cache/entry_task.h"
#include "cache/image.h"

namespace quillfen {

namespace {

// The block kept on this thread (each environment's event loop has its own) for the next payload
// list, as kPayloadListReuse says.
SpareBlock& spareBlock() {
  static thread_local SpareBlock spare(kPayloadListReuse);
  return spare;
}

// Offsets in a list's block: its end offsets at `ends`, its items from `data`.
struct Placement {
  size_t length;
  size_t ends;
  size_t data;
};

// Without a body the end offsets come first, four bytes each, then the items: 2 items of 10 bytes
// in total give length 18, ends 0 and data 8. With a body, layoutOf places both, and the offsets
// are counted from the entries, where the block begins.
Placement placementOf(const BodyShape* body, uint32_t count, uint64_t total) {
  if (count == 0)
    return Placement{0, 0, 0};
  if (body == nullptr)
    return Placement{4 * size_t{count} + total, 0, 4 * size_t{count}};
  CacheFileHeader header = {};
  header.entryCount = body->entryCount;
  header.pathBytes = body->pathBytes;
  header.compressedCount = count;
  header.compressedBytes = static_cast<uint32_t>(total);
  const ImageLayout layout = layoutOf(header);
  return Placement{layout.bodyBytes, layout.compressedEnds - layout.entries,
                   layout.compressedData - layout.entries};
}

}  // namespace

// Takes one byte per path off the list's length: 5 bytes with count 2 give 3 path bytes. Comparing
// length and count first keeps the subtraction from wrapping.
BodyShape shapeOfList(ByteView list, uint32_t count) {
  if (count > kMaxCacheItems || list.length < count || list.length - count > kMaxCacheAreaBytes)
    return BodyShape{};
  return BodyShape{count, static_cast<uint32_t>(list.length - count)};
}

BodyShape shapeOfImage(ByteView image) {
  if (!isUsableImage(image.data, image.length))
    return BodyShape{};
  const CacheFileHeader header = loadHeader(image.data);
  return BodyShape{header.entryCount, header.pathBytes};
}

PayloadBlock::~PayloadBlock() {
  spareBlock().giveBack(&own_);
}

uint8_t* PayloadBlock::allocate(size_t length) {
  spareBlock().giveBack(&own_);
  return spareBlock().take(length, &own_) ? own_.data() : nullptr;
}

bool PayloadArgument::read(const Napi::CallbackInfo& info, size_t index,
                           const PayloadErrors& listErrors, const BodyShape* body) {
  const napi_env env = info.Env();
  if (index >= info.Length() || !info[index].IsArray())
    return true;
  uint32_t length = 0;
  napi_get_array_length(env, info[index], &length);
  // Every item is fetched before any byte is read, as a fetch may run JavaScript (a getter)
  // that takes an item fetched earlier away.
  std::unique_ptr<napi_value[], FreeDeleter> values(
      static_cast<napi_value*>(std::malloc(sizeof(napi_value) * std::max<size_t>(length, 1))));
  // Room for at least one element is requested, as malloc may return null for zero bytes, which
  // would pass for a lack of memory here.
  if (values == nullptr) {
    throwError(env, errors::kOutOfMemoryForPayloads, kCacheClass);
    return false;
  }
  for (uint32_t i = 0; i < length; i++) {
    if (napi_get_element(env, info[index], i, &values[i]) != napi_ok || isExceptionPending(env))
      return false;
    if (!isTypedArray(env, values[i])) {
      throwError(env, listErrors.itemNotBytes, kCacheClass);
      return false;
    }
  }
  return copyItems(env, values.get(), length, listErrors, body);
}

bool PayloadArgument::copyItems(napi_env env, const napi_value* values, uint32_t count,
                                const PayloadErrors& listErrors, const BodyShape* body) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    total += readTypedArrayBytes(values[i], env).length;
    // The limit also keeps the 32-bit end offsets below from overflowing.
    if (total > kMaxCacheAreaBytes) {
      throwError(env, listErrors.tooLarge, kCacheClass);
      return false;
    }
  }
  const Placement placement = placementOf(body, count, total);
  items_.reset(
      static_cast<PayloadItem*>(std::malloc(sizeof(PayloadItem) * std::max<size_t>(count, 1))));
  uint8_t* block = block_.allocate(placement.length);
  if (items_ == nullptr || block == nullptr) {
    throwError(env, errors::kOutOfMemoryForPayloads, kCacheClass);
    return false;
  }
  uint8_t* at = block + placement.data;
  uint32_t end = 0;
  for (uint32_t i = 0; i < count; i++) {
    const ByteView bytes = readTypedArrayBytes(values[i], env);
    // An empty item may come with a null pointer, which memcpy must not get even for zero bytes.
    if (bytes.length > 0)
      std::memcpy(at, bytes.data, bytes.length);
    items_[i] = PayloadItem{at, bytes.length};
    at += bytes.length;
    end += static_cast<uint32_t>(bytes.length);
    // Ends are running totals: items of 3, 0 and 5 bytes store 3, 3 and 8.
    storeU32(block + placement.ends + 4 * size_t{i}, end);
  }
  count_ = count;
  if (count > 0) {
    const BodyShape shape = body != nullptr ? *body : BodyShape{};
    placed_ = PlacedPayload{block, placement.length, shape.entryCount, shape.pathBytes};
  }
  return true;
}

}  // namespace quillfen
