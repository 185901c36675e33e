#include "pkg/remote/sshopts.h"

#include <re2/re2.h>

namespace remote {

namespace {

const RE2& UserHostRe() {
  static const RE2 re(
      R"(^([a-zA-Z0-9][a-zA-Z0-9._@\\-]*@)?([a-zA-Z0-9][a-zA-Z0-9.-]*)(?::([0-9]+))?$)");
  return re;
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
  if (!SSHPort.empty() && SSHPort != "22") {
    out += ':';
    out += SSHPort;
  }
  return out;
}

base::Result<SSHOpts> ParseOpts(std::string_view text) {
  re2::StringPiece user, host, port;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), UserHostRe(), &user, &host,
                      &port)) {
    return base::Error("invalid format of user@host argument");
  }
  SSHOpts opts;
  opts.SSHUser = std::string(TrimAt(std::string_view(user.data(), user.size())));
  opts.SSHHost = std::string(host.data(), host.size());
  opts.SSHPort = std::string(port.data(), port.size());
  return opts;
}

}  // namespace remote
