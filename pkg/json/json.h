// The JSON module: the wire format of the whole system.
//
// Three layers, each usable on its own:
//   - Reader / Writer: a strict pull parser over a text and an appending writer;
//   - Value: a generic JSON value (null, bool, number, string, array, object);
//   - records: a declaration written once per record type (its fields, their
//     JSON keys, omit-when-empty) from which Marshal and Unmarshal are derived.
//
// Wire rules (what a peer or a user sees):
//   - record keys are written in declaration order; object (map) keys in
//     ascending byte order;
//   - strings escape '"', '\\', control characters, "<", ">", "&", U+2028 and
//     U+2029; text that is not valid UTF-8 is written with U+FFFD in place of
//     each bad byte, never refused;
//   - generic numbers are doubles, written in their shortest round-trip form,
//     an integral value without a fraction (10, not 10.0), exponent form only
//     below 1e-6 or from 1e21 on (1e+21, 1e-7); NaN and infinities cannot be
//     written: TryMarshal and TryWrite fail with "json: unsupported value:
//     NaN" ("+Inf", "-Inf"), and Marshal and Write, for values that cannot
//     hold them, put null in their place;
//   - typed integer fields decode exactly from the literal's text, never
//     through a double: a literal whose exact value is an integer in the
//     field's range is accepted whatever its form (1.0 is 1, 1e3 is 1000, -0
//     is 0); any other number is a type mismatch;
//   - keys a record does not declare are ignored when reading; a JSON null
//     leaves a non-nullable field unchanged.
//
// Parsing never crashes, whatever the input: nesting is limited (kMaxDepth),
// malformed UTF-8 inside strings is replaced with U+FFFD, and every error is a
// value with a clear text.
//
// Thread safety: all functions are reentrant; Reader and Writer belong to one
// thread at a time; a Value is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace json {

inline constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Generic values.

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of keys

