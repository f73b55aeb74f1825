// The project-root lookup.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value findProjectRoot(const Napi::CallbackInfo& info);
Napi::Value findProjectRootSync(const Napi::CallbackInfo& info);

}  // namespace quillfen
