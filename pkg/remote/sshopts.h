// SSH targets written as [user@]host[:port].
//
// Thread safety: pure functions; SSHOpts is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/json/json.h"

namespace remote {

// An SSH target. The port is kept as written (digits), "" when none was given.
struct SSHOpts {
  std::string SSHHost;
  std::string SSHUser;
  std::string SSHPort;

  // user@ when there is a user, the host, then :port unless the port is ""
  // or "22".
  std::string String() const;

  friend bool operator==(const SSHOpts&, const SSHOpts&) = default;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sshhost", &SSHOpts::SSHHost),
                        json::Field("sshuser", &SSHOpts::SSHUser),
                        json::Field("sshport", &SSHOpts::SSHPort, json::kOmitEmpty));
  }
};

// Parses [user@]host[:port]. The host starts with a letter or digit and holds
// letters, digits, "." and "-"; the user may itself hold "@" (a@b@host has the
// user a@b), "." "_" "-" and backslashes. Anything else fails with
// "invalid format of user@host argument".
base::Result<SSHOpts> ParseOpts(std::string_view text);

}  // namespace remote
