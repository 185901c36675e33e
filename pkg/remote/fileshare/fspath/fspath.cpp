/*
 * Finds the last element of a path on a copy with backslashes turned into slashes and trailing
 * slashes cut off.
 */
#include "pkg/remote/fileshare/fspath/fspath.h"

#include <algorithm>

namespace fspath {

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The empty path has already returned, so the input was all slashes.
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace fspath
