// The per-environment record: the one piece of state that lives across calls.
//
// Every environment that loads the module (the main thread, each worker thread) gets its own
// record at registration; it is freed only when the environment is torn down. The record is made
// of parts, each owned by the subsystem that uses it (the worker pool, the completion queue, the
// cache lock table, the project lookups' result factories). A subsystem declares its part and an
// accessor that finds the part from the napi_env; the module, which alone composes the record,
// defines the accessors. Below the module the record itself stays an incomplete type.
#pragma once

#include <node_api.h>

namespace quillfen {

struct AddonData;

// The environment's record, or null when registration failed.
inline AddonData* getAddonData(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<AddonData*>(data);
}

}  // namespace quillfen
