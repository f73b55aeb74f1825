// Processor vector-extension report.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value getCpuFeatures(const Napi::CallbackInfo& info);

}  // namespace quillfen
