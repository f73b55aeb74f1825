#include "project/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quillfen {
namespace {

// The verdict of globMatches, checked against the general state sets, which must agree.
bool glob(const char* pattern, const std::string& text) {
  const Glob compiled = compileGlob(pattern, std::strlen(pattern));
  const bool matched = globMatches(compiled, text.data(), text.size());
  EXPECT_EQ(globMatchesBySets(compiled, text.data(), text.size()), matched) << pattern;
  return matched;
}

TEST(Glob, MatchesAsGitsPathMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"", "", true},
      {"", "a", false},
      // "?" and "*" stop at "/".
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*", "", true},
      {"*.js", "x.js", true},
      {"*.js", "d/x.js", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      // "**" filling a segment crosses "/"; "**/" also matches no directory at all.
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "afoo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "x/y/z", true},
      // "**" next to other bytes is a plain "*".
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"**foo", "x/foo", false},
      {"foo**", "foo/x", false},
      // "**" before an escaped "/" still crosses directories, without the empty alternative.
      {"**\\/x", "a/b/x", true},
      {"**\\/x", "x", false},
      // Classes: ranges, negation with "!" or "^", "]" first, "-" first or last, escapes, names.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "a", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "m", false},
      {"[z-a]", "m", false},
      {"[[:digit:]]x", "7x", true},
      {"[[:alpha:][:digit:]]", "_", false},
      {"[[:upper:]]", "a", false},
      {"[[:space:]]", " ", true},
      {"[[:punct:]]", "!", true},
      {"[[:punct:]]", "a", false},
      {"[[:xdigit:]]", "F", true},
      {"[[:nope:]]", "n", false},
      {"[[:]", "[", true},
      {"[/]", "/", false},
      {"[!a]", "/", false},
      // Unterminated classes and a trailing backslash match nothing.
      {"[abc", "[abc", false},
      {"abc\\", "abc\\", false},
      {"abc\\", "abc", false},
      // Escapes make special bytes literal.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\[x]", "[x]", true},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// A backtracking matcher needs exponential time here; these must end at once (the test's time
// limit catches a blow-up).
TEST(Glob, RunsOfStarsStayPolynomial) {
  std::string stars;
  for (int i = 0; i < 200; i++)
    stars += "*a";
  stars += "b";
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob(stars.c_str(), text));

  std::string doubleStars;
  for (int i = 0; i < 200; i++)
    doubleStars += "**/a/";
  doubleStars += "b";
  std::string deep;
  for (int i = 0; i < 1000; i++)
    deep += "a/";
  deep += "c";
  EXPECT_FALSE(glob(doubleStars.c_str(), deep));
  EXPECT_TRUE(glob(doubleStars.c_str(), deep.substr(0, 800) + "b"));
}

IgnoreVerdict verdict(const char* fileText, const std::string& path, bool isDirectory) {
  IgnoreList list;
  list.addFileText(fileText, std::strlen(fileText));
  const size_t slash = path.rfind('/');
  const size_t nameOffset = slash == std::string::npos ? 0 : slash + 1;
  return list.match(path.data(), path.size(), nameOffset, isDirectory);
}

constexpr IgnoreVerdict kNo = IgnoreVerdict::kNoMatch;
constexpr IgnoreVerdict kIgnored = IgnoreVerdict::kIgnored;
constexpr IgnoreVerdict kKept = IgnoreVerdict::kKept;