// A generic JSON value. Sixteen bytes; moving it is a copy of those bytes.
// Numbers are doubles, except a number made with NumberText (or read with
// ParseOptions::KeepNumberText), which keeps its literal and is written
// back exactly as that literal. An integer beyond +-2^53 given to the
// constructor is held that way too, so it is written exactly.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
  Value(double d) noexcept : kind_(Kind::kNumber) { u_.d = d; }
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      InitInt(static_cast<int64_t>(i));
    } else {
      InitUint(static_cast<uint64_t>(i));
    }
  }
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);  // a null pointer gives JSON null
  Value(Array a);
  Value(Object o);
  // A number that keeps the text it was written with; written back exactly
  // as that text. Panics when text is not a JSON number literal.
  static Value NumberText(std::string text);

  Value(const Value& o) { CopyFrom(o); }
  Value(Value&& o) noexcept : kind_(o.kind_), text_(o.text_), u_(o.u_) {
    o.kind_ = Kind::kNull;
    o.text_ = false;
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (kind_ >= Kind::kString || text_) Destroy();
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors panic when the kind does not match.
  bool AsBool() const;
  double AsNumber() const;  // a kept literal converted (out of range: +-inf)
  const std::string& AsString() const;
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();
  // The number's text as written, when it was kept (NumberText); else null.
  const std::string* NumberTextOrNull() const { return text_ ? u_.s : nullptr; }

  // Object member lookup: null when this is not an object or has no such key.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);  // numbers compare as doubles

 private:
  friend class Reader;  // builds values in place while parsing

  void InitInt(int64_t i);
  void InitUint(uint64_t u);
  void CopyFrom(const Value& o);
  void Destroy() noexcept;
  void DestroyDeep() noexcept;

  Kind kind_ = Kind::kNull;
  bool text_ = false;  // kNumber held as its literal in u_.s
  union {
    bool b;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_{};
};

// The JSON kind names used in error texts: "null", "bool", "number",
// "string", "array", "object".
std::string_view KindName(Value::Kind k);

struct ParseOptions {
  int MaxDepth = kMaxDepth;
  bool KeepNumberText = false;  // numbers become Value::NumberText
  // With KeepNumberText: a kept number is the shortest text of the double
  // its literal denotes ("1.0" -> "1", "9007199254740993" ->
  // "9007199254740992"), as if the value had been read generically and
  // written again; a literal beyond a double's range fails. Typed fields
  // are not affected.
  bool KeptNumbersAsDouble = false;
};

// Parses one JSON text (surrounding white space allowed, nothing after it).
base::Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Appends the shortest digits that read back as d, in exponent form with at
// least two exponent digits: 1e+06, -1.5e-05; infinities and NaN as inf,
// -inf and nan.
void AppendShortestScientific(std::string* out, double d);

// Compact text of a value; TryWrite fails for a number JSON cannot carry,
// Write and AppendWrite put null in its place.
base::Result<std::string> TryWrite(const Value& v);
std::string Write(const Value& v);
void AppendWrite(const Value& v, std::string* out);

// Re-indents a valid compact or indented JSON text with two-space indentation
// and no trailing newline; "{}" and "[]" stay on one line. A text that is not
// valid JSON is returned unchanged.
std::string Indent(std::string_view json_text);

// The most bytes IndentTo hands its writer in one Write.
inline constexpr size_t kIndentPieceBytes = 64 * 1024;

// Indent's text, written to w as it is produced in pieces of at most
// kIndentPieceBytes: memory stays bounded by the piece however deep the text
// nests, though each of its lines carries two blanks per level. Returns the
// first write error; nothing is written after it.
base::Result<> IndentTo(std::string_view json_text, base::Writer& w);

// ---------------------------------------------------------------------------
// A JSON text held undecoded: read as the exact bytes of one value, written
// back unchanged. An empty RawMessage is written as null.
struct RawMessage {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// ---------------------------------------------------------------------------
// Pull parser over a text the caller keeps alive. Each Read* consumes one
// value; reading a value of another kind fails with a type error
// ("json: cannot unmarshal string into value of type int64"). Syntax errors
// are sticky: after the first one every call fails with it.
class Reader {
 public:
  explicit Reader(std::string_view input, const ParseOptions& opts = {});

  // Kind of the next value, without consuming it.
  base::Result<Value::Kind> Peek();

  base::Result<> ReadNull();
  base::Result<bool> ReadBool();
  base::Result<std::string> ReadString();
  base::Result<std::string_view> ReadNumberText();  // the literal, validated
  base::Result<double> ReadDouble();
  base::Result<int64_t> ReadInt64();
  base::Result<uint64_t> ReadUint64();

  // Objects: BeginObject, then NextKey until it gives false; after each true
  // NextKey the member's value must be read (or skipped).
  base::Result<> BeginObject();
  base::Result<bool> NextKey(std::string* key);
  // Arrays: BeginArray, then NextElement until it gives false.
  base::Result<> BeginArray();
  base::Result<bool> NextElement();

  base::Result<> Skip();                      // one value, any kind
  base::Result<std::string_view> ReadRaw();   // exact bytes of one value
  base::Result<Value> ReadValue();            // one value, generically

  // Only white space may remain.
  base::Result<> Finish();

  // Error about the value just read (for type mismatches in codecs):
  // "json: cannot unmarshal <json_kind> into field "<path>" of type <target>",
  // the path being the record keys being decoded ("value" outside records).
  base::Error TypeError(std::string_view json_kind, std::string_view target) const;

  // The options the reader was made with (codecs that parse a nested text
  // again pass them on).
  const ParseOptions& options() const { return opts_; }

  // Record codecs name the field being decoded, for TypeError's path.
  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }

 private:
  base::Error Fail(base::Error e);
  base::Error SyntaxError(std::string_view what);
  base::Error Eof();
  bool SkipWs();  // false at the end of the input
  base::Result<Value::Kind> PeekKind();
  base::Error KindMismatch(Value::Kind got, std::string_view target);
  base::Result<> ScanNumber(const char** end);
  base::Result<> ScanLiteral(std::string_view lit);
  base::Result<> CheckDepth(size_t extra);

  // Decoding and skipping share one walk over the text, so both accept the
  // same texts and fail with the same error at the same byte. The sink (a
  // std::string or Discard for strings, ValueBuilder or Discard for values)
  // keeps what was read or drops it.
  struct Discard;
  class ValueBuilder;
  static Value KeptNumber(std::string_view lit);
  template <typename Out>
  base::Result<> WalkString(Out* out);
  template <typename Out>
  base::Result<> WalkKeyAndColon(Out* key);
  base::Result<bool> NextInContainer(bool obj);
  template <typename Sink>
  base::Result<> WalkValue(Sink& sink);

  const char* p_;
  const char* end_;
  ParseOptions opts_;
  std::optional<base::Error> err_;
  std::vector<uint8_t> stack_;  // open containers: kind bit and "no element yet" bit
  std::vector<std::string_view> path_;
};

// Appending compact writer. Keys and values are not checked: the writer
// trusts its caller to produce well-formed nesting.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Null() { Sep(); out_->append("null", 4); }
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);  // NaN and infinities: null, and error() is set
  void Float(float f);    // shortest form for a 32-bit number; as Double otherwise
  void String(std::string_view s);
  void Raw(std::string_view json_text);  // a complete JSON value, written as is ("" as null)
  void WriteValue(const Value& v);
  void BeginObject() { Sep(); out_->push_back('{'); need_comma_ = false; }
  void Key(std::string_view key);
  void EndObject() { out_->push_back('}'); need_comma_ = true; }
  void BeginArray() { Sep(); out_->push_back('['); need_comma_ = false; }
  void EndArray() { out_->push_back(']'); need_comma_ = true; }

  std::string* out() { return out_; }
  // The first value that could not be written, if any.
  const std::optional<base::Error>& error() const { return err_; }

 private:
  void Sep() {
    if (need_comma_) out_->push_back(',');
    need_comma_ = true;
  }

  std::string* out_;
  bool need_comma_ = false;  // a value was written at this level
  std::optional<base::Error> err_;
};

