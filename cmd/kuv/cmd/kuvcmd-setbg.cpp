// The background command: sets, changes or clears the background of a tab
// (or of the object that --block names).

#include "cmd/kuv/cmd/kuvcmd-setbg.h"

#include <iterator>
#include <string>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-meta.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-tables.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace cmd {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as the hexadecimal decoder names it: "U+0047 'G'", the character
// left out when it is not printable.
std::string NameByte(unsigned char c) {
  // The byte is read as the code point of the same number, so 0xa1 and up count as printable,
  // except the soft hyphen 0xad. AppendRune then adds the character rather than the raw byte:
  // 0xc3, the first byte of a UTF-8 "é", is named U+00C3 'Ã'.
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return fmt::format("U+{:04X}", c);
  std::string ch;
  base::AppendRune(&ch, c);
  return fmt::format("U+{:04X} '{}'", c, ch);
}

}  // namespace

// Accepts "#" followed by exactly six or eight hex digits in either case, and reports the first
// byte that is not one. The sizes count bytes with the "#" included, so the short form "#fff" (4)
// is refused, while "#ééé" (7 bytes) passes the length test and fails on its first byte after the
// "#".
base::Result<> validateHexColor(std::string_view color) {
  if (!color.starts_with('#')) return base::Error("color must start with #");
  if (color.size() != 7 && color.size() != 9) return base::Error("color must be in #RRGGBB or #RRGGBBAA format");
  for (char c : color.substr(1)) {
    if (!IsHexDigit(c)) {
      return base::Errorf("invalid hex color: encoding/hex: invalid byte: {}", NameByte(static_cast<unsigned char>(c)));
    }
  }
  return base::Ok();
}

// Anything that starts with "#" is judged as a hex color alone and never looked up as a name.
// Names match regardless of ASCII case because the lookup lower-cases them first; the caller's
// string stays as it was typed.
base::Result<> validateColor(std::string_view color) {
  if (color.starts_with('#')) return validateHexColor(color);
  if (cssColorNames().count(base::ToLowerAscii(color)) == 0) {
    return base::Errorf("invalid color {}: must be a hex color (#RRGGBB or #RRGGBBAA) or a CSS color name",
                        base::Q(color));
  }
  return base::Ok();
}

