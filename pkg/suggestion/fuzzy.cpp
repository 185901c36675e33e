/*
 * Decides whether a pattern occurs in a text as a subsequence, scores the match and reports which
 * characters took part. Text is decoded, brought to composed lower-case form with each rune tagged
 * by its source characters, matched on those runes, and the matched indices are then mapped back
 * through the tags. The three UTF-8 loops step over invalid bytes in the same way, which is what
 * keeps indices and counts in the same unit. Letters are folded to their unaccented form only at
 * comparison time, on both sides, so the stored runes keep their marks.
 */
#include "pkg/suggestion/fuzzy.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "pkg/base/strings.h"

namespace suggestion {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr int kScoreMatch = 16;
constexpr int kGapStart = -3;
constexpr int kGapExtension = -1;
// Half a match, 8; the bonuses built on it are 10 after white space, 9 after a delimiter and 7 for
// a digit after a letter.
constexpr int kBonusBoundary = kScoreMatch / 2;
constexpr int kBonusWhite = kBonusBoundary + 2;
constexpr int kBonusDelimiter = kBonusBoundary + 1;
constexpr int kBonusNonWord = kBonusBoundary;
constexpr int kBonusDigit = kBonusBoundary - 1;
// Comes to 4, the cost of a gap of two characters: the least that a further character of a run
// earns on top of kScoreMatch.
constexpr int kBonusConsecutive = -(kGapStart + kGapExtension);
constexpr int kFirstCharMultiplier = 2;

enum class CharClass { kWhite, kNonWord, kDelimiter, kLetter, kNumber };

// Expects lower-cased input: an ASCII capital would pass the letter test by and end as kNonWord,
// as "-", "_" and "." do. Beyond ASCII the Unicode category decides, and a combining mark falls to
// kNonWord.
CharClass ClassOf(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return CharClass::kWhite;
  if (c == '/' || c == ',' || c == ':' || c == ';' || c == '|') return CharClass::kDelimiter;
  if (c >= '0' && c <= '9') return CharClass::kNumber;
  if (c >= 'a' && c <= 'z') return CharClass::kLetter;
  if (c < 0x80) return CharClass::kNonWord;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::kNumber;
    case UTF8PROC_CATEGORY_ZS:
      return CharClass::kWhite;
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return CharClass::kLetter;
    default:
      return CharClass::kNonWord;
  }
}

bool IsWord(CharClass c) { return c == CharClass::kLetter || c == CharClass::kNumber; }

// For a letter or number the character before it counts: "f" earns 8 in "-f", 9 in "/f" and 0 in
// "af". A matched separator earns its bonus whatever stands before it.
int BonusFor(CharClass prev, CharClass cur) {
  if (IsWord(cur)) {
    switch (prev) {
      case CharClass::kWhite: return kBonusWhite;
      case CharClass::kDelimiter: return kBonusDelimiter;
      case CharClass::kNonWord: return kBonusBoundary;
      default: break;
    }
    if (prev == CharClass::kLetter && cur == CharClass::kNumber) return kBonusDigit;
    return 0;
  }
  if (cur == CharClass::kWhite) return kBonusWhite;
  return kBonusNonWord;
}

// The category test removes what lies in these ranges without being a cased letter, such as the
// sign × (U+00D7).
bool IsLatinLetter(char32_t c) {
  if (!(c <= 0x024F || (c >= 0x1E00 && c <= 0x1EFF))) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return false;
  }
}

// A Latin letter with marks folds to its letter (é -> e), so a searcher who
// types no accents still finds the name. Every other character is kept: a
// Hangul syllable decomposes into jamo and Cyrillic й into и and a breve, yet
// each is a letter of its own that no one types as its first part.
char32_t Normalize(char32_t c) {
  if (c < 0x80) return c;
  utf8proc_int32_t buf[8];
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8,
                                                      UTF8PROC_DECOMPOSE, &boundclass);
  // A result below 1 is an error, and one above 8 means that buf was too small to hold the parts;
  // either way the character stays as it is.
  if (n < 1 || n > 8) return c;
  const char32_t base = static_cast<char32_t>(buf[0]);
  if (!IsLatinLetter(base)) return c;
  for (utf8proc_ssize_t i = 1; i < n; ++i) {
    // One part that is not a nonspacing mark keeps the whole character. ǖ (U+01D6) gives u, U+0308
    // and U+0304, passes, and becomes u.
    if (utf8proc_category(buf[i]) != UTF8PROC_CATEGORY_MN) return c;
  }
  return base;
}

}  // namespace

std::u32string LowerRunes(std::string_view utf8) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    if (*p < 0x80) {
      out.push_back(static_cast<unsigned char>(base::ToLowerAscii(static_cast<char>(*p))));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Skipping a single byte guarantees progress and lets the rest of a cut sequence be judged
    // afresh. ComposedRunes and RuneCount must skip alike, or positions would shift after an
    // invalid byte.
    if (n <= 0) {
      out.push_back(kReplacement);
      ++p;
      --left;
      continue;
    }
    out.push_back(static_cast<char32_t>(utf8proc_tolower(cp)));
    p += n;
    left -= n;
  }
  return out;
}

