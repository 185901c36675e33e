// The checks and texts of `setbg` that can be tested on their own.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace cmd {

// "#" and 6 or 8 hexadecimal digits of either case. Errors: "color must
// start with #", "color must be in #RRGGBB or #RRGGBBAA format", "invalid hex
// color: encoding/hex: invalid byte: U+0047 'G'" (the first byte that is no
// hexadecimal digit).
base::Result<> validateHexColor(std::string_view color);

// A hex colour (validateHexColor's errors) or, lower-cased, one of the CSS
// colour names; otherwise "invalid color %q: must be a hex color (#RRGGBB or
// #RRGGBBAA) or a CSS color name".
base::Result<> validateColor(std::string_view color);

// path for the inside of a CSS url('...'): "'" as "\27 ", "\" as "\5c " and
// each control character as its hex escape ("\a " for a newline), so the
// path cannot end the text early; everything else unchanged.
std::string cssUrlPath(std::string_view path);

// A size for a centred image, as CSS's background-size takes it: "cover" or
// "contain" alone, or one or two values separated by spaces, each "auto", a
// length (a number and one of px, em, rem, ex, ch, vw, vh, vmin, vmax, cm,
// mm, q, in, pt, pc; a bare 0) or a percentage ("50%"); keywords and units
// in any case, numbers without sign or exponent. Otherwise "invalid size
// %q: must be cover, contain, or one or two values each auto, a length
// (<the units>) or a percentage".
base::Result<> validateBgSize(std::string_view size);

// The background text of an image: url('<path>') followed by " repeat"
// (tile), " no-repeat center/<size>" (center), or " center/cover no-repeat".
std::string imageBackground(std::string_view absPath, bool tile, bool center, std::string_view size);

}  // namespace cmd
