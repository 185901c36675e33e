/*
 * Turns command-line text into typed flag values and keeps the flags of a command. Each declaring
 * function builds a Flag, points it at the caller's variable or at storage inside the flag,
 * records the default and hands it to Add, which validates it, stores the default and takes
 * ownership. During a run, Set parses one occurrence and writes through that pointer, and the
 * typed reads go through the same pointer. Reset restores the default and clears the changed mark,
 * on which the handling of string arrays depends. The number parsers stand alone and report only a
 * reason, without a flag name.
 */
#include "pkg/cli/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/base/strings.h"

namespace cli {
namespace {

// Built on first use and shared by all the parsers, which return it as it is.
const base::Error& ErrSyntax() {
  static const base::Error err("invalid syntax");
  return err;
}

const base::Error& ErrRange() {
  static const base::Error err("value out of range");
  return err;
}

bool IsHexDigit(char c) {
  const char l = base::ToLowerAscii(c);
  return base::IsAsciiDigit(c) || (l >= 'a' && l <= 'f');
}

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOk(std::string_view s) {
  // Only the class of the previous character matters. "1_000" and "0x_1p3" pass; "_1" fails
  // because nothing precedes the underscore, "1__0" at the second underscore, and "1_" at the
  // final test.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? base::ToLowerAscii(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    if (base::IsAsciiDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must also be followed by a digit, so "1_.5" and "1_e5" fail here. "1e_5" fails
    // one character later than its 'e', which counts as other in a decimal number.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = base::ToLowerAscii(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Larger than every base in use, so the caller's single test against the base refuses both
  // non-digits and digits too large for it, such as '8' in octal.
  return 99;
}

}  // namespace

const char* KindName(FlagKind k) {
  switch (k) {
    case FlagKind::kBool: return "bool";
    case FlagKind::kString: return "string";
    case FlagKind::kStringArray: return "stringArray";
    case FlagKind::kInt: return "int";
    case FlagKind::kInt64: return "int64";
    case FlagKind::kFloat64: return "float64";
  }
  // Reached only by a value outside the enum.
  return "?";
}

// Accepts exactly these spellings; "tRUE", "yes" and the empty text are syntax errors.
base::Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return ErrSyntax();
}

