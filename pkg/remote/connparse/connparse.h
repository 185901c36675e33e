// Connection addresses: file URIs that name a machine and a path on it.
//
//   kuv://user@host:2222/tmp/x   scheme "kuv", host "user@host:2222", path "/tmp/x"
//   //srv/etc/x                  the same scheme, short form: host "srv", path "etc/x"
//   /etc/hosts, notes.txt        no host written: the caller's connection ("current")
//   /~/notes.txt                 the machine of the host application ("local")
//   kuv://wsl://distro/home/u    a WSL distribution as the host
//   s3://bucket/key              any other scheme: host and path as split
//
// The scheme "kuv" is this system's own file scheme. The host "current"
// means the connection the request came from; "local" the machine of the
// host application. Nothing beyond the split is validated.
//
// Thread safety: pure functions; Connection is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/rt/context.h"

namespace connparse {

inline constexpr std::string_view ConnectionTypeKuv = "kuv";
inline constexpr std::string_view ConnHostCurrent = "current";
inline constexpr std::string_view ConnHostLocal = "local";
inline constexpr std::string_view ConnHostWslPrefix = "wsl://";

// A parsed file URI. No JSON form.
struct Connection {
  std::string Scheme;
  std::string Host;
  std::string Path;

  // "" for an empty host; the host alone for an empty path; host + path when
  // the path begins with "/"; else host + "/" + path.
  std::string GetPathWithHost() const;
  // Scheme + "://" + GetPathWithHost().
  std::string GetFullURI() const;

  friend bool operator==(const Connection&, const Connection&) = default;
};

// Splits a URI into scheme, host and path; never fails (malformed input gives
// some split of the text).
Connection ParseURI(std::string_view uri);

// The connection name of the served RPC request that ctx belongs to (the
// "conn" of the RpcContext the serving endpoint set on it, possibly "";
// kuvrpc::GetRequestRpcContext). Fails with "error getting rpc response
// handler from context" for any other context.
base::Result<std::string> GetConnNameFromContext(const rt::Context& ctx);

// ParseURI, with the host "current" replaced by the request's connection name
// (GetConnNameFromContext), or by "local" when that name is empty. Errors:
// "error getting connection name from context: <cause>", only for a host
// "current" outside a served request.
base::Result<Connection> ParseURIAndReplaceCurrentHost(const rt::Context& ctx, std::string_view uri);

}  // namespace connparse
