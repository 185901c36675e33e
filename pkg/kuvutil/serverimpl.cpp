/*
 * Turns a request's command into a call of the bound method. A request needs, in this order, an
 * implementation, a declaration and a table entry; the first one missing decides the error sent.
 * Tables and the shared error value are built once and never freed, so late request tasks can
 * still use them.
 */
#include "pkg/kuvutil/serverimpl.h"

#include "pkg/kuvutil/declmap.h"

namespace kuvutil {

namespace internal {

base::Error ReMarshalError(const base::Error& cause) { return base::Wrap(cause, "error re-marshalling command data"); }

}  // namespace internal

// InvokeMethod checks a call's error against this value and then returns false without sending
// anything, which leaves the request open.
const base::Error& ErrAnswerLater() {
  static const auto* err = new base::Error("answered later");  // lives for the process
  return *err;
}

ServerMethodTable::ServerMethodTable(std::initializer_list<ServerMethod> methods) {
  for (const ServerMethod& m : methods) {
    // emplace keeps the first entry and reports the duplicate; Bind lower-cases keys, so names
    // differing only in case collide too.
    if (!methods_.emplace(m.Key, m).second) base::Panicf("server method {} bound twice", base::Q(m.MethodName));
  }
}

const ServerMethod* ServerMethodTable::Find(std::string_view command) const {
  if (methods_.empty()) return nullptr;
  std::string key;
  // 7 is the length of "command": "getmeta" needs 7 + 7 = 14 characters.
  key.reserve(command.size() + 7);
  key.append(command).append("command");
  auto it = methods_.find(key);
  return it == methods_.end() ? nullptr : &it->second;
}

const ServerMethodTable& MakeServerMethodTable(std::initializer_list<ServerMethod> methods) {
  return *new ServerMethodTable(methods);  // never destroyed
}

const ServerMethodTable& ServerImpl::KuvMethodTable() const {
  static const ServerMethodTable* empty = new ServerMethodTable();
  return *empty;
}

bool serverImplAdapter(ServerImpl* impl, const std::shared_ptr<RpcResponseHandler>& handler) {
  const std::string& command = handler->GetCommand();
  if (impl == nullptr) {
    handler->SendResponseError(base::Errorf("command {} not implemented", base::Q(command)));
    return true;
  }
  const kuvrpc::KuvRpcMethodDecl* decl = FindCommandDecl(command);
  if (decl == nullptr) {
    handler->SendResponseError(base::Errorf("command {} not found", base::Q(command)));
    return true;
  }
  const ServerMethod* method = impl->KuvMethodTable().Find(command);
  if (method == nullptr) {
    // The notice is itself a "message", so an unserved "message" must not trigger another one.
    if (!handler->NeedsResponse() && command != "message") {
      handler->SendMessage(fmt::format("command {} method {} not found", base::Q(command), base::Q(decl->MethodName)));
    }
    handler->SendResponseError(base::Errorf("command not implemented {}", base::Q(command)));
    return true;
  }
  // False here means a stream pump or a kept handle still has to finish the request.
  return method->Invoke(*impl, handler);
}

}  // namespace kuvutil
