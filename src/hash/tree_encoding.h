// The canonical tree digest's encoding (doc/tree-digest.md), as plain C++ without Node-API: the
// Merkle tree built from a sorted list of paths and what was found at each, and the CRLF-to-LF
// filter of text files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hash/xxh3.h"

namespace quillfen {

// The first byte of every directory's encoding.
inline constexpr uint8_t kTreeEncodingVersion = 1;

// A node's kind byte.
enum class TreeNodeKind : uint8_t {
  kNone = 0,  // nothing found (yet); never encoded
  kFile = 1,
  kLink = 2,
  kDirectory = 3,
};

// What was found at one listed path. A file holds its size, executable bit and content digest (in
// canonical form); a link its target's bytes; a directory marker (a path ending in "/") nothing.
struct TreeLeaf {
  uint64_t size = 0;
  uint8_t digest[kDigestBytes] = {};
  TreeNodeKind kind = TreeNodeKind::kNone;
  bool executable = false;
  uint32_t targetLength = 0;
  std::unique_ptr<char[]> target;
};

// The digests of a tree: the root's, and every directory's in the order in which the sorted list
// reaches them (the root first), with their paths relative to the root (the root's empty), each
// followed by a NUL.
struct TreeDigests {
  uint8_t root[kDigestBytes] = {};
  std::string directoryPaths;
  std::vector<uint8_t> directoryDigests;
  uint64_t directoryCount = 0;
};

// Builds the tree of the `count` paths `paths[order[k]]` (`order` null: `paths[k]`), which must
// come sorted bytewise, each relative to the root ("a/b.txt"; "a/" is a directory marker) with
// `leaves[i]` found at `paths[i]`. A path equal to the one before it is skipped, as is an empty
// one. Every directory on a listed path is a node; leaves of kind kNone are left out. The names
// point into `paths`, which must outlive the call only.
void buildTreeDigests(const char* const* paths, const uint32_t* order, uint64_t count,
                      const TreeLeaf* leaves, TreeDigests* digests);

// Text files count as binary when a NUL byte is among their first this many bytes, as git decides.
inline constexpr size_t kBinaryProbeBytes = 8000;

// True when the file whose first `length` bytes (all of it when shorter) are `start` is binary.
bool looksBinary(const uint8_t* start, size_t length);

// Turns every CR LF pair of a stream into LF, block by block: a CR at the end of one block waits
// for the next one's first byte. Lone CRs stay.
class LineEndingFilter {
 public:
  // Writes the converted bytes of `length` bytes at `input` to `output`, which has room for
  // length + 1 bytes; returns how many it wrote.
  size_t convert(const uint8_t* input, size_t length, uint8_t* output);
  // At the end of the stream: the CR still held back (0 or 1 byte) into `output`.
  size_t finish(uint8_t* output);

 private:
  bool pendingReturn_ = false;
};

}  // namespace quillfen
