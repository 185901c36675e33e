// The RPC command table: every command of the system, declared once.
//
// Each family is an X-macro of rows (format in commanddecl.h); the tag types
// kuvrpc::<Stem>Command are generated from them below, and
// KUVRPC_ALL_COMMANDS lists every family, which is what the declaration map
// (kuvutil::KuvCommandDeclMap) and the client wrappers (kuvclient) are derived
// from. To add a command, add a row to its family and raise kCommandCount; to
// add a family, define its macro and append it to KUVRPC_ALL_COMMANDS.
//
// Families, by where a command is served:
//   CORE          inside every endpoint (events, byte streams), diagnostics
//                 and the two test commands;
//   CONTROL       a router's control plane ("$control"; the two "...verify"
//                 commands by the root's, which is the host's);
//   REMOTE        the connection server;
//   JOB           the job manager and the connection server's job handlers;
//   HOST          the host, with the records this system sends and reads;
//   HOST_GENERIC  the host only, never sent by this system: their records
//                 are the host's concern, so they carry json::Value (one
//                 argument and the response, or the item of a stream).
//
// A row's argument and response types are what travels: "X or null" is
// std::optional<X> (a reply without data, or null, reads as nullopt), a list
// std::vector, an object keyed by text std::map<std::string, ...>.
//
// Checked at compile time: every wire name is its stem in lower case
// (commanddecl.h), the table has kCommandCount commands, no name repeats, and
// exactly kResponseStreamCount of them are response streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/commanddecl.h"
#include "pkg/kuvrpc/kuvrpctypes_auth.h"
#include "pkg/kuvrpc/kuvrpctypes_block.h"
#include "pkg/kuvrpc/kuvrpctypes_conn.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvrpc/kuvrpctypes_job.h"
#include "pkg/kuvrpc/rpctypes.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/vconfig/vconfig.h"
#include "pkg/vornobj/metamap.h"
#include "pkg/vornobj/oref.h"
#include "pkg/vornobj/vornobj.h"
#include "pkg/vps/vps.h"

// clang-format off
// Served inside every endpoint, diagnostics, and the two test commands.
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

// Served by a router's control plane.
#define KUVRPC_CONTROL_COMMANDS(X)                                                                                                          \
  X(Authenticate,                 "authenticate",                 Call, (std::string),                       (CommandAuthenticateRtnData))  \
  X(AuthenticateJobManager,       "authenticatejobmanager",       Call, (CommandAuthenticateJobManagerData), (void))                        \
  X(AuthenticateJobManagerVerify, "authenticatejobmanagerverify", Call, (CommandAuthenticateJobManagerData), (void))                        \
  X(AuthenticateToken,            "authenticatetoken",            Call, (CommandAuthenticateTokenData),      (CommandAuthenticateRtnData))  \
  X(AuthenticateTokenVerify,      "authenticatetokenverify",      Call, (CommandAuthenticateTokenData),      (CommandAuthenticateRtnData))  \
  X(ControlGetRouteId,            "controlgetrouteid",            Call, (),                                  (std::string))                 \
  X(RouteAnnounce,                "routeannounce",                Call, (),                                  (void))                        \
  X(RouteUnannounce,              "routeunannounce",              Call, (),                                  (void))                        \
  X(SetPeerInfo,                  "setpeerinfo",                  Call, (std::string),                       (void))