// ---------------------------------------------------------------------------
// Records.
//
// A record declares its fields once:
//
//   struct TermSize {
//     int64_t Rows = 0;
//     int64_t Cols = 0;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("rows", &TermSize::Rows),
//                           json::Field("cols", &TermSize::Cols, json::kOmitEmpty));
//     }
//   };
//
// JsonFields() must be constexpr. Field types: bool, the integer types,
// double, float, std::string, json::Value, json::RawMessage, records,
// std::vector<T>, std::map<std::string, T>, std::optional<T> and
// std::shared_ptr<T> (absent is written as null, null reads as absent), and
// any type with a Codec specialisation.
// Lists and maps written as null when absent are std::optional<std::vector<T>>
// and std::optional<std::map<...>>; a plain vector or map is never null (and
// a JSON null read into one empties it). A JSON null read into any other
// non-nullable field leaves it unchanged.
//
// Omit-when-empty leaves a key out when its value is false, zero, the empty
// text, an empty list or map, an absent optional or pointer (an optional list
// or map also when empty), a null Value or an empty RawMessage. A nested
// record held by value is always written.
//
// Embed(&T::Member) writes a nested record's keys inline, as if declared in
// place, and reads them from the same level.
//
// Error texts name the JSON kind, the record keys leading to the field and
// the field's type ("json: cannot unmarshal number 1.5 into field
// \"termsize.rows\" of type int64"). The type names: bool, int8 ... int64,
// uint8 ... uint64, float32, float64, string, []T for a list, map[string]T
// for a map, "interface {}" for a Value, json.RawMessage, and for a record its
// `static constexpr std::string_view kJsonTypeName` if it has one, else its
// C++ name.

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <typename T, typename M>
struct FieldDecl {
  std::string_view key;
  M T::*member;
  unsigned flags;
  bool embed;
};

template <typename T, typename M>
constexpr FieldDecl<T, M> Field(std::string_view key, M T::*member, unsigned flags = kNone) {
  return FieldDecl<T, M>{key, member, flags, false};
}

template <typename T, typename M>
  requires requires { M::JsonFields(); }
constexpr FieldDecl<T, M> Embed(M T::*member) {
  return FieldDecl<T, M>{"", member, kNone, true};
}

template <typename... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// Codec<T> says how one C++ type is written and read:
//   static void Write(Writer& w, const T& v);
//   static base::Result<> Read(Reader& r, T& v);
//   static bool IsEmpty(const T& v);          // optional: else v.empty(), else never empty
//   static std::string TypeName();            // optional: the name in error texts
//   static constexpr bool kReadsNull = true;  // optional: Read also sees a JSON null
// Without kReadsNull, a JSON null is consumed for Read and leaves v unchanged.
// Specialisations exist for the types listed above and for records; a type
// with its own wire form specialises it (ORef writes itself as a string).
template <typename T, typename Enable = void>
struct Codec;

template <typename T>
void WriteTo(Writer& w, const T& v);
template <typename T>
base::Result<> ReadFrom(Reader& r, T& v);

// Compact JSON of a value, or the writer's error for a number JSON cannot
// carry.
template <typename T>
base::Result<std::string> TryMarshal(const T& v);
// The same, with null in place of such a number: for values that hold none.
template <typename T>
std::string Marshal(const T& v);
// Two-space indented JSON, no trailing newline, whole in memory (output of
// any size goes through Marshal and IndentTo instead).
template <typename T>
std::string MarshalIndent(const T& v);

// Decodes text into *out, keeping the values of fields whose keys are absent.
// On any error *out is left as it was (for copyable T); a malformed text is
// reported with its syntax error even when a type mismatch comes first.
template <typename T>
base::Result<> UnmarshalInto(std::string_view text, T* out, const ParseOptions& opts = {});
// Decodes text into a new default-constructed T.
template <typename T>
base::Result<T> Unmarshal(std::string_view text, const ParseOptions& opts = {});

}  // namespace json

#include "pkg/json/codec_impl.h"  // IWYU pragma: export
