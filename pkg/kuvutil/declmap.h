// KuvCommandDeclMap: the declaration of every RPC command, by command name,
// derived once from the command table (kuvrpc/commands.h) when the first
// request arrives, and only read afterwards. A process that serves no request
// (most client runs) never builds it.
//
// Checks made while it is built (programming errors, so they panic before
// any request is served): a method name without the "Command" suffix ("method %q does not
// have Command suffix"), a command that is not the lower-cased stem, a
// command type other than "call" and "responsestream" ("unsupported command
// type %q"), and a command declared twice. The remaining checks of a
// declaration's shape are the compiler's (see kuvrpc/commanddecl.h).
//
// Tests (and any other code that declares commands of its own) add their
// declarations with RegisterCommandDecls before the map is first used,
// typically from a static initialiser:
//   static const bool kDecls = kuvutil::RegisterCommandDecls<testcmd::EchoCommand>();
//
// Thread safety: the map is built once, under a lock, on first use;
// afterwards it is read without a lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/commands.h"

namespace kuvutil {

using KuvCommandDeclMapType = std::map<std::string, kuvrpc::KuvRpcMethodDecl, std::less<>>;

// The map of the whole table plus the registered declarations.
const KuvCommandDeclMapType& KuvCommandDeclMap();

// The declaration of command, or null.
const kuvrpc::KuvRpcMethodDecl* FindCommandDecl(std::string_view command);

// A new map of the command table alone.
KuvCommandDeclMapType GenerateKuvCommandDeclMap();

// Adds one declaration after the checks above; panics when one fails.
void AddKuvCommandDecl(KuvCommandDeclMapType& m, kuvrpc::KuvRpcMethodDecl decl);

namespace internal {
void RegisterExtraCommandDecls(std::vector<kuvrpc::KuvRpcMethodDecl> decls);
}  // namespace internal

// Adds the declarations of the given tag types to KuvCommandDeclMap. Must run
// before the map is first used (panics otherwise). Returns true, for use in a
// static initialiser.
template <typename... Decls>
bool RegisterCommandDecls() {
  internal::RegisterExtraCommandDecls({kuvrpc::MakeMethodDecl<Decls>()...});
  return true;
}

}  // namespace kuvutil
