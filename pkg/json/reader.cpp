// Reader: the pull parser, and Parse.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/json/text_impl.h"

namespace json {

using internal::IsDigit;
using internal::IsWs;
using internal::kHex;
using internal::kT;
using internal::LiteralToDouble;
using internal::ScanReadPlain;
using internal::Utf8SeqLen;

namespace {

// Encodes by range into one to four bytes, six payload bits per continuation byte: 0xE9 gives C3
// A9. It does not check for surrogates or values above 0x10FFFF; AppendEscapedRune filters or
// combines surrogates before calling it.
void AppendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 2);
  } else if (r < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out->append(b, 4);
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Returns -1 for a non-hex byte, so callers must test the sign before shifting the result into a
// code unit.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the code point of a \u escape whose digits end at p and returns
// where the string goes on: a high surrogate pairs with a following \u low
// surrogate (both consumed); any other surrogate stands for U+FFFD.
const char* AppendEscapedRune(std::string* out, uint32_t r, const char* p, const char* end) {
  if (r < 0xD800 || r >= 0xE000) {
    AppendUtf8(out, r);
    return p;
  }
  // Six bytes are needed for a whole second escape: the backslash, the u and four digits. Checking
  // the length first keeps the reads of p[0] to p[5] inside the input.
  if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t r2 = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int v = HexVal(p[2 + i]);
      // A bad digit is not reported here. The first surrogate becomes U+FFFD and p stays on the
      // second escape, so WalkString meets that escape next and reports the digit itself.
      if (v < 0) {
        ok = false;
        break;
      }
      r2 = (r2 << 4) | static_cast<uint32_t>(v);
    }
    if (ok && r2 >= 0xDC00 && r2 < 0xE000) {
      AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
      return p + 6;
    }
  }
  out->append(kReplacement, 3);
  return p;
}

// A byte as error texts show it: 'x', '\n', '\x01', '\''.
std::string QuoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Bytes from 0x7F up are shown in hex, so a multi-byte UTF-8 character in the input is reported
  // by its single offending byte and the message stays ASCII.
  if (c < 0x20 || c >= 0x7F) {
    char b[7] = {'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\'', 0};
    return b;
  }
  return std::string{'\'', static_cast<char>(c), '\''};
}

// Bits of one stack_ entry, pushed by BeginObject and BeginArray. An entry without kObj is an
// array.
constexpr uint8_t kObj = 1;    // the open container is an object
constexpr uint8_t kFirst = 2;  // no member or element read yet

}  // namespace

