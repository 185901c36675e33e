/*
 * Converts between text such as "bob@srv:2222" and SSHOpts. ParseOpts cuts off the user, then the
 * port, and checks each piece before it fills in the result; String joins the fields again.
 */
#include "pkg/remote/sshopts.h"

namespace remote {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A letter or digit, then letters, digits and the characters of `more`.
bool IsName(std::string_view s, std::string_view more) {
  if (s.empty() || !IsAlnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c) && more.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view TrimAt(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  while (!s.empty() && s.back() == '@') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SSHOpts::String() const {
  std::string out;
  if (!SSHUser.empty()) {
    out += SSHUser;
    out += '@';
  }
  out += SSHHost;
  // Port 22 is left out, so "bob@srv:22" comes back as "bob@srv".
  if (!SSHPort.empty() && SSHPort != "22") {
    out += ':';
    out += SSHPort;
  }
  return out;
}

base::Result<SSHOpts> ParseOpts(std::string_view text) {
  // The host holds no "@", so the user, when there is one, runs to the last.
  std::string_view user, host = text, port;
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    user = text.substr(0, at);
    host = text.substr(at + 1);
    // A written "@" needs a user before it, so "@srv" is refused.
    if (!IsName(user, "._@\\-")) return base::Error("invalid format of user@host argument");
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // The cut is at the first colon, so "srv:22:1" leaves "22:1", which fails here, as does the
    // empty port of "srv:".
    if (!IsDigits(port)) return base::Error("invalid format of user@host argument");
  }
  if (!IsName(host, ".-")) return base::Error("invalid format of user@host argument");
  SSHOpts opts;
  // The user may end in "@": "bob@@srv" splits into "bob@" and "srv", and the trim leaves "bob".
  opts.SSHUser = std::string(TrimAt(user));
  opts.SSHHost = std::string(host);
  opts.SSHPort = std::string(port);
  return opts;
}

}  // namespace remote
