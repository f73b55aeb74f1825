#include "project/ignore.h"

#include <cstring>

namespace quillfen {

namespace {

// Bytes that make a pattern more than a literal.
bool isGlobSpecial(uint8_t byte) {
  return byte == '*' || byte == '?' || byte == '[' || byte == '\\';
}

size_t literalLength(const char* pattern, size_t length) {
  size_t i = 0;
  while (i < length && !isGlobSpecial(static_cast<uint8_t>(pattern[i])))
    i++;
  return i;
}

// Length of the line once unescaped trailing spaces are dropped; a space after a backslash stays.
size_t trimTrailingSpaces(const char* line, size_t length) {
  size_t end = length;
  size_t keep = 0;  // bytes that must stay: up to the last non-space or escaped byte
  for (size_t i = 0; i < end; i++) {
    if (line[i] == '\\') {
      if (++i >= end)
        return end;
      keep = i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return keep;
}

bool matchesName(const IgnorePattern& pattern, const char* name, size_t length) {
  const std::string& literal = pattern.literal;
  switch (pattern.form) {
    case IgnorePattern::kExact:
      return length == literal.size() && sameMemory(name, literal.data(), length);
    case IgnorePattern::kEndsWith:
      return length >= literal.size() &&
             sameMemory(name + length - literal.size(), literal.data(), literal.size());
    case IgnorePattern::kWildcard:
      return globMatches(pattern.glob, name, length);
  }
  return false;
}

// A path pattern: its literal head first, then the glob on the rest (an empty glob matches only
// an empty rest).
bool matchesPath(const IgnorePattern& pattern, const char* path, size_t length) {
  const std::string& literal = pattern.literal;
  if (length < literal.size() || !sameMemory(path, literal.data(), literal.size()))
    return false;
  return globMatches(pattern.glob, path + literal.size(), length - literal.size());
}

}  // namespace

void IgnoreList::addFileText(const char* data, size_t length) {
  static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
  size_t start = 0;
  if (length >= 3 && std::memcmp(data, kByteOrderMark, 3) == 0)
    start = 3;
  while (start < length) {
    const void* newline = std::memchr(data + start, '\n', length - start);
    const size_t end = newline ? static_cast<const char*>(newline) - data : length;
    // Lines may also end in "\r\n", or in "\r" at the end of the file.
    const size_t lineEnd = end > start && data[end - 1] == '\r' ? end - 1 : end;
    const void* nul = std::memchr(data + start, '\0', lineEnd - start);
    const size_t textEnd = nul ? static_cast<const char*>(nul) - data : lineEnd;
    addLine(data + start, textEnd - start);
    start = end + 1;
  }
}

void IgnoreList::addLine(const char* line, size_t length) {
  if (length == 0 || line[0] == '#')
    return;
  length = trimTrailingSpaces(line, length);
  if (length == 0)
    return;
  IgnorePattern pattern;
  if (line[0] == '!') {
    pattern.negated = true;
    line++;
    length--;
  }
  if (length > 0 && line[length - 1] == '/') {
    pattern.directoryOnly = true;
    length--;
  }
  pattern.nameOnly = std::memchr(line, '/', length) == nullptr;
  if (pattern.nameOnly) {
    const size_t literal = literalLength(line, length);
    if (literal == length) {
      pattern.literal.assign(line, length);
    } else if (line[0] == '*' && literalLength(line + 1, length - 1) == length - 1) {
      pattern.form = IgnorePattern::kEndsWith;
      pattern.literal.assign(line + 1, length - 1);
    } else {
      pattern.form = IgnorePattern::kWildcard;
      pattern.glob = compileGlob(line, length);
    }
  } else {
    // Any "/" but a trailing one anchors the pattern at the list's directory.
    if (line[0] == '/') {
      line++;
      length--;
    }
    const size_t literal = literalLength(line, length);
    pattern.form = IgnorePattern::kWildcard;
    pattern.literal.assign(line, literal);
    pattern.glob =
        compileGlob(line + literal, length - literal, literal == 0 || line[literal - 1] == '/');
  }
  patterns_.push_back(std::move(pattern));
}

IgnoreVerdict IgnoreList::match(const char* path, size_t length, size_t nameOffset,
                                bool isDirectory) const {
  for (size_t i = patterns_.size(); i-- > 0;) {
    const IgnorePattern& pattern = patterns_[i];
    if (pattern.directoryOnly && !isDirectory)
      continue;
    const bool matched = pattern.nameOnly
                             ? matchesName(pattern, path + nameOffset, length - nameOffset)
                             : matchesPath(pattern, path, length);
    if (matched)
      return pattern.negated ? IgnoreVerdict::kKept : IgnoreVerdict::kIgnored;
  }
  return IgnoreVerdict::kNoMatch;
}

}  // namespace quillfen