namespace internal {

// Walks the whole text again with a fresh Reader, so a syntax error anywhere in it, even after the
// point where decoding stopped, wins over decode_err. Exceeding the depth limit counts as such an
// error too.
base::Error PreferSyntaxError(std::string_view text, const ParseOptions& opts,
                              const base::Error& decode_err) {
  Reader v(text, opts);
  base::Result<> s = v.Skip();
  if (s) s = v.Finish();
  if (!s) return s.error();
  return decode_err;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Reader.

Reader::Reader(std::string_view input, const ParseOptions& opts)
    : p_(input.data()), end_(input.data() + input.size()), opts_(opts) {}

// The first error sticks: later calls get that one back, whatever they pass in. PeekKind and the
// other entry points test err_ before they touch the input, so a failed reader makes no further
// progress.
base::Error Reader::Fail(base::Error e) {
  if (!err_) err_ = std::move(e);
  return *err_;
}

// Quotes the byte at p_, so p_ must be below end_ and must already have been moved to the
// offending byte. At the end of input callers use Eof instead.
base::Error Reader::SyntaxError(std::string_view what) {
  return Fail(base::Error(fmt::format("invalid character {} {}", QuoteChar(*p_), what)));
}

base::Error Reader::Eof() { return Fail(base::Error("unexpected end of JSON input")); }

// SkipWs, WalkKeyAndColon and NextInContainer are forced inline: the walk
// over a small message is mostly these steps, and as calls they cost the
// skipping path several percent (bench/json_bench).
[[gnu::always_inline]] inline bool Reader::SkipWs() {
  while (p_ < end_ && IsWs(*p_)) ++p_;
  return p_ < end_;
}

// Classifies by the first byte alone and consumes nothing but white space. A t promises a bool,
// yet a misspelt literal is found later by ScanLiteral. On success p_ is on the value's first
// byte, which the Read methods and WalkValue rely on.
base::Result<Value::Kind> Reader::PeekKind() {
  if (err_) return *err_;
  if (!SkipWs()) return Eof();
  switch (*p_) {
    case 'n': return Value::Kind::kNull;
    case 't':
    case 'f': return Value::Kind::kBool;
    case '"': return Value::Kind::kString;
    case '[': return Value::Kind::kArray;
    case '{': return Value::Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Value::Kind::kNumber;
    default: return SyntaxError("looking for beginning of value");
  }
}

base::Result<Value::Kind> Reader::Peek() { return PeekKind(); }

// Unlike a syntax error, a mismatch does not go through Fail. err_ stays clear and p_ stays on the
// value, so the caller can still read it as another kind or Skip it.
base::Error Reader::KindMismatch(Value::Kind got, std::string_view target) {
  return TypeError(KindName(got), target);
}

// Builds the error without recording it in err_. With path_ holding a and b, the literal 1.5 read
// as int64 gives: json: cannot unmarshal number 1.5 into field "a.b" of type int64.
base::Error Reader::TypeError(std::string_view json_kind, std::string_view target) const {
  std::string msg = "json: cannot unmarshal ";
  msg.append(json_kind);
  if (path_.empty()) {
    msg.append(" into value");
  } else {
    msg.append(" into field \"");
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg.push_back('.');
      msg.append(path_[i]);
    }
    msg.push_back('"');
  }
  msg.append(" of type ");
  msg.append(target);
  return base::Error(std::move(msg));
}

// Starts at index 1 because the caller chose lit from the first byte. On a mismatch p_ moves to
// the wrong byte so that SyntaxError quotes it. What follows the literal is not checked: in nullx
// the x is reported by the next step.
base::Result<> Reader::ScanLiteral(std::string_view lit) {
  for (size_t i = 1; i < lit.size(); ++i) {
    if (p_ + i >= end_) {
      p_ = end_;
      return Eof();
    }
    if (p_[i] != lit[i]) {
      p_ += i;
      return SyntaxError(fmt::format("in literal {} (expecting '{}')", lit, lit[i]));
    }
  }
  p_ += lit.size();
  return {};
}

// On success p_ stays at the start and *endp marks the end, so the caller can form the literal's
// view before advancing. Requires p_ on a minus sign or a digit, as PeekKind leaves it.
base::Result<> Reader::ScanNumber(const char** endp) {
  const char* q = p_;
  // Moves p_ to where the scan stopped, so the error names that byte, or reports the end of input
  // if the number was cut short, as in "1." or "2e".
  auto fail = [&](std::string_view what) {
    p_ = q;
    return q == end_ ? Eof() : SyntaxError(what);
  };
  if (*q == '-') {
    ++q;
    if (q == end_ || !IsDigit(*q)) return fail("in numeric literal");
  }
  // A leading zero ends the integer part. In 01 the number is 0, and the 1 is then rejected by
  // whatever looks for a comma, a bracket or the end of the text.
  if (*q == '0') {
    ++q;
  } else {
    while (q < end_ && IsDigit(*q)) ++q;
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_ || !IsDigit(*q)) return fail("after decimal point in numeric literal");
    while (q < end_ && IsDigit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !IsDigit(*q)) return fail("in exponent of numeric literal");
    while (q < end_ && IsDigit(*q)) ++q;
  }
  *endp = q;
  return {};
}

