#include "pkg/suggestion/fuzzy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace suggestion {
namespace {

struct MatchCase {
  std::string text, pattern;
  bool match;
  std::vector<int> positions;
};

TEST(FuzzyMatchTest, SubsequencesMatchWithTheirPositions) {
  const MatchCase kCases[] = {
      {"main.cpp", "mc", true, {0, 5}},
      {"main.cpp", "cpp", true, {5, 6, 7}},
      {"Élan", "ela", true, {0, 1, 2}},         // accents are normalised away
      {"crème brûlée", "bru", true, {6, 7, 8}},  // positions count characters, not bytes
      {"ÉLAN", "éla", true, {0, 1, 2}},          // the pattern is normalised too
      {"\xff" "abc", "abc", true, {1, 2, 3}},     // an invalid byte is one character
      {"a\xc3" "b", "ab", true, {0, 2}},         // a cut sequence as well
      {"aab", "ab", true, {1, 2}},               // the first match, narrowed from its end
      {"main.cpp", "pm", false, {}},
      {"abc", "abcd", false, {}},
      {"abc", "", false, {}},
      {"", "a", false, {}},
  };
  for (const MatchCase& c : kCases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    FuzzyResult r = FuzzyMatch(LowerRunes(c.text), LowerRunes(c.pattern));
    EXPECT_EQ(r.score > 0, c.match);
    EXPECT_EQ(r.positions, c.positions);
  }
}

// Only a Latin letter with combining marks folds to its letter; any other
// character that decomposes (a Hangul syllable into its jamo, Cyrillic й
// into и and a breve) stays a character of its own.
TEST(FuzzyMatchTest, OnlyLatinLettersWithMarksFold) {
  struct FoldCase {
    std::string text, pattern;
    bool match;
  };
  const FoldCase kCases[] = {
      {"é", "e", true},     {"e", "é", true},     {"ḗ", "e", true},  // U+1E17: e, macron, acute
      {"Å", "a", true},     {"ǖ", "u", true},     {"가", "고", false},
      {"한", "하", false},  {"하늘", "한", false}, {"й", "и", false},
      {"и", "й", false},    {"й", "й", true},     {"가방", "가", true},
      {"\u0958", "\u0915", false},  // Devanagari qa is not ka, although it decomposes into ka and a nukta
  };
  for (const FoldCase& c : kCases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(FuzzyMatch(LowerRunes(c.text), LowerRunes(c.pattern)).score > 0, c.match);
  }
  // A syllable is found for itself, not for its first consonant.
  EXPECT_TRUE(FuzzyMatch(LowerRunes("고양이"), LowerRunes("가")).positions.empty());
}

TEST(FuzzyMatchTest, WordStartsAndRunsRankAboveScatteredLetters) {
  auto score = [](std::string_view text, std::string_view pat) {
    return FuzzyMatch(LowerRunes(text), LowerRunes(pat)).score;
  };
  EXPECT_GT(score("readme.md", "read"), score("rxexaxd", "read"));
  EXPECT_GT(score("my-file", "fi"), score("myxfxi", "fi"));
  // A very long gap still counts as a match.
  EXPECT_GT(score("a" + std::string(5000, 'x') + "b", "ab"), 0);
}

TEST(FuzzyMatchTest, LowerRunesDecodesAndLowerCases) {
  EXPECT_EQ(LowerRunes("AbÉ"), U"abé");
  EXPECT_EQ(LowerRunes("\xe2\x82"), U"\uFFFD\uFFFD");
}

// The composed form is NFC, and each of its characters knows the characters
// of the text as it is that it came from, also when marks were given out of
// their canonical order.
TEST(FuzzyMatchTest, ComposedRunesAreNfcAndKeepTheirOrigins) {
  struct Case {
    std::string text;
    std::u32string runes;
    std::vector<std::vector<int>> origins;  // per rune
  };
  const Case kCases[] = {
      {"Ab", U"ab", {{0}, {1}}},
      {"Cafe\xcc\x81", U"caf\u00e9", {{0}, {1}, {2}, {3, 4}}},
      {"\xe3\x81\x8b\xe3\x82\x99x", U"\u304cx", {{0, 1}, {2}}},                 // か U+3099 x
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", U"\ud55c", {{0, 1, 2}}},           // ᄒ ᅡ ᆫ
      {"\xed\x95\x9c", U"\ud55c", {{0}}},                                       // 한
      // a, U+0301, U+0323: the dot below (class 220) goes first and composes,
      // the acute (230) stays a mark of its own.
      {"a\xcc\x81\xcc\xa3", U"\u1ea1\u0301", {{0, 2}, {1}}},
      // A mark after a starter that composes with nothing stays itself.
      {"x\xcc\x81", U"x\u0301", {{0}, {1}}},
      {"\xff\xcc\x81", U"\ufffd\u0301", {{0}, {1}}},
      {"\xc3\x89", U"\u00e9", {{0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    MatchText m = ComposedRunes(c.text);
    EXPECT_EQ(m.runes, c.runes);
    ASSERT_EQ(m.originStart.size(), c.runes.size() + 1);
    std::vector<std::vector<int>> origins;
    for (size_t i = 0; i + 1 < m.originStart.size(); ++i) {
      origins.emplace_back(m.origins.begin() + m.originStart[i], m.origins.begin() + m.originStart[i + 1]);
    }
    EXPECT_EQ(origins, c.origins);
  }
  // A match reports the text's own characters, ascending and each once.
  EXPECT_EQ(FuzzyMatchText("a\xcc\x81\xcc\xa3" "b", QueryRunes("\xe1\xba\xa1\xcc\x81" "b")).positions,
            (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(FuzzyMatchText("\xe3\x81\x8b\xe3\x82\x99x", QueryRunes("\xe3\x81\x8c")).positions,
            (std::vector<int>{0, 1}));
  EXPECT_EQ(FuzzyMatchText("\xe3\x81\x8b\xe3\x82\x99x", QueryRunes("\xe3\x81\x8b")).score, 0);
}

}  // namespace
}  // namespace suggestion
