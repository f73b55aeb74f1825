// Ignore rules as git reads them from .gitignore files, as plain C++ (no Node-API).
//
// An IgnoreList holds the patterns of one source (one ignore file, or the caller's extra patterns)
// together with their directory: paths are matched relative to that directory. Within a list the
// last pattern that matches a path decides, as in git; a "!" pattern that decides keeps the path.
// Wildcards match through project/glob.h, in at most (path length + 1) x (pattern length + 1)
// steps. Lists are immutable once parsed and may be matched from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "project/glob.h"

namespace quillfen {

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
