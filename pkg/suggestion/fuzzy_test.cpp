#include "pkg/suggestion/fuzzy.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace suggestion
