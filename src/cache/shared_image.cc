/*
 * Hands native memory to JavaScript as Buffers and counts the owners of an image's memory.
 * imageBuffer starts a record with two shares, one for each finalizer; shareImage adds one after
 * checking that the Buffer still has that memory; releaseSharedImage drops one and frees memory
 * and record with the last. The list of smudged entries lives in the same record under its own
 * lock, filled by setSmudgedEntries or by the first request for it.
 */
#include "cache/shared_image.h"

#include <cstdlib>

#include "binding/args.h"
#include "binding/buffers.h"
#include "cache/check.h"
#include "cache/patch.h"

namespace quillfen {

namespace {

// Marks the Buffers that imageBuffer makes, so that no object wrapped by other code is taken for
// one.
constexpr napi_type_tag kSharedImageTag = {0x71c1f3a96b0e4d27ULL, 0x9a5e02d8c4b7f163ULL};

void releaseBackingShare(napi_env, void*, void* hint) {
  releaseSharedImage(static_cast<SharedImage*>(hint));
}

void releaseObjectShare(napi_env, void* data, void*) {
  releaseSharedImage(static_cast<SharedImage*>(data));
}

}  // namespace

Napi::Value pathListBuffer(napi_env env, PathListBlock block, const char* function) {
  if (block.length == 0) {
    uint8_t* data = nullptr;
    return newBuffer(env, 0, function, &data);
  }
  return externalBuffer(env, std::move(block.bytes), block.length, function);
}

// Once tagged and wrapped, the Buffer object holds its own share.
Napi::Value imageBuffer(napi_env env, CacheImage image, const char* function, WorkList* smudged) {
  SharedImage* shared = new SharedImage(image.data(), image.length);
  if (smudged != nullptr)
    setSmudgedEntries(shared, std::move(*smudged));
  napi_value buffer = nullptr;
  if (napi_create_external_buffer(env, image.length, image.data(), releaseBackingShare, shared,
                                  &buffer) != napi_ok) {
    // `image` still owns the bytes and frees them on return, so only the record is deleted.
    delete shared;
    return throwNotCreated(env, function);
  }
  image.bytes.release();
  if (napi_type_tag_object(env, buffer, &kSharedImageTag) != napi_ok ||
      napi_wrap(env, buffer, shared, releaseObjectShare, nullptr, nullptr) != napi_ok) {
    // No finalizer will give up the object's share, so it goes here. The Buffer stays usable
    // through its backing share, but shareImage returns null for it.
    releaseSharedImage(shared);
  }
  return Napi::Value(env, buffer);
}

const WorkList* smudgedEntries(SharedImage* image) {
  std::lock_guard<std::mutex> hold(image->smudgedLock);
  if (!image->smudgedKnown) {
    // A failed search leaves the flag false, so the next call tries again.
    image->smudgedKnown = isUsableImage(image->data, image->length) &&
                          findSmudgedEntries(entryTableOf(image->data), &image->smudged);
  }
  return image->smudgedKnown ? &image->smudged : nullptr;
}

void setSmudgedEntries(SharedImage* image, WorkList smudged) {
  std::lock_guard<std::mutex> hold(image->smudgedLock);
  image->smudged = std::move(smudged);
  image->smudgedKnown = true;
}

void releaseSharedImage(SharedImage* image) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last share.
  if (image->shares.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  std::free(image->data);
  delete image;
}

SharedImage* shareImage(napi_env env, napi_value value) {
  bool tagged = false;
  void* wrapped = nullptr;
  if (napi_check_object_type_tag(env, value, &kSharedImageTag, &tagged) != napi_ok || !tagged ||
      napi_unwrap(env, value, &wrapped) != napi_ok) {
    return nullptr;
  }
  SharedImage* image = static_cast<SharedImage*>(wrapped);
  const ByteView view = readTypedArrayBytes(value, env);
  if (view.data != image->data || view.length != image->length)
    return nullptr;
  // Relaxed order is enough, as the Buffer object's own share keeps the count above zero
  // meanwhile.
  image->shares.fetch_add(1, std::memory_order_relaxed);
  return image;
}

}  // namespace quillfen
