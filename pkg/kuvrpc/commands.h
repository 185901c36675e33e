// The RPC command table: every command of the system, declared once.
//
// Each family is an X-macro of rows (format in commanddecl.h); the tag types
// kuvrpc::<Stem>Command are generated from them below, and
// KUVRPC_ALL_COMMANDS lists every family, which is what the declaration map
// (kuvutil::KuvCommandDeclMap) and the client wrappers are derived from. To
// add a command, add a row to its family; to add a family, define its macro
// and append it to KUVRPC_ALL_COMMANDS.
//
// Commands served only by the host whose records this system does not use
// carry json::Value: one json::Value argument and a json::Value response.
//
// The event records belong to package vps, which builds on this one; they are
// only named here. Code that sends or serves an event command includes
// "pkg/vps/vps.h" for their definitions.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvrpc/streamtypes.h"

namespace vps {
struct VornEvent;
struct SubscriptionRequest;
}  // namespace vps

// Commands every endpoint serves itself, diagnostics, events and streams.
// clang-format off
#define KUVRPC_CORE_COMMANDS(X)                                                                              \
  X(EventPublish,     "eventpublish",     Call,           (vps::VornEvent),              (void))             \
  X(EventReadHistory, "eventreadhistory", Call,           (json::Value),                 (json::Value))      \
  X(EventRecv,        "eventrecv",        Call,           (vps::VornEvent),              (void))             \
  X(EventSub,         "eventsub",         Call,           (vps::SubscriptionRequest),    (void))             \
  X(EventUnsub,       "eventunsub",       Call,           (json::Value),                 (json::Value))      \
  X(EventUnsubAll,    "eventunsuball",    Call,           (json::Value),                 (json::Value))      \
  X(Message,          "message",          Call,           (CommandMessageData),          (void))             \
  X(StreamData,       "streamdata",       Call,           (CommandStreamData),           (void))             \
  X(StreamDataAck,    "streamdataack",    Call,           (CommandStreamAckData),        (void))             \
  X(StreamTest,       "streamtest",       ResponseStream, (),                            (int64_t))          \
  X(TestMultiArg,     "testmultiarg",     Call,           (std::string, int64_t, bool),  (std::string))
// clang-format on

#define KUVRPC_ALL_COMMANDS(X) KUVRPC_CORE_COMMANDS(X)

namespace kuvrpc {

KUVRPC_ALL_COMMANDS(KUVRPC_DECLARE_COMMAND)

}  // namespace kuvrpc
