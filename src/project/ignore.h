// Ignore rules as git reads them from .gitignore files, as plain C++ (no Node-API).
//
// An IgnoreList holds the patterns of one source (one ignore file, or the caller's extra patterns)
// together with their directory: paths are matched relative to that directory. Within a list the
// last pattern that matches a path decides, as in git; a "!" pattern that decides keeps the path.
//
// Matching runs a set of pattern positions over the path (one pass, no backtracking), so a match
// costs at most (path length + 1) x (pattern length + 1) steps, whatever runs of "*" and "**" the
// pattern holds. Lists are immutable once parsed and may be matched from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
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
// the pattern parser never passes one).
Glob compileGlob(const char* pattern, size_t length);

// True when the glob matches all of `text`.
bool globMatches(const Glob& glob, const char* text, size_t length);

// The same with one byte per position instead of the bit sets: slower, and simple enough to
// serve as the tests' reference for globMatches.
bool globMatchesBySets(const Glob& glob, const char* text, size_t length);

// One line of an ignore file, parsed.
struct IgnorePattern {
  enum Form : uint8_t {
    kExact,     // the name (or path) equals `literal`
    kEndsWith,  // "*" then `literal`: the name ends with it
    kWildcard,  // a path starts with `literal`, and its rest matches `glob`
  };
  Form form = kExact;
  bool negated = false;        // leading "!": a match keeps the path
  bool directoryOnly = false;  // trailing "/": matches directories only
  bool nameOnly = false;       // no "/" except a trailing one: matched against the last name
  std::string literal;
  Glob glob;
};

// What a list says about a path.
enum class IgnoreVerdict : uint8_t { kNoMatch, kIgnored, kKept };

class IgnoreList {
 public:
  // Appends the patterns of an ignore file's bytes: a leading UTF-8 byte order mark is skipped,
  // lines end at "\n" (a NUL byte ends the line's text), blank lines and lines that
  // start with "#" are skipped, a "\r" before the end of a line and unescaped trailing spaces are
  // dropped.
  void addFileText(const char* data, size_t length);
  // Appends one pattern line (same rules as a line of a file).
  void addLine(const char* line, size_t length);

  bool empty() const { return patterns_.empty(); }
  size_t size() const { return patterns_.size(); }
  const IgnorePattern& operator[](size_t index) const { return patterns_[index]; }

  // The verdict of the last pattern matching `path` (relative to the list's directory, "/"
  // separated, no leading or trailing "/"); `nameOffset` is where its last name starts.
  IgnoreVerdict match(const char* path, size_t length, size_t nameOffset, bool isDirectory) const;

 private:
  std::vector<IgnorePattern> patterns_;
};

}  // namespace quillfen
