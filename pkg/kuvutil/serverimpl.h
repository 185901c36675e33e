// Server implementations and the dispatch of incoming requests to them.
//
// A server implementation is a class deriving from ServerImpl whose method
// table names the commands it serves. Each entry is made by Bind, which
// checks at compile time that the method fits the command's declaration
// (kuvrpc/commands.h): it takes the request context and then the declared
// argument types (by value or const reference) and returns
//   base::Result<>            for a call without response type,
//   base::Result<Response>    for any other call,
//   rt::ChanPtr<kuvrpc::RespOrErrorUnion<Item>>  for a response stream
//                             (null: no stream, just the final response).
//
//   class MyServer : public kuvutil::ServerImpl {
//    public:
//     base::Result<std::string> TestMultiArgCommand(const rt::Context& ctx, std::string s, int64_t n, bool b);
//     const kuvutil::ServerMethodTable& KuvMethodTable() const override {
//       static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
//           KUV_SERVER_METHOD(MyServer, TestMultiArg),
//       });
//       return table;
//     }
//   };
//
// The table is keyed by the lower-cased method name ("testmultiargcommand");
// a request's command, which must already be lower case, finds the entry
// whose key is the command followed by "command". A ServerImpl without
// entries (the base class itself) is the empty implementation: it refuses
// every command with "command not implemented %q".
//
// Dispatch (serverImplAdapter), with the error texts a caller sees:
//   - no implementation: "command %q not implemented";
//   - a command that is not declared: "command %q not found";
//   - declared, but not in the table: "command not implemented %q"; for a
//     request without reqid (other than "message") the sender is first told
//     with a "message" notice: "command %q method %q not found";
//   - data that does not decode into the declared types: "error re-marshalling
//     command data: <decoder's error>"; for two or more arguments the data is
//     a kuvrpc::MultiArg, and a wrong count is "command %q expected %d args,
//     got %d" (absent data counts 0);
//   - the method's error: its text; a panic: "panic in handleRequest: <text>".
// A call's value becomes the final response; a stream's items become
// responses with "cont", an item's error ends the stream with that error,
// and the closing of the channel sends the final empty response. A method
// whose parameters or return type do not fit its command's declaration does
// not compile, so dispatch has no error for an implementation's shape.
//
// Thread safety: a method may run concurrently with any other method of the
// same implementation (one task per request); implementations guard their
// own state. Method tables are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "pkg/base/quote.h"
#include "pkg/base/result.h"
#include "pkg/base/scopeexit.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"

namespace kuvutil {

class ServerImpl;

// What a call's method returns when it answers later itself: it has kept
// the request's handle (GetRpcResponseHandlerFromContext) and sends the
// final response (SendResponse with done, or SendResponseError) from
// whatever thread its work ends on, so no request task waits meanwhile. A
// request not answered by its time limit gets the final empty response.
const base::Error& ErrAnswerLater();

// One served command: the type-erased call of a bound method. Invoke decodes
// the request's data, calls the method and answers through the handle; it
// returns true when the request is finished, false when a stream pump goes
// on with it.
//
// A getter (Getter set, through KUV_SERVER_GETTER) is a call that answers at
// once from state at hand and never waits: no lock a slow task may hold, no
// channel, no system call that can block. The endpoint serves a getter in
// its receive loop, without a task of its own: its request context has no
// deadline, cannot be canceled by the peer (the loop is busy with it), and
// a response that does not fit into the output at once waits for room,
// holding no thread, within the request's time limit. A panic in a getter
// becomes its error response, as anywhere.
struct ServerMethod {
  std::string Key;              // lower-cased method name
  std::string_view MethodName;  // as declared, "TestMultiArgCommand"
  std::function<bool(ServerImpl& impl, const std::shared_ptr<RpcResponseHandler>& handler)> Invoke;
  bool Getter = false;
};

class ServerMethodTable {
 public:
  ServerMethodTable() = default;
  // Panics when two entries have one key (a programming error).
  ServerMethodTable(std::initializer_list<ServerMethod> methods);

  // The entry serving command ("getmeta" finds "getmetacommand"), or null.
  const ServerMethod* Find(std::string_view command) const;
  size_t size() const { return methods_.size(); }

