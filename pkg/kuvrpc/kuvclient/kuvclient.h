// The typed client wrapper of every RPC command this system sends, one per
// command, named after its declaration (kuvrpc/commands.h):
//
//   auto meta = kuvclient::GetMetaCommand(rpc, kuvrpc::CommandGetMetaData{oref}, &opts);
//   base::Result<> r = kuvclient::SetMetaCommand(rpc, {.ORef = oref, .Meta = meta});
//   auto route = kuvclient::ControlGetRouteIdCommand(rpc, &opts);          // no argument
//   auto s = kuvclient::TestMultiArgCommand(rpc, "testarg", 42, true);    // sent as a MultiArg
//   auto ch = kuvclient::FileListStreamCommand(rpc, {.Path = dir}, &opts);  // a response stream
//
// Arguments: the endpoint (null gives "nil kuvrpc passed to kuvclient"), the
// command's declared arguments in order (none for a command without), and the
// options, which may be null. A wrapper sends its command's wire name with
// its arguments as the request's data (kuvutil::TryEncodeCommandData: an
// argument holding a number JSON cannot carry fails with the JSON writer's
// error, and nothing is sent) and has no other logic. It returns what the declaration says:
//   - a call with a response type: base::Result<Response>, through
//     sendRpcRequestCallHelper;
//   - a call without one: base::Result<>; the reply's data, if any, is dropped;
//   - a response stream: the channel of sendRpcRequestResponseStreamHelper,
//     whose options are taken by non-const pointer, since the helper sets
//     their StreamCancelFn.
// Errors and threading are the helpers' (kuvclientutil.h).
//
// Each wrapper is a constant function object; KUVCLIENT_SENT_COMMANDS lists
// the stems that have one.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/commands.h"
#include "pkg/kuvrpc/kuvclient/caller.h"
#include "pkg/kuvrpc/kuvclient/kuvclientutil.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcdata.h"

// clang-format off
#define KUVCLIENT_SENT_COMMANDS(X)     \
  X(Authenticate)                      \
  X(AuthenticateJobManager)            \
  X(AuthenticateJobManagerVerify)      \
  X(AuthenticateToJobManager)          \
  X(AuthenticateToken)                 \
  X(AuthenticateTokenVerify)           \
  X(BadgeWatchPid)                     \
  X(BlockInfo)                         \
  X(BlockJobStatus)                    \
  X(BlocksList)                        \
  X(ConnConnect)                       \
  X(ConnDisconnect)                    \
  X(ConnEnsure)                        \
  X(ConnReinstallKuv)                  \
  X(ConnStatus)                        \
  X(ControlGetRouteId)                 \
  X(CreateBlock)                       \
  X(DebugTerm)                         \
  X(DeleteBlock)                       \
  X(ElectronSystemBell)                \
  X(EventPublish)                      \
  X(EventRecv)                         \
  X(EventSub)                          \
  X(FileAppend)                        \
  X(FileCopy)                          \
  X(FileCreate)                        \
  X(FileDelete)                        \
  X(FileInfo)                          \
  X(FileListStream)                    \
  X(FileMove)                          \
  X(FileStream)                        \
  X(FileWrite)                         \
  X(GetAllVars)                        \
  X(GetFullConfig)                     \
  X(GetJwtPublicKey)                   \
  X(GetMeta)                           \
  X(GetSecrets)                        \
  X(GetSecretsLinuxStorageBackend)     \
  X(GetSecretsNames)                   \
  X(GetUpdateChannel)                  \
  X(GetVar)                            \
  X(JobCmdExited)                      \
  X(JobControllerAttachJob)            \
  X(JobControllerConnectedJobs)        \
  X(JobControllerDeleteJob)            \
  X(JobControllerDetachJob)            \
  X(JobControllerDisconnectJob)        \
  X(JobControllerExitJob)              \
  X(JobControllerList)                 \
  X(JobControllerReconnectJob)         \
  X(JobControllerReconnectJobsForConn) \
  X(JobControllerStartJob)             \
  X(KuvActivity)                       \
  X(Message)                           \
  X(Notify)                            \
  X(Path)                              \
  X(RemoteFileInfo)                    \
  X(RemoteFileStream)                  \
  X(ResolveIds)                        \
  X(RouteAnnounce)                     \
  X(RouteUnannounce)                   \
  X(SendTelemetry)                     \
  X(SetBlockFocus)                     \
  X(SetConfig)                         \
  X(SetMeta)                           \
  X(SetPeerInfo)                       \
  X(SetSecrets)                        \
  X(SetVar)                            \
  X(StartJob)                          \
  X(StreamData)                        \
  X(StreamDataAck)                     \
  X(TermGetScrollbackLines)            \
  X(TestMultiArg)                      \
  X(VornAIAddContext)                  \
  X(VornFileReadStream)                \
  X(VornInfo)                          \
  X(WebSelector)                       \
  X(WorkspaceList)                     \
  X(WslDefaultDistro)                  \
  X(WslStatus)
