// The fuzzy subsequence matcher of the suggestions: does every character of
// a pattern occur in a text, in order, and how well?
//
// Both sides are compared after Unicode normalisation: a character whose
// canonical decomposition is one Latin letter (U+0000-U+024F,
// U+1E00-U+1EFF) followed by nonspacing marks compares as that letter (so
// "e" matches "é"); every other character compares as itself (가 is not 고,
// й is not и). Texts and queries are composed (NFC) and lower-cased first
// (ComposedRunes, QueryRunes), so a name stored decomposed is found as its
// composed twin is. The score rewards matched
// characters at the start of the text or after a separator ("/", "-", "_",
// ".", blank) and runs of consecutive matches, and penalises gaps; its scale
// belongs to the matcher. Only its order means anything: a score above 0 is a
// match, and higher is better.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace suggestion {

// The text's characters, lower-cased. Bytes that are not valid UTF-8 each
// become U+FFFD, so every input has a defined character sequence.
std::u32string LowerRunes(std::string_view utf8);

// A text as the matcher compares it: the characters of its composed form
// (NFC), lower-cased, and for each of them the characters of the text as it
// is that it was composed from. A name stored decomposed (か and U+3099,
// ᄒ ᅡ ᆫ) and the same name composed (が, 한) give the same runes. Bytes
// that are not valid UTF-8 each become U+FFFD, one character each.
struct MatchText {
  std::u32string runes;
  // The origins of runes[i] are origins[originStart[i], originStart[i + 1]):
  // indices into the text's characters as RuneCount counts them, ascending.
  std::vector<uint32_t> originStart;
  std::vector<int> origins;
};
MatchText ComposedRunes(std::string_view utf8);

// A query's characters as a pattern: the runes of ComposedRunes, so a
// letter typed as a base and a combining mark (e, U+0301) is the one
// character é, normalised as the names are.
std::u32string QueryRunes(std::string_view utf8);

// How many characters LowerRunes makes of the text: the unit of a match's
// positions.
size_t RuneCount(std::string_view utf8);

struct FuzzyResult {
  int score = 0;               // 0: no match
  std::vector<int> positions;  // indices into the text's characters, ascending
};

// Matches pattern against text (both as from LowerRunes), forward, the
// shortest window that ends at the first complete match. An empty pattern
// matches nothing.
FuzzyResult FuzzyMatch(std::u32string_view text, std::u32string_view pattern);

// Matches pattern (from QueryRunes) against a text in its composed form
// (ComposedRunes), as FuzzyMatch does; the positions are those of the text
// as it is: every character that a matched character was composed from
// (both of か and U+3099 for が), ascending, each once.
FuzzyResult FuzzyMatchText(const MatchText& text, std::u32string_view pattern);
FuzzyResult FuzzyMatchText(std::string_view text, std::u32string_view pattern);

}  // namespace suggestion
