// Reading the entries of an image that cacheOpenChanges returned, without decoding the others:
// one entry's hash, or what the tree digest can take from every entry.
#pragma once

#include <node_api.h>

namespace quillfen {

// cacheImageHash(image, path): the content hash of the entry whose path is `path` (a string,
// compared by its UTF-8 bytes) as 32 hexadecimal digits, null when its file could not be read
// (the zero hash), undefined when the image has no such entry or is not a usable image.
napi_value cacheImageHash(napi_env env, napi_callback_info info);

// cacheImageLeaves(image, list?): what the entries of `image` and the notes of the open and the
// refresh that made it tell of each file, as treeDigest takes it: { digests, known, sizes }, one
// per entry in image order, or with `list` (an encoded path list) one per listed path, looked up
// by its bytes (nothing known for a path the image lacks). A file is known with its digest and
// size only when the note of the stat behind its entry says that it is a regular file (or a link
// to one) and its hash was proven; a link is known as one when the note says so. Undefined when
// `image` is not such an image, or has no notes.
napi_value cacheImageLeaves(napi_env env, napi_callback_info info);

}  // namespace quillfen
