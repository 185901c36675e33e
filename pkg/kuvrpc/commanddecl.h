// The declaration mechanism of RPC commands.
//
// Every command is declared once, as one row of a family table, an X-macro:
//
//   #define KUVRPC_CORE_COMMANDS(X)  (one row per line, each line ending in a backslash)
//     X(Message,      "message",      Call,           (CommandMessageData),         (void))
//     X(StreamTest,   "streamtest",   ResponseStream, (),                           (int64_t))
//     X(TestMultiArg, "testmultiarg", Call,           (std::string, int64_t, bool), (std::string))
//
// with, in order: the stem; the wire name, which must be the stem in lower
// case (checked at compile time); the kind, Call or ResponseStream; the
// argument types in parentheses (none, one, or several); and the response type
// in parentheses ((void) for a call that reports only success or an error; for
// a response stream, the type of one item). Parentheses let types carry commas.
//
// KUVRPC_DECLARE_COMMAND expands one row into a tag type named after the
// declaration method, for example:
//
//   struct GetMetaCommand {
//     static constexpr std::string_view kCommand = "getmeta";
//     static constexpr std::string_view kMethodName = "GetMetaCommand";
//     static constexpr CommandKind kKind = CommandKind::kCall;
//     using Args = std::tuple<CommandGetMetaData>;
//     using Response = vornobj::MetaMapType;
//   };
//
// From the tags derive: the declaration map (kuvutil::KuvCommandDeclMap, via
// MakeMethodDecl), the server binder (kuvutil::Bind checks a server method's
// signature against MethodReturnType and Args at compile time) and the typed
// client wrappers.
//
// Checks. The shape of a declaration is enforced by the compiler: a
// declaration method always has the request context first and the "Command"
// suffix, its kind is one of the two, and a response stream's items are
// always RespOrErrorUnion of the declared type, so the start-up panics about
// a malformed declaration interface cannot occur. What can still go wrong at
// start-up is checked when the map is built (kuvutil::AddKuvCommandDecl): a
// hand-made declaration whose method name lacks the suffix, whose command is
// not its lower-cased stem, whose type is unknown, or whose command repeats
// another's.
//
// Thread safety: compile-time data; MakeMethodDecl is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/rt/chan.h"

namespace kuvrpc {

enum class CommandKind { kCall, kResponseStream };

inline constexpr std::string_view kCommandTypeCall = "call";
inline constexpr std::string_view kCommandTypeResponseStream = "responsestream";

constexpr std::string_view CommandTypeName(CommandKind k) {
  return k == CommandKind::kCall ? kCommandTypeCall : kCommandTypeResponseStream;
}

// One argument or response type of a declaration: its C++ type and the name
// the JSON layer gives it in error texts (json::TypeName: "string", "int64",
// "[]string", "kuvrpc.CommandMessageData").
struct RpcDataType {
  const std::type_info* Type = nullptr;
  std::string (*NameOf)() = nullptr;
  // Made on request: a name may take demangling, which every endpoint's
  // start-up would pay for each of the table's types.
  std::string Name() const { return NameOf != nullptr ? NameOf() : std::string(); }
  // The name follows from the type.
  friend bool operator==(const RpcDataType& a, const RpcDataType& b) {
    return a.Type == b.Type || (a.Type != nullptr && b.Type != nullptr && *a.Type == *b.Type);
  }
};

template <typename T>
RpcDataType MakeRpcDataType() {
  return RpcDataType{&typeid(T), &json::TypeName<T>};
}

// The declaration of one command.
struct KuvRpcMethodDecl {
  std::string Command;                                  // "getmeta"
  std::string CommandType;                              // "call" or "responsestream"
  std::string MethodName;                               // "GetMetaCommand"
  std::vector<RpcDataType> CommandDataTypes;            // argument types, in order
  std::optional<RpcDataType> DefaultResponseDataType;   // none for an error-only call

  const std::vector<RpcDataType>& GetCommandDataTypes() const { return CommandDataTypes; }
};

// What a server method for Decl returns: base::Result<> for a call without
// response type, base::Result<Response> for other calls, and a channel of
// RespOrErrorUnion<Response> (null: no stream) for a response stream.
namespace internal {
template <CommandKind K, typename R>
struct MethodReturn {
  using type = base::Result<R>;  // base::Result<void> is base::Result<>
};
template <typename R>
struct MethodReturn<CommandKind::kResponseStream, R> {
  using type = rt::ChanPtr<RespOrErrorUnion<R>>;
};
}  // namespace internal

template <typename Decl>
using MethodReturnType = typename internal::MethodReturn<Decl::kKind, typename Decl::Response>::type;

namespace internal {

// True when wire is stem in lower case and not empty.
constexpr bool IsLowerCasedStem(std::string_view stem, std::string_view wire) {
  if (stem.empty() || stem.size() != wire.size()) return false;
  for (size_t i = 0; i < stem.size(); ++i) {
    if (base::ToLowerAscii(stem[i]) != wire[i]) return false;
  }
  return true;
}

template <typename Tuple>
struct DataTypesOf;
template <typename... A>
struct DataTypesOf<std::tuple<A...>> {
  static std::vector<RpcDataType> Get() { return {MakeRpcDataType<A>()...}; }
};

}  // namespace internal

// The declaration record of a tag type. Instantiate it where the argument
// and response types are complete.
template <typename Decl>
KuvRpcMethodDecl MakeMethodDecl() {
  KuvRpcMethodDecl d;
  d.Command = std::string(Decl::kCommand);
  d.CommandType = std::string(CommandTypeName(Decl::kKind));
  d.MethodName = std::string(Decl::kMethodName);
  d.CommandDataTypes = internal::DataTypesOf<typename Decl::Args>::Get();
  if constexpr (!std::is_void_v<typename Decl::Response>) {
    d.DefaultResponseDataType = MakeRpcDataType<typename Decl::Response>();
  }
  return d;
}

}  // namespace kuvrpc

#define KUVRPC_UNPAREN(...) __VA_ARGS__

// Declares the tag type Stem##Command in the current namespace (see above).
#define KUVRPC_DECLARE_COMMAND(Stem, Wire, Kind, ArgsParen, RespParen)                                 \
  struct Stem##Command {                                                                               \
    static constexpr std::string_view kCommand = Wire;                                                 \
    static constexpr std::string_view kMethodName = #Stem "Command";                                   \
    static constexpr ::kuvrpc::CommandKind kKind = ::kuvrpc::CommandKind::k##Kind;                     \
    using Args = std::tuple<KUVRPC_UNPAREN ArgsParen>;                                                 \
    using Response = KUVRPC_UNPAREN RespParen;                                                         \
    static_assert(::kuvrpc::internal::IsLowerCasedStem(#Stem, Wire),                                   \
                  "the wire name of " #Stem " must be its stem in lower case");                        \
    static_assert(kKind != ::kuvrpc::CommandKind::kResponseStream || !std::is_void_v<Response>,        \
                  "the response stream " #Stem " must declare its item type");                         \
  };
