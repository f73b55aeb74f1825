// treeDigest and treeDigestSync: the canonical digest of a file set below a root
// (doc/tree-digest.md). Each listed path is examined without following a symbolic link in its
// last component: a regular file is read and digested, a link's target is read, and the Merkle
// tree of directories is built from the results. The Promise form examines the files on the
// lanes of the pool (ListLanesTask), the blocking form on the calling thread alone.
//
// Arguments: root (string), list (the encoded list form: relative paths each followed by a NUL;
// a path ending in "/" names a directory, which then enters the tree even when nothing listed
// lies below it; any order), flags (uint32: kTreeFollowLinks, kTreeLfLineEndings), and optionally
// what the caller knows of the paths, so that they need not be examined: knownDigests (16 bytes
// per listed path, canonical form), known (one byte per path: the kKnown bits below, 0 where
// nothing is known) and knownSizes (8 bytes per path, a little-endian u64). A path known as a
// regular file with its digest costs no system call, a link one readlink; the caller vouches that
// what it knows is the state of one moment (the size, the executable bit and the digest of the
// same version of a file). A known link that is no longer one is examined as any other path.
//
// Result: { digest, paths, digests, count }: the root's digest (a 16-byte Buffer), every
// directory's path relative to the root (the root's empty, first) in the encoded list form, their
// digests (16 bytes each, same order) and their number. A listed file that cannot be examined or
// read fails the call with "treeDigest: cannot read file" and `errno`, `syscall`, `index` (the
// first failing path in list order) and `failed`; a root that cannot be opened with
// "treeDigest: cannot open root" and `errno` and `syscall` ("open").
#pragma once

#include <napi.h>

#include <cstdint>

namespace quillfen {

// A link whose target is a regular file enters as that file.
inline constexpr uint32_t kTreeFollowLinks = 1;
// Text files are digested with CR LF turned into LF (hash/tree_encoding.h).
inline constexpr uint32_t kTreeLfLineEndings = 2;

// The bits of a `known` byte. knownDigests and knownSizes hold the content digest and size of the
// regular file below.
inline constexpr uint8_t kKnownDigest = 1;
// The path is a symbolic link.
inline constexpr uint8_t kKnownLink = 2;
// The path is a regular file, or with kKnownLink a link that leads to one.
inline constexpr uint8_t kKnownRegular = 4;
// That regular file has the owner's execute bit.
inline constexpr uint8_t kKnownExecutable = 8;

Napi::Value treeDigest(const Napi::CallbackInfo& info);
Napi::Value treeDigestSync(const Napi::CallbackInfo& info);

}  // namespace quillfen