// Served by the connection server.
#define KUVRPC_REMOTE_COMMANDS(X)                                                                                                               \
  X(BadgeWatchPid,        "badgewatchpid",        Call,           (CommandBadgeWatchPidData),       (void))                                     \
  X(ConnServerInit,       "connserverinit",       Call,           (CommandConnServerInitData),      (void))                                     \
  X(DisposeSuggestions,   "disposesuggestions",   Call,           (std::string),                    (void))                                     \
  X(FetchSuggestions,     "fetchsuggestions",     Call,           (FetchSuggestionsData),           (std::optional<FetchSuggestionsResponse>))  \
  X(RemoteFileCopy,       "remotefilecopy",       Call,           (CommandFileCopyData),            (bool))                                     \
  X(RemoteFileDelete,     "remotefiledelete",     Call,           (CommandDeleteFileData),          (void))                                     \
  X(RemoteFileInfo,       "remotefileinfo",       Call,           (std::string),                    (std::optional<FileInfo>))                  \
  X(RemoteFileJoin,       "remotefilejoin",       Call,           (std::vector<std::string>),       (std::optional<FileInfo>))                  \
  X(RemoteFileMove,       "remotefilemove",       Call,           (CommandFileCopyData),            (void))                                     \
  X(RemoteFileMultiInfo,  "remotefilemultiinfo",  Call,           (CommandRemoteFileMultiInfoData), (std::map<std::string, FileInfo>))          \
  X(RemoteFileStream,     "remotefilestream",     Call,           (CommandRemoteFileStreamData),    (std::optional<FileInfo>))                  \
  X(RemoteFileTouch,      "remotefiletouch",      Call,           (std::string),                    (void))                                     \
  X(RemoteGetInfo,        "remotegetinfo",        Call,           (),                               (RemoteInfo))                               \
  X(RemoteInstallRcFiles, "remoteinstallrcfiles", Call,           (),                               (void))                                     \
  X(RemoteListEntries,    "remotelistentries",    ResponseStream, (CommandRemoteListEntriesData),   (CommandRemoteListEntriesRtnData))          \
  X(RemoteMkdir,          "remotemkdir",          Call,           (std::string),                    (void))                                     \
  X(RemoteProcessList,    "remoteprocesslist",    Call,           (CommandRemoteProcessListData),   (std::optional<ProcessListResponse>))       \
  X(RemoteProcessSignal,  "remoteprocesssignal",  Call,           (CommandRemoteProcessSignalData), (void))                                     \
  X(RemoteWriteFile,      "remotewritefile",      Call,           (FileData),                       (void))

// Served by the job manager and by the connection server's job handlers.
#define KUVRPC_JOB_COMMANDS(X)                                                                                                                                                        \
  X(AuthenticateToJobManager,       "authenticatetojobmanager",       Call, (CommandAuthenticateToJobData),              (void))                                                      \
  X(JobInput,                       "jobinput",                       Call, (CommandJobInputData),                       (void))                                                      \
  X(JobPrepareConnect,              "jobprepareconnect",              Call, (CommandJobPrepareConnectData),              (std::optional<CommandJobConnectRtnData>))                   \
  X(JobStartStream,                 "jobstartstream",                 Call, (CommandJobStartStreamData),                 (void))                                                      \
  X(RemoteDisconnectFromJobManager, "remotedisconnectfromjobmanager", Call, (CommandRemoteDisconnectFromJobManagerData), (void))                                                      \
  X(RemoteReconnectToJobManager,    "remotereconnecttojobmanager",    Call, (CommandRemoteReconnectToJobManagerData),    (std::optional<CommandRemoteReconnectToJobManagerRtnData>))  \
  X(RemoteStartJob,                 "remotestartjob",                 Call, (CommandRemoteStartJobData),                 (std::optional<CommandStartJobRtnData>))                     \
  X(RemoteTerminateJobManager,      "remoteterminatejobmanager",      Call, (CommandRemoteTerminateJobManagerData),      (void))                                                      \
  X(StartJob,                       "startjob",                       Call, (CommandStartJobData),                       (std::optional<CommandStartJobRtnData>))