TEST(IgnoreList, ParsesAndMatchesLinesAsGitDoes) {
  struct Case {
    const char* file;
    const char* path;
    bool isDirectory;
    IgnoreVerdict expected;
  };
  const Case cases[] = {
      // A name without "/" matches at any depth.
      {"foo\n", "foo", false, kIgnored},
      {"foo\n", "a/b/foo", false, kIgnored},
      {"foo\n", "a/foo/b", false, kNo},
      {"*.log\n", "x/y.log", false, kIgnored},
      {"*.log\n", "x/y.logs", false, kNo},
      {"f?o\n", "x/fao", false, kIgnored},
      // A "/" at the start or inside anchors at the file's directory.
      {"/foo\n", "foo", false, kIgnored},
      {"/foo\n", "a/foo", false, kNo},
      {"a/b\n", "a/b", false, kIgnored},
      {"a/b\n", "x/a/b", false, kNo},
      {"a/*.c\n", "a/x.c", false, kIgnored},
      {"a/*.c\n", "a/b/x.c", false, kNo},
      // "**" after other bytes of its segment is a plain "*", as gitignore's documentation says:
      // only a leading "**/", a trailing "/**" and an inner "/**/" are special, and "other
      // consecutive asterisks are considered regular asterisks". These rows give that verdict
      // where the git installed here (2.39) answers otherwise: it compares a pattern's literal
      // head ("a") first and matches the rest on its own, so that the "**" after the head passes
      // for the start of a segment and "a**/b" matches "ax/y/b", "a/x/b" and even "ab".
      {"a**/b\n", "ax/b", false, kIgnored},
      {"a**/b\n", "ax/y/b", false, kNo},
      {"a**/b\n", "a/x/b", false, kNo},
      {"a**/b\n", "ab", false, kNo},
      {"/a**/*\n", "ab", false, kNo},
      {"x/ab**/c\n", "x/ab/y/c", false, kNo},
      // After a literal head that ends a segment, "**" fills the next one.
      {"x/**/c\n", "x/y/z/c", false, kIgnored},
      {"x/**\n", "x/y/z", false, kIgnored},
      // A trailing "/" matches directories only.
      {"build/\n", "build", true, kIgnored},
      {"build/\n", "build", false, kNo},
      {"build/\n", "x/build", true, kIgnored},
      {"a/build/\n", "a/build", true, kIgnored},
      // The last matching line decides; "!" keeps.
      {"*.txt\n!keep.txt\n", "keep.txt", false, kKept},
      {"!keep.txt\n*.txt\n", "keep.txt", false, kIgnored},
      {"*.txt\n!/d/*.txt\n", "d/a.txt", false, kKept},
      // Comments, blank lines, escapes of "#" and "!".
      {"# foo\n\nfoo2\n", "# foo", false, kNo},
      {"\\#foo\n", "#foo", false, kIgnored},
      {"\\!foo\n", "!foo", false, kIgnored},
      // Trailing spaces go unless escaped; tabs stay.
      {"foo   \n", "foo", false, kIgnored},
      {"foo\\ \n", "foo ", false, kIgnored},
      {"foo\\ \n", "foo", false, kNo},
      {"foo\t\n", "foo", false, kNo},
      {"foo\t\n", "foo\t", false, kIgnored},
      // A carriage return ends a line, also the last one; elsewhere it is part of the pattern.
      {"foo\r\n", "foo", false, kIgnored},
      {"foo\r", "foo", false, kIgnored},
      {"f\roo\n", "f\roo", false, kIgnored},
      // A byte order mark before the first line is skipped; a NUL ends a line's text.
      {"\xEF\xBB\xBF"
       "foo\n",
       "foo", false, kIgnored},
      {"foo\n", "foo\xEF\xBB\xBF", false, kNo},
      // Lines that match nothing.
      {"/\n!\n", "x", true, kNo},
      {"\n\n", "x", false, kNo},
      // The last line needs no newline.
      {"a\nb", "b", false, kIgnored},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.file, c.path, c.isDirectory), c.expected)
        << "file " << c.file << " path " << c.path;
  }
}

TEST(IgnoreList, NulEndsTheLineText) {
  IgnoreList list;
  const char text[] = "foo\0bar\nbaz";
  list.addFileText(text, sizeof text - 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.match("foo", 3, 0, false), kIgnored);
  EXPECT_EQ(list.match("baz", 3, 0, false), kIgnored);
  EXPECT_EQ(list.match("foo\0bar", 7, 0, false), kNo);
}

#ifdef QUILLFEN_FUZZ_SEED_DIR
// All bytes of a literal with NULs inside, but its terminating one.
template <size_t N>
std::string withNul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Writes ignore files with a path to match, NUL between them, as the seed corpus of the ignore
// rules fuzzer.
TEST(IgnoreFuzzSeeds, WriteSeedCorpus) {
  const std::string dir = QUILLFEN_FUZZ_SEED_DIR;
  mkdir(dir.c_str(), 0777);
  const std::string seeds[] = {
      withNul("*.log\n!keep.log\nbuild/\n/dist\n\0src/keep.log"),
      withNul("**/a/**/b\na**/c\n[!a-z]?\n[[:digit:]]*\n\0x/a/y/b"),
      withNul("\xEF\xBB\xBF# c\r\n\\#x\\ \n\0#x "),
  };
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string file = dir + "/seed-" + std::to_string(index++);
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(seed.data(), 1, seed.size(), out), seed.size());
    std::fclose(out);
  }
}
#endif

}  // namespace
}  // namespace quillfen
