/*
 * Holds the fixed tables behind two lookups: a map of CSS colour names and a matcher for secret
 * names. Each accessor returns a reference to one function-local static, so callers share a single
 * object that lives until the program ends. The colour map is filled by a lambda on the first
 * call, while the matcher is a stateless constant whose rule lives entirely in its match method.
 */
#include "cmd/kuv/cmd/kuvcmd-tables.h"

#include <string_view>

namespace cmd {

const std::map<std::string, bool, std::less<>>& cssColorNames() {
  static const std::map<std::string, bool, std::less<>> names = [] {
    constexpr std::string_view kNames[] = {
        "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black",
        "blanchedalmond", "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse",
        "chocolate", "coral", "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue", "darkcyan",
        "darkgoldenrod", "darkgray", "darkgreen", "darkkhaki", "darkmagenta", "darkolivegreen",
        "darkorange", "darkorchid", "darkred", "darksalmon", "darkseagreen", "darkslateblue",
        "darkslategray", "darkturquoise", "darkviolet", "deeppink", "deepskyblue", "dimgray",
        "dodgerblue", "firebrick", "floralwhite", "forestgreen", "fuchsia", "gainsboro", "ghostwhite",
        "gold", "goldenrod", "gray", "green", "greenyellow", "honeydew", "hotpink", "indianred",
        "indigo", "ivory", "khaki", "lavender", "lavenderblush", "lawngreen", "lemonchiffon",
        "lightblue", "lightcoral", "lightcyan", "lightgoldenrodyellow", "lightgray", "lightgreen",
        "lightpink", "lightsalmon", "lightseagreen", "lightskyblue", "lightslategray", "lightsteelblue",
        "lightyellow", "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine",
        "mediumblue", "mediumorchid", "mediumpurple", "mediumseagreen", "mediumslateblue",
        "mediumspringgreen", "mediumturquoise", "mediumvioletred", "midnightblue", "mintcream",
        "mistyrose", "moccasin", "navajowhite", "navy", "oldlace", "olive", "olivedrab", "orange",
        "orangered", "orchid", "palegoldenrod", "palegreen", "paleturquoise", "palevioletred",
        "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue", "purple", "red", "rosybrown",
        "royalblue", "saddlebrown", "salmon", "sandybrown", "seagreen", "seashell", "sienna", "silver",
        "skyblue", "slateblue", "slategray", "snow", "springgreen", "steelblue", "tan", "teal",
        "thistle", "tomato", "turquoise", "violet", "wheat", "white", "whitesmoke", "yellow",
        "yellowgreen",
    };
    std::map<std::string, bool, std::less<>> m;
    // The conversion is spelled out because std::string's constructor from a string_view is
    // explicit. emplace ignores a key already present, so a repeated name would do no harm.
    for (std::string_view n : kNames) m.emplace(std::string(n), true);
    return m;
  }();
  return names;
}

namespace {

// Compares ASCII ranges instead of calling std::isalpha, so the answer does not depend on the
// locale or on whether char is signed.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool SecretNamePattern::FullMatch(std::string_view name) const {
  // The empty test must come first, since front() on an empty view is undefined. "9K" fails here
  // on its first character.
  if (name.empty() || !IsLetter(name.front())) return false;
  // A one-letter name such as "K" leaves an empty rest, so the loop is skipped and the name
  // matches.
  for (char c : name.substr(1)) {
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

const SecretNamePattern& secretNameRe() {
  static constexpr SecretNamePattern pattern;
  return pattern;
}

}  // namespace cmd
