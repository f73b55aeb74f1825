/*
 * Gives JavaScript its handle on an incremental XXH3-128 computation: allocate a state, feed it
 * bytes or text, read the digest, reseed it or copy it into another. The functions that feed,
 * reset, copy or digest a state first pass it through readIdleStreamState, so a state that a
 * worker is writing is refused before its hash fields are touched. A failed check leaves a
 * JavaScript exception pending, and the binding returns an empty value at once.
 */
#include "hash/stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/args.h"
#include "fileutil/memory.h"
#include "hash/stream_seed.h"
#include "hash/utf8.h"

namespace quillfen {

namespace {

// The state behind `value` whatever its tag; null when the value is not an external or has no
// data.
HashStreamState* externalState(napi_env env, napi_value value) {
  // Stays null when the checks below fail, so callers need to test only the returned pointer.
  void* data = nullptr;
  napi_valuetype type = napi_undefined;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok || type != napi_external ||
      napi_get_value_external(env, value, &data) != napi_ok) {
    return nullptr;
  }
  return static_cast<HashStreamState*>(data);
}

// Finalizer of the external; std::free matches the posix_memalign that made the block.
void freeState(napi_env, void* data, void*) {
  std::free(data);
}

}  // namespace

HashStreamState* readIdleStreamState(napi_env env, napi_value value) {
  HashStreamState* state = externalState(env, value);
  if (state != nullptr && state->tag == kStreamIdleTag)
    return state;
  // A busy state is a real one, so it gets its own error; null and an unknown tag share the other.
  if (state != nullptr && state->tag == kStreamBusyTag) {
    throwError(env, errors::kStreamBusy, "XxHash128Stream");
  } else {
    throwError(env, errors::kStreamStateExpected);
  }
  return nullptr;
}

HashStreamState* reserveStreamState(napi_env env, napi_value value) {
  // Checking the tag and then setting it takes two steps without a lock, which holds because both
  // run on the event-loop thread.
  HashStreamState* state = readIdleStreamState(env, value);
  if (state != nullptr)
    state->tag = kStreamBusyTag;
  return state;
}

Napi::Value streamAllocState(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  void* block = nullptr;
  if (posix_memalign(&block, 64, sizeof(HashStreamState)) != 0)
    abortOutOfMemory("streamAllocState");
  HashStreamState* state = static_cast<HashStreamState*>(block);
  state->tag = kStreamIdleTag;
  // The block comes uninitialized, and a seeded reset reads the seed already stored in the state
  // to decide whether to derive the secret again; without this it would read garbage.
  XXH3_INITSTATE(&state->xxh3);
  resetStreamWithSeed(&state->xxh3, readUint32(info[0], env), readUint32(info[1], env));
  napi_value external = nullptr;
  if (napi_create_external(env, state, freeState, nullptr, &external) != napi_ok) {
    // No external exists to own the block, so its finalizer cannot free it.
    std::free(state);
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return Napi::Value();
  }
  return Napi::Value(env, external);
}

Napi::Value streamReset(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  HashStreamState* state = readIdleStreamState(env, info[0]);
  if (state == nullptr)
    return Napi::Value();
  resetStreamWithSeed(&state->xxh3, readUint32(info[1], env), readUint32(info[2], env));
  return info.Env().Undefined();
}

Napi::Value streamAddBuffer(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  HashStreamState* state = readIdleStreamState(env, info[0]);
  if (state == nullptr)
    return Napi::Value();
  const ByteView data = readElementsAsBytes(info[1], env);
  size_t offset = 0;
  size_t length = data.length;
  if (info.Length() >= 3) {
    offset = readUint32(info[2], env);
    // A fourth argument that is not a number counts as absent: the feed then runs from the offset
    // to the end of the data.
    if (info.Length() >= 4 && info[3].IsNumber()) {
      length = readUint32(info[3], env);
      // Testing the length first keeps the subtraction from wrapping below zero, and no sum of
      // offset and length is formed that could overflow. With 10 bytes, offset 8 and length 4, 8
      // exceeds 10 - 4 = 6, so the call throws.
      if (length > data.length || offset > data.length - length) {
        return throwError(env, errors::kRangeExceedsBufferSize, "streamAddBuffer");
      }
    } else {
      // An offset equal to the data's length passes and feeds zero bytes.
      if (offset > data.length)
        return throwError(env, errors::kOffsetExceedsBufferSize, "streamAddBuffer");
      length = data.length - offset;
    }
  }
  XXH3_128bits_update(&state->xxh3, data.data + offset, length);
  return info.Env().Undefined();
}

Napi::Value streamAddString(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  HashStreamState* state = readIdleStreamState(env, info[0]);
  if (state == nullptr)
    return Napi::Value();
  // The bytes are hashed inside the callback, and an empty string leaves the state as it was.
  const bool read = withUtf8(env, info[1], [state](const char* bytes, size_t length) {
    if (length != 0)
      XXH3_128bits_update(&state->xxh3, bytes, length);
  });
  if (!read)
    return throwError(env, errors::kOutOfMemory, "streamAddString");
  return info.Env().Undefined();
}

Napi::Value streamDigestTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  HashStreamState* state = readIdleStreamState(env, info[0]);
  if (state == nullptr)
    return Napi::Value();
  const ByteView output = readElementsAsBytes(info[1], env);
  const uint32_t outOffset = readUint32(info[2], env);
  // Same order as in streamAddBuffer: offset 8 in a 20-byte output leaves 12 bytes, too few for a
  // 128-bit digest.
  if (output.length < outOffset || output.length - outOffset < kDigestBytes) {
    return throwError(env, errors::kStreamDigestExceedsOutput, "streamDigestTo");
  }
  // Taking the digest does not alter the state, so the stream can be fed further and digested
  // again.
  storeDigest128(output.data + outOffset, XXH3_128bits_digest(&state->xxh3));
  return info[1];
}

Napi::Value streamIsBusy(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  // Goes around readIdleStreamState, which would throw for a busy state, whereas here busy is a
  // valid answer.
  const HashStreamState* state = externalState(env, info[0]);
  if (state == nullptr || (state->tag != kStreamIdleTag && state->tag != kStreamBusyTag)) {
    return throwError(env, errors::kStreamStateExpected);
  }
  return Napi::Boolean::New(env, state->tag == kStreamBusyTag);
}

Napi::Value streamClone(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  HashStreamState* target = readIdleStreamState(env, info[0]);
  if (target == nullptr)
    return Napi::Value();
  // The source must be idle too, since a worker could be changing it during the copy. Only the
  // hash fields are copied, seed included; the tag stays the target's own.
  const HashStreamState* source = readIdleStreamState(env, info[1]);
  if (source == nullptr)
    return Napi::Value();
  // Cloning a state onto itself leaves it as it is; memcpy must not see overlapping blocks.
  if (target != source)
    std::memcpy(&target->xxh3, &source->xxh3, sizeof target->xxh3);
  return info.Env().Undefined();
}

}  // namespace quillfen