// Served by the host; sent by this system.
#define KUVRPC_HOST_COMMANDS(X)                                                                                                                                                                          \
  X(BlockInfo,                         "blockinfo",                         Call,           (std::string),                                       (std::optional<BlockInfoData>))                         \
  X(BlockJobStatus,                    "blockjobstatus",                    Call,           (std::string),                                       (std::optional<BlockJobStatusData>))                    \
  X(BlocksList,                        "blockslist",                        Call,           (BlocksListRequest),                                 (std::vector<BlocksListEntry>))                         \
  X(ConnConnect,                       "connconnect",                       Call,           (ConnRequest),                                       (void))                                                 \
  X(ConnDisconnect,                    "conndisconnect",                    Call,           (std::string),                                       (void))                                                 \
  X(ConnEnsure,                        "connensure",                        Call,           (ConnExtData),                                       (void))                                                 \
  X(ConnReinstallKuv,                  "connreinstallkuv",                  Call,           (ConnExtData),                                       (void))                                                 \
  X(ConnStatus,                        "connstatus",                        Call,           (),                                                  (std::vector<ConnStatus>))                              \
  X(CreateBlock,                       "createblock",                       Call,           (CommandCreateBlockData),                            (vornobj::ORef))                                        \
  X(DebugTerm,                         "debugterm",                         Call,           (CommandDebugTermData),                              (std::optional<CommandDebugTermRtnData>))               \
  X(DeleteBlock,                       "deleteblock",                       Call,           (CommandDeleteBlockData),                            (void))                                                 \
  X(ElectronSystemBell,                "electronsystembell",                Call,           (),                                                  (void))                                                 \
  X(FileAppend,                        "fileappend",                        Call,           (FileData),                                          (void))                                                 \
  X(FileCopy,                          "filecopy",                          Call,           (CommandFileCopyData),                               (void))                                                 \
  X(FileCreate,                        "filecreate",                        Call,           (FileData),                                          (void))                                                 \
  X(FileDelete,                        "filedelete",                        Call,           (CommandDeleteFileData),                             (void))                                                 \
  X(FileInfo,                          "fileinfo",                          Call,           (FileData),                                          (std::optional<FileInfo>))                              \
  X(FileListStream,                    "fileliststream",                    ResponseStream, (FileListData),                                      (CommandRemoteListEntriesRtnData))                      \
  X(FileMove,                          "filemove",                          Call,           (CommandFileCopyData),                               (void))                                                 \
  X(FileStream,                        "filestream",                        Call,           (CommandFileStreamData),                             (std::optional<FileInfo>))                              \
  X(FileWrite,                         "filewrite",                         Call,           (FileData),                                          (void))                                                 \
  X(GetAllVars,                        "getallvars",                        Call,           (CommandVarData),                                    (std::vector<CommandVarResponseData>))                  \
  X(GetFullConfig,                     "getfullconfig",                     Call,           (),                                                  (vconfig::FullConfigType))                              \
  X(GetJwtPublicKey,                   "getjwtpublickey",                   Call,           (),                                                  (std::string))                                          \
  X(GetMeta,                           "getmeta",                           Call,           (CommandGetMetaData),                                (vornobj::MetaMapType))                                 \
  X(GetSecrets,                        "getsecrets",                        Call,           (std::vector<std::string>),                          (std::map<std::string, std::string>))                   \
  X(GetSecretsLinuxStorageBackend,     "getsecretslinuxstoragebackend",     Call,           (),                                                  (std::string))                                          \
  X(GetSecretsNames,                   "getsecretsnames",                   Call,           (),                                                  (std::vector<std::string>))                             \
  X(GetUpdateChannel,                  "getupdatechannel",                  Call,           (),                                                  (std::string))                                          \
  X(GetVar,                            "getvar",                            Call,           (CommandVarData),                                    (std::optional<CommandVarResponseData>))                \
  X(JobCmdExited,                      "jobcmdexited",                      Call,           (CommandJobCmdExitedData),                           (void))                                                 \
  X(JobControllerAttachJob,            "jobcontrollerattachjob",            Call,           (CommandJobControllerAttachJobData),                 (void))                                                 \
  X(JobControllerConnectedJobs,        "jobcontrollerconnectedjobs",        Call,           (),                                                  (std::vector<std::string>))                             \
  X(JobControllerDeleteJob,            "jobcontrollerdeletejob",            Call,           (std::string),                                       (void))                                                 \
  X(JobControllerDetachJob,            "jobcontrollerdetachjob",            Call,           (std::string),                                       (void))                                                 \
  X(JobControllerDisconnectJob,        "jobcontrollerdisconnectjob",        Call,           (std::string),                                       (void))                                                 \
  X(JobControllerExitJob,              "jobcontrollerexitjob",              Call,           (std::string),                                       (void))                                                 \
  X(JobControllerList,                 "jobcontrollerlist",                 Call,           (),                                                  (std::vector<vornobj::Job>))                            \
  X(JobControllerReconnectJob,         "jobcontrollerreconnectjob",         Call,           (std::string),                                       (void))                                                 \
  X(JobControllerReconnectJobsForConn, "jobcontrollerreconnectjobsforconn", Call,           (std::string),                                       (void))                                                 \
  X(JobControllerStartJob,             "jobcontrollerstartjob",             Call,           (CommandJobControllerStartJobData),                  (std::string))                                          \
  X(KuvActivity,                       "kuvactivity",                       Call,           (std::map<std::string, int64_t>),                    (void))                                                 \
  X(Notify,                            "notify",                            Call,           (VornNotificationOptions),                           (void))                                                 \
  X(Path,                              "path",                              Call,           (PathCommandData),                                   (std::string))                                          \
  X(ResolveIds,                        "resolveids",                        Call,           (CommandResolveIdsData),                             (CommandResolveIdsRtnData))                             \
  X(SendTelemetry,                     "sendtelemetry",                     Call,           (),                                                  (void))                                                 \
  X(SetBlockFocus,                     "setblockfocus",                     Call,           (std::string),                                       (void))                                                 \
  X(SetConfig,                         "setconfig",                         Call,           (MetaSettingsType),                                  (void))                                                 \
  X(SetMeta,                           "setmeta",                           Call,           (CommandSetMetaData),                                (void))                                                 \
  X(SetSecrets,                        "setsecrets",                        Call,           (std::map<std::string, std::optional<std::string>>), (void))                                                 \
  X(SetVar,                            "setvar",                            Call,           (CommandVarData),                                    (void))                                                 \
  X(TermGetScrollbackLines,            "termgetscrollbacklines",            Call,           (CommandTermGetScrollbackLinesData),                 (std::optional<CommandTermGetScrollbackLinesRtnData>))  \
  X(VornAIAddContext,                  "vornaiaddcontext",                  Call,           (CommandVornAIAddContextData),                       (void))                                                 \
  X(VornFileReadStream,                "vornfilereadstream",                Call,           (CommandVornFileReadStreamData),                     (std::optional<VornFileInfo>))                          \
  X(VornInfo,                          "vorninfo",                          Call,           (),                                                  (std::optional<VornInfoData>))                          \
  X(WebSelector,                       "webselector",                       Call,           (CommandWebSelectorData),                            (std::vector<std::string>))                             \
  X(WorkspaceList,                     "workspacelist",                     Call,           (),                                                  (std::vector<WorkspaceInfoData>))                       \
  X(WslDefaultDistro,                  "wsldefaultdistro",                  Call,           (),                                                  (std::string))                                          \
  X(WslStatus,                         "wslstatus",                         Call,           (),                                                  (std::vector<ConnStatus>))