// Decodes (Out = std::string) or skips (Out = Discard) the string at p_.
// Skipping checks escapes exactly as decoding does, so both fail alike; it
// only leaves out what decoding adds: the repair of malformed UTF-8 and the
// pairing of surrogates, neither of which can fail.
template <typename Out>
base::Result<> Reader::WalkString(Out* out) {
  constexpr bool kKeep = !std::is_same_v<Out, Discard>;
  const char* p = p_ + 1;  // past the opening quote
  for (;;) {
    const char* q = ScanReadPlain(p, end_);
    // Bytes are appended, so the caller must pass an empty string to get just this one. On
    // failure, the part decoded so far remains in out.
    if constexpr (kKeep) out->append(p, static_cast<size_t>(q - p));
    if (q == end_) {
      p_ = end_;
      return Eof();
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      return {};
    }
    if (c == '\\') {
      if (end_ - q < 2) {
        p_ = end_;
        return Eof();
      }
      char e = q[1];
      p = q + 2;
      if (e != 'u') {
        // Zero marks a letter that is no valid escape; no short JSON escape decodes to a zero
        // byte, so the marker is unambiguous.
        char d = kT.unescape[static_cast<unsigned char>(e)];
        if (d == 0) {
          p_ = q + 1;
          return SyntaxError("in string escape code");
        }
        if constexpr (kKeep) out->push_back(d);
        continue;
      }
      uint32_t r = 0;
      for (int i = 2; i < 6; ++i) {
        if (q + i >= end_) {
          p_ = end_;
          return Eof();
        }
        int v = HexVal(q[i]);
        if (v < 0) {
          p_ = q + i;
          return SyntaxError("in \\u hexadecimal character escape");
        }
        r = (r << 4) | static_cast<uint32_t>(v);
      }
      p = q + 6;
      // May move p past a second escape when the two form a surrogate pair. When skipping, each
      // half is checked as a separate escape, with the same outcome for validity.
      if constexpr (kKeep) p = AppendEscapedRune(out, r, p, end_);
      continue;
    }
    if (c < 0x20) {
      p_ = q;
      return SyntaxError("in string literal");
    }
    if constexpr (kKeep) {
      int n = Utf8SeqLen(q, end_);
      if (n == 0) {
        // One U+FFFD per bad byte, resuming at the very next byte, so a valid sequence or a
        // closing quote right after it is still seen.
        out->append(kReplacement, 3);
        p = q + 1;
      } else {
        out->append(q, static_cast<size_t>(n));
        p = q + n;
      }
    } else {
      p = q + 1;
      while (p < end_ && static_cast<unsigned char>(*p) >= 0x80) ++p;
    }
  }
}

// An object key and its colon; p_ is past any white space before the key.
template <typename Out>
[[gnu::always_inline]] inline base::Result<> Reader::WalkKeyAndColon(Out* key) {
  // Reads *p_ without a bounds check, so callers must have had a true result from SkipWs. A
  // trailing comma as in {"a":1,} is caught here, since the closing brace is no quote.
  if (*p_ != '"') return SyntaxError("looking for beginning of object key string");
  if (auto r = WalkString(key); !r) return r;
  if (!SkipWs()) return Eof();
  if (*p_ != ':') return SyntaxError("after object key");
  ++p_;
  return {};
}

// After a member (obj) or an element: true when a comma asks for another,
// false when the container closes; either is consumed.
[[gnu::always_inline]] inline base::Result<bool> Reader::NextInContainer(bool obj) {
  if (!SkipWs()) return Eof();
  if (*p_ == ',') {
    ++p_;
    return true;
  }
  if (*p_ == (obj ? '}' : ']')) {
    ++p_;
    return false;
  }
  return SyntaxError(obj ? "after object key:value pair" : "after array element");
}

// Counts containers opened through BeginObject and BeginArray plus extra, those a walk has open or
// is about to open. The sign is tested first, as a negative limit cast to size_t would become
// huge. A limit of 0 or less refuses every container but lets scalars through.
base::Result<> Reader::CheckDepth(size_t extra) {
  if (opts_.MaxDepth < 0 || stack_.size() + extra > static_cast<size_t>(opts_.MaxDepth))
    return Fail(base::Error("exceeded max depth"));
  return {};
}

base::Result<> Reader::ReadNull() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNull) return KindMismatch(*k, "null");
  return ScanLiteral("null");
}

base::Result<bool> Reader::ReadBool() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kBool) return KindMismatch(*k, "bool");
  bool v = *p_ == 't';
  if (auto r = ScanLiteral(v ? "true" : "false"); !r) return r.error();
  return v;
}

