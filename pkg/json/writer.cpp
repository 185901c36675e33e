// Writer: the appending writer, and Write.
#include <charconv>
#include <cmath>
#include <string>

#include "pkg/json/json.h"
#include "pkg/json/text_impl.h"

namespace json {

using internal::kHex;
using internal::ScanWritePlain;
using internal::Utf8SeqLen;

namespace {

// Appends JSON text to a caller's string. Writer's methods call Sep before their own text, and Key
// clears need_comma_ so that its value follows the colon directly. AppendQuoted escapes strings
// and keys, copying plain runs whole and looking singly at the bytes ScanWritePlain stops at.
// WriteValue drives these methods over a whole tree with its own stack. A number that is not
// finite is noted in err_ and writing goes on, so a caller who cares has to ask for the error
// afterwards, as TryWrite does.
void AppendQuoted(std::string* out, std::string_view s) {
  // Room for the text and its two quotes, so a long string without escapes is appended with at
  // most one growth; escapes may still need more.
  if (s.size() > 64) out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* q = ScanWritePlain(p, end);
    out->append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\"", 2); break;
        case '\\': out->append("\\\\", 2); break;
        case '\n': out->append("\\n", 2); break;
        case '\r': out->append("\\r", 2); break;
        case '\t': out->append("\\t", 2); break;
        default: {
          char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out->append(b, 6);
        }
      }
      p = q + 1;
      continue;
    }
    int n = Utf8SeqLen(q, end);
    if (n == 0) {
      out->append("\\ufffd", 6);
      p = q + 1;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
               (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the lowest bit of the third byte
      // matches both. JavaScript counts them as line terminators, so they go out escaped.
      out->append(static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p = q + 3;
    } else {
      out->append(q, static_cast<size_t>(n));
      p = q + n;
    }
  }
  out->push_back('"');
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer.

void Writer::Bool(bool b) {
  Sep();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}

void Writer::Int(int64_t i) {
  Sep();
  // The longest result, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room and its error code needs no look.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t u) {
  Sep();
  // The largest value, 18446744073709551615, has 20 digits and fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// The writer's error for a number JSON cannot carry.
base::Error UnsupportedNumber(double d) {
  return base::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

void Writer::Double(double d) {
  Sep();
  // Only the first error is kept; later ones leave err_ alone.
  if (!std::isfinite(d) && !err_) err_ = UnsupportedNumber(d);
  internal::AppendDouble(out_, d);
}

void Writer::Float(float f) {
  Sep();
  // Widening the float to double for the message keeps NaN and the sign of an infinity.
  if (!std::isfinite(f) && !err_) err_ = UnsupportedNumber(f);
  internal::AppendFloat(out_, f);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
}

// The text is copied without a check, so the caller must pass one complete JSON value. Empty text
// becomes null, since a key or comma with nothing after it would not be JSON.
void Writer::Raw(std::string_view json_text) {
  Sep();
  if (json_text.empty()) {
    out_->append("null", 4);
  } else {
    out_->append(json_text);
  }
}

void Writer::Key(std::string_view key) {
  Sep();
  AppendQuoted(out_, key);
  out_->push_back(':');
  // The value's own Sep would otherwise put a comma right after the colon.
  need_comma_ = false;
}

// Iterative, like the parser, so any value the parser accepts can be written.
void Writer::WriteValue(const Value& root) {
  // One container that is still open. If a is set, i is the index of the next element; if not, o
  // is set and it points at the next entry. The pointers borrow from root, which must not change
  // meanwhile.
  struct Frame {
    const Array* a;
    size_t i;
    const Object* o;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  while (v != nullptr) {
    switch (v->kind()) {
      case Value::Kind::kNull: Null(); break;
      case Value::Kind::kBool: Bool(v->AsBool()); break;
      case Value::Kind::kNumber:
        // Number text goes out digit for digit, so 9007199254740993 is not rounded by a trip
        // through double.
        if (const std::string* t = v->NumberTextOrNull()) {
          Raw(*t);
        } else {
          Double(v->AsNumber());
        }
        break;
      case Value::Kind::kString: String(v->AsString()); break;
      case Value::Kind::kArray:
        BeginArray();
        stack.push_back(Frame{&v->AsArray(), 0, nullptr, {}});
        break;
      case Value::Kind::kObject:
        BeginObject();
        stack.push_back(Frame{nullptr, 0, &v->AsObject(), v->AsObject().begin()});
        break;
    }
    // Looks for the next value to write. The innermost open container gives its next child; one
    // that is used up is closed and popped, and the search goes on in its parent. After the 2 in
    // [[2],3], the inner array closes and the outer one yields 3. When the stack is empty, v stays
    // null and the outer loop ends.
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.a) {
        if (f.i < f.a->size()) {
          v = &(*f.a)[f.i++];
          break;
        }
        EndArray();
      } else {
        if (f.it != f.o->end()) {
          Key(f.it->first);
          v = &f.it->second;
          // The position moves on before the child is written, because a child container pushes a
          // frame and may move the stack's elements, leaving f dangling.
          ++f.it;
          break;
        }
        EndObject();
      }
      stack.pop_back();
    }
  }
}

// Does not report the writer's error; TryWrite is the variant that tells of NaN or an infinity.
std::string Write(const Value& v) {
  std::string out;
  AppendWrite(v, &out);
  return out;
}

// Adds to the end of *out and keeps what is already there.
void AppendWrite(const Value& v, std::string* out) {
  Writer w(out);
  w.WriteValue(v);
}

base::Result<std::string> TryWrite(const Value& v) {
  std::string out;
  Writer w(&out);
  w.WriteValue(v);
  // On an error the text written so far is dropped and only the first error is returned.
  if (w.error()) return *w.error();
  return out;
}

}  // namespace json
