#include "project/glob.h"

#include <cstring>
#include <memory>

namespace quillfen {

namespace {

void addRange(ByteClass* set, uint8_t first, uint8_t last) {
  for (unsigned byte = first; byte <= last; byte++)
    set->add(static_cast<uint8_t>(byte));
}

// The ASCII members of a "[:name:]" class; false for an unknown name.
bool addNamedClass(ByteClass* set, const char* name, size_t length) {
  const auto is = [&](const char* candidate) {
    return std::strlen(candidate) == length && std::memcmp(name, candidate, length) == 0;
  };
  const auto addChars = [&](const char* chars) {
    for (; *chars != '\0'; chars++)
      set->add(static_cast<uint8_t>(*chars));
  };
  if (is("alnum") || is("alpha") || is("upper"))
    addRange(set, 'A', 'Z');
  if (is("alnum") || is("alpha") || is("lower"))
    addRange(set, 'a', 'z');
  if (is("alnum") || is("digit") || is("xdigit"))
    addRange(set, '0', '9');
  if (is("xdigit")) {
    addRange(set, 'a', 'f');
    addRange(set, 'A', 'F');
  }
  if (is("blank"))
    addChars(" \t");
  if (is("space"))
    addChars(" \t\n\r");
  if (is("cntrl")) {
    addRange(set, 0, 0x1f);
    set->add(0x7f);
  }
  if (is("graph") || is("punct"))
    addRange(set, '!', '~');
  if (is("print"))
    addRange(set, ' ', '~');
  if (is("punct")) {
    for (uint8_t byte = '0'; byte <= '9'; byte++)
      set->words[byte >> 6] &= ~(uint64_t{1} << (byte & 63));
    ByteClass letters;
    addRange(&letters, 'A', 'Z');
    addRange(&letters, 'a', 'z');
    for (int word = 0; word < 4; word++)
      set->words[word] &= ~letters.words[word];
  }
  return is("alnum") || is("alpha") || is("upper") || is("lower") || is("digit") || is("xdigit") ||
         is("blank") || is("space") || is("cntrl") || is("graph") || is("print") || is("punct");
}

// Parses the class that starts after the "[" at `p[0]`; returns the index just past its "]", or 0
// when the class is unterminated or names an unknown "[:class:]" (git then matches nothing).
// The first member (after an optional "!" or "^") may be "]"; "a-z" is a range unless "-" comes
// first or last; "\x" is the byte x.
size_t parseClass(const char* p, size_t length, ByteClass* set) {
  size_t i = 0;
  bool negated = false;
  if (i < length && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    i++;
  }
  int previous = -1;  // the last single member, which may start a range
  bool first = true;
  while (true) {
    if (i >= length)
      return 0;
    uint8_t byte = static_cast<uint8_t>(p[i]);
    if (byte == ']' && !first)
      break;
    first = false;
    if (byte == '\\') {
      if (++i >= length)
        return 0;
      byte = static_cast<uint8_t>(p[i]);
      set->add(byte);
      previous = byte;
    } else if (byte == '-' && previous >= 0 && i + 1 < length && p[i + 1] != ']') {
      uint8_t last = static_cast<uint8_t>(p[++i]);
      if (last == '\\') {
        if (++i >= length)
          return 0;
        last = static_cast<uint8_t>(p[i]);
      }
      if (previous <= last)
        addRange(set, static_cast<uint8_t>(previous), last);
      previous = -1;
    } else if (byte == '[' && i + 1 < length && p[i + 1] == ':') {
      size_t end = i + 2;
      while (end < length && p[end] != ']')
        end++;
      if (end >= length)
        return 0;
      if (end - (i + 2) >= 1 && p[end - 1] == ':') {
        if (!addNamedClass(set, p + i + 2, end - 1 - (i + 2)))
          return 0;
        i = end;
        previous = -1;
      } else {
        set->add('[');
        previous = '[';
      }
    } else {
      set->add(byte);
      previous = byte;
    }
    i++;
  }
  if (negated) {
    for (uint64_t& word : set->words)
      word = ~word;
  }
  // Under path matching no class matches "/".
  set->words['/' >> 6] &= ~(uint64_t{1} << ('/' & 63));
  return i + 2;  // past "]", counted from the "["
}

// "**" is a run over directories only when it fills a whole path segment: nothing but "/" (or
// the start of a segment) before it, and "/" (plain or escaped) or the end after it. Any other
// run of asterisks is a plain "*", as gitignore's documentation says ("a**/b" does not match
// "a/x/b").
bool isWholeSegment(const char* pattern, size_t length, size_t start, size_t end,
                    bool startsSegment) {
  const bool segmentStart = start == 0 ? startsSegment : pattern[start - 1] == '/';
  const bool segmentEnd = end == length || pattern[end] == '/' ||
                          (pattern[end] == '\\' && end + 1 < length && pattern[end + 1] == '/');
  return segmentStart && segmentEnd;
}

// The state sets of a match, on the stack for the usual short patterns.
class StateSets {
 public:
  explicit StateSets(size_t states) : states_(states) {
    if (2 * states > sizeof local_) {
      heap_ = std::make_unique<uint8_t[]>(2 * states);
      current_ = heap_.get();
    } else {
      current_ = local_;
    }
    next_ = current_ + states;
    std::memset(current_, 0, 2 * states);
  }
  uint8_t* current() { return current_; }
  uint8_t* next() { return next_; }
  void swap() {
    std::swap(current_, next_);
    std::memset(next_, 0, states_);
  }

