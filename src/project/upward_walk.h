// The upward directory walk behind the project lookups, as plain blocking C++ (no Node-API).
//
// From a start path the walk moves up one parent at a time and probes each directory for ".git",
// "package.json", "tsconfig.json" and "node_modules" with one stat per marker (following links;
// a marker that cannot be examined is absent). Every path lives in a fixed 4096-byte stack buffer;
// the only heap use is assigning found paths to the result strings. Both walks are reentrant and
// may run on any thread; relative paths are taken against the current directory at the time of
// the walk.
#pragma once

#include <cstddef>
#include <string>

#include "binding/error_table.h"

namespace quillfen {

// The platform's path limit, NUL included: the size of every path buffer of the walk.
inline constexpr size_t kPathBufferSize = 4096;

// At most this many directories are examined per walk, the start directory being the first.
inline constexpr int kMaxWalkDirectories = 128;

// What the root walk found; empty strings mean not found. Marker paths are the directory with "/"
// and the name appended, so a marker in "/" reads "//package.json".
struct ProjectRootResult {
  std::string gitRoot;       // directory of the nearest ".git" (directory or regular file)
  std::string gitSuperRoot;  // outermost directory with a ".git" directory, unless it is gitRoot
  std::string nearestPackageJson;
  std::string rootPackageJson;  // outermost "package.json" examined
  std::string nearestTsconfigJson;
  std::string rootTsconfigJson;
  std::string nearestNodeModules;
  std::string rootNodeModules;
  std::string rootLockfile;           // newest lockfile beside rootPackageJson
  const ErrorEntry* error = nullptr;  // errors::kStartPathEmpty, or null
};

// What the nearest walk found; empty strings mean not found.
struct NearestProjectFilesResult {
  std::string packageJson;
  std::string tsconfigJson;
  std::string nodeModules;
  const ErrorEntry* error = nullptr;  // errors::kStartPathEmpty, or null
};

// Resolves the NUL-terminated `input` (absolute, or relative to the current directory) into the
// kPathBufferSize-byte buffer `out` as an absolute, NUL-terminated path and returns its length, or
// 0 when no path fits. An existing path is taken as /proc/self/fd names it once opened (realpath
// where /proc cannot tell, and for short absolute paths, where it costs less); otherwise the path
// is built lexically and, when it names nothing usable, cut back to its nearest existing ancestor
// directory, which is then taken through realpath too. `*isDirectory` tells whether the result is
// to be walked from (true) or is a file whose directory starts the walk (false).
size_t resolveStartPath(const char* input, char* out, bool* isDirectory);

// Cuts the path of `length` bytes in `path` to its parent directory in place (trailing slashes
// dropped, split on "/" only) and returns the new length: 1 for "/" and for a parent that is "/",
// 0 (buffer emptied) when the path holds no "/".
size_t parentDirectory(char* path, size_t length);

// The root walk: nearest and outermost markers up to the git root, the git roots up to a stop path,
// "/" or the directory limit, then the lockfile. Stop paths may be null or empty (not given); a
// stop directory and everything above it is never examined. `result` must be empty.
void walkProjectRoot(const char* startPath, const char* stopPath1, const char* stopPath2,
                     ProjectRootResult& result);

// The nearest walk: the nearest "package.json", "tsconfig.json" and node_modules, ending as soon as
// all three are found; ignores ".git". Arguments as for walkProjectRoot.
void walkNearestProjectFiles(const char* startPath, const char* stopPath1, const char* stopPath2,
                             NearestProjectFilesResult& result);

}  // namespace quillfen