// Makes a path fit to stand between the single quotes that imageBackground puts around it; a
// double quote or a parenthesis is harmless there and passes through. Bytes from 0x80 up are
// copied too, which keeps UTF-8 sequences whole.
std::string cssUrlPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // A hex escape ends at its blank, so the next character cannot be read
    // as one more hex digit.
    if (c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) {
      // The apostrophe in "it's.png" is 0x27, so the result is "it\27 s.png"; unescaped, it would
      // end the url string early.
      out += fmt::format("\\{:x} ", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

// The length units of CSS, lower-case (units are read regardless of case).
constexpr std::string_view kCssLengthUnits[] = {"px", "em",   "rem",  "ex", "ch", "vw", "vh", "vmin",
                                                "vmax", "cm", "mm", "q",  "in", "pt", "pc"};

// A number of CSS without sign or exponent: digits, a point and digits, or
// both ("12", "0.5", ".5", "3."); the rest of the value is left in *rest.
bool TakeCssNumber(std::string_view value, std::string_view* rest) {
  size_t i = 0;
  size_t digits = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
  // The point is consumed even when no digit follows, and one counter covers both sides of it.
  // "1.5em" gives two digits and leaves "em"; "1.2.3" leaves ".3", which matches no unit.
  if (i < value.size() && value[i] == '.') {
    ++i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
  }
  // A lone point, an empty value or a leading sign ends here, with *rest left untouched.
  if (digits == 0) return false;
  *rest = value.substr(i);
  return true;
}

// One value of a background size: auto, a length or a percentage. A bare
// number is a length only when it is zero.
bool IsBgSizeValue(std::string_view value) {
  if (base::EqualFoldAscii(value, "auto")) return true;
  std::string_view unit;
  if (!TakeCssNumber(value, &unit)) return false;
  if (unit == "%") return true;
  // With no unit left, the value holds only digits and at most one point, so looking for a
  // character other than "0" and "." tells zero from the rest: "0" and "0.0" pass, "10" does not.
  if (unit.empty()) return value.find_first_not_of("0.") == std::string_view::npos;
  for (std::string_view u : kCssLengthUnits) {
    if (base::EqualFoldAscii(unit, u)) return true;
  }
  return false;
}

}  // namespace

// Checks a size before imageBackground pastes it unescaped into the background value. The keywords
// cover and contain count only as the entire string: "cover auto" fails, because IsBgSizeValue
// knows neither keyword.
base::Result<> validateBgSize(std::string_view size) {
  if (base::EqualFoldAscii(size, "cover") || base::EqualFoldAscii(size, "contain")) return base::Ok();
  // Values are separated by spaces; any other character is refused, so
  // nothing can end the declaration or start another.
  std::vector<std::string_view> words;
  for (std::string_view rest = size; !rest.empty();) {
    const size_t space = rest.find(' ');
    // A space at position 0 means a leading or repeated space and yields no word, so "50%  auto"
    // still gives two. When no space is left, substr takes all that remains.
    if (space != 0) words.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  // An empty string, or one of spaces alone, yields no words and is refused.
  bool ok = !words.empty() && words.size() <= 2;
  for (std::string_view w : words) ok = ok && IsBgSizeValue(w);
  if (ok) return base::Ok();
  return base::Errorf(
      "invalid size {}: must be cover, contain, or one or two values each auto, a length ({}) or a percentage",
      base::Q(size), base::Join(std::vector<std::string>(std::begin(kCssLengthUnits), std::end(kCssLengthUnits)), ", "));
}

// Builds the CSS background value. The size matters only with center: "/a/b.png" centered at 50%
// gives "url('/a/b.png') no-repeat center/50%". With neither flag the image covers the area. The
// size must have passed validateBgSize, as it goes in unchanged.
std::string imageBackground(std::string_view absPath, bool tile, bool center, std::string_view size) {
  std::string bg = fmt::format("url('{}')", cssUrlPath(absPath));
  if (tile) return bg + " repeat";
  if (center) return fmt::format("{} no-repeat center/{}", bg, size);
  return bg + " center/cover no-repeat";
}

namespace {

// Flag storage, bound in registerSetBg and read by setBgRun and imageArgBackground. A variable
// that holds its default does not tell whether the flag was given; setBgRun asks cmd.Changed for
// that.
double setBgOpacity = 0.5;
bool setBgTile = false;
bool setBgCenter = false;
std::string setBgSize = "auto";
bool setBgClear = false;
bool setBgPrint = false;
std::string setBgBorderColor;
std::string setBgActiveBorderColor;

constexpr int64_t kSetBgTimeoutMs = 2000;

// Turns an image argument into a background value. The path is made absolute because a relative
// one has meaning only in this command's working directory, while the result is stored as
// metadata. It must be valid UTF-8 before it can go into that text.
base::Result<std::string> imageArgBackground(const std::string& arg) {
  auto expanded = vornbase::ExpandHomeDir(arg);
  if (!expanded) return base::Errorf("resolving image path: {}", expanded.error());
  auto abs = vornbase::AbsPath(*expanded);
  if (!abs) return base::Errorf("resolving image path: {}", abs.error());
  if (auto r = checkUtf8(*abs); !r) return r.error();
  auto info = fileutil::Stat(*abs);
  if (!info) return base::Errorf("cannot access image file: {}", info.error());
  if (info->IsDir()) return base::Error("path is a directory, not an image file");
  const std::string mimeType = fileutil::DetectMimeType(*abs, &*info, true);
  static const std::string_view kImageTypes[] = {"image/gif", "image/png", "image/jpeg", "image/webp", "image/svg+xml"};
  bool ok = false;
  // The comparison is exact, so any other image type is refused, as is a listed type with
  // parameters after it.
  for (std::string_view t : kImageTypes) ok = ok || mimeType == t;
  if (!ok) return base::Errorf("file does not appear to be a valid image (detected type: {})", mimeType);
  return imageBackground(*abs, setBgTile, setBgCenter, setBgSize);
}

// Checks the flags, builds one metadata object, then prints it or sends it as a single update.
// Every check on colors, size, opacity and image comes before the send, so a refused argument
// leaves the background as it was.
base::Result<> setBgRun(cli::Command& cmd, const std::vector<std::string>& args) {
  // Checked on every run, even when the argument is a color and the size goes unused; the default
  // "auto" passes.
  if (auto r = validateBgSize(setBgSize); !r) return base::Errorf("--size: {}", r.error());
  const bool borderGiven = cmd.Changed("border-color");
  const bool activeBorderGiven = cmd.Changed("active-border-color");
  if (borderGiven) {
    if (auto r = validateColor(setBgBorderColor); !r) return base::Errorf("--border-color: {}", r.error());
  }
  if (activeBorderGiven) {
    if (auto r = validateColor(setBgActiveBorderColor); !r) {
      return base::Errorf("--active-border-color: {}", r.error());
    }
  }
  const bool opacityGiven = cmd.Changed("opacity");
  const bool clearGiven = cmd.Changed("clear");
  // The flag itself refuses what is not finite.
  const bool opacityOutOfRange = setBgOpacity < 0.0 || setBgOpacity > 1.0;

  json::Object meta;
  if (!args.empty()) {
    if (args.size() > 1) {
      OutputHelpMessage(cmd);
      return base::Error("too many arguments");
    }
    // The same entry that the --clear branch sends to remove a background; here it travels in one
    // update with the new values. The next key is sent as an explicit null, not left out.
    meta["bg:*"] = json::Value(true);
    meta["tab:background"] = json::Value();
    if (opacityOutOfRange) return base::Error("opacity must be between 0.0 and 1.0");
    // Sent with every new background: without --opacity, "setbg blue" sends 0.5.
    meta["bg:opacity"] = json::Value(setBgOpacity);
    const std::string& arg = args[0];
    std::string bg;
    // Colors win over files: a file named "blue" or "#1.png" has to be given as "./blue" or
    // "./#1.png" to be taken as a path.
    if (arg.starts_with('#')) {
      if (auto r = validateHexColor(arg); !r) return r;
      bg = arg;
    } else if (std::string lower = base::ToLowerAscii(arg); cssColorNames().count(lower) != 0) {
      bg = std::move(lower);
    } else {
      auto image = imageArgBackground(arg);
      if (!image) return image.error();
      bg = std::move(*image);
    }
    meta["bg"] = json::Value(std::move(bg));
  } else if (opacityGiven || clearGiven || borderGiven || activeBorderGiven) {
    if (opacityOutOfRange) return base::Error("opacity must be between 0.0 and 1.0");
    // Clearing takes precedence over --opacity, whose value is then not sent.
    if (setBgClear) {
      meta["bg:*"] = json::Value(true);
    } else if (opacityGiven) {
      meta["bg:opacity"] = json::Value(setBgOpacity);
    }
  } else {
    // --tile, --center, --size and --print do not count as a change, so any of them without an
    // argument ends here.
    OutputHelpMessage(cmd);
    return base::Error("setbg requires an image path or color value");
  }
  // Added after the branches, so border colors go along with a new background, an opacity change
  // or --clear alike. They are sent as typed, whereas a background color name is sent in lower
  // case.
  if (borderGiven) meta["bg:bordercolor"] = json::Value(setBgBorderColor);
  if (activeBorderGiven) meta["bg:activebordercolor"] = json::Value(setBgActiveBorderColor);

  const json::Value wire(std::move(meta));
  // Printing returns before the target is resolved, so --print neither looks up --block nor
  // changes anything.
  if (setBgPrint) {
    if (auto r = checkWireNumbers(wire); !r) return base::Errorf("error formatting metadata: {}", r.error());
    return WriteJsonStdout(wire);
  }
  auto oref = resolveSimpleId(blockArg);
  if (!oref) return oref.error();
  if (auto r = checkWireNumbers(wire); !r) return base::Errorf("setting background: {}", r.error());
  kuvrpc::CommandSetMetaData data{.ORef = *oref, .Meta = vornobj::MetaMapType(wire.AsObject())};
  const kuvrpc::RpcOpts opts{.Timeout = kSetBgTimeoutMs};
  if (auto r = kuvclient::SetMetaCommand(rpcClient, data, &opts); !r) {
    return base::Errorf("setting background: {}", r.error());
  }
  WriteStdout("background set\n");
  return base::Ok();
}

// The use line and the help name --scale, which is no flag (--size is).
// The argument count is checked by the run function, after the help.
constinit cli::LazyCommand setBgCmd([] {
  return cli::CommandSpec{
      .Use = "setbg [--opacity value] [--tile|--center] [--scale value] [--border-color color] "
             "[--active-border-color color] (image-path|\"#color\"|color-name)",
      .Short = "set background image or color for a tab",
      .Long =
          "Set a background image or color for a tab. Colors can be specified as:\n"
          "  - A quoted hex value like \"#ff0000\" (quotes required to prevent # being interpreted as a shell comment)\n"
          "  - A CSS color name like \"blue\" or \"forestgreen\"\n"
          "Or provide a path to a supported image file (jpg, png, gif, webp, or svg).\n"
          "\n"
          "You can also:\n"
          "  - Use --clear to remove the background\n"
          "  - Use --opacity without other arguments to change just the opacity\n"
          "  - Use --center for centered images without scaling (good for logos)\n"
          "  - Use --scale with --center to control image size\n"
          "  - Use --border-color to set the block frame border color\n"
          "  - Use --active-border-color to set the block frame focused border color\n"
          "  - Use --print to see the metadata without applying it",
      .Needs = kNeedsHost | kNeedsTabBlock,
      .RunE = setBgRun,
  };
});

}  // namespace

// Each default here repeats the initializer of the variable it is bound to; the two have to change
// together.
void registerSetBg(cli::Command& root) {
  setBgCmd->Flags().Float64Var(&setBgOpacity, "opacity", "", 0.5, "background opacity (0.0-1.0)");
  setBgCmd->Flags().BoolVar(&setBgTile, "tile", "", false, "tile the background image");
  setBgCmd->Flags().BoolVar(&setBgCenter, "center", "", false, "center the image without scaling");
  setBgCmd->Flags().StringVar(&setBgSize, "size", "", "auto", "size for centered images (px, %, or auto)");
  setBgCmd->Flags().BoolVar(&setBgClear, "clear", "", false, "clear the background");
  setBgCmd->Flags().BoolVar(&setBgPrint, "print", "", false, "print the metadata without applying it");
  setBgCmd->Flags().StringVar(&setBgBorderColor, "border-color", "", "",
                             "block frame border color (#RRGGBB, #RRGGBBAA, or CSS color name)");
  setBgCmd->Flags().StringVar(&setBgActiveBorderColor, "active-border-color", "", "",
                             "block frame focused border color (#RRGGBB, #RRGGBBAA, or CSS color name)");
  // imageBackground tests tile first, so without this rule a --center given along with --tile
  // would be dropped silently.
  setBgCmd->MarkFlagsMutuallyExclusive({"tile", "center"});
  root.AddCommand(*setBgCmd);
}

}  // namespace cmd
