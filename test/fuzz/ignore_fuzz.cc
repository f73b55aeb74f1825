// Feeds arbitrary bytes to the ignore rules: the input up to its first NUL is an ignore file, the
// rest (up to a further NUL) a path. Parsing and matching must never crash or touch memory out of
// bounds, and must stay within path x pattern steps (the run's -timeout catches a blow-up; both
// parts are cut to the platform's path limit, as the walk's paths are). Beside that, properties
// that hold for any bytes: a glob that escapes every byte of a text matches that text alone, and
// a glob without special bytes matches exactly its own bytes, and the matcher agrees with the
// simpler byte-per-position reference.
#include <cstdint>
#include <cstring>
#include <string>

#include "project/ignore.h"

namespace quillfen {
namespace {

constexpr size_t kMaxPart = 4096;
constexpr size_t kReferenceSteps = size_t{1} << 20;

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

bool hasSpecialByte(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (std::strchr("*?[\\", text[i]) != nullptr && text[i] != '\0')
      return true;
  }
  return false;
}

void checkEscapedTextMatchesItself(const std::string& text, const std::string& other) {
  std::string escaped;
  for (const char byte : text) {
    escaped.push_back('\\');
    escaped.push_back(byte);
  }
  const Glob glob = compileGlob(escaped.data(), escaped.size());
  require(globMatches(glob, text.data(), text.size()));
  require(globMatches(glob, other.data(), other.size()) == (text == other));
}

void checkMatching(const std::string& file, const std::string& path) {
  IgnoreList list;
  list.addFileText(file.data(), file.size());
  const size_t slash = path.rfind('/');
  const size_t nameOffset = slash == std::string::npos ? 0 : slash + 1;
  for (const bool isDirectory : {false, true}) {
    const IgnoreVerdict verdict = list.match(path.data(), path.size(), nameOffset, isDirectory);
    require(verdict == IgnoreVerdict::kNoMatch || !list.empty());
  }
  const Glob glob = compileGlob(file.data(), file.size());
  const bool matched = globMatches(glob, path.data(), path.size());
  // The reference takes one step per position and byte: only where that stays cheap.
  if ((glob.tokens.size() + 1) * (path.size() + 1) <= kReferenceSteps)
    require(matched == globMatchesBySets(glob, path.data(), path.size()));
  if (!hasSpecialByte(file.data(), file.size()))
    require(matched == (file == path));
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  const size_t fileLength = nul ? static_cast<const char*>(nul) - bytes : size;
  const char* rest = bytes + std::min(size, fileLength + 1);
  const size_t restLength = size - std::min(size, fileLength + 1);
  const size_t pathLength = strnlen(rest, restLength);
  const std::string file(bytes, std::min(fileLength, kMaxPart));
  const std::string path(rest, std::min(pathLength, kMaxPart));
  checkMatching(file, path);
  checkEscapedTextMatchesItself(path, file);
  return 0;
}
