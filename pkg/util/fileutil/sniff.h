// Content sniffing: the MIME type of a resource from its first bytes, by the
// WHATWG MIME Sniffing Standard's rules for identifying an unknown type, with
// scriptable types (HTML, XML, PDF) allowed.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace fileutil {

// The most bytes the sniffer looks at; later bytes are ignored.
inline constexpr size_t kSniffLen = 512;

// Always some type: the signatures of HTML ("text/html; charset=utf-8"), XML
// ("text/xml; charset=utf-8"), PDF, PostScript, the Unicode byte order marks
// ("text/plain; charset=utf-16be", "...utf-16le", "...utf-8"), images, audio
// and video (MP4, WebM and MP3 without an ID3 tag included), archives and
// fonts; then "text/plain; charset=utf-8" when no binary control byte occurs,
// else "application/octet-stream".
std::string_view SniffMimeType(std::string_view data);

}  // namespace fileutil
