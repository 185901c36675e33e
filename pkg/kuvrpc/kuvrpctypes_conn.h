// Data records of the commands about connections, the machine a connection
// server runs on, its processes and its suggestions. ("message" carries
// CommandMessageData, in rpctypes.h.)
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional; a record held
// by value is always written (ConnRequest's keywords as {} when empty); an
// unmarked absent optional (record, list or map) is written as null. Keys a
// record does not declare are ignored when reading. Keys with a colon
// ("file:cwd", "url:url") are written exactly so.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/vconfig/vconfig.h"

namespace kuvrpc {

// The argument of "connconnect".
struct ConnRequest {
  std::string Host;  // [user@]host[:port], or a name beginning "wsl://"
  vconfig::ConnKeywords Keywords;
  std::string LogBlockId;  // the calling block

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("host", &ConnRequest::Host),
                        json::Field("keywords", &ConnRequest::Keywords, json::kOmitEmpty),
                        json::Field("logblockid", &ConnRequest::LogBlockId, json::kOmitEmpty));
  }
};

// The argument of "connensure" and "connreinstallkuv".
struct ConnExtData {
  std::string ConnName;
  std::string LogBlockId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connname", &ConnExtData::ConnName),
                        json::Field("logblockid", &ConnExtData::LogBlockId, json::kOmitEmpty));
  }
};

// One element of the replies of "connstatus" and "wslstatus". A connected
// connection has the status "connected".
struct ConnStatus {
  std::string Status;
  std::string ConnHealthStatus;
  bool KuvEnabled = false;
  std::string Connection;
  bool Connected = false;
  bool HasConnected = false;
  int64_t ActiveConnNum = 0;
  std::string Error;
  std::string KuvError;
  std::string NoKuvReason;
  std::string KuvVersion;
  int64_t LastActivityBeforeStalledTime = 0;
  int64_t KeepAliveSentTime = 0;

  static constexpr auto JsonFields() {
    using C = ConnStatus;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("status", &C::Status),
                        json::Field("connhealthstatus", &C::ConnHealthStatus, o),
                        json::Field("kuvenabled", &C::KuvEnabled),
                        json::Field("connection", &C::Connection),
                        json::Field("connected", &C::Connected),
                        json::Field("hasconnected", &C::HasConnected),
                        json::Field("activeconnnum", &C::ActiveConnNum),
                        json::Field("error", &C::Error, o), json::Field("kuverror", &C::KuvError, o),
                        json::Field("nokuvreason", &C::NoKuvReason, o),
                        json::Field("kuvversion", &C::KuvVersion, o),
                        json::Field("lastactivitybeforestalledtime", &C::LastActivityBeforeStalledTime, o),
                        json::Field("keepalivesenttime", &C::KeepAliveSentTime, o));
  }
};

// The reply of "remotegetinfo".
struct RemoteInfo {
  std::string ClientArch;
  std::string ClientOs;
  std::string ClientVersion;  // the kuv version
  std::string Shell;          // the user's login shell
  std::string HomeDir;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("clientarch", &RemoteInfo::ClientArch),
                        json::Field("clientos", &RemoteInfo::ClientOs),
                        json::Field("clientversion", &RemoteInfo::ClientVersion),
                        json::Field("shell", &RemoteInfo::Shell),
                        json::Field("homedir", &RemoteInfo::HomeDir));
  }
};

// The argument of "connserverinit".
struct CommandConnServerInitData {
  std::string ClientId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("clientid", &CommandConnServerInitData::ClientId));
  }
};

// The argument of "remoteprocesslist"; every key is omitted when empty. With
// KeepAlive the server only refreshes the view's remembered order (or, without
// WidgetId, its last-request time) and answers with null.
struct CommandRemoteProcessListData {
  std::string WidgetId;
  std::string SortBy;
  bool SortDesc = false;
  int64_t Start = 0;
  int64_t Limit = 0;
  std::string TextSearch;
  bool LastPidOrder = false;
  bool KeepAlive = false;

  static constexpr auto JsonFields() {
    using P = CommandRemoteProcessListData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("widgetid", &P::WidgetId, o), json::Field("sortby", &P::SortBy, o),
                        json::Field("sortdesc", &P::SortDesc, o), json::Field("start", &P::Start, o),
                        json::Field("limit", &P::Limit, o),
                        json::Field("textsearch", &P::TextSearch, o),
                        json::Field("lastpidorder", &P::LastPidOrder, o),
                        json::Field("keepalive", &P::KeepAlive, o));
  }
};

struct ProcessInfo {
  int32_t Pid = 0;
  int32_t Ppid = 0;
  std::string Command;
  std::string Status;
  std::string User;
  int64_t Mem = 0;
  double MemPct = 0;
  double Cpu = 0;
  int32_t NumThreads = 0;
  bool Gone = false;

