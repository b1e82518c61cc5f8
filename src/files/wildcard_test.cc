#include "files/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ox2 {
namespace {

// The matcher as plain recursion with full backtracking over stars, step by step as the
// matching rules read: exponential on some patterns, so only for short strings.
bool literal_match(const char* name, const char* pattern) {
  switch (*pattern) {
    case '\0':
      return *name == '\0';
    case '*':
      for (++pattern;; ++name) {
        if (literal_match(name, pattern)) return true;
        if (*name == '\0') return false;
      }
    case '?':
      return *name != '\0' && literal_match(name + 1, pattern + 1);
    case '[': {
      if (*name == '\0') return false;
      const signed char c = static_cast<signed char>(*name);
      ++pattern;
      bool result = false, hit = true;
      if (*pattern == '!') {
        ++pattern;
        result = true;
        hit = false;
      }
      while (*pattern != ']' && *pattern != '\0') {
        const signed char low = static_cast<signed char>(*pattern++);
        signed char high = low;
        if (*pattern == '-') {
          ++pattern;
          if (*pattern == '\0') break;
          high = static_cast<signed char>(*pattern++);
        }
        if (low <= c && c <= high) {
          result = hit;
          while (*pattern != ']' && *pattern != '\0') ++pattern;
          break;
        }
      }
      if (*pattern == '\0') return result;
      return result && literal_match(name + 1, pattern + 1);
    }
    default:
      return *name == *pattern && literal_match(name + 1, pattern + 1);
  }
}

TEST(WildMatch, Cases) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Row rows[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at.all", true},
      {"**", "", true},
      {"?", "", false},
      {"??", "ab", true},
      {"??", "a", false},
      {"??", "abc", false},
      {"?", "/", true},
      {"*.c", "x.c", true},
      {"*.c", ".c", true},
      {"*.c", "sub/x.c", true},
      {"*.c", "x.cc", false},
      {"*.c", "x.c.c", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abbc", true},
      {"a*b*c", "acb", false},
      {"[abc]x", "ax", true},
      {"[abc]x", "dx", false},
      {"[abc]x", "a", false},
      {"[a-c]", "b", true},
      {"[a-c]", "c", true},
      {"[a-c]", "d", false},
      {"[c-a]", "a", false},
      {"[c-a]", "b", false},
      {"[c-a]", "c", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!]", "z", true},
      {"[!]", "]", true},
      {"[!]", "", false},
      {"[!]", "ab", false},
      {"[]", "]", false},
      {"[]", "", false},
      {"[-a]", "-", true},
      {"[-a]", "a", true},
      {"[-a]", "b", false},
      {"[a-]x", "x", true},
      {"[a-]x", "xyz", true},
      {"[a-]x", "a", false},
      {"[ab", "axyz", true},
      {"[ab", "b", true},
      {"[ab", "c", false},
      {"[ab", "", false},
      {"*[ab", "xxbyy", true},
      {"*[ab", "xxcyy", false},
      {"*[ab", "a", true},
      {"ABC", "abc", false},
      {"abc", "ABC", false},
      {"]!", "]!", true},
      {"^a", "^a", true},
      {"[^a]", "b", false},  // "^" is a member, not a negation
      {"[^a]", "^", true},
      // A hit skips to the next "]", even one that closes a range: the rest is "y]".
      {"[xa-]y]", "xy]", true},
      {"[xa-]y]", "y", true},
      // So a star that follows a class may be skipped by one character and reached by another:
      // committing to the last star seen gives the wrong answer here.
      {"*[[*-]*-", "[]", true},
      // Bounds compare as signed bytes: 0x80..0xFF sort below 0x00..0x7F.
      {"[ -~]", "\x80", false},
      {"[ -~]", "~", true},
      {"[a-\xE4]", "b", false},
      {"[a-\xE4]", "\xE4", false},
      {"[\x80-\xFF]", "\xE4", true},
      {"[\x80-\xFF]", "a", false},
      {"[\xE4-a]", "\xF0", true},
      {"[\xE4-a]", "0", true},
      {"[\xE4-a]", "b", false},
      // A range cut off by the end of the pattern holds nothing, and the class decides alone.
      {"[a-", "a", false},
      {"[!a-", "a", true},
      {"[ba-", "bcd", true},
      {"*[a-", "xa", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.name);
    EXPECT_EQ(wild_match(row.name, row.pattern), row.match);
    EXPECT_EQ(literal_match(row.name, row.pattern), row.match);
  }
}

TEST(WildMatch, StarsDoNotBacktrackExponentially) {
  // Plain backtracking tries about C(511, 40) ways here; the answer must come at once.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  std::string name(511, 'a');
  EXPECT_FALSE(wild_match(name.c_str(), (pattern + "*b").c_str()));
  EXPECT_TRUE(wild_match((name + "b").c_str(), (pattern + "*b").c_str()));
  std::string classes;
  for (int i = 0; i < 40; ++i) classes += "*[a-c]";
  EXPECT_FALSE(wild_match(name.c_str(), (classes + "*d").c_str()));
  // A long pattern (more than fits the matcher's own buffer) of many stars.
  std::string stars(5000, '*');
  EXPECT_TRUE(wild_match(name.c_str(), (stars + "a").c_str()));
  EXPECT_FALSE(wild_match(name.c_str(), (stars + "b" + stars).c_str()));
}

TEST(WildMatch, AgreesWithPlainBacktracking) {
  std::mt19937 random(20240611);
  const std::string pattern_chars = "ab*?[]!-\xE4";
  const std::string name_chars = "ab-]![*\xE4";
  auto make = [&](const std::string& chars, int longest) {
    std::string s;
    for (int n = std::uniform_int_distribution<int>(0, longest)(random); n > 0; --n)
      s += chars[std::uniform_int_distribution<size_t>(0, chars.size() - 1)(random)];
    return s;
  };
  for (int i = 0; i < 1000000; ++i) {
    const std::string pattern = make(pattern_chars, 9);
    const std::string name = make(name_chars, 7);
    ASSERT_EQ(wild_match(name.c_str(), pattern.c_str()),
              literal_match(name.c_str(), pattern.c_str()))
        << "pattern '" << pattern << "' name '" << name << "'";
  }
}

TEST(HasWildcards, Cases) {
  struct Row {
    const char* text;
    bool wild;
  };
  const Row rows[] = {{"", false},    {"plain.txt", false}, {"*", true},
                      {"a?c", true},  {"x[", true},         {"x]", true},
                      {"!-^", false}, {"dir/*.c", true},    {"\\/.+", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(has_wildcards(row.text), row.wild);
  }
}

}  // namespace
}  // namespace ox2