// Served by the host only and never sent by this system.
#define KUVRPC_HOST_GENERIC_COMMANDS(X)                                                                                        \
  X(Activity,                            "activity",                            Call,           (json::Value), (json::Value))  \
  X(AiSendMessage,                       "aisendmessage",                       Call,           (json::Value), (json::Value))  \
  X(CaptureBlockScreenshot,              "captureblockscreenshot",              Call,           (json::Value), (json::Value))  \
  X(CheckGoVersion,                      "checkgoversion",                      Call,           (json::Value), (json::Value))  \
  X(ConnList,                            "connlist",                            Call,           (json::Value), (json::Value))  \
  X(ConnUpdateKuv,                       "connupdatekuv",                       Call,           (json::Value), (json::Value))  \
  X(ControllerAppendOutput,              "controllerappendoutput",              Call,           (json::Value), (json::Value))  \
  X(ControllerDestroy,                   "controllerdestroy",                   Call,           (json::Value), (json::Value))  \
  X(ControllerInput,                     "controllerinput",                     Call,           (json::Value), (json::Value))  \
  X(ControllerResync,                    "controllerresync",                    Call,           (json::Value), (json::Value))  \
  X(CreateSubBlock,                      "createsubblock",                      Call,           (json::Value), (json::Value))  \
  X(DeleteAppFile,                       "deleteappfile",                       Call,           (json::Value), (json::Value))  \
  X(DeleteBuilder,                       "deletebuilder",                       Call,           (json::Value), (json::Value))  \
  X(DeleteSubBlock,                      "deletesubblock",                      Call,           (json::Value), (json::Value))  \
  X(DismissKuvFail,                      "dismisskuvfail",                      Call,           (json::Value), (json::Value))  \
  X(Dispose,                             "dispose",                             Call,           (json::Value), (json::Value))  \
  X(ElectronDecrypt,                     "electrondecrypt",                     Call,           (json::Value), (json::Value))  \
  X(ElectronEncrypt,                     "electronencrypt",                     Call,           (json::Value), (json::Value))  \
  X(FileJoin,                            "filejoin",                            Call,           (json::Value), (json::Value))  \
  X(FileList,                            "filelist",                            Call,           (json::Value), (json::Value))  \
  X(FileMkdir,                           "filemkdir",                           Call,           (json::Value), (json::Value))  \
  X(FileRead,                            "fileread",                            Call,           (json::Value), (json::Value))  \
  X(FileRestoreBackup,                   "filerestorebackup",                   Call,           (json::Value), (json::Value))  \
  X(FindGitBash,                         "findgitbash",                         Call,           (json::Value), (json::Value))  \
  X(FocusWindow,                         "focuswindow",                         Call,           (json::Value), (json::Value))  \
  X(GetAllBadges,                        "getallbadges",                        Call,           (json::Value), (json::Value))  \
  X(GetBuilderOutput,                    "getbuilderoutput",                    Call,           (json::Value), (json::Value))  \
  X(GetBuilderStatus,                    "getbuilderstatus",                    Call,           (json::Value), (json::Value))  \
  X(GetFocusedBlockData,                 "getfocusedblockdata",                 Call,           (json::Value), (json::Value))  \
  X(GetRTInfo,                           "getrtinfo",                           Call,           (json::Value), (json::Value))  \
  X(GetTab,                              "gettab",                              Call,           (json::Value), (json::Value))  \
  X(GetTempDir,                          "gettempdir",                          Call,           (json::Value), (json::Value))  \
  X(GetVornAIChat,                       "getvornaichat",                       Call,           (json::Value), (json::Value))  \
  X(GetVornAIModeConfig,                 "getvornaimodeconfig",                 Call,           (json::Value), (json::Value))  \
  X(GetVornAIRateLimit,                  "getvornairatelimit",                  Call,           (json::Value), (json::Value))  \
  X(JobControllerGetAllJobManagerStatus, "jobcontrollergetalljobmanagerstatus", Call,           (json::Value), (json::Value))  \
  X(ListAllAppFiles,                     "listallappfiles",                     Call,           (json::Value), (json::Value))  \
  X(ListAllApps,                         "listallapps",                         Call,           (json::Value), (json::Value))  \
  X(ListAllEditableApps,                 "listalleditableapps",                 Call,           (json::Value), (json::Value))  \
  X(MacOSVersion,                        "macosversion",                        Call,           (json::Value), (json::Value))  \
  X(MakeDraftFromLocal,                  "makedraftfromlocal",                  Call,           (json::Value), (json::Value))  \
  X(NetworkOnline,                       "networkonline",                       Call,           (json::Value), (json::Value))  \
  X(NotifySystemResume,                  "notifysystemresume",                  Call,           (json::Value), (json::Value))  \
  X(PublishApp,                          "publishapp",                          Call,           (json::Value), (json::Value))  \
  X(ReadAppFile,                         "readappfile",                         Call,           (json::Value), (json::Value))  \
  X(RecordTEvent,                        "recordtevent",                        Call,           (json::Value), (json::Value))  \
  X(RemoteStreamCpuData,                 "remotestreamcpudata",                 ResponseStream, (json::Value), (json::Value))  \
  X(RenameAppFile,                       "renameappfile",                       Call,           (json::Value), (json::Value))  \
  X(RestartBuilderAndWait,               "restartbuilderandwait",               Call,           (json::Value), (json::Value))  \
  X(SetConnectionsConfig,                "setconnectionsconfig",                Call,           (json::Value), (json::Value))  \
  X(SetRTInfo,                           "setrtinfo",                           Call,           (json::Value), (json::Value))  \
  X(StartBuilder,                        "startbuilder",                        Call,           (json::Value), (json::Value))  \
  X(StopBuilder,                         "stopbuilder",                         Call,           (json::Value), (json::Value))  \
  X(StreamCpuData,                       "streamcpudata",                       ResponseStream, (json::Value), (json::Value))  \
  X(Test,                                "test",                                Call,           (json::Value), (json::Value))  \
  X(UpdateTabName,                       "updatetabname",                       Call,           (json::Value), (json::Value))  \
  X(UpdateWorkspaceTabIds,               "updateworkspacetabids",               Call,           (json::Value), (json::Value))  \
  X(VDomAsyncInitiation,                 "vdomasyncinitiation",                 Call,           (json::Value), (json::Value))  \
  X(VDomCreateContext,                   "vdomcreatecontext",                   Call,           (json::Value), (json::Value))  \
  X(VDomRender,                          "vdomrender",                          ResponseStream, (json::Value), (json::Value))  \
  X(VDomUrlRequest,                      "vdomurlrequest",                      ResponseStream, (json::Value), (json::Value))  \
  X(VornAIEnableTelemetry,               "vornaienabletelemetry",               Call,           (json::Value), (json::Value))  \
  X(VornAIGetToolDiff,                   "vornaigettooldiff",                   Call,           (json::Value), (json::Value))  \
  X(VornAIToolApprove,                   "vornaitoolapprove",                   Call,           (json::Value), (json::Value))  \
  X(WaitForRoute,                        "waitforroute",                        Call,           (json::Value), (json::Value))  \
  X(WriteAppFile,                        "writeappfile",                        Call,           (json::Value), (json::Value))  \
  X(WriteAppGoFile,                      "writeappgofile",                      Call,           (json::Value), (json::Value))  \
  X(WriteAppSecretBindings,              "writeappsecretbindings",              Call,           (json::Value), (json::Value))  \
  X(WriteTempFile,                       "writetempfile",                       Call,           (json::Value), (json::Value))  \
  X(WslList,                             "wsllist",                             Call,           (json::Value), (json::Value))
