// Wildcard patterns as git matches them, compiled once and matched from any number of threads, as
// plain C++ (no Node-API).
//
// Matching runs a set of pattern positions over the text (one pass, no backtracking), so a match
// costs at most (text length + 1) x (pattern length + 1) steps, whatever runs of "*" and "**" the
// pattern holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillfen {

// One position of a compiled glob.
struct GlobToken {
  enum Kind : uint8_t {
    kLiteral,      // the byte `byte`
    kAnyByte,      // "?": one byte other than "/"
    kClass,        // "[...]": one byte of classes[classIndex], never "/"
    kStar,         // "*": any run of bytes other than "/"
    kDoubleStar,   // "**" between slashes: any run of bytes
    kNoDirectory,  // reads no byte: before the "**" and "/" of a "**/", which may also match
                   // nothing, so it leads past both as well as into them
  };
  Kind kind = kLiteral;
  uint8_t byte = 0;
  uint32_t classIndex = 0;
};

// A 256-bit byte set.
struct ByteClass {
  uint64_t words[4] = {};
  bool has(uint8_t byte) const { return (words[byte >> 6] >> (byte & 63)) & 1; }
  void add(uint8_t byte) { words[byte >> 6] |= uint64_t{1} << (byte & 63); }
};

// A compiled wildcard pattern that must match a whole text. `matchesNothing` is set for patterns
// git never matches: an unterminated or malformed "[...]" class, or a trailing lone backslash.
struct Glob {
  std::vector<GlobToken> tokens;
  std::vector<ByteClass> classes;
  bool matchesNothing = false;
  // The literal bytes after the last wildcard, which every matching text ends with.
  std::string suffix;
  // The positions as bit sets of `words` 64-bit words, bit i standing for position i (the one
  // past the last token included): byteMasks holds, for each byte value b, the `words` words of
  // the positions whose token reads b and moves on; the other masks the positions of each kind
  // of token that reads no byte or repeats. A glob of literals alone has no masks (`words` 0).
  size_t words = 0;
  std::vector<uint64_t> byteMasks;
  std::vector<uint64_t> starMask;
  std::vector<uint64_t> doubleStarMask;
  std::vector<uint64_t> noDirectoryMask;
};

// Compiles `length` bytes of glob syntax. Bytes are taken as they are (no NUL handling needed:
// the pattern parser never passes one). `startsSegment` tells whether the bytes start a path
// segment: false for the rest of a pattern whose literal start was cut off in the middle of a
// segment, whose leading "**" is then a plain "*".
Glob compileGlob(const char* pattern, size_t length, bool startsSegment = true);

// True when the glob matches all of `text`.
bool globMatches(const Glob& glob, const char* text, size_t length);

// The same with one byte per position instead of the bit sets: slower, and simple enough to
// serve as the tests' reference for globMatches.
bool globMatchesBySets(const Glob& glob, const char* text, size_t length);

// True when the `length` bytes at `a` and `b` are equal; either may be null when `length` is 0.
inline bool sameMemory(const char* a, const char* b, size_t length) {
  return length == 0 || std::memcmp(a, b, length) == 0;
}

}  // namespace quillfen