 private:
  std::unordered_map<std::string, ServerMethod> methods_;
};

// A table that lives for the whole process: request tasks may still be
// dispatching while the process exits, so a table must never be destroyed.
const ServerMethodTable& MakeServerMethodTable(std::initializer_list<ServerMethod> methods);

class ServerImpl {
 public:
  virtual ~ServerImpl() = default;
  // The marker of server implementations; does nothing.
  void KuvServerImpl() {}
  // The commands served; the default serves none.
  virtual const ServerMethodTable& KuvMethodTable() const;
  // A local client's router link whose requests this served has gone
  // (KuvRpc::LinkGone): what the implementation holds for it goes now, in
  // the step that lets the link go. Must not block.
  virtual void LinkGone(baseds::LinkId link) { (void)link; }
};

// Serves one request through impl (null: no implementation). Returns true
// when the request is finished, false when it continues in a task of its own.
bool serverImplAdapter(ServerImpl* impl, const std::shared_ptr<RpcResponseHandler>& handler);

namespace internal {

base::Error ReMarshalError(const base::Error& cause);

template <typename T>
base::Result<> DecodeArg(const json::RawMessage& data, T* out) {
  if (auto r = DecodeRpcData(data, out); !r) return ReMarshalError(r.error());
  return {};
}

template <typename... A, size_t... I>
base::Result<> DecodeMultiArgs(const kuvrpc::MultiArg& multi, std::tuple<A...>& out, std::index_sequence<I...>) {
  base::Result<> res;
  ((res ? (res = DecodeArg(multi.Args[I], &std::get<I>(out)), 0) : 0), ...);
  return res;
}

// Sends each item of ch as a partial response, an item's error as the final
// error, and (through Finalize) the final empty response when ch closes.
template <typename Item>
void StartResponseStreamPump(std::shared_ptr<RpcResponseHandler> handler,
                             rt::ChanPtr<kuvrpc::RespOrErrorUnion<Item>> ch);

}  // namespace internal

// The declared arguments of command, decoded from the request's data. Absent
// data gives zero values (and a count of 0 for several arguments).
template <typename Args>
base::Result<Args> DecodeCommandArgs(std::string_view command, const json::RawMessage& data) {
  Args args{};
  constexpr size_t n = std::tuple_size_v<Args>;
  if constexpr (n == 1) {
    if (auto r = internal::DecodeArg(data, &std::get<0>(args)); !r) return r.error();
  } else if constexpr (n >= 2) {
    kuvrpc::MultiArg multi;
    if (auto r = internal::DecodeArg(data, &multi); !r) return r.error();
    if (multi.Args.size() != n) {
      return base::Errorf("command {} expected {} args, got {}", base::Q(command), n, multi.Args.size());
    }
    if (auto r = internal::DecodeMultiArgs(multi, args, std::make_index_sequence<n>{}); !r) return r.error();
  }
  return args;
}

namespace internal {

template <typename Decl, typename Impl, typename Method>
bool InvokeMethod(Impl& self, Method method, const std::shared_ptr<RpcResponseHandler>& h) {
  auto args = DecodeCommandArgs<typename Decl::Args>(h->GetCommand(), h->GetCommandRawData());
  if (!args) {
    h->SendResponseError(args.error());
    return true;
  }
  auto call = [&](auto&... a) { return (self.*method)(h->Context(), std::move(a)...); };
  if constexpr (Decl::kKind == kuvrpc::CommandKind::kCall) {
    auto r = std::apply(call, *args);
    if (!r && r.error().Is(ErrAnswerLater())) return false;
    if (!r) {
      h->SendResponseError(r.error());
    } else if constexpr (std::is_void_v<typename Decl::Response>) {
      (void)h->SendResponse({}, true);
    } else if (base::Result<json::RawMessage> data = EncodeRpcData(*r); !data) {
      h->SendResponseError(data.error());
    } else {
      (void)h->SendResponse(std::move(*data), true);
    }
    return true;
  } else {
    auto ch = std::apply(call, *args);
    if (!ch) {
      (void)h->SendResponse({}, true);
      return true;
    }
    StartResponseStreamPump<typename Decl::Response>(h, std::move(ch));
    return false;
  }
}

template <typename Decl, typename Impl, typename R, typename... P>
void CheckSignature() {
  static_assert(std::is_base_of_v<ServerImpl, Impl>, "a server method must belong to a ServerImpl");
  static_assert(std::is_same_v<std::tuple<std::remove_cvref_t<P>...>, typename Decl::Args>,
                "the server method's parameters after the context must be the command's declared argument types");
  static_assert(std::is_same_v<R, kuvrpc::MethodReturnType<Decl>>,
                "the server method must return what the command's declaration says (kuvrpc::MethodReturnType)");
}

}  // namespace internal

// The table entry serving Decl with method.
template <typename Decl, typename Impl, typename R, typename... P>
ServerMethod Bind(R (Impl::*method)(const rt::Context&, P...)) {
  internal::CheckSignature<Decl, Impl, R, P...>();
  return ServerMethod{base::ToLowerAscii(Decl::kMethodName), Decl::kMethodName,
                      [method](ServerImpl& impl, const std::shared_ptr<RpcResponseHandler>& h) {
                        return internal::InvokeMethod<Decl>(static_cast<Impl&>(impl), method, h);
                      }};
}

template <typename Decl, typename Impl, typename R, typename... P>
ServerMethod Bind(R (Impl::*method)(const rt::Context&, P...) const) {
  internal::CheckSignature<Decl, Impl, R, P...>();
  return ServerMethod{base::ToLowerAscii(Decl::kMethodName), Decl::kMethodName,
                      [method](ServerImpl& impl, const std::shared_ptr<RpcResponseHandler>& h) {
                        return internal::InvokeMethod<Decl>(static_cast<const Impl&>(impl), method, h);
                      }};
}

// Binds Class::<Stem>Command to the command kuvrpc::<Stem>Command, so the
// method's name and the declaration's stay in step. Inside the class, the
// method's name hides the tag type's, which is why the tag is qualified.
#define KUV_SERVER_METHOD(Class, Stem) ::kuvutil::Bind<::kuvrpc::Stem##Command>(&Class::Stem##Command)
// The same for commands declared in another namespace (tests, families of
// other packages): KUV_SERVER_METHOD_NS(::mypkg, MyServer, Echo).
#define KUV_SERVER_METHOD_NS(Ns, Class, Stem) ::kuvutil::Bind<Ns::Stem##Command>(&Class::Stem##Command)
// The same for a getter (see ServerMethod).
#define KUV_SERVER_GETTER(Class, Stem) ::kuvutil::BindGetter<::kuvrpc::Stem##Command>(&Class::Stem##Command)
#define KUV_SERVER_GETTER_NS(Ns, Class, Stem) ::kuvutil::BindGetter<Ns::Stem##Command>(&Class::Stem##Command)

// The table entry serving Decl with method, a getter; only a call can be one.
template <typename Decl, typename Method>
ServerMethod BindGetter(Method method) {
  static_assert(Decl::kKind == kuvrpc::CommandKind::kCall, "a getter answers with one response: a call");
  ServerMethod m = Bind<Decl>(method);
  m.Getter = true;
  return m;
}

// ---------------------------------------------------------------------------

namespace internal {

template <typename Item>
void StartResponseStreamPump(std::shared_ptr<RpcResponseHandler> handler,
                             rt::ChanPtr<kuvrpc::RespOrErrorUnion<Item>> ch) {
  rt::Go("serverImplAdapter:responseStream", [handler = std::move(handler), ch = std::move(ch)] {
    base::ScopeExit finalizeOnExit([&handler] { handler->Finalize(); });
    while (auto item = ch->Recv()) {
      if (item->Error) {
        handler->SendResponseError(*item->Error);
        return;
      }
      base::Result<json::RawMessage> data = EncodeRpcData(item->Response);
      if (!data) {
        handler->SendResponseError(data.error());
        return;
      }
      // A refused send (the request's time is up) is dropped, so the producer
      // is never left blocked on a stream nobody answers.
      (void)handler->SendResponse(std::move(*data), false);
    }
  });
}

}  // namespace internal
}  // namespace kuvutil
