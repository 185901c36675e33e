// The system's MIME type registry: extension to media type, from a few
// built-in defaults overlaid by the system's mime.types file.
//
// A media type of the "text/" family without a charset parameter is given
// with "; charset=utf-8", the form such registries report.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace fileutil {

// A registry built from mime.types texts. Not thread-safe while being filled;
// lookups on a filled registry may run concurrently.
class MimeDatabase {
 public:
  // Holds the built-in defaults (the common web types: .html, .css, .js,
  // .json, .png, .jpg, .gif, .svg, .pdf, .wasm, .webp, ...).
  MimeDatabase();

  // Adds every line "type ext1 ext2 ..." of a mime.types text; "#" starts a
  // comment. A later line wins for an extension named twice, and the file
  // wins over the defaults. Malformed types are skipped.
  void AddMimeTypesText(std::string_view text);

  // The type for an extension with its dot (".txt"), compared without regard
  // to ASCII case; "" when unknown.
  std::string TypeByExtension(std::string_view ext) const;

 private:
  void Set(std::string_view ext, std::string_view type);
  std::unordered_map<std::string, std::string> types_;
};

// TypeByExtension of the process-wide registry: the defaults and
// /etc/mime.types, read once on first use. Thread-safe.
std::string SystemTypeByExtension(std::string_view ext);

}  // namespace fileutil