// clang-format on

namespace kuvclient {
namespace internal {

template <typename Decl, typename Args = typename Decl::Args>
class CommandWrapper;

template <typename Decl, typename... A>
class CommandWrapper<Decl, std::tuple<A...>> {
 public:
  static constexpr bool kIsStream = Decl::kKind == kuvrpc::CommandKind::kResponseStream;
  using Opts = std::conditional_t<kIsStream, kuvrpc::RpcOpts*, const kuvrpc::RpcOpts*>;
  using Return = kuvrpc::MethodReturnType<Decl>;

  Return operator()(const std::shared_ptr<kuvutil::KuvRpc>& w, const A&... args, Opts opts = nullptr) const;

  // The same call through a Caller (no response streams there).
  template <typename W>
    requires(std::is_base_of_v<Caller, W> && !kIsStream)
  Return operator()(const std::shared_ptr<W>& w, const A&... args, Opts opts = nullptr) const {
    using Response = typename Decl::Response;
    base::Result<json::RawMessage> data = kuvutil::TryEncodeCommandData<Decl>(args...);
    if (!data) return data.error();
    const std::shared_ptr<Caller> c = w;
    if constexpr (std::is_void_v<Response>) {
      if (auto r = sendRpcRequestCallHelper<json::Value>(c, Decl::kCommand, *data, opts); !r) return r.error();
      return {};
    } else {
      return sendRpcRequestCallHelper<Response>(c, Decl::kCommand, *data, opts);
    }
  }
};

template <typename Decl, typename... A>
typename CommandWrapper<Decl, std::tuple<A...>>::Return CommandWrapper<Decl, std::tuple<A...>>::operator()(
    const std::shared_ptr<kuvutil::KuvRpc>& w, const A&... args, Opts opts) const {
  using Response = typename Decl::Response;
  base::Result<json::RawMessage> data = kuvutil::TryEncodeCommandData<Decl>(args...);
  if constexpr (kIsStream) {
    if (!data) {
      RespChan<Response> ch = rt::MakeChan<kuvrpc::RespOrErrorUnion<Response>>(kRespStreamChSize);
      rtnErr<Response>(ch, data.error());
      return ch;
    }
    return sendRpcRequestResponseStreamHelper<Response>(w, Decl::kCommand, *data, opts);
  } else if constexpr (std::is_void_v<Response>) {
    if (!data) return data.error();
    if (auto r = sendRpcRequestCallHelper<json::Value>(w, Decl::kCommand, *data, opts); !r) return r.error();
    return {};
  } else {
    if (!data) return data.error();
    return sendRpcRequestCallHelper<Response>(w, Decl::kCommand, *data, opts);
  }
}

}  // namespace internal

// Instantiated once, in kuvclient.cpp.
#define KUVCLIENT_EXTERN_WRAPPER(Stem) extern template class internal::CommandWrapper<::kuvrpc::Stem##Command>;
KUVCLIENT_SENT_COMMANDS(KUVCLIENT_EXTERN_WRAPPER)
#undef KUVCLIENT_EXTERN_WRAPPER

#define KUVCLIENT_DEFINE_WRAPPER(Stem) \
  inline constexpr internal::CommandWrapper<::kuvrpc::Stem##Command> Stem##Command{};
KUVCLIENT_SENT_COMMANDS(KUVCLIENT_DEFINE_WRAPPER)
#undef KUVCLIENT_DEFINE_WRAPPER

}  // namespace kuvclient