namespace {

// The composite that starter and c make (canonical composition, Hangul
// included), or 0 when they make none.
char32_t ComposePair(char32_t starter, char32_t c) {
  utf8proc_int32_t pair[2] = {static_cast<utf8proc_int32_t>(starter), static_cast<utf8proc_int32_t>(c)};
  // The call rewrites the pair in place and returns its new length, so 1 means that the two
  // merged: e and U+0301 leave U+00E9 in pair[0].
  if (utf8proc_normalize_utf32(pair, 2, UTF8PROC_COMPOSE) != 1) return 0;
  return static_cast<char32_t>(pair[0]);
}

int CombiningClass(char32_t c) {
  // No character below U+0300 has a combining class other than 0, so the lookup can be skipped.
  return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

}  // namespace

// Normalises step by step because the source index has to travel with each code point through
// reordering and merging.
MatchText ComposedRunes(std::string_view utf8) {
  MatchText out;
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Nothing to compose, and each character is its own origin.
    out.runes = LowerRunes(utf8);
    // One entry more than there are runes, so that the last rune also has an end; resize leaves
    // entry 0 at 0.
    out.originStart.resize(out.runes.size() + 1);
    out.origins.resize(out.runes.size());
    for (size_t i = 0; i < out.runes.size(); ++i) {
      out.originStart[i + 1] = static_cast<uint32_t>(i + 1);
      out.origins[i] = static_cast<int>(i);
    }
    return out;
  }
  // Canonical decomposition, each code point tagged with the index of the
  // character of the text it came from (an invalid byte is one character,
  // U+FFFD, as LowerRunes counts it).
  struct Tagged {
    char32_t c;
    int origin;
  };
  std::vector<Tagged> decomposed;
  decomposed.reserve(utf8.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  for (int index = 0; left > 0; ++index) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = kReplacement;
      n = 1;
    }
    p += n;
    left -= n;
    utf8proc_int32_t buf[8];
    int boundclass = 0;
    const utf8proc_ssize_t parts = utf8proc_decompose_char(cp, buf, 8, UTF8PROC_DECOMPOSE, &boundclass);
    if (parts < 1 || parts > 8) {
      decomposed.push_back({static_cast<char32_t>(cp), index});
      continue;
    }
    // The parts share one index: é yields e and U+0301, both tagged with the position of é.
    for (utf8proc_ssize_t i = 0; i < parts; ++i) decomposed.push_back({static_cast<char32_t>(buf[i]), index});
  }
  // Canonical order: each run of marks sorted by combining class, stably.
  for (size_t i = 0; i < decomposed.size();) {
    if (CombiningClass(decomposed[i].c) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < decomposed.size() && CombiningClass(decomposed[end].c) != 0) ++end;
    // Stable, because the order of marks of equal class carries meaning. a, U+0301 (230), U+0323
    // (220) becomes a, U+0323, U+0301 with origins 0, 2, 1.
    std::stable_sort(decomposed.begin() + static_cast<std::ptrdiff_t>(i), decomposed.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Tagged& a, const Tagged& b) { return CombiningClass(a.c) < CombiningClass(b.c); });
    i = end;
  }
  // Canonical composition: a character joins the last starter unless a
  // character between them blocks it; what joins gives its origin to the
  // composite.
  std::vector<char32_t> composed;
  // Runs parallel to composed: from[i] holds the origins of composed[i], so both must grow
  // together.
  std::vector<std::vector<int>> from;
  composed.reserve(decomposed.size());
  from.reserve(decomposed.size());
  std::optional<size_t> starter;
  int lastClass = 0;
  for (const Tagged& t : decomposed) {
    const int cls = CombiningClass(t.c);
    if (starter) {
      const bool adjacent = *starter + 1 == composed.size();
      // lastClass belongs to the last character kept apart. After a kept mark of class 220, one of
      // 230 may still join the starter, while a second 230 after a kept 230 may not. A character
      // of class 0 joins only when adjacent, as Hangul vowels and final consonants do.
      const bool blocked = !adjacent && (lastClass == 0 || lastClass >= cls);
      if (!blocked) {
        if (char32_t both = ComposePair(composed[*starter], t.c); both != 0) {
          composed[*starter] = both;
          from[*starter].push_back(t.origin);
          // Skipping the rest leaves starter and lastClass alone, so a merged mark blocks nothing
          // that follows.
          continue;
        }
      }
    }
    // Taken before the push, so it is the index the new character is about to get.
    if (cls == 0) starter = composed.size();
    composed.push_back(t.c);
    from.push_back({t.origin});
    lastClass = cls;
  }
  out.runes.reserve(composed.size());
  out.originStart.reserve(composed.size() + 1);
  out.originStart.push_back(0);
  for (size_t i = 0; i < composed.size(); ++i) {
    // Lower-casing comes after composing and maps one code point to one, so runes and origins stay
    // aligned.
    out.runes.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(composed[i]))));
    std::sort(from[i].begin(), from[i].end());
    // A character taken apart and put together again lists its index once per part: é alone gives
    // {0, 0}, which becomes {0}.
    from[i].erase(std::unique(from[i].begin(), from[i].end()), from[i].end());
    out.origins.insert(out.origins.end(), from[i].begin(), from[i].end());
    out.originStart.push_back(static_cast<uint32_t>(out.origins.size()));
  }
  return out;
}

