// The export table: the properties of the exports object, in registration order.
#pragma once

#include <node_api.h>

namespace quillfen {

// Defines every export on `exports`, in one call. A row that cannot be created leaves the
// runtime's error pending; the rows are then not defined.
void defineExports(napi_env env, napi_value exports);

}  // namespace quillfen