  static constexpr auto JsonFields() {
    using P = ProcessInfo;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("pid", &P::Pid), json::Field("ppid", &P::Ppid, o),
                        json::Field("command", &P::Command, o), json::Field("status", &P::Status, o),
                        json::Field("user", &P::User, o), json::Field("mem", &P::Mem),
                        json::Field("mempct", &P::MemPct), json::Field("cpu", &P::Cpu),
                        json::Field("numthreads", &P::NumThreads), json::Field("gone", &P::Gone, o));
  }
};

struct ProcessSummary {
  int64_t Total = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  uint64_t MemTotal = 0;
  uint64_t MemUsed = 0;
  uint64_t MemFree = 0;
  int64_t NumCPU = 0;
  double CpuSum = 0;

  static constexpr auto JsonFields() {
    using S = ProcessSummary;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("total", &S::Total), json::Field("load1", &S::Load1, o),
                        json::Field("load5", &S::Load5, o), json::Field("load15", &S::Load15, o),
                        json::Field("memtotal", &S::MemTotal, o), json::Field("memused", &S::MemUsed, o),
                        json::Field("memfree", &S::MemFree, o), json::Field("numcpu", &S::NumCPU, o),
                        json::Field("cpusum", &S::CpuSum, o));
  }
};

// The reply of "remoteprocesslist". Processes is null when the server made no
// list, [] when it made an empty one.
struct ProcessListResponse {
  std::optional<std::vector<ProcessInfo>> Processes;
  ProcessSummary Summary;
  int64_t Ts = 0;
  bool HasCPU = false;
  std::string Platform;
  int64_t TotalCount = 0;
  int64_t FilteredCount = 0;

  static constexpr auto JsonFields() {
    using R = ProcessListResponse;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("processes", &R::Processes), json::Field("summary", &R::Summary),
                        json::Field("ts", &R::Ts), json::Field("hascpu", &R::HasCPU, o),
                        json::Field("platform", &R::Platform, o),
                        json::Field("totalcount", &R::TotalCount, o),
                        json::Field("filteredcount", &R::FilteredCount, o));
  }
};

// The argument of "remoteprocesssignal".
struct CommandRemoteProcessSignalData {
  int32_t Pid = 0;
  std::string Signal;  // the signal's name

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("pid", &CommandRemoteProcessSignalData::Pid),
                        json::Field("signal", &CommandRemoteProcessSignalData::Signal));
  }
};

// The argument of "fetchsuggestions".
struct FetchSuggestionsData {
  std::string SuggestionType;  // "file" or "bookmark"
  std::string Query;
  std::string WidgetId;  // the requesting view, key of its cached listings
  int64_t ReqNum = 0;    // echoed in the reply
  std::string FileCwd;   // directory that relative queries start from
  bool FileDirOnly = false;
  std::string FileConnection;

  static constexpr auto JsonFields() {
    using F = FetchSuggestionsData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("suggestiontype", &F::SuggestionType),
                        json::Field("query", &F::Query), json::Field("widgetid", &F::WidgetId),
                        json::Field("reqnum", &F::ReqNum), json::Field("file:cwd", &F::FileCwd, o),
                        json::Field("file:dironly", &F::FileDirOnly, o),
                        json::Field("file:connection", &F::FileConnection, o));
  }
};

// One suggestion.
struct SuggestionType {
  std::string Type;
  std::string SuggestionId;
  std::string Display;
  std::string SubText;
  std::string Icon;
  std::string IconColor;
  std::string IconSrc;
  std::vector<int64_t> MatchPos;
  std::vector<int64_t> SubMatchPos;
  int64_t Score = 0;
  std::string FileMimeType;
  std::string FilePath;
  std::string FileName;
  std::string UrlUrl;

  static constexpr auto JsonFields() {
    using S = kuvrpc::SuggestionType;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("type", &S::Type), json::Field("suggestionid", &S::SuggestionId),
                        json::Field("display", &S::Display), json::Field("subtext", &S::SubText, o),
                        json::Field("icon", &S::Icon, o), json::Field("iconcolor", &S::IconColor, o),
                        json::Field("iconsrc", &S::IconSrc, o),
                        json::Field("matchpos", &S::MatchPos, o),
                        json::Field("submatchpos", &S::SubMatchPos, o),
                        json::Field("score", &S::Score, o),
                        json::Field("file:mimetype", &S::FileMimeType, o),
                        json::Field("file:path", &S::FilePath, o),
                        json::Field("file:name", &S::FileName, o), json::Field("url:url", &S::UrlUrl, o));
  }
};

// The reply of "fetchsuggestions".
struct FetchSuggestionsResponse {
  int64_t ReqNum = 0;
  std::optional<std::vector<kuvrpc::SuggestionType>> Suggestions;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("reqnum", &FetchSuggestionsResponse::ReqNum),
                        json::Field("suggestions", &FetchSuggestionsResponse::Suggestions));
  }
};

}  // namespace kuvrpc