// The origins are dropped, since positions are reported for the text and not for the pattern.
std::u32string QueryRunes(std::string_view utf8) { return ComposedRunes(utf8).runes; }

FuzzyResult FuzzyMatchText(const MatchText& text, std::u32string_view pattern) {
  FuzzyResult m = FuzzyMatch(text.runes, pattern);
  std::vector<int> positions;
  positions.reserve(m.positions.size());
  for (int i : m.positions) {
    const auto at = static_cast<size_t>(i);
    positions.insert(positions.end(), text.origins.begin() + text.originStart[at],
                     text.origins.begin() + text.originStart[at + 1]);
  }
  // Reordered marks can give one character's origins after the next one's.
  std::sort(positions.begin(), positions.end());
  // One source character can end up in two runes: á (U+00E1) followed by U+0323 becomes ạ and a
  // separate U+0301. Matching both collects 0, 1, 0, which leaves 0, 1.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  m.positions = std::move(positions);
  return m;
}

FuzzyResult FuzzyMatchText(std::string_view text, std::u32string_view pattern) {
  return FuzzyMatchText(ComposedRunes(text), pattern);
}

size_t RuneCount(std::string_view utf8) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_ssize_t n = 1;
    if (*p >= 0x80) {
      utf8proc_int32_t cp = 0;
      n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) n = 1;
    }
    ++count;
    p += n;
    left -= n;
  }
  return count;
}

// Makes two passes to find a window and one to score it, so the work grows linearly with the text.
// Only the window at the first complete match is scored; a later occurrence is not tried, even if
// it would score higher.
FuzzyResult FuzzyMatch(std::u32string_view text, std::u32string_view pattern) {
  FuzzyResult res;
  // Returns score 0 without positions. The empty check also protects the access to pat[pidx]
  // below.
  if (pattern.empty() || text.size() < pattern.size()) return res;
  std::u32string pat(pattern);
  for (char32_t& c : pat) c = Normalize(c);

  // The first complete match, forward...
  size_t pidx = 0, sidx = 0, eidx = 0;
  bool found = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Normalize(text[i]) != pat[pidx]) continue;
    if (pidx == 0) sidx = i;
    if (++pidx == pat.size()) {
      eidx = i + 1;
      found = true;
      break;
    }
  }
  if (!found) return res;
  // ...then narrowed from its end back to the latest start.
  size_t back = pat.size();
  // The decrement sits in the condition so that the unsigned index stops at sidx without wrapping.
  // For "aab" and "ab" the window 0 to 3 is walked from b at 2 to a at 1, and sidx becomes 1.
  for (size_t i = eidx; i-- > sidx;) {
    if (Normalize(text[i]) == pat[back - 1] && --back == 0) {
      sidx = i;
      break;
    }
  }

  int score = 0;
  bool inGap = false;
  int consecutive = 0;
  int firstBonus = 0;
  // The start of the text counts as following white space, so a match there gets the highest
  // bonus, 10, doubled to 20 for the first pattern character.
  CharClass prevClass = sidx > 0 ? ClassOf(Normalize(text[sidx - 1])) : CharClass::kWhite;
  pidx = 0;
  res.positions.reserve(pat.size());
  for (size_t i = sidx; i < eidx; ++i) {
    char32_t c = Normalize(text[i]);
    CharClass cls = ClassOf(c);
    if (pidx < pat.size() && c == pat[pidx]) {
      res.positions.push_back(static_cast<int>(i));
      score += kScoreMatch;
      int bonus = BonusFor(prevClass, cls);
      if (consecutive == 0) {
        firstBonus = bonus;
      } else {
        // A stronger boundary inside a run takes over as the bonus that the rest of the run
        // inherits.
        if (bonus >= kBonusBoundary && bonus > firstBonus) firstBonus = bonus;
        // In "ab" matched by "ab", a gives 16 + 20 and b inherits 10 for 16 + 10, in total 62. In
        // "axb" the gap costs 3 and b earns no bonus: 36 - 3 + 16 = 49.
        bonus = std::max({bonus, firstBonus, kBonusConsecutive});
      }
      score += pidx == 0 ? bonus * kFirstCharMultiplier : bonus;
      inGap = false;
      ++consecutive;
      ++pidx;
    } else {
      // A gap of n characters costs 3 + (n - 1). It also ends the run, so the next match starts
      // with its own bonus.
      score += inGap ? kGapExtension : kGapStart;
      inGap = true;
      consecutive = 0;
      firstBonus = 0;
    }
    // Updated for skipped characters too, so that a match right after a skipped "-" still counts
    // as a word start.
    prevClass = cls;
  }
  // Long gaps must not turn a match into a miss.
  res.score = std::max(score, 1);
  return res;
}

}  // namespace suggestion
