/*
 * Works on path text alone, except for Getwd and AbsPath, which ask the system for the working
 * directory. CleanPath is the core: JoinPath, PathDir and AbsPath assemble or cut a string and
 * leave it to CleanPath to normalise, while PathBase and PathExt only search for the last
 * separator or dot.
 */
#include "pkg/vornbase/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/base/io.h"

namespace vornbase {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of the prefix of out that ".." may not remove: the root, or the
  // leading ".." elements of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above may read path[r + 1]: a "." at the very end was already taken by the branch
      // before.
      r += 2;
      if (out.size() > dotdot) {
        // For "a/b/..", out is "a/b"; w stops at the slash, index 1, and out becomes "a". For
        // "/a/.." it stops at dotdot, keeping "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the ".." just written, so "../.." stays as it is instead of cancelling out.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // The separator depends on an earlier non-empty element, so ("", "a") gives "a" and not "/a".
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string PathDir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not the empty path, which would clean
  // to ".".
  return CleanPath(path.substr(0, i + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string_view PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    // The result is a view into the caller's text and must not outlive it.
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

base::Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer is too small. It doubles from 4096 bytes and the loop gives up once
    // 1 MiB was not enough.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return base::ErrnoError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto wd = Getwd();
  if (!wd) return wd.error();
  return JoinPath(*wd, path);
}

}  // namespace vornbase
