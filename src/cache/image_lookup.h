// Reading the images that cacheOpenChanges and cacheOpenPatch return: one entry's hash without
// decoding the others, the whole image a patch makes, and an image's paths.
#pragma once

#include <napi.h>
#include <node_api.h>

namespace quillfen {

// cacheImageHash(image, path): the content hash of the entry whose path is `path` (a string,
// compared by its UTF-8 bytes) as 32 hexadecimal digits, null when its file could not be read
// (the zero hash), undefined when the image has no such entry or is not a usable image.
// cacheImageHash(image, path, patch, removed) reads it in the image that the base `image`, the
// patch `patch` and the removed paths `removed` (an encoded path list) make, as applyPatch puts
// it together (cache/patch.h).
napi_value cacheImageHash(napi_env env, napi_callback_info info);

// cacheImageMerge(base, patch, removed): that whole image, as a new image Buffer; throws when it
// cannot be made.
Napi::Value cacheImageMerge(const Napi::CallbackInfo& info);

// cacheImagePaths(image): the image's paths as an encoded path list, in their order.
Napi::Value cacheImagePaths(const Napi::CallbackInfo& info);

}  // namespace quillfen
