// Data records of the commands about durable jobs: between the host and the
// connection server's job handlers, between the connection server and a job
// manager, from the job manager to the host, and from the jobdebug commands.
//
// Several fields carry credentials (JobAuthToken, MainServerJwtToken,
// JobAccessToken): code that logs one of these records must leave them out.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional; a record held
// by value is always written; an unmarked absent optional (record, list or
// map) is written as null. An exit code is a std::optional: written when
// known, also when 0. Keys a record does not declare are ignored when
// reading.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/vornobj/vornobj.h"

namespace kuvrpc {

// The argument of "remotestartjob" (host to connection server).
struct CommandRemoteStartJobData {
  std::string Cmd;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;  // environment additions
  vornobj::TermSize TermSize;
  std::optional<kuvrpc::StreamMeta> StreamMeta;  // output stream to connect at once
  std::string JobAuthToken;                      // credential: the job's token
  std::string JobId;
  std::string MainServerJwtToken;  // credential: authenticates to the job manager
  std::string ClientId;
  std::string PublicKeyBase64;  // the host's public key, standard Base64

  static constexpr auto JsonFields() {
    using J = CommandRemoteStartJobData;
    return json::Fields(json::Field("cmd", &J::Cmd), json::Field("args", &J::Args),
                        json::Field("env", &J::Env), json::Field("termsize", &J::TermSize),
                        json::Field("streammeta", &J::StreamMeta, json::kOmitEmpty),
                        json::Field("jobauthtoken", &J::JobAuthToken), json::Field("jobid", &J::JobId),
                        json::Field("mainserverjwttoken", &J::MainServerJwtToken),
                        json::Field("clientid", &J::ClientId),
                        json::Field("publickeybase64", &J::PublicKeyBase64));
  }
};

// The argument of "startjob" (connection server to job manager).
struct CommandStartJobData {
  std::string Cmd;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;
  vornobj::TermSize TermSize;
  std::optional<kuvrpc::StreamMeta> StreamMeta;

  static constexpr auto JsonFields() {
    using J = CommandStartJobData;
    return json::Fields(json::Field("cmd", &J::Cmd), json::Field("args", &J::Args),
                        json::Field("env", &J::Env), json::Field("termsize", &J::TermSize),
                        json::Field("streammeta", &J::StreamMeta, json::kOmitEmpty));
  }
};

// The reply of "startjob" and "remotestartjob".
struct CommandStartJobRtnData {
  int64_t CmdPid = 0;
  int64_t CmdStartTs = 0;
  int64_t JobManagerPid = 0;
  int64_t JobManagerStartTs = 0;

  static constexpr auto JsonFields() {
    using R = CommandStartJobRtnData;
    return json::Fields(json::Field("cmdpid", &R::CmdPid), json::Field("cmdstartts", &R::CmdStartTs),
                        json::Field("jobmanagerpid", &R::JobManagerPid),
                        json::Field("jobmanagerstartts", &R::JobManagerStartTs));
  }
};

// The argument of "remotereconnecttojobmanager". The pid and start time
// together identify the job manager: the same pid with another start time is
// another process.
struct CommandRemoteReconnectToJobManagerData {
  std::string JobId;
  std::string JobAuthToken;        // credential
  std::string MainServerJwtToken;  // credential
  int64_t JobManagerPid = 0;
  int64_t JobManagerStartTs = 0;

  static constexpr auto JsonFields() {
    using R = CommandRemoteReconnectToJobManagerData;
    return json::Fields(json::Field("jobid", &R::JobId), json::Field("jobauthtoken", &R::JobAuthToken),
                        json::Field("mainserverjwttoken", &R::MainServerJwtToken),
                        json::Field("jobmanagerpid", &R::JobManagerPid),
                        json::Field("jobmanagerstartts", &R::JobManagerStartTs));
  }
};

struct CommandRemoteReconnectToJobManagerRtnData {
  bool Success = false;
  bool JobManagerGone = false;
  std::string Error;

  static constexpr auto JsonFields() {
    using R = CommandRemoteReconnectToJobManagerRtnData;
    return json::Fields(json::Field("success", &R::Success),
                        json::Field("jobmanagergone", &R::JobManagerGone),
                        json::Field("error", &R::Error, json::kOmitEmpty));
  }
};

// The argument of "remotedisconnectfromjobmanager".
struct CommandRemoteDisconnectFromJobManagerData {
  std::string JobId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("jobid", &CommandRemoteDisconnectFromJobManagerData::JobId));
  }
};

// The argument of "remoteterminatejobmanager".
struct CommandRemoteTerminateJobManagerData {
  std::string JobId;
  int64_t JobManagerPid = 0;
  int64_t JobManagerStartTs = 0;

  static constexpr auto JsonFields() {
    using R = CommandRemoteTerminateJobManagerData;
    return json::Fields(json::Field("jobid", &R::JobId),
                        json::Field("jobmanagerpid", &R::JobManagerPid),
                        json::Field("jobmanagerstartts", &R::JobManagerStartTs));
  }
};

// The argument of "authenticatetojobmanager": a token signed by the host.
struct CommandAuthenticateToJobData {
  std::string JobAccessToken;  // credential

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("jobaccesstoken", &CommandAuthenticateToJobData::JobAccessToken));
  }
};