// Strips the sign, picks the base, then gathers the magnitude in an unsigned number and applies
// the sign last, so that the most negative value needs no wider type.
base::Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ErrSyntax();

  int base = 10;
  bool prefixed = false;  // a base prefix counts as a digit before a '_'
  // "0x1F" is 31 and "010" is 8, while "08" is a syntax error because 8 is no octal digit. A lone
  // "0" is too short for this branch and stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = base::ToLowerAscii(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      prefixed = true;
      if (s.empty()) return ErrSyntax();
    } else {
      base = 8;  // a leading 0 stays a digit of the octal number
    }
  }

  // Digits with '_' only between two digits (or the prefix and a digit).
  uint64_t value = 0;
  bool overflow = false;
  bool lastWasDigit = prefixed;
  bool sawDigit = false;
  // The negative side reaches one further: "-9223372036854775808" is valid, while the same digits
  // without the sign are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  for (char c : s) {
    if (c == '_') {
      if (!lastWasDigit) return ErrSyntax();
      lastWasDigit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return ErrSyntax();
    lastWasDigit = true;
    sawDigit = true;
    // Scanning goes on after an overflow so that a bad character further on is still reported as a
    // syntax error rather than a range error.
    if (overflow) continue;
    // Tests value * base + d against the limit without computing it, as the product itself could
    // wrap. For a positive decimal with value 922337203685477580, the digit 7 gives the quotient
    // 922337203685477580 and passes; the digit 8 gives 922337203685477579 and overflows.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Catches a trailing underscore, as in "1_", and a prefix with no digit after it, as in "0x_".
  if (!sawDigit || !lastWasDigit) return ErrSyntax();
  if (overflow) return ErrRange();
  if (negative) {
    // This magnitude does not fit a positive int64_t, so it cannot take the cast and negation
    // below.
    if (value == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

// Works in three steps: check the grammar by hand, remove the underscores, and let strtod compute
// the value.
base::Result<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  // The named values are settled before the digit scan, which knows no letters but hex digits. A
  // signed "nan" falls through to it and fails for want of digits.
  if (base::EqualFoldAscii(s, "inf") || base::EqualFoldAscii(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!sign && base::EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Checked here so that strtod sees only the text of this grammar (no
  // blanks, no "nan(...)", no hexadecimal mantissa without its exponent).
  bool hex = false;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && base::ToLowerAscii(s[1]) == 'x') {
    hex = true;
    i = 2;
  }
  bool sawDigits = false;
  bool sawDot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Skipped here wherever it stands; UnderscoresOk judges the positions once the rest of the
    // text is known to be well formed.
    if (c == '_') continue;
    if (c == '.') {
      if (sawDot) return ErrSyntax();
      sawDot = true;
      continue;
    }
    if (hex ? IsHexDigit(c) : base::IsAsciiDigit(c)) {
      sawDigits = true;
      continue;
    }
    break;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  if (!sawDigits) return ErrSyntax();
  // In a hexadecimal mantissa 'e' is a digit, so the exponent is marked by 'p' and is a power of
  // two: "0x1.8p3" is 1.5 * 8 = 12.
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && base::ToLowerAscii(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent must start with a digit after its optional sign, which refuses "1e", "1e+" and
    // "1e_5".
    if (i >= s.size() || !base::IsAsciiDigit(s[i])) return ErrSyntax();
    while (i < s.size() && (base::IsAsciiDigit(s[i]) || s[i] == '_')) ++i;
  } else if (hex) {
    return ErrSyntax();
  }
  if (i != s.size()) return ErrSyntax();
  if (!UnderscoresOk(text)) return ErrSyntax();

  // strtod would stop at an underscore, and it needs a terminated string, which a string_view does
  // not promise.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ErrSyntax();
  // Underflow to zero or a subnormal is a value; only overflow is refused.
  if (errno == ERANGE && std::isinf(v)) return ErrRange();
  return v;
}

// Leaves all the value pointers null. The declaring functions of FlagSet set the one that fits the
// kind before Add, whose Reset writes through it.
Flag::Flag(FlagKind kind, std::string name, std::string shorthand, std::string usage)
    : kind_(kind), name_(std::move(name)), shorthand_(std::move(shorthand)), usage_(std::move(usage)) {}

// Both integer kinds show as "int" in help, unlike in KindName, which tells them apart.
std::string_view Flag::TypeWord() const {
  switch (kind_) {
    case FlagKind::kBool: return "";
    case FlagKind::kString: return "string";
    case FlagKind::kStringArray: return "stringArray";
    case FlagKind::kInt: return "int";
    case FlagKind::kInt64: return "int";
    case FlagKind::kFloat64: return "float";
  }
  return "";
}

// Array elements are joined by commas without quoting: "a" and "b" give [a,b].
std::string Flag::DefaultText() const {
  switch (kind_) {
    case FlagKind::kBool: return defBool_ ? "true" : "false";
    case FlagKind::kString: return defString_;
    case FlagKind::kStringArray: {
      std::string out = "[";
      for (size_t i = 0; i < defStrings_.size(); ++i) {
        if (i > 0) out += ',';
        out += defStrings_[i];
      }
      return out + "]";
    }
    case FlagKind::kInt:
    case FlagKind::kInt64: return std::to_string(defInt_);
    case FlagKind::kFloat64: return fmt::format("{}", defFloat_);
  }
  return "";
}

bool Flag::DefaultIsZero() const {
  switch (kind_) {
    case FlagKind::kBool: return !defBool_;
    case FlagKind::kString: return defString_.empty();
    case FlagKind::kStringArray: return defStrings_.empty();
    case FlagKind::kInt:
    case FlagKind::kInt64: return defInt_ == 0;
    // Negative zero compares equal to zero, so the sign is tested too; a default of -0.0 does not
    // count as the zero value.
    case FlagKind::kFloat64: return defFloat_ == 0 && !std::signbit(defFloat_);
  }
  return true;
}

namespace {
// Never returns, so each typed read below dereferences only the pointer that its kind has set; the
// others are null.
[[noreturn]] void WrongKind(const Flag& f, const char* wanted) {
  base::Panicf("flag --{} is of kind {}, read as {}", f.Name(), KindName(f.Kind()), wanted);
}
}  // namespace

bool Flag::BoolValue() const {
  if (kind_ != FlagKind::kBool) WrongKind(*this, "bool");
  return *bool_;
}

const std::string& Flag::StringValue() const {
  if (kind_ != FlagKind::kString) WrongKind(*this, "string");
  return *string_;
}

const std::vector<std::string>& Flag::StringArrayValue() const {
  if (kind_ != FlagKind::kStringArray) WrongKind(*this, "stringArray");
  return *strings_;
}

// Both integer kinds keep their value behind the same pointer.
int64_t Flag::IntValue() const {
  if (kind_ != FlagKind::kInt && kind_ != FlagKind::kInt64) WrongKind(*this, "int");
  return *int_;
}

double Flag::Float64Value() const {
  if (kind_ != FlagKind::kFloat64) WrongKind(*this, "float64");
  return *float_;
}

// A parse error returns before anything is written, so the variable and the changed mark keep
// their earlier state.
base::Result<> Flag::Set(std::string_view text) {
  switch (kind_) {
    case FlagKind::kBool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      *bool_ = *v;
      break;
    }
    case FlagKind::kString:
      *string_ = std::string(text);
      break;
    case FlagKind::kStringArray:
      // The mark is still unset on the first occurrence, so the default is dropped then and later
      // values append: default [x] with a and then b gives [a,b]. This is why the mark is set only
      // at the end.
      if (!changed_) strings_->clear();
      strings_->emplace_back(text);
      break;
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      auto v = ParseInt64(text);
      if (!v) return v.error();
      *int_ = *v;
      break;
    }
    case FlagKind::kFloat64: {
      auto v = ParseFloat64(text);
      if (!v) return v.error();
      // No command has a use for them, and JSON cannot carry them: a
      // request would fail only after others had gone out.
      if (!std::isfinite(*v)) return base::Error("not a finite number");
      *float_ = *v;
      break;
    }
  }
  changed_ = true;
  return base::Ok();
}

// Writes through the bound pointer, so a caller's variable loses its last value. Clearing the mark
// also makes the next array occurrence replace the default again instead of appending to it.
void Flag::Reset() {
  changed_ = false;
  switch (kind_) {
    case FlagKind::kBool: *bool_ = defBool_; break;
    case FlagKind::kString: *string_ = defString_; break;
    case FlagKind::kStringArray: *strings_ = defStrings_; break;
    case FlagKind::kInt:
    case FlagKind::kInt64: *int_ = defInt_; break;
    case FlagKind::kFloat64: *float_ = defFloat_; break;
  }
}

// All checks come before the flag is stored or its variable touched. The references to the names
// stay valid through them because the Flag itself is on the heap and is moved from only by
// pointer.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  const std::string& name = flag->name_;
  if (name.empty() || name[0] == '-') base::Panicf("bad flag name \"{}\"", name);
  for (char c : name) {
    // '=' separates name from value on the command line, and blanks separate words, so neither may
    // be part of a name.
    if (c == '=' || c == ' ' || c == '\t' || c == '\n') base::Panicf("bad flag name \"{}\"", name);
  }
  if (Lookup(name) != nullptr) base::Panicf("flag --{} declared twice", name);
  const std::string& sh = flag->shorthand_;
  if (!sh.empty()) {
    unsigned char c = static_cast<unsigned char>(sh[0]);
    // Leaves printable ASCII other than '-', '=' and the blank; digits are allowed. The unsigned
    // type places bytes from 0x80 up above the range instead of making them negative.
    if (sh.size() != 1 || c == '-' || c == '=' || c <= ' ' || c >= 0x7F) {
      base::Panicf("bad short name \"{}\" for flag --{}", sh, name);
    }
    if (LookupShorthand(sh[0]) != nullptr) {
      base::Panicf("short name -{} of flag --{} declared twice", sh, name);
    }
  }
  // Stores the default into the bound variable at declaration, so the pointer must already be set.
  flag->Reset();
  flags_.push_back(std::move(flag));
  // The reference stays valid as more flags are added, since the vector moves only the owning
  // pointers.
  return *flags_.back();
}

// Exact and case-sensitive. Add refuses duplicates, so at most one flag matches.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name_ == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    // The length test passes over flags without a short name, whose text is empty.
    if (f->shorthand_.size() == 1 && f->shorthand_[0] == c) return f.get();
  }
  return nullptr;
}

