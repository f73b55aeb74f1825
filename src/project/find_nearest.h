// The nearest project files lookup.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info);
Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info);

}  // namespace quillfen
