// Reading one entry of an image that cacheOpenChanges returned, without decoding the others.
#pragma once

#include <node_api.h>

namespace quillfen {

// cacheImageHash(image, path): the content hash of the entry whose path is `path` (a string,
// compared by its UTF-8 bytes) as 32 hexadecimal digits, null when its file could not be read
// (the zero hash), undefined when the image has no such entry or is not a usable image.
napi_value cacheImageHash(napi_env env, napi_callback_info info);

}  // namespace quillfen
