// Data records of the authentication replies, "badgewatchpid", "notify" and
// the AI panel's context. (Badge and BadgeEvent are in pkg/baseds/badge.h.)
//
// Tokens and init scripts in these records are credentials or carry them:
// code that logs one of these records must leave them out.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional; a record held
// by value is always written. Keys a record does not declare are ignored when
// reading. An ORef travels as its "otype:oid" text.
//
// The argument of "kuvactivity" (usage counters) is a plain
// std::map<std::string, int64_t>: the command's usage name with 1 and, when
// it failed, also the name followed by "#error" with 1.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpccontext.h"
#include "pkg/vornobj/oref.h"

namespace kuvrpc {

// The argument of "authenticatetoken" and "authenticatetokenverify": the swap
// token.
struct CommandAuthenticateTokenData {
  std::string Token;  // credential

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("token", &CommandAuthenticateTokenData::Token));
  }
};

// The reply of "authenticate" (RouteId only), "authenticatetoken" and
// "authenticatetokenverify" (all four).
struct CommandAuthenticateRtnData {
  std::string RouteId;  // the route id bound for the caller
  std::map<std::string, std::string> Env;  // environment assignments for the new shell
  std::string InitScriptText;
  std::optional<kuvrpc::RpcContext> RpcContext;

  static constexpr auto JsonFields() {
    using A = CommandAuthenticateRtnData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("routeid", &A::RouteId), json::Field("env", &A::Env, o),
                        json::Field("initscripttext", &A::InitScriptText, o),
                        json::Field("rpccontext", &A::RpcContext, o));
  }
};

// The argument of "badgewatchpid": clear badge BadgeId of ORef when process
// Pid ends.
struct CommandBadgeWatchPidData {
  int64_t Pid = 0;
  vornobj::ORef ORef;
  std::string BadgeId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("pid", &CommandBadgeWatchPidData::Pid),
                        json::Field("oref", &CommandBadgeWatchPidData::ORef),
                        json::Field("badgeid", &CommandBadgeWatchPidData::BadgeId));
  }
};

// The argument of "notify".
struct VornNotificationOptions {
  std::string Title;
  std::string Body;
  bool Silent = false;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("title", &VornNotificationOptions::Title, o),
                        json::Field("body", &VornNotificationOptions::Body, o),
                        json::Field("silent", &VornNotificationOptions::Silent, o));
  }
};

// One attachment; every key is always written.
struct AIAttachedFile {
  std::string Name;    // an absolute path, or "stdin"
  std::string Type;    // content type
  int64_t Size = 0;    // bytes before encoding
  std::string Data64;  // standard Base64 with padding

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &AIAttachedFile::Name),
                        json::Field("type", &AIAttachedFile::Type),
                        json::Field("size", &AIAttachedFile::Size),
                        json::Field("data64", &AIAttachedFile::Data64));
  }
};

// The argument of "vornaiaddcontext".
struct CommandVornAIAddContextData {
  std::vector<AIAttachedFile> Files;
  std::string Text;      // appended to the prompt
  bool Submit = false;   // submit the prompt
  bool NewChat = false;  // start a new chat first

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("files", &CommandVornAIAddContextData::Files, o),
                        json::Field("text", &CommandVornAIAddContextData::Text, o),
                        json::Field("submit", &CommandVornAIAddContextData::Submit, o),
                        json::Field("newchat", &CommandVornAIAddContextData::NewChat, o));
  }
};

}  // namespace kuvrpc
