// Streaming XXH3-128 state held by JavaScript as an external value.
//
// The state is idle or busy. While an asynchronous feed (a file or a file list) writes `xxh3` on a
// worker, the tag is busy and every other use of the state is refused; the feed's completion sets
// it idle again before it settles its Promise. The tag is touched only on the event-loop thread.
#pragma once

#include <napi.h>

#include <cstdint>

#include "hash/xxh3.h"

namespace quillfen {

inline constexpr uint64_t kStreamIdleTag = 0x5858483373746174ULL;
inline constexpr uint64_t kStreamBusyTag = 0x5858483362757379ULL;

// One 64-byte aligned heap block owned by its external value and freed by the external's finalizer.
struct HashStreamState {
  XXH3_state_t xxh3;
  uint64_t tag;
};

// Validates `value` as an idle stream state. Returns null with a TypeError (not a state) or the
// busy Error pending.
HashStreamState* readIdleStreamState(napi_env env, napi_value value);

// For the asynchronous feeds: validates the state and marks it busy; null with the error pending.
// The caller must mark it idle again with markStreamIdle if it throws before submitting.
HashStreamState* reserveStreamState(napi_env env, napi_value value);
inline void markStreamIdle(HashStreamState* state) {
  state->tag = kStreamIdleTag;
}

Napi::Value streamAllocState(const Napi::CallbackInfo& info);
Napi::Value streamReset(const Napi::CallbackInfo& info);
Napi::Value streamAddBuffer(const Napi::CallbackInfo& info);
Napi::Value streamAddString(const Napi::CallbackInfo& info);
Napi::Value streamDigestTo(const Napi::CallbackInfo& info);
Napi::Value streamIsBusy(const Napi::CallbackInfo& info);
Napi::Value streamClone(const Napi::CallbackInfo& info);

}  // namespace quillfen