base::Result<std::string> Reader::ReadString() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kString) return KindMismatch(*k, "string");
  std::string s;
  if (auto r = WalkString(&s); !r) return r.error();
  return s;
}

// The view points into the input text, so it is valid only while that buffer lives.
base::Result<std::string_view> Reader::ReadNumberText() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "json.Number");
  const char* q;
  if (auto r = ScanNumber(&q); !r) return r.error();
  std::string_view lit(p_, static_cast<size_t>(q - p_));
  p_ = q;
  return lit;
}

base::Result<double> Reader::ReadDouble() {
  auto k = PeekKind();
  if (!k) return k.error();
  // ReadNumberText tests the kind as well, but its message would name json.Number; testing here
  // first makes the error name the type actually asked for.
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "float64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  double d;
  // The literal has been consumed by now and err_ is not set, so reading can go on after it. 1e999
  // fails here, while 1e-999 underflows to zero and succeeds.
  if (!LiteralToDouble(*lit, &d)) return TypeError(fmt::format("number {}", *lit), "float64");
  return d;
}

base::Result<int64_t> Reader::ReadInt64() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "int64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  int64_t v;
  // Judges the value, not the spelling: 1.0 and 1e3 are accepted as 1 and 1000, while 1.5 and
  // anything outside the int64 range are refused.
  if (!internal::ParseInt64Literal(*lit, &v))
    return TypeError(fmt::format("number {}", *lit), "int64");
  return v;
}

base::Result<uint64_t> Reader::ReadUint64() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kNumber) return KindMismatch(*k, "uint64");
  auto lit = ReadNumberText();
  if (!lit) return lit.error();
  uint64_t v;
  // A negative zero passes as 0; any other negative value is refused.
  if (!internal::ParseUint64Literal(*lit, &v))
    return TypeError(fmt::format("number {}", *lit), "uint64");
  return v;
}

base::Result<> Reader::BeginObject() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kObject) return KindMismatch(*k, "object");
  if (auto d = CheckDepth(1); !d) return d;
  ++p_;
  stack_.push_back(kObj | kFirst);
  return {};
}

// Call it after BeginObject, then again once each member's value has been read or skipped. True
// leaves p_ just past the colon; false means the closing brace was consumed and the object popped,
// with key left untouched.
base::Result<bool> Reader::NextKey(std::string* key) {
  if (err_) return *err_;
  if (stack_.empty() || !(stack_.back() & kObj))
    return Fail(base::Error("json: NextKey outside an object"));
  // A reference into stack_, so it must not be used after the pop_back calls below.
  uint8_t& top = stack_.back();
  if (top & kFirst) {
    if (!SkipWs()) return Eof();
    // Cleared before the empty-object test, so the next call expects a comma or a closing brace.
    top &= static_cast<uint8_t>(~kFirst);
    if (*p_ == '}') {
      ++p_;
      stack_.pop_back();
      return false;
    }
  } else {
    auto more = NextInContainer(true);
    if (!more) return more.error();
    if (!*more) {
      stack_.pop_back();
      return false;
    }
    if (!SkipWs()) return Eof();
  }
  key->clear();
  if (auto r = WalkKeyAndColon(key); !r) return r.error();
  return true;
}

base::Result<> Reader::BeginArray() {
  auto k = PeekKind();
  if (!k) return k.error();
  if (*k != Value::Kind::kArray) return KindMismatch(*k, "array");
  if (auto d = CheckDepth(1); !d) return d;
  ++p_;
  stack_.push_back(kFirst);
  return {};
}

// True means that an element should follow, without looking at its first byte after a comma. In
// [1,] the call after 1 returns true, and reading the value then fails on the bracket.
base::Result<bool> Reader::NextElement() {
  if (err_) return *err_;
  if (stack_.empty() || (stack_.back() & kObj))
    return Fail(base::Error("json: NextElement outside an array"));
  uint8_t& top = stack_.back();
  if (top & kFirst) {
    if (!SkipWs()) return Eof();
    top &= static_cast<uint8_t>(~kFirst);
    if (*p_ == ']') {
      ++p_;
      stack_.pop_back();
      return false;
    }
    return true;
  }
  auto more = NextInContainer(false);
  if (!more) return more.error();
  if (!*more) stack_.pop_back();
  return *more;
}

