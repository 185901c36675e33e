/*
 * Splits a file URI into scheme, host and path, and fills in the host that the text leaves out.
 * ParseURI first finds the scheme, then picks one of three splits (no scheme, WSL host, generic),
 * and last applies the defaults and path rules of the "kuv" scheme. ParseURIAndReplaceCurrentHost
 * builds on it and swaps the placeholder host "current" for the connection name held in the
 * request's context.
 */
#include "pkg/remote/connparse/connparse.h"

#include <memory>

#include "pkg/kuvrpc/rpccontext.h"

namespace connparse {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path written after "kuv://host/" that is already absolute, home-relative,
// explicitly relative or a Windows drive keeps its form; any other gets a
// leading "/".
bool keepsWrittenForm(std::string_view path) {
  // A bare drive such as "d:" counts too, while "1:" does not and gets the slash.
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return true;
  for (std::string_view prefix : {"/", "~", "./", "../", ".\\", "..\\"}) {
    if (path.starts_with(prefix)) return true;
  }
  // The prefix "../" does not match a lone "..", so it is tested by itself.
  return path == "..";
}

// "host/path": the host before the first "/", the path after it; a trailing
// lone "/" is the path "/".
void genericSplit(std::string_view rest, Connection& conn) {
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    conn.Host = std::string(rest);
    conn.Path.clear();
    return;
  }
  conn.Host = std::string(rest.substr(0, slash));
  std::string_view after = rest.substr(slash + 1);
  conn.Path = after.empty() ? "/" : std::string(after);
}

}  // namespace

std::string Connection::GetPathWithHost() const {
  if (Host.empty()) return "";
  if (Path.empty()) return Host;
  if (Path.starts_with('/')) return Host + Path;
  return Host + "/" + Path;
}

std::string Connection::GetFullURI() const { return Scheme + "://" + GetPathWithHost(); }

Connection ParseURI(std::string_view uri) {
  Connection conn;
  std::string_view scheme;
  std::string_view rest;
  const bool shorthand = uri.starts_with("//");
  if (shorthand) {
    rest = uri.substr(2);
  } else if (const size_t sep = uri.find("://"); sep != std::string_view::npos) {
    scheme = uri.substr(0, sep);
    rest = uri.substr(sep + 3);
    if (rest.starts_with("//")) rest.remove_prefix(2);
  } else {
    rest = uri;
  }

  if (scheme.empty() && !shorthand) {
    // The path still begins with "/~" here; the slash is dropped further down.
    conn.Host = std::string(rest.starts_with("/~") ? ConnHostLocal : ConnHostCurrent);
    conn.Path = std::string(rest);
  } else if ((shorthand || scheme == ConnectionTypeKuv) && rest.starts_with(ConnHostWslPrefix)) {
    // The host is "wsl://" and the distribution name, up to the next "/".
    const size_t nameEnd = rest.find('/', ConnHostWslPrefix.size());
    const size_t hostLen = nameEnd == std::string_view::npos ? rest.size() : nameEnd;
    if (hostLen > ConnHostWslPrefix.size()) {
      conn.Host = std::string(rest.substr(0, hostLen));
      conn.Path = std::string(rest.substr(hostLen));
    } else {
      conn.Path = std::string(rest);
    }
  } else {
    genericSplit(rest, conn);
  }

  conn.Scheme = std::string(scheme.empty() ? ConnectionTypeKuv : scheme);
  if (conn.Scheme == ConnectionTypeKuv) {
    if (conn.Host.empty()) conn.Host = std::string(ConnHostLocal);
    if (conn.Path.starts_with("/~")) {
      conn.Path.erase(0, 1);
    } else if (scheme == ConnectionTypeKuv && conn.Path.size() >= 2 && !keepsWrittenForm(conn.Path)) {
      conn.Path.insert(0, "/");
    }
  }
  return conn;
}

base::Result<std::string> GetConnNameFromContext(const rt::Context& ctx) {
  std::shared_ptr<const kuvrpc::RpcContext> rpcCtx = kuvrpc::GetRequestRpcContext(ctx);
  if (!rpcCtx) return base::Error("error getting rpc response handler from context");
  return rpcCtx->Conn;
}

base::Result<Connection> ParseURIAndReplaceCurrentHost(const rt::Context& ctx, std::string_view uri) {
  Connection conn = ParseURI(uri);
  // A host written out as "current" is replaced just like one filled in by ParseURI.
  if (conn.Host == ConnHostCurrent) {
    auto name = GetConnNameFromContext(ctx);
    if (!name) return base::Wrap(name.error(), "error getting connection name from context");
    conn.Host = name->empty() ? std::string(ConnHostLocal) : std::move(*name);
  }
  return conn;
}

}  // namespace connparse
