// listFiles and listFilesSync: the downward walk of a directory tree (project/downward_walk.h) as
// exported functions, the Promise form running its lanes on the pool.
//
// Arguments: root (string), patterns (array of strings or undefined), ignoreFiles (array of
// strings or undefined), useIgnoreFiles (boolean, default true), maxDepth (int32, negative: no
// limit), top and rootBelowTop (strings: the work tree holding the root, and the root's path
// below it; undefined or empty when the root is the top), listDirectories (boolean, default
// false: also list each directory entered, as its path with a trailing "/"). Result: { paths,
// count, errors, rootErrno }: the listed paths as one Buffer in the encoded list form (each path
// followed by a NUL), their number, an array of { path, errno } for what was skipped, and the
// errno of opening the root (0 when it opened; the list is then empty).
#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "binding/error_table.h"
#include "project/downward_walk.h"

namespace quillfen {

// Appends the strings of the array info[index] (undefined: none) to `out`. False with the error
// `error` of `origin` pending when it is not an array of strings.
bool readStringArray(const Napi::CallbackInfo& info, size_t index, const ErrorEntry& error,
                     const char* origin, std::vector<std::string>* out);

// Reads the root (info[0], a string the caller has checked) and the walk options from the
// arguments as listFiles takes them. False with an exception pending when one is of a wrong kind.
bool readTreeWalkArguments(const Napi::CallbackInfo& info, std::string* root,
                           TreeWalkOptions* options);

Napi::Value listFiles(const Napi::CallbackInfo& info);
Napi::Value listFilesSync(const Napi::CallbackInfo& info);

}  // namespace quillfen
