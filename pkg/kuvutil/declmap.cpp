/*
 * Builds the table of RPC command declarations and looks commands up in it. Registered extras wait
 * in a locked process-wide list; the first use of KuvCommandDeclMap generates the table's own
 * declarations, moves the extras in and marks the list as built. Each declaration from either
 * source passes through AddKuvCommandDecl, so the same checks apply to both.
 */
#include "pkg/kuvutil/declmap.h"

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/vps/vps.h"

namespace kuvutil {
namespace {

constexpr std::string_view kCommandSuffix = "Command";

struct ExtraDecls {
  base::Mutex mu;
  std::vector<kuvrpc::KuvRpcMethodDecl> decls GUARDED_BY(mu);
  bool built GUARDED_BY(mu) = false;
};

ExtraDecls& Extras() {
  // Created on first call, so static initialisers in other files can register in whatever order
  // they run.
  static ExtraDecls* extras = new ExtraDecls();  // lives for the process
  return *extras;
}

}  // namespace

void AddKuvCommandDecl(KuvCommandDeclMapType& m, kuvrpc::KuvRpcMethodDecl decl) {
  const std::string_view method = decl.MethodName;
  // The <= also refuses a bare "Command", whose stem would be empty.
  if (method.size() <= kCommandSuffix.size() || !method.ends_with(kCommandSuffix)) {
    base::Panicf("method {} does not have Command suffix", base::Q(method));
  }
  // "GetMetaCommand" gives the stem "getmeta", which must equal the command name.
  const std::string stem = base::ToLowerAscii(method.substr(0, method.size() - kCommandSuffix.size()));
  if (decl.Command != stem) {
    base::Panicf("method {} declares command {}, which is not its lower-cased stem {}", base::Q(method),
                 base::Q(decl.Command), base::Q(stem));
  }
  if (decl.CommandType != kuvrpc::kCommandTypeCall && decl.CommandType != kuvrpc::kCommandTypeResponseStream) {
    base::Panicf("unsupported command type {}", base::Q(decl.CommandType));
  }
  if (auto it = m.find(decl.Command); it != m.end()) {
    base::Panicf("method {} declares command {}, already declared by method {}", base::Q(method),
                 base::Q(decl.Command), base::Q(it->second.MethodName));
  }
  // The key is copied before decl is moved into the map.
  std::string key = decl.Command;
  m.emplace(std::move(key), std::move(decl));
}

KuvCommandDeclMapType GenerateKuvCommandDeclMap() {
  KuvCommandDeclMapType m;
// Expands once per table row; only the stem is used.
#define KUVUTIL_ADD_DECL(Stem, ...) AddKuvCommandDecl(m, kuvrpc::MakeMethodDecl<kuvrpc::Stem##Command>());
  KUVRPC_ALL_COMMANDS(KUVUTIL_ADD_DECL)
#undef KUVUTIL_ADD_DECL
  return m;
}

const KuvCommandDeclMapType& KuvCommandDeclMap() {
  static const KuvCommandDeclMapType* map = [] {
    auto* m = new KuvCommandDeclMapType(GenerateKuvCommandDeclMap());
    ExtraDecls& extras = Extras();
    // Held across the merge and the flag, so a concurrent registration either gets into the map or
    // panics.
    base::MutexLock lock(extras.mu);
    for (auto& d : extras.decls) AddKuvCommandDecl(*m, std::move(d));
    extras.decls.clear();
    extras.built = true;
    return m;
  }();
  return *map;
}

const kuvrpc::KuvRpcMethodDecl* FindCommandDecl(std::string_view command) {
  const KuvCommandDeclMapType& m = KuvCommandDeclMap();
  auto it = m.find(command);
  // The pointer stays valid for the life of the process, as the map is never freed.
  return it == m.end() ? nullptr : &it->second;
}

namespace internal {

void RegisterExtraCommandDecls(std::vector<kuvrpc::KuvRpcMethodDecl> decls) {
  ExtraDecls& extras = Extras();
  base::MutexLock lock(extras.mu);
  // Without this check a late declaration would sit in the list and never be found.
  if (extras.built) base::Panic("command declarations registered after the declaration map was built");
  for (auto& d : decls) extras.decls.push_back(std::move(d));
}

}  // namespace internal
}  // namespace kuvutil