// clang-format on

#define KUVRPC_ALL_COMMANDS(X) \
  KUVRPC_CORE_COMMANDS(X)      \
  KUVRPC_CONTROL_COMMANDS(X)   \
  KUVRPC_REMOTE_COMMANDS(X)    \
  KUVRPC_JOB_COMMANDS(X)       \
  KUVRPC_HOST_COMMANDS(X)      \
  KUVRPC_HOST_GENERIC_COMMANDS(X)

namespace kuvrpc {

// Turns the command table into one tag type per row, then lists the same table again as data so
// that the compiler can check it. The expansion here hands each row to KUVRPC_DECLARE_COMMAND,
// which makes a struct such as GetMetaCommand. Below, KUVRPC_COMMAND_ROW reads the wire name and
// kind back from those structs into kCommandRows, so the tags must come first. The static_asserts
// then hold that array against the two counts and look for repeated names. None of this waits for
// run time: a table that breaks a rule stops the build of each source that includes it.
KUVRPC_ALL_COMMANDS(KUVRPC_DECLARE_COMMAND)

inline constexpr size_t kCommandCount = 177;
// The seven are StreamTest, RemoteListEntries, FileListStream, RemoteStreamCpuData, StreamCpuData,
// VDomRender and VDomUrlRequest: one each from the core, remote and host families and four from
// the generic one. Change this number when a ResponseStream row is added or removed, or when a row
// switches between Call and ResponseStream. A new Call row leaves it alone and affects only
// kCommandCount.
inline constexpr size_t kResponseStreamCount = 7;

namespace internal {

// A table row reduced to the two facts the checks need. The tags are separate types without a
// common base, so a loop cannot walk over them; copying name and kind into one plain record type
// lets ordinary constexpr loops do the work. The argument and response types stay behind in the
// tags, since a data member cannot hold a type. KUVRPC_COMMAND_ROW fills this aggregate by
// position, so the order of the fields has to match that macro.
struct CommandRow {
  // The wire name, as a view of the string literal in the table row. A literal lasts as long as
  // the program, so the view needs no owner, and it can be compared in a constant expression.
  std::string_view Command;
  // The tag's kKind. The row's bare word becomes an enumerator by pasting a k in front of it, so
  // ResponseStream arrives here as CommandKind::kResponseStream, and a word that names no
  // enumerator does not compile.
  CommandKind Kind;
};

// Makes one array element from one row. The table puts nothing between its rows, so the comma has
// to come from here. Only the stem is used; the variadic part swallows the wire name, the kind and
// both type lists. The GetMeta row becomes CommandRow{GetMetaCommand::kCommand,
// GetMetaCommand::kKind}, that is, "getmeta" with kCall. Reading the tag instead of the row's own
// text means that the checks see the same values as the users of the tags. The macro is needed for
// one expansion and is undefined right after it, so sources that include this header do not get
// the name.
#define KUVRPC_COMMAND_ROW(Stem, ...) CommandRow{Stem##Command::kCommand, Stem##Command::kKind},
// Holds the rows in table order: core, control, remote, job, host, then host generic. The length
// is left to the compiler on purpose: with kCommandCount between the brackets, a missing row would
// be filled up with an empty one and the size check below could no longer notice it. The comma
// after the last row is allowed in a braced list. constexpr lets the static_asserts read the
// array, and inline makes it one object for all sources that include the header.
inline constexpr CommandRow kCommandRows[] = {KUVRPC_ALL_COMMANDS(KUVRPC_COMMAND_ROW)};
#undef KUVRPC_COMMAND_ROW

// Compares wire names pair by pair and gives up at the first match. A stem that is repeated
// exactly fails earlier, where the tags are declared, because a struct cannot be defined twice in
// one namespace. What is left to catch here is a pair of stems that differ only in letter case:
// FileInfo and Fileinfo would make two legal structs, both with the wire name "fileinfo", and a
// request could not tell them apart.
constexpr bool CommandNamesAreUnique() {
  // std::size takes the length from the array's type, so n follows the table by itself and is 177
  // now.
  constexpr size_t n = std::size(kCommandRows);
  // The families simply follow one another, so equal names need not be neighbours and a row has to
  // be held against all later ones. For 177 rows that makes 177 * 176 / 2 = 15576 comparisons,
  // done by the compiler for each source that includes this header. The work grows with the square
  // of the table, and compilers limit the steps of one constant evaluation, which matters if the
  // table grows many times over.
  for (size_t i = 0; i < n; ++i) {
    // Starting after i compares a pair once and keeps a row from meeting itself, which would count
    // as a duplicate. For the last row, i = 176, j starts at 177 and the loop body does not run.
    for (size_t j = i + 1; j < n; ++j) {
      // Equality of string_view goes by length and characters, not by address, so two separate
      // literals with the same text match. It respects letter case, which is enough here because
      // KUVRPC_DECLARE_COMMAND has already required each wire name to be its stem in lower case.
      if (kCommandRows[i].Command == kCommandRows[j].Command) return false;
    }
  }
  return true;
}

// Counts the rows that answer with a stream of items. The size of the table cannot stand in for
// this, since changing a row's kind leaves the number of commands as it was: StreamTest turned
// into a Call would give 6 here with 177 rows still in place. The kind matters to both ends,
// because MethodReturnType makes a channel of items for a stream and a single Result for a call.
constexpr size_t CountResponseStreams() {
  size_t n = 0;
  // The comparison binds more tightly than +=, so n grows by a bool: 1 for a response stream and 0
  // for a call. In the present table 7 rows add 1 and the other 170 add 0.
  for (const CommandRow& row : kCommandRows) n += row.Kind == CommandKind::kResponseStream;
  return n;
}

// Fails when the table has too many rows as well as too few. The families hold 11, 9, 19, 9, 59
// and 70 rows, which makes 177. A row added without raising the constant gives 178 and stops the
// build. So does a family left out of KUVRPC_ALL_COMMANDS: without the job commands there would be
// 168 rows, still with unique names and seven streams, so this is the check that would notice.
static_assert(std::size(kCommandRows) == kCommandCount, "the command table must declare kCommandCount commands");
// The message is fixed text and cannot name the culprit. When this fires, look for two stems,
// possibly in different families, that become the same word in lower case.
static_assert(CommandNamesAreUnique(), "a command name is declared twice");
// Guards the total and not which commands are streams: if one row became a stream while another
// became a call, the sum would stay 7. That a stream declares an item type is checked row by row
// in KUVRPC_DECLARE_COMMAND.
static_assert(CountResponseStreams() == kResponseStreamCount,
              "the command table must declare kResponseStreamCount response streams");

}  // namespace internal
}  // namespace kuvrpc
