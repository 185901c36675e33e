// Two-space indentation of a JSON text, written out as it is produced.

#include <algorithm>
#include <optional>
#include <string>

#include "pkg/json/json.h"
#include "pkg/json/text_impl.h"

namespace json {

namespace {

using internal::IsWs;

// Collects output into one piece and hands it to the writer when full; after
// the first write error it drops everything.
class PieceWriter {
 public:
  explicit PieceWriter(base::Writer& w) : w_(w) { buf_.reserve(kIndentPieceBytes); }

  bool failed() const { return err_.has_value(); }

  // Flushing as soon as the buffer is full means it never stays full between calls, so the free
  // space that Bytes and Blanks compute is at least one byte and their loops make progress.
  void Byte(char c) {
    buf_.push_back(c);
    if (buf_.size() == kIndentPieceBytes) Flush();
  }
  void Bytes(const char* p, size_t n) {
    while (n > 0 && !failed()) {
      // Going direct needs an empty buffer, since bytes still waiting there belong before these.
      if (buf_.empty() && n >= kIndentPieceBytes) {
        // A long string goes out from the text itself, not through a copy.
        Put(std::string_view(p, kIndentPieceBytes));
        p += kIndentPieceBytes;
        n -= kIndentPieceBytes;
        continue;
      }
      const size_t k = std::min(n, kIndentPieceBytes - buf_.size());
      buf_.append(p, k);
      p += k;
      n -= k;
      if (buf_.size() == kIndentPieceBytes) Flush();
    }
  }
  void Blanks(size_t n) {
    while (n > 0 && !failed()) {
      const size_t k = std::min(n, kIndentPieceBytes - buf_.size());
      buf_.append(k, ' ');
      n -= k;
      if (buf_.size() == kIndentPieceBytes) Flush();
    }
  }
  base::Result<> Finish() {
    Flush();
    if (err_) return *err_;
    return {};
  }

 private:
  void Flush() {
    if (!buf_.empty()) Put(buf_);
    // The buffer is emptied even when the write failed, so later bytes do not pile up.
    buf_.clear();
  }
  void Put(std::string_view piece) {
    if (failed()) return;
    if (auto r = w_.Write(piece); !r) err_ = r.error();
  }

  base::Writer& w_;
  std::string buf_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<> IndentTo(std::string_view text, base::Writer& w) {
  PieceWriter out(w);
  {
    // The whole text is checked before any byte goes out. Text that is not valid JSON is passed
    // through unchanged, and the loop below may rely on balanced brackets and closed strings.
    Reader check(text);
    base::Result<> r = check.Skip();
    if (r) r = check.Finish();
    if (!r) {
      out.Bytes(text.data(), text.size());
      return out.Finish();
    }
  }
  // Counts the open containers that are not empty: {"a":[1]} puts "a": [ after two blanks, 1 after
  // four, and ] after two again.
  size_t depth = 0;
  auto newline = [&] {
    out.Byte('\n');
    out.Blanks(2 * depth);
  };
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && !out.failed()) {
    const char c = *p;
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': ++p; break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // Looks past white space for the matching close, so { } comes out as {} on one line and
        // depth stays as it was.
        const char* q = p + 1;
        while (q < end && IsWs(*q)) ++q;
        out.Byte(c);
        if (q < end && *q == close) {
          out.Byte(close);
          p = q + 1;
        } else {
          ++depth;
          newline();
          ++p;
        }
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line that
        // opened it.
        if (depth > 0) --depth;
        newline();
        out.Byte(c);
        ++p;
        break;
      case ',':
        out.Byte(',');
        newline();
        ++p;
        break;
      case ':':
        out.Byte(':');
        out.Byte(' ');
        ++p;
        break;
      case '"': {
        const char* q = p + 1;
        while (q < end) {
          // A backslash takes the next byte with it, so the quote in \" does not end the string.
          if (*q == '\\') {
            q += 2;
          } else if (*q == '"') {
            ++q;
            break;
          } else {
            ++q;
          }
        }
        if (q > end) q = end;
        out.Bytes(p, static_cast<size_t>(q - p));
        p = q;
        break;
      }
      default:
        out.Byte(c);
        ++p;
    }
  }
  return out.Finish();
}

std::string Indent(std::string_view text) {
  base::StringWriter w;
  (void)IndentTo(text, w);  // a StringWriter never fails
  return w.take();
}

}  // namespace json