// What Skip keeps of a value or a string: nothing. A value sink gets, in text
// order: Null, Bool, Number (which may refuse the literal), String and
// EndString around a string (String says where its bytes go), Empty for "{}"
// or "[]", and Open and Close around a container with members, with Key
// saying where each member's key goes.
struct Reader::Discard {
  void Null() {}
  void Bool(bool) {}
  base::Result<> Number(std::string_view) { return {}; }
  Discard* String() { return this; }
  void EndString() {}
  void Empty(bool) {}
  void Open(bool) {}
  Discard* Key() { return this; }
  void Close() {}
};

// Builds the value WalkValue reads, without recursion: one frame per open
// container, each value handed to the innermost one as it completes.
class Reader::ValueBuilder {
 public:
  // Holds a reference to the reader for its options and its error path, so the reader must outlive
  // the builder.
  explicit ValueBuilder(const Reader& r) : r_(r) {}

  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value(b)); }
  base::Result<> Number(std::string_view lit) {
    // Keeps the literal as written, so 1.50 stays 1.50 and even 1e999 is accepted, because no
    // conversion takes place.
    if (r_.opts_.KeepNumberText && !r_.opts_.KeptNumbersAsDouble) {
      Put(KeptNumber(lit));
      return {};
    }
    double d;
    if (!LiteralToDouble(lit, &d)) return r_.TypeError(fmt::format("number {}", lit), "float64");
    // Converts first and keeps the shortest text of the double: 1.50 becomes 1.5 and 1e2 becomes
    // 100. A literal too large for a double has already been refused above.
    if (r_.opts_.KeepNumberText) {
      std::string shortest;
      internal::AppendDouble(&shortest, d);
      Put(KeptNumber(shortest));
      return {};
    }
    Put(Value(d));
    return {};
  }
  std::string* String() {
    text_.clear();
    return &text_;
  }
  void EndString() { Put(Value(std::move(text_))); }
  void Empty(bool obj) { Put(obj ? Value(Object{}) : Value(Array{})); }
  void Open(bool obj) {
    // The pointers set below are used after frames_ may have grown and moved this frame, so they
    // depend on a Value's container staying at the same address when the Value is moved.
    Frame& f = frames_.emplace_back(Frame{obj ? Value(Object{}) : Value(Array{}), nullptr, nullptr, {}});
    if (obj) {
      f.o = &f.v.AsObject();
    } else {
      f.a = &f.v.AsArray();
    }
  }
  std::string* Key() { return &frames_.back().key; }
  // The finished container must leave frames_ before Put runs, so that Put hands it to the
  // enclosing container, or to root_ if it was the outermost.
  void Close() {
    Value v = std::move(frames_.back().v);
    frames_.pop_back();
    Put(std::move(v));
  }

  // Moves the result out, so call it once, after WalkValue has succeeded; before that, finished
  // parts may still sit in frames_.
  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    Value v;
    Array* a;
    Object* o;
    std::string key;  // of the member being read, for objects
  };

  void Put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.a) {
      f.a->push_back(std::move(v));
    } else {
      // A repeated key overwrites the earlier value, so the last one wins. The key is moved from,
      // and the clear below gives WalkString an empty string to append the next key to.
      f.o->insert_or_assign(std::move(f.key), std::move(v));
      f.key.clear();
    }
  }

  const Reader& r_;
  std::vector<Frame> frames_;
  std::string text_;  // the string value being decoded
  Value root_;
};

// Copies the literal to the heap, so the value does not depend on the input buffer. kind_, text_
// and u_.s must be set together to describe such a number.
Value Reader::KeptNumber(std::string_view lit) {
  Value v;
  v.kind_ = Value::Kind::kNumber;
  v.text_ = true;
  v.u_.s = new std::string(lit);
  return v;
}