 private:
  size_t states_;
  uint8_t local_[512];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* current_;
  uint8_t* next_;
};

// Adds the states reachable without reading a byte: past a star that matches nothing, and past a
// whole "**/".
void closeOverEmptyMatches(const std::vector<GlobToken>& tokens, uint8_t* states) {
  for (size_t i = 0; i < tokens.size(); i++) {
    if (!states[i])
      continue;
    const GlobToken::Kind kind = tokens[i].kind;
    if (kind == GlobToken::kStar || kind == GlobToken::kDoubleStar ||
        kind == GlobToken::kNoDirectory)
      states[i + 1] = 1;
    if (kind == GlobToken::kNoDirectory)
      states[i + 3] = 1;
  }
}

// One byte read from every state in `from` into `to`.
void step(const Glob& glob, uint8_t byte, const uint8_t* from, uint8_t* to) {
  const std::vector<GlobToken>& tokens = glob.tokens;
  for (size_t i = 0; i < tokens.size(); i++) {
    if (!from[i])
      continue;
    const GlobToken& token = tokens[i];
    switch (token.kind) {
      case GlobToken::kLiteral:
        if (byte == token.byte)
          to[i + 1] = 1;
        break;
      case GlobToken::kAnyByte:
        if (byte != '/')
          to[i + 1] = 1;
        break;
      case GlobToken::kClass:
        if (glob.classes[token.classIndex].has(byte))
          to[i + 1] = 1;
        break;
      case GlobToken::kStar:
        if (byte != '/')
          to[i] = 1;
        break;
      case GlobToken::kDoubleStar:
        to[i] = 1;
        break;
      case GlobToken::kNoDirectory:
        break;
    }
  }
}

// `to` = `from` shifted up by `by` (1 to 63) positions across the words.
void shiftUp(const uint64_t* from, uint64_t* to, size_t words, unsigned by) {
  for (size_t w = words; w-- > 0;)
    to[w] = from[w] << by | (w > 0 ? from[w - 1] >> (64 - by) : 0);
}

// The position sets of one match: the current states and room for the next and for shifts, on
// the stack for globs of up to 511 tokens.
class BitStates {
 public:
  explicit BitStates(size_t words) : words_(words) {
    if (3 * words > kLocalWords) {
      heap_ = std::make_unique<uint64_t[]>(3 * words);
      states_ = heap_.get();
    } else {
      states_ = local_;
    }
    std::memset(states_, 0, 3 * words * sizeof(uint64_t));
  }
  uint64_t* states() { return states_; }
  uint64_t* next() { return states_ + words_; }
  uint64_t* shifted() { return states_ + 2 * words_; }
  void advance() { std::memcpy(states_, next(), words_ * sizeof(uint64_t)); }

