// Flags: the named options of a command.
//
// A flag is declared once, at start-up, on a command's local or persistent
// FlagSet (see command.h), with a long name, an optional one-letter short
// name, a default and a help text. Its value lives either in a variable the
// caller owns (the ...Var forms, like `&blockArg`) or inside the flag (the
// plain forms, read back by name with Command::GetBool and the like). The
// bound variable must outlive every run of the command tree. Declaring a flag
// stores its default into the variable at once, and every run of the tree
// starts again from the default.
//
// Kinds and how a command line sets them:
//   bool         --name, --name=false, -n, -abc (grouped shorts); never takes
//                the next word as its value
//   string       --name value, --name=value, -n value, -nvalue, -n=value
//   stringArray  as string; each occurrence adds one value (no splitting);
//                the first occurrence replaces the default
//   int, int64   decimal, or 0x.. / 0o.. / 0b.. / leading 0 for octal, an
//                optional sign, '_' between digits; a negative number is a
//                value like any other ("--delay -5")
//   float64      decimal with optional fraction and exponent, inf, nan
//
// Declaration errors (an empty or duplicate name, a short name that is not
// one character) are programming errors and panic.
//
// Not thread-safe: a flag set belongs to the command tree, which one thread
// builds and runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace cli {

enum class FlagKind { kBool, kString, kStringArray, kInt, kInt64, kFloat64 };

// The kind as messages name it: "bool", "string", "stringArray", "int",
// "int64", "float64".
const char* KindName(FlagKind k);

class Flag {
 public:
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& Name() const { return name_; }
  // "" or one character.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  FlagKind Kind() const { return kind_; }
  bool TakesValue() const { return kind_ != FlagKind::kBool; }

  // True when the current run's command line gave this flag, whatever value.
  bool Changed() const { return changed_; }

  // A required flag that the command line does not give fails the command
  // before any of its hooks runs.
  Flag& MarkRequired() {
    required_ = true;
    return *this;
  }
  bool Required() const { return required_; }

  // Help shows no "(default ...)" after the help text, which then states
  // the default itself.
  Flag& HideDefaultInHelp() {
    hideDefault_ = true;
    return *this;
  }
  bool DefaultHiddenInHelp() const { return hideDefault_; }

  // The word help shows after the name: "string", "stringArray", "int",
  // "float"; empty for bool.
  std::string_view TypeWord() const;

  // The default as help shows it (2000, "Kuv Notify" without quotes, [a,b]),
  // and whether it is the kind's zero value (help then leaves it out).
  std::string DefaultText() const;
  bool DefaultIsZero() const;

  // Typed reads; each panics when the flag is of another kind.
  bool BoolValue() const;
  const std::string& StringValue() const;
  const std::vector<std::string>& StringArrayValue() const;
  int64_t IntValue() const;  // kInt and kInt64
  double Float64Value() const;

  // Parses one occurrence from the command line and stores it; marks the flag
  // changed. The error is the reason alone ("invalid syntax", "value out of
  // range"); the parser puts the flag's name around it.
  base::Result<> Set(std::string_view text);

  // Back to the default, not changed.
  void Reset();

 private:
  friend class FlagSet;
  Flag(FlagKind kind, std::string name, std::string shorthand, std::string usage);

  FlagKind kind_;
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  bool required_ = false;
  bool hideDefault_ = false;
  bool changed_ = false;

  // Where the value lives: the caller's variable, or own_ when none was given.
  bool* bool_ = nullptr;
  std::string* string_ = nullptr;
  std::vector<std::string>* strings_ = nullptr;
  int64_t* int_ = nullptr;
  double* float_ = nullptr;

  bool defBool_ = false;
  std::string defString_;
  std::vector<std::string> defStrings_;
  int64_t defInt_ = 0;
  double defFloat_ = 0;

  struct Own {
    bool b = false;
    std::string s;
    std::vector<std::string> sa;
    int64_t i = 0;
    double f = 0;
  };
  std::unique_ptr<Own> own_;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // `shorthand` is "" for none. Each returns the new flag (for MarkRequired).
  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& StringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // The word-sized "int" kind; the value is 64 bits wide either way.
  Flag& IntVar(int64_t* p, std::string name, std::string shorthand, int64_t def,
               std::string usage);
  Flag& Int64Var(int64_t* p, std::string name, std::string shorthand, int64_t def,
                 std::string usage);
  Flag& Float64Var(double* p, std::string name, std::string shorthand, double def,
                   std::string usage);

  // The same with the value kept inside the flag.
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& StringArray(std::string name, std::string shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& Int(std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Int64(std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Float64(std::string name, std::string shorthand, double def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  // In the order of declaration.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

  void ResetAll();

 private:
  Flag& Add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The value parsers behind Flag::Set, for commands that read numbers the same
// way. Errors: "invalid syntax", "value out of range".
base::Result<bool> ParseBool(std::string_view text);
base::Result<int64_t> ParseInt64(std::string_view text);
// A float64 flag and a typed meta value read floats alike: decimal with an
// optional fraction and exponent, or a hexadecimal mantissa with its required
// binary exponent ("0x1.8p3"); '_' between digits; "inf" and "infinity"
// (either sign) and "nan" (no sign) in any case. A finite text beyond the
// float range is "value out of range"; underflow gives zero or a subnormal.
// A float64 flag refuses what is not finite: "not a finite number".
base::Result<double> ParseFloat64(std::string_view text);

}  // namespace cli