// One value of any kind, iteratively, so nesting costs no stack.
template <typename Sink>
base::Result<> Reader::WalkValue(Sink& sink) {
  // Kept apart from stack_, so a walk leaves the caller's Begin and Next state as it was, and
  // works equally at top level or inside a container the caller has opened.
  std::string open;  // '[' or '{' per container entered here
  for (;;) {
    // One value, or the opening of a container.
    auto k = PeekKind();
    if (!k) return k.error();
    switch (*k) {
      case Value::Kind::kNull:
        if (auto r = ScanLiteral("null"); !r) return r;
        sink.Null();
        break;
      case Value::Kind::kBool: {
        bool b = *p_ == 't';
        if (auto r = ScanLiteral(b ? "true" : "false"); !r) return r;
        sink.Bool(b);
        break;
      }
      case Value::Kind::kNumber: {
        const char* q;
        if (auto r = ScanNumber(&q); !r) return r;
        std::string_view lit(p_, static_cast<size_t>(q - p_));
        p_ = q;
        if (auto r = sink.Number(lit); !r) return r;
        break;
      }
      case Value::Kind::kString:
        if (auto r = WalkString(sink.String()); !r) return r;
        sink.EndString();
        break;
      case Value::Kind::kArray:
      case Value::Kind::kObject: {
        // Adds the containers of this walk to those on stack_. With one on stack_, one in open and
        // MaxDepth 2, the next bracket makes 1 + 2 = 3 and fails. Empty containers count too.
        if (auto d = CheckDepth(open.size() + 1); !d) return d;
        bool obj = *k == Value::Kind::kObject;
        ++p_;
        if (!SkipWs()) return Eof();
        if (*p_ == (obj ? '}' : ']')) {
          ++p_;
          sink.Empty(obj);
          break;
        }
        // Open must come before Key, because ValueBuilder's Key returns the string of the
        // innermost frame, the one Open just added.
        sink.Open(obj);
        if (obj) {
          if (auto r = WalkKeyAndColon(sink.Key()); !r) return r;
        }
        open.push_back(obj ? '{' : '[');
        // Back to reading a value: the container's first element or member value comes next, so
        // the closing loop is not due yet.
        continue;
      }
    }
    // The value is complete: close containers until one wants another value.
    for (;;) {
      if (open.empty()) return {};
      bool obj = open.back() == '{';
      auto more = NextInContainer(obj);
      if (!more) return more.error();
      if (*more) {
        if (obj) {
          if (!SkipWs()) return Eof();
          if (auto r = WalkKeyAndColon(sink.Key()); !r) return r;
        }
        break;
      }
      // The closed container is itself a complete value, so the loop goes round again for its
      // parent. In [[1]] the first bracket after 1 closes the inner array and the second the
      // outer.
      open.pop_back();
      sink.Close();
    }
  }
}

base::Result<> Reader::Skip() {
  Discard sink;
  return WalkValue(sink);
}

base::Result<std::string_view> Reader::ReadRaw() {
  if (err_) return *err_;
  if (!SkipWs()) return Eof();
  // Taken after the white space, so the view covers exactly the value, inner spacing included. It
  // points into the input and shares its lifetime.
  const char* start = p_;
  if (auto r = Skip(); !r) return r.error();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

base::Result<Value> Reader::ReadValue() {
  ValueBuilder builder(*this);
  if (auto r = WalkValue(builder); !r) return r.error();
  return builder.Take();
}

base::Result<> Reader::Finish() {
  if (err_) return *err_;
  if (!stack_.empty()) return Fail(base::Error("json: Finish inside an open value"));
  // SkipWs returns true when a byte other than white space remains, which here means trailing text
  // after the value, as in "1 2".
  if (SkipWs()) return SyntaxError("after top-level value");
  return {};
}

// ---------------------------------------------------------------------------
// Whole texts.

base::Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  Reader r(text, opts);
  auto v = r.ReadValue();
  if (!v) return v.error();
  // ReadValue stops right after the first value, so without this call text following it would go
  // unnoticed.
  if (auto f = r.Finish(); !f) return f.error();
  return v;
}

}  // namespace json
