// The fuzzy subsequence matcher of the suggestions: does every character of
// a pattern occur in a text, in order, and how well?
//
// Both sides are compared after Unicode normalisation: each character is
// decomposed and stripped of its combining marks (so "e" matches "é"), and
// the caller lower-cases them first (LowerRunes). The score rewards matched
// characters at the start of the text or after a separator ("/", "-", "_",
// ".", blank) and runs of consecutive matches, and penalises gaps; its scale
// belongs to the matcher. Only its order means anything: a score above 0 is a
// match, and higher is better.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace suggestion {

// The text's characters, lower-cased. Bytes that are not valid UTF-8 each
// become U+FFFD, so every input has a defined character sequence.
std::u32string LowerRunes(std::string_view utf8);

struct FuzzyResult {
  int score = 0;               // 0: no match
  std::vector<int> positions;  // indices into the text's characters, ascending
};

// Matches pattern against text (both as from LowerRunes), forward, the
// shortest window that ends at the first complete match. An empty pattern
// matches nothing.
FuzzyResult FuzzyMatch(std::u32string_view text, std::u32string_view pattern);

}  // namespace suggestion
