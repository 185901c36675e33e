// Lexical operations on slash-separated local paths, with the well-known
// semantics of a path library: Clean collapses repeated slashes, drops "."
// elements, lets ".." remove the element before it (dropped at the root, kept
// at the start of a relative path), drops a trailing slash (but for "/"
// itself) and turns the empty path into ".".
//
// Thread safety: pure functions, except AbsPath, which reads the working
// directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vornbase {

std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPath({std::string_view(parts)...});
}

// Everything but the last element, cleaned ("." when there is no slash).
std::string PathDir(std::string_view path);

// The last element after trailing slashes are dropped; "." for "", "/" for
// a path of slashes only.
std::string PathBase(std::string_view path);

// The suffix of the last element from its last "." on, the dot included;
// "" when the last element has no dot.
std::string_view PathExt(std::string_view path);

// The cleaned absolute form of path; a relative path is taken against the
// working directory at the time of the call. Fails only when the working
// directory cannot be determined ("getwd: <reason>").
base::Result<std::string> AbsPath(std::string_view path);

// The working directory, or "getwd: <reason>".
base::Result<std::string> Getwd();

}  // namespace vornbase