// The argument of "authenticatejobmanager" and "authenticatejobmanagerverify".
struct CommandAuthenticateJobManagerData {
  std::string JobId;
  std::string JobAuthToken;  // credential

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("jobid", &CommandAuthenticateJobManagerData::JobId),
                        json::Field("jobauthtoken", &CommandAuthenticateJobManagerData::JobAuthToken));
  }
};

// The argument of "jobprepareconnect", the first phase of re-attaching.
struct CommandJobPrepareConnectData {
  kuvrpc::StreamMeta StreamMeta;  // the reader's stream
  int64_t Seq = 0;                // the byte offset the reader already holds
  vornobj::TermSize TermSize;     // the terminal size to apply

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("streammeta", &CommandJobPrepareConnectData::StreamMeta),
                        json::Field("seq", &CommandJobPrepareConnectData::Seq),
                        json::Field("termsize", &CommandJobPrepareConnectData::TermSize));
  }
};

// The reply of "jobprepareconnect".
struct CommandJobConnectRtnData {
  int64_t Seq = 0;  // the offset the stream resumes from
  bool StreamDone = false;
  std::string StreamError;
  bool HasExited = false;
  std::optional<int64_t> ExitCode;
  std::string ExitSignal;
  std::string ExitErr;

  static constexpr auto JsonFields() {
    using R = CommandJobConnectRtnData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("seq", &R::Seq), json::Field("streamdone", &R::StreamDone, o),
                        json::Field("streamerror", &R::StreamError, o),
                        json::Field("hasexited", &R::HasExited, o),
                        json::Field("exitcode", &R::ExitCode, o),
                        json::Field("exitsignal", &R::ExitSignal, o),
                        json::Field("exiterr", &R::ExitErr, o));
  }
};

// The argument of "jobstartstream", the second phase: always {}.
struct CommandJobStartStreamData {
  static constexpr auto JsonFields() { return json::Fields(); }
};

// The argument of "jobinput".
struct CommandJobInputData {
  std::string JobId;
  std::string InputSessionId;  // the sender's input session
  int64_t SeqNum = 0;          // sequence number within the session
  std::string InputData64;     // input bytes, standard Base64
  std::string SigName;         // a signal to send, by name
  std::optional<vornobj::TermSize> TermSize;

  static constexpr auto JsonFields() {
    using I = CommandJobInputData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("jobid", &I::JobId),
                        json::Field("inputsessionid", &I::InputSessionId, o),
                        json::Field("seqnum", &I::SeqNum, o),
                        json::Field("inputdata64", &I::InputData64, o),
                        json::Field("signame", &I::SigName, o), json::Field("termsize", &I::TermSize, o));
  }
};

// The argument of "jobcmdexited" (job manager to host). A command ended by a
// signal has no exit code and carries the signal's name.
struct CommandJobCmdExitedData {
  std::string JobId;
  std::optional<int64_t> ExitCode;
  std::string ExitSignal;
  std::string ExitErr;
  int64_t ExitTs = 0;  // milliseconds since the Unix epoch

  static constexpr auto JsonFields() {
    using E = CommandJobCmdExitedData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("jobid", &E::JobId), json::Field("exitcode", &E::ExitCode, o),
                        json::Field("exitsignal", &E::ExitSignal, o),
                        json::Field("exiterr", &E::ExitErr, o), json::Field("exitts", &E::ExitTs, o));
  }
};

// The argument of "jobcontrollerstartjob"; the reply is the new job's id.
struct CommandJobControllerStartJobData {
  std::string ConnName;
  std::string JobKind;
  std::string Cmd;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;
  std::optional<vornobj::TermSize> TermSize;

  static constexpr auto JsonFields() {
    using J = CommandJobControllerStartJobData;
    return json::Fields(json::Field("connname", &J::ConnName), json::Field("jobkind", &J::JobKind),
                        json::Field("cmd", &J::Cmd), json::Field("args", &J::Args),
                        json::Field("env", &J::Env),
                        json::Field("termsize", &J::TermSize, json::kOmitEmpty));
  }
};

// The argument of "jobcontrollerattachjob".
struct CommandJobControllerAttachJobData {
  std::string JobId;
  std::string BlockId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("jobid", &CommandJobControllerAttachJobData::JobId),
                        json::Field("blockid", &CommandJobControllerAttachJobData::BlockId));
  }
};

// The reply of "blockjobstatus".
struct BlockJobStatusData {
  std::string BlockId;
  std::string JobId;
  std::string Status;  // "init", "connected", "disconnected" or "done"; empty when not set
  int64_t VersionTs = 0;
  std::string DoneReason;
  std::string StartupError;
  int64_t CmdExitTs = 0;
  std::optional<int64_t> CmdExitCode;
  std::string CmdExitSignal;

  static constexpr auto JsonFields() {
    using B = BlockJobStatusData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("blockid", &B::BlockId), json::Field("jobid", &B::JobId),
                        json::Field("status", &B::Status, o), json::Field("versionts", &B::VersionTs),
                        json::Field("donereason", &B::DoneReason, o),
                        json::Field("startuperror", &B::StartupError, o),
                        json::Field("cmdexitts", &B::CmdExitTs, o),
                        json::Field("cmdexitcode", &B::CmdExitCode, o),
                        json::Field("cmdexitsignal", &B::CmdExitSignal, o));
  }
};

}  // namespace kuvrpc
