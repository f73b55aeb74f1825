// The encoder of path strings into one EncodedPathList, the form in which the list digests and
// the cache take a file list.
#pragma once

#include <napi.h>

namespace quillfen {

// encodePathPieces(pieces, pathCount): `pieces` is an array of strings, each of non-empty paths
// joined with NUL characters, `pathCount` paths in all. Returns a Buffer of each path's UTF-8
// bytes followed by a NUL, or null when the pieces hold another number of NULs than the paths need
// (a path held one: the caller then names it).
napi_value encodePathPieces(napi_env env, napi_callback_info info);

}  // namespace quillfen