 private:
  static constexpr size_t kLocalWords = 24;
  size_t words_;
  uint64_t local_[kLocalWords];
  std::unique_ptr<uint64_t[]> heap_;
  uint64_t* states_;
};

// Adds to `states` the positions reachable without reading a byte (see the byte-array form).
void closeOverEmptyMatches(const Glob& glob, BitStates* sets) {
  const size_t words = glob.words;
  uint64_t* states = sets->states();
  uint64_t* from = sets->next();
  uint64_t* shifted = sets->shifted();
  while (true) {
    for (size_t w = 0; w < words; w++)
      from[w] = states[w] & (glob.starMask[w] | glob.doubleStarMask[w] | glob.noDirectoryMask[w]);
    bool grew = false;
    shiftUp(from, shifted, words, 1);
    for (size_t w = 0; w < words; w++) {
      grew |= (shifted[w] & ~states[w]) != 0;
      states[w] |= shifted[w];
    }
    for (size_t w = 0; w < words; w++)
      from[w] = states[w] & glob.noDirectoryMask[w];
    shiftUp(from, shifted, words, 3);
    for (size_t w = 0; w < words; w++) {
      grew |= (shifted[w] & ~states[w]) != 0;
      states[w] |= shifted[w];
    }
    if (!grew)
      return;
  }
}

bool matchesByBits(const Glob& glob, const char* text, size_t length) {
  const size_t words = glob.words;
  BitStates sets(words);
  uint64_t* states = sets.states();
  states[0] = 1;
  closeOverEmptyMatches(glob, &sets);
  for (size_t i = 0; i < length; i++) {
    const uint8_t byte = static_cast<uint8_t>(text[i]);
    const uint64_t* reads = glob.byteMasks.data() + byte * words;
    uint64_t* next = sets.next();
    uint64_t* moved = sets.shifted();
    bool any = false;
    for (size_t w = 0; w < words; w++)
      next[w] = states[w] & reads[w];
    shiftUp(next, moved, words, 1);
    for (size_t w = 0; w < words; w++) {
      const uint64_t repeats =
          byte == '/' ? glob.doubleStarMask[w] : glob.starMask[w] | glob.doubleStarMask[w];
      next[w] = moved[w] | (states[w] & repeats);
      any |= next[w] != 0;
    }
    if (!any)
      return false;
    sets.advance();
    closeOverEmptyMatches(glob, &sets);
  }
  const size_t accept = glob.tokens.size();
  return (states[accept / 64] >> (accept % 64)) & 1;
}

// Fills the bit-set masks.
void buildMasks(Glob* glob) {
  const size_t words = (glob->tokens.size() + 1 + 63) / 64;
  glob->words = words;
  glob->byteMasks.assign(256 * words, 0);
  glob->starMask.assign(words, 0);
  glob->doubleStarMask.assign(words, 0);
  glob->noDirectoryMask.assign(words, 0);
  for (size_t i = 0; i < glob->tokens.size(); i++) {
    const GlobToken& token = glob->tokens[i];
    const size_t word = i / 64;
    const uint64_t bit = uint64_t{1} << (i % 64);
    const auto readsByte = [&](unsigned byte) { glob->byteMasks[byte * words + word] |= bit; };
    switch (token.kind) {
      case GlobToken::kLiteral:
        readsByte(token.byte);
        break;
      case GlobToken::kAnyByte:
        for (unsigned byte = 0; byte < 256; byte++) {
          if (byte != '/')
            readsByte(byte);
        }
        break;
      case GlobToken::kClass:
        for (unsigned byte = 0; byte < 256; byte++) {
          if (glob->classes[token.classIndex].has(static_cast<uint8_t>(byte)))
            readsByte(byte);
        }
        break;
      case GlobToken::kStar:
        glob->starMask[word] |= bit;
        break;
      case GlobToken::kDoubleStar:
        glob->doubleStarMask[word] |= bit;
        break;
      case GlobToken::kNoDirectory:
        glob->noDirectoryMask[word] |= bit;
        break;
    }
  }
}

// True when the token at `index` is the "/" of a "**/", which may be skipped.
bool isSkippableSlash(const std::vector<GlobToken>& tokens, size_t index) {
  return index >= 2 && tokens[index - 2].kind == GlobToken::kNoDirectory;
}

// The bytes of the literal tokens at the end of the glob that every match reads, in order.
std::string literalSuffix(const std::vector<GlobToken>& tokens) {
  size_t start = tokens.size();
  while (start > 0 && tokens[start - 1].kind == GlobToken::kLiteral &&
         !isSkippableSlash(tokens, start - 1)) {
    start--;
  }
  std::string suffix;
  for (size_t i = start; i < tokens.size(); i++)
    suffix.push_back(static_cast<char>(tokens[i].byte));
  return suffix;
}

bool hasAny(const uint8_t* states, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (states[i])
      return true;
  }
  return false;
}

}  // namespace

