// Reading the images that cacheOpenChanges and cacheOpenPatch return: one entry's hash without
// decoding the others, the whole image a patch makes, an image's paths, and what the tree digest
// can take from every entry.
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

// cacheImageLeaves(image, list?): what the entries of `image` and the notes of the open and the
// refresh that made it tell of each file, as treeDigest takes it: { digests, known, sizes }, one
// per entry in image order, or with `list` (an encoded path list) one per listed path, looked up
// by its bytes (nothing known for a path the image lacks). A file is known with its digest and
// size only when the note of the stat behind its entry says that it is a regular file (or a link
// to one) and its hash was proven; a link is known as one when the note says so. Undefined when
// `image` is not such an image, or has no notes.
napi_value cacheImageLeaves(napi_env env, napi_callback_info info);

// cacheImageMerge(base, patch, removed): that whole image, as a new image Buffer; throws when it
// cannot be made.
Napi::Value cacheImageMerge(const Napi::CallbackInfo& info);

// cacheImagePaths(image): the image's paths as an encoded path list, in their order.
Napi::Value cacheImagePaths(const Napi::CallbackInfo& info);

}  // namespace quillfen