void FlagSet::ResetAll() {
  for (auto& f : flags_) f->Reset();
}

// A null pointer selects storage inside the flag. That storage is a heap object owned by the flag,
// so its address holds for the flag's whole life. The other declaring functions follow the same
// pattern.
Flag& FlagSet::BoolVar(bool* p, std::string name, std::string shorthand, bool def,
                       std::string usage) {
  // Uses new directly because the constructor is private: FlagSet is a friend, std::make_unique is
  // not.
  std::unique_ptr<Flag> f(new Flag(FlagKind::kBool, std::move(name), std::move(shorthand), std::move(usage)));
  if (p == nullptr) {
    f->own_ = std::make_unique<Flag::Own>();
    p = &f->own_->b;
  }
  f->bool_ = p;
  f->defBool_ = def;
  return Add(std::move(f));
}

Flag& FlagSet::StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                         std::string usage) {
  std::unique_ptr<Flag> f(new Flag(FlagKind::kString, std::move(name), std::move(shorthand), std::move(usage)));
  if (p == nullptr) {
    f->own_ = std::make_unique<Flag::Own>();
    p = &f->own_->s;
  }
  f->string_ = p;
  f->defString_ = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  std::unique_ptr<Flag> f(
      new Flag(FlagKind::kStringArray, std::move(name), std::move(shorthand), std::move(usage)));
  if (p == nullptr) {
    f->own_ = std::make_unique<Flag::Own>();
    p = &f->own_->sa;
  }
  f->strings_ = p;
  f->defStrings_ = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::IntVar(int64_t* p, std::string name, std::string shorthand, int64_t def,
                      std::string usage) {
  std::unique_ptr<Flag> f(new Flag(FlagKind::kInt, std::move(name), std::move(shorthand), std::move(usage)));
  if (p == nullptr) {
    f->own_ = std::make_unique<Flag::Own>();
    p = &f->own_->i;
  }
  f->int_ = p;
  f->defInt_ = def;
  return Add(std::move(f));
}

Flag& FlagSet::Int64Var(int64_t* p, std::string name, std::string shorthand, int64_t def,
                        std::string usage) {
  // Registers a plain int first and changes the kind afterwards. The default already stored
  // remains right, as both kinds share the pointer, the default field and the parser.
  Flag& f = IntVar(p, std::move(name), std::move(shorthand), def, std::move(usage));
  f.kind_ = FlagKind::kInt64;
  return f;
}

Flag& FlagSet::Float64Var(double* p, std::string name, std::string shorthand, double def,
                          std::string usage) {
  std::unique_ptr<Flag> f(new Flag(FlagKind::kFloat64, std::move(name), std::move(shorthand), std::move(usage)));
  if (p == nullptr) {
    f->own_ = std::make_unique<Flag::Own>();
    p = &f->own_->f;
  }
  f->float_ = p;
  // The finite-number test in Set applies to command-line text, not to this default.
  f->defFloat_ = def;
  return Add(std::move(f));
}

// This and the plain forms below pass a null variable, so the value is kept in the flag and read
// back through the typed reads.
Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  return BoolVar(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  return StringVar(nullptr, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
}
Flag& FlagSet::StringArray(std::string name, std::string shorthand, std::vector<std::string> def,
                           std::string usage) {
  return StringArrayVar(nullptr, std::move(name), std::move(shorthand), std::move(def), std::move(usage));
}
Flag& FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return IntVar(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::Int64(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return Int64Var(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::Float64(std::string name, std::string shorthand, double def, std::string usage) {
  return Float64Var(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}

}  // namespace cli