Glob compileGlob(const char* pattern, size_t length, bool startsSegment) {
  Glob glob;
  size_t i = 0;
  while (i < length && !glob.matchesNothing) {
    GlobToken token;
    const uint8_t byte = static_cast<uint8_t>(pattern[i]);
    if (byte == '\\') {
      if (i + 1 >= length) {
        glob.matchesNothing = true;
        break;
      }
      token.byte = static_cast<uint8_t>(pattern[i + 1]);
      i += 2;
    } else if (byte == '?') {
      token.kind = GlobToken::kAnyByte;
      i++;
    } else if (byte == '*') {
      size_t end = i;
      while (end < length && pattern[end] == '*')
        end++;
      token.kind = GlobToken::kStar;
      if (end - i >= 2 && isWholeSegment(pattern, length, i, end, startsSegment)) {
        token.kind = GlobToken::kDoubleStar;
        // The "/" after it is the next token, so the branch leads three positions on.
        if (end < length && pattern[end] == '/')
          glob.tokens.push_back(GlobToken{GlobToken::kNoDirectory});
      }
      i = end;
    } else if (byte == '[') {
      ByteClass set;
      const size_t used = parseClass(pattern + i + 1, length - i - 1, &set);
      if (used == 0) {
        glob.matchesNothing = true;
        break;
      }
      token.kind = GlobToken::kClass;
      token.classIndex = static_cast<uint32_t>(glob.classes.size());
      glob.classes.push_back(set);
      i += used;
    } else {
      token.byte = byte;
      i++;
    }
    glob.tokens.push_back(token);
  }
  glob.suffix = literalSuffix(glob.tokens);
  // A glob of literals alone is decided by its suffix; the others get their masks.
  if (glob.suffix.size() < glob.tokens.size())
    buildMasks(&glob);
  return glob;
}

bool globMatches(const Glob& glob, const char* text, size_t length) {
  if (glob.matchesNothing)
    return false;
  const std::string& suffix = glob.suffix;
  if (length < suffix.size() ||
      !sameMemory(text + length - suffix.size(), suffix.data(), suffix.size())) {
    return false;
  }
  if (glob.words == 0)
    return length == suffix.size();
  return matchesByBits(glob, text, length);
}

bool globMatchesBySets(const Glob& glob, const char* text, size_t length) {
  if (glob.matchesNothing)
    return false;
  const size_t states = glob.tokens.size() + 1;
  StateSets sets(states);
  sets.current()[0] = 1;
  closeOverEmptyMatches(glob.tokens, sets.current());
  for (size_t i = 0; i < length; i++) {
    step(glob, static_cast<uint8_t>(text[i]), sets.current(), sets.next());
    sets.swap();
    closeOverEmptyMatches(glob.tokens, sets.current());
    if (!hasAny(sets.current(), states))
      return false;
  }
  return sets.current()[states - 1] != 0;
}

}  // namespace quillfen
