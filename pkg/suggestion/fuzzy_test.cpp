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
