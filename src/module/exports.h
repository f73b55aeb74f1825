// The export table: the properties of the exports object, in registration order.
#pragma once

#include <node_api.h>

namespace quillfen {

// Defines every export on `exports`. A row that cannot be created or set leaves the runtime's
// error pending and the loop goes on with the next row.
void defineExports(napi_env env, napi_value exports);

}  // namespace quillfen
