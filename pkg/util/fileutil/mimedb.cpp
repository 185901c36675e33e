/*
 * Maps lower-cased extensions, dot included, to media types. The defaults and the lines of a
 * mime.types text both pass through Set, which checks the type, adds the charset and overwrites an
 * earlier entry, so whatever is added last wins. The system-wide registry is one such map, filled
 * inside a static initializer and only read afterwards, which is what allows lookups from several
 * threads.
 */
#include "pkg/util/fileutil/mimedb.h"

#include <fcntl.h>


#include "pkg/base/io.h"
#include "pkg/base/strings.h"

namespace fileutil {

namespace {

constexpr size_t kMaxMimeTypesBytes = 8 << 20;

// Space, control characters, DEL and non-ASCII bytes fail, and so do the separators. The slash is
// among them, so the caller has to exempt the one between type and subtype.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// type/subtype made of token characters, optionally followed by parameters.
bool WellFormedMediaType(std::string_view t) {
  // Without a semicolon find gives npos and the whole text is the base. Parameters are cut off
  // here and not checked.
  std::string_view base = t.substr(0, t.find(';'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  size_t slash = base.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    // Only the first slash is exempt, so "a/b/c" fails at its second one.
    if (i != slash && !IsTokenChar(base[i])) return false;
  }
  return true;
}

}  // namespace

MimeDatabase::MimeDatabase() {
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {".avif", "image/avif"},       {".css", "text/css"},          {".gif", "image/gif"},
      {".htm", "text/html"},         {".html", "text/html"},        {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},        {".js", "text/javascript"},    {".json", "application/json"},
      {".mjs", "text/javascript"},   {".pdf", "application/pdf"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml"},
  };
  for (const auto& [ext, type] : kDefaults) Set(ext, type);
}

void MimeDatabase::Set(std::string_view ext, std::string_view type) {
  if (!WellFormedMediaType(type)) return;
  std::string value(type);
  std::string lower = base::ToLowerAscii(type);
  // The test runs on a lower-cased copy, so "Charset=" is recognised too, while the stored value
  // keeps its spelling.
  if (lower.starts_with("text/") && lower.find("charset=") == std::string::npos) {
    value += "; charset=utf-8";
  }
  types_[base::ToLowerAscii(ext)] = std::move(value);
}

void MimeDatabase::AddMimeTypesText(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (start == i) break;
      std::string_view field = line.substr(start, i - start);
      // A "#" starts a comment only at the start of a field; "a#b" is an ordinary one.
      if (field[0] == '#') break;
      if (type.empty()) {
        type = field;
      } else {
        Set("." + std::string(field), type);
      }
    }
  }
}

std::string MimeDatabase::TypeByExtension(std::string_view ext) const {
  if (ext.empty()) return {};
  auto it = types_.find(base::ToLowerAscii(ext));
  return it == types_.end() ? std::string() : it->second;
}

std::string SystemTypeByExtension(std::string_view ext) {
  static const MimeDatabase* db = [] {
    auto* d = new MimeDatabase;  // never destroyed: lookups may run until exit
    base::UniqueFd fd(::open("/etc/mime.types", O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
      base::FdReader reader(fd.get());
      // If the file cannot be opened or read, the registry keeps just the defaults.
      if (auto text = base::ReadAll(reader, kMaxMimeTypesBytes); text) d->AddMimeTypesText(*text);
    }
    return d;
  }();
  return db->TypeByExtension(ext);
}

}  // namespace fileutil
