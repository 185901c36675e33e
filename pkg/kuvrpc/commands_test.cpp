/*
 * Checks the command table of kuvrpc by turning each declared command back into words and
 * comparing them with lists written out by hand. Describe and DescribeArgs translate C++ types
 * into short phrases at compile time, RowOf joins those phrases with a command's constants into a
 * Row, and DeclaredRows expands the command list macro into a map of rows keyed by command name.
 * The tests then read that map from four sides: the full set of names, the exact rows of the typed
 * commands, the generic shape of the remaining ones, and the set of streaming commands. No state
 * passes between tests, since each one builds its own map.
 */
#include "pkg/kuvrpc/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kuvrpc {
namespace {

// A type in the words of the command table: "text", "list of `Job`",
// "`FileInfo` or null", "map text to (text or null)", "none".
template <typename T>
struct Describe {
  // The branches compare exact types, so a string_view, a const string or an integer other than
  // int64_t would miss them and land in the record branch. Optionals, vectors and string-keyed
  // maps do not come here, because the partial specializations below take them.
  static std::string Get() {
    // Must be `if constexpr`: only the chosen branch is instantiated, so json::TypeName is not
    // asked for a name of void, text, integer, bool or json::Value.
    if constexpr (std::is_void_v<T>) {
      // A command with a void Response reads "none", the same word DescribeArgs uses for an empty
      // argument tuple.
      return "none";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "text";
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return "integer";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_same_v<T, json::Value>) {
      return "any JSON";
    } else {
      // A record: its name without the namespace.
      std::string name = json::TypeName<T>();
      // find_last_of looks for either character, not for the pair, so it stops at the last
      // separator of whichever style. For a name like "kuvrpc::FileInfo" it gives 7, the second
      // colon, and substr(8) leaves "FileInfo".
      const size_t cut = name.find_last_of(":.");
      // A name without a separator is used whole. The backquotes set records apart from the plain
      // words, and the expected rows must carry them too.
      return "`" + (cut == std::string::npos ? name : name.substr(cut + 1)) + "`";
    }
  }
};
template <typename T>
struct Describe<std::optional<T>> {
  // The suffix goes on after the inner type is described, so an optional FileInfo becomes
  // "`FileInfo` or null". The recursion lets the wrappers nest.
  static std::string Get() { return Describe<T>::Get() + " or null"; }
};
template <typename T>
struct Describe<std::vector<T>> {
  // Recurses into the element type: a vector of strings gives "list of text", a vector of Job
  // gives "list of `Job`".
  static std::string Get() { return "list of " + Describe<T>::Get(); }
};
// Matches only maps keyed by std::string, which is why the phrase can say "map text to" without
// looking at the key type.
template <typename T>
struct Describe<std::map<std::string, T>> {
  static std::string Get() {
    const std::string v = Describe<T>::Get();
    // A value phrase of more than one word is bracketed so that it is clear what "or null" belongs
    // to. An optional string value gives "map text to (text or null)", as setsecrets expects,
    // while a plain string has no space and gives "map text to text", as getsecrets expects.
    return "map text to " + (v.find(' ') != std::string::npos ? "(" + v + ")" : v);
  }
};

// Left without a definition on purpose of the type check: only the std::tuple specialization has a
// Get, so a command whose Args is anything else fails to compile.
template <typename Tuple>
struct DescribeArgs;
template <typename... A>
struct DescribeArgs<std::tuple<A...>> {
  static std::string Get() {
    constexpr size_t n = sizeof...(A);
    if constexpr (n == 0) {
      return "none";
    } else if constexpr (n == 1) {
      // The fold over the comma operator is just a way to expand a pack that holds one type here;
      // its value is that single description, with no wording added.
      return (Describe<A>::Get(), ...);
    } else {
      // The condition depends on the pack size, so it fires only when a command with two, or with
      // four or more, arguments is described. Allowing another count also means changing the fixed
      // words "three arguments" below.
      static_assert(n == 3, "only three-argument commands are described");
      // The fold below appends from left to right and adds ", " only once the list is non-empty.
      // For testmultiarg it grows from "text" to "text, integer" to "text, integer, bool".
      std::string list;
      ((list += (list.empty() ? "" : ", ") + Describe<A>::Get()), ...);
      // The note about `MultiArg` is fixed text tied to the argument count. It is not read from
      // the declaration, so these tests do not check how the arguments are encoded.
      return "three arguments: " + list + " (sent as `MultiArg`)";
    }
  }
};

// One line of the command table with every column as text, so that declared and expected rows can
// be compared and printed alike. Rows are filled by position and all fields are strings, so
// reordering the fields would still compile while putting values in the wrong columns of RowOf and
// kTypedRows.
struct Row {
  std::string command;
  std::string method;
  std::string kind;
  std::string argument;
  std::string response;
  // Compares all five fields, so a difference in any single column makes the rows unequal.
  friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest uses this operator to print both rows when EXPECT_EQ fails. It has to stay in the
// namespace of Row to be found by argument-dependent lookup; without it the failure message would
// not show readable columns.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.command << " | " << r.method << " | " << r.kind << " | " << r.argument << " | " << r.response;
}

// Decl is a command declaration type that supplies kCommand, kMethodName, kKind, Args and
// Response. The initializers must follow the field order of Row: command, method, kind, argument,
// response.
template <typename Decl>
Row RowOf() {
  return Row{std::string(Decl::kCommand), std::string(Decl::kMethodName), std::string(CommandTypeName(Decl::kKind)),
             DescribeArgs<typename Decl::Args>::Get(), Describe<typename Decl::Response>::Get()};
}

// Builds a new map on every call. The sorted order of std::map matters to the callers, which
// compare the names they collect against sorted lists. emplace keeps the first row for a key, so a
// second declaration with the same command name would add nothing and the map would be one entry
// smaller than the declarations.
std::map<std::string, Row> DeclaredRows() {
  std::map<std::string, Row> rows;
// Pastes "Command" onto the stem to form the declaration type, so a stem FileInfo refers to
// FileInfoCommand. The other macro arguments are swallowed by the ellipsis, because RowOf reads
// everything from the type itself. The trailing semicolon makes each expansion a full statement.
#define KUVRPC_TEST_ROW(Stem, ...) rows.emplace(std::string(Stem##Command::kCommand), RowOf<Stem##Command>());
  KUVRPC_ALL_COMMANDS(KUVRPC_TEST_ROW)
#undef KUVRPC_TEST_ROW
  return rows;
}

// Must stay in ascending byte order, since it is compared element by element with the keys of a
// std::map. A name that is a prefix of another comes first, as with "streamdata" before
// "streamdataack". A new command needs an entry here, and then either a row in kTypedRows or a
// higher host-only count in the test below.
const std::vector<std::string> kAllCommandNames = {
    "activity", "aisendmessage", "authenticate", "authenticatejobmanager", "authenticatejobmanagerverify",
    "authenticatetojobmanager", "authenticatetoken", "authenticatetokenverify", "badgewatchpid", "blockinfo",
    "blockjobstatus", "blockslist", "captureblockscreenshot", "checkgoversion", "connconnect", "conndisconnect",
    "connensure", "connlist", "connreinstallkuv", "connserverinit", "connstatus", "connupdatekuv",
    "controlgetrouteid", "controllerappendoutput", "controllerdestroy", "controllerinput", "controllerresync",
    "createblock", "createsubblock", "debugterm", "deleteappfile", "deleteblock", "deletebuilder", "deletesubblock",
    "dismisskuvfail", "dispose", "disposesuggestions", "electrondecrypt", "electronencrypt", "electronsystembell",
    "eventpublish", "eventreadhistory", "eventrecv", "eventsub", "eventunsub", "eventunsuball", "fetchsuggestions",
    "fileappend", "filecopy", "filecreate", "filedelete", "fileinfo", "filejoin", "filelist", "fileliststream",
    "filemkdir", "filemove", "fileread", "filerestorebackup", "filestream", "filewrite", "findgitbash", "focuswindow",
    "getallbadges", "getallvars", "getbuilderoutput", "getbuilderstatus", "getfocusedblockdata", "getfullconfig",
    "getjwtpublickey", "getmeta", "getrtinfo", "getsecrets", "getsecretslinuxstoragebackend", "getsecretsnames",
    "gettab", "gettempdir", "getupdatechannel", "getvar", "getvornaichat", "getvornaimodeconfig",
    "getvornairatelimit", "jobcmdexited", "jobcontrollerattachjob", "jobcontrollerconnectedjobs",
    "jobcontrollerdeletejob", "jobcontrollerdetachjob", "jobcontrollerdisconnectjob", "jobcontrollerexitjob",
    "jobcontrollergetalljobmanagerstatus", "jobcontrollerlist", "jobcontrollerreconnectjob",
    "jobcontrollerreconnectjobsforconn", "jobcontrollerstartjob", "jobinput", "jobprepareconnect", "jobstartstream",
    "kuvactivity", "listallappfiles", "listallapps", "listalleditableapps", "macosversion", "makedraftfromlocal",
    "message", "networkonline", "notify", "notifysystemresume", "path", "publishapp", "readappfile", "recordtevent",
    "remotedisconnectfromjobmanager", "remotefilecopy", "remotefiledelete", "remotefileinfo", "remotefilejoin",
    "remotefilemove", "remotefilemultiinfo", "remotefilestream", "remotefiletouch", "remotegetinfo",
    "remoteinstallrcfiles", "remotelistentries", "remotemkdir", "remoteprocesslist", "remoteprocesssignal",
    "remotereconnecttojobmanager", "remotestartjob", "remotestreamcpudata", "remoteterminatejobmanager",
    "remotewritefile", "renameappfile", "resolveids", "restartbuilderandwait", "routeannounce", "routeunannounce",
    "sendtelemetry", "setblockfocus", "setconfig", "setconnectionsconfig", "setmeta", "setpeerinfo", "setrtinfo",
    "setsecrets", "setvar", "startbuilder", "startjob", "stopbuilder", "streamcpudata", "streamdata", "streamdataack",
    "streamtest", "termgetscrollbacklines", "test", "testmultiarg", "updatetabname", "updateworkspacetabids",
    "vdomasyncinitiation", "vdomcreatecontext", "vdomrender", "vdomurlrequest", "vornaiaddcontext",
    "vornaienabletelemetry", "vornaigettooldiff", "vornaitoolapprove", "vornfilereadstream", "vorninfo",
    "waitforroute", "webselector", "workspacelist", "writeappfile", "writeappgofile", "writeappsecretbindings",
    "writetempfile", "wsldefaultdistro", "wsllist", "wslstatus",
};

// The commands this system serves or sends: kind, argument and response.
const std::vector<Row> kTypedRows = {
    {"authenticate", "AuthenticateCommand", "call", "text", "`CommandAuthenticateRtnData`"},
    {"authenticatejobmanager", "AuthenticateJobManagerCommand", "call", "`CommandAuthenticateJobManagerData`", "none"},
    {"authenticatejobmanagerverify", "AuthenticateJobManagerVerifyCommand", "call", "`CommandAuthenticateJobManagerData`", "none"},
    {"authenticatetojobmanager", "AuthenticateToJobManagerCommand", "call", "`CommandAuthenticateToJobData`", "none"},
    {"authenticatetoken", "AuthenticateTokenCommand", "call", "`CommandAuthenticateTokenData`", "`CommandAuthenticateRtnData`"},
    {"authenticatetokenverify", "AuthenticateTokenVerifyCommand", "call", "`CommandAuthenticateTokenData`", "`CommandAuthenticateRtnData`"},
    {"badgewatchpid", "BadgeWatchPidCommand", "call", "`CommandBadgeWatchPidData`", "none"},
    {"blockinfo", "BlockInfoCommand", "call", "text", "`BlockInfoData` or null"},
    {"blockjobstatus", "BlockJobStatusCommand", "call", "text", "`BlockJobStatusData` or null"},
    {"blockslist", "BlocksListCommand", "call", "`BlocksListRequest`", "list of `BlocksListEntry`"},
    {"connconnect", "ConnConnectCommand", "call", "`ConnRequest`", "none"},
    {"conndisconnect", "ConnDisconnectCommand", "call", "text", "none"},
    {"connensure", "ConnEnsureCommand", "call", "`ConnExtData`", "none"},
    {"connreinstallkuv", "ConnReinstallKuvCommand", "call", "`ConnExtData`", "none"},
    {"connserverinit", "ConnServerInitCommand", "call", "`CommandConnServerInitData`", "none"},
    {"connstatus", "ConnStatusCommand", "call", "none", "list of `ConnStatus`"},
    {"controlgetrouteid", "ControlGetRouteIdCommand", "call", "none", "text"},
    {"createblock", "CreateBlockCommand", "call", "`CommandCreateBlockData`", "`ORef`"},
    {"debugterm", "DebugTermCommand", "call", "`CommandDebugTermData`", "`CommandDebugTermRtnData` or null"},
    {"deleteblock", "DeleteBlockCommand", "call", "`CommandDeleteBlockData`", "none"},
    {"disposesuggestions", "DisposeSuggestionsCommand", "call", "text", "none"},
    {"electronsystembell", "ElectronSystemBellCommand", "call", "none", "none"},
    {"eventpublish", "EventPublishCommand", "call", "`VornEvent`", "none"},
    {"eventrecv", "EventRecvCommand", "call", "`VornEvent`", "none"},
    {"eventsub", "EventSubCommand", "call", "`SubscriptionRequest`", "none"},
    {"fetchsuggestions", "FetchSuggestionsCommand", "call", "`FetchSuggestionsData`", "`FetchSuggestionsResponse` or null"},
    {"fileappend", "FileAppendCommand", "call", "`FileData`", "none"},
    {"filecopy", "FileCopyCommand", "call", "`CommandFileCopyData`", "none"},
    {"filecreate", "FileCreateCommand", "call", "`FileData`", "none"},
    {"filedelete", "FileDeleteCommand", "call", "`CommandDeleteFileData`", "none"},
    {"fileinfo", "FileInfoCommand", "call", "`FileData`", "`FileInfo` or null"},
    {"fileliststream", "FileListStreamCommand", "responsestream", "`FileListData`", "`CommandRemoteListEntriesRtnData`"},
    {"filemove", "FileMoveCommand", "call", "`CommandFileCopyData`", "none"},
    {"filestream", "FileStreamCommand", "call", "`CommandFileStreamData`", "`FileInfo` or null"},
    {"filewrite", "FileWriteCommand", "call", "`FileData`", "none"},
    {"getallvars", "GetAllVarsCommand", "call", "`CommandVarData`", "list of `CommandVarResponseData`"},
    {"getfullconfig", "GetFullConfigCommand", "call", "none", "`FullConfigType`"},
    {"getjwtpublickey", "GetJwtPublicKeyCommand", "call", "none", "text"},
    {"getmeta", "GetMetaCommand", "call", "`CommandGetMetaData`", "`MetaMapType`"},
    {"getsecrets", "GetSecretsCommand", "call", "list of text", "map text to text"},
    {"getsecretslinuxstoragebackend", "GetSecretsLinuxStorageBackendCommand", "call", "none", "text"},
    {"getsecretsnames", "GetSecretsNamesCommand", "call", "none", "list of text"},
    {"getupdatechannel", "GetUpdateChannelCommand", "call", "none", "text"},
    {"getvar", "GetVarCommand", "call", "`CommandVarData`", "`CommandVarResponseData` or null"},
    {"jobcmdexited", "JobCmdExitedCommand", "call", "`CommandJobCmdExitedData`", "none"},
    {"jobcontrollerattachjob", "JobControllerAttachJobCommand", "call", "`CommandJobControllerAttachJobData`", "none"},
    {"jobcontrollerconnectedjobs", "JobControllerConnectedJobsCommand", "call", "none", "list of text"},
    {"jobcontrollerdeletejob", "JobControllerDeleteJobCommand", "call", "text", "none"},
    {"jobcontrollerdetachjob", "JobControllerDetachJobCommand", "call", "text", "none"},
    {"jobcontrollerdisconnectjob", "JobControllerDisconnectJobCommand", "call", "text", "none"},
    {"jobcontrollerexitjob", "JobControllerExitJobCommand", "call", "text", "none"},
    {"jobcontrollerlist", "JobControllerListCommand", "call", "none", "list of `Job`"},
    {"jobcontrollerreconnectjob", "JobControllerReconnectJobCommand", "call", "text", "none"},
    {"jobcontrollerreconnectjobsforconn", "JobControllerReconnectJobsForConnCommand", "call", "text", "none"},
    {"jobcontrollerstartjob", "JobControllerStartJobCommand", "call", "`CommandJobControllerStartJobData`", "text"},
    {"jobinput", "JobInputCommand", "call", "`CommandJobInputData`", "none"},
    {"jobprepareconnect", "JobPrepareConnectCommand", "call", "`CommandJobPrepareConnectData`", "`CommandJobConnectRtnData` or null"},
    {"jobstartstream", "JobStartStreamCommand", "call", "`CommandJobStartStreamData`", "none"},
    {"kuvactivity", "KuvActivityCommand", "call", "map text to integer", "none"},
    {"message", "MessageCommand", "call", "`CommandMessageData`", "none"},
    {"notify", "NotifyCommand", "call", "`VornNotificationOptions`", "none"},
    {"path", "PathCommand", "call", "`PathCommandData`", "text"},
    {"remotedisconnectfromjobmanager", "RemoteDisconnectFromJobManagerCommand", "call", "`CommandRemoteDisconnectFromJobManagerData`", "none"},
    {"remotefilecopy", "RemoteFileCopyCommand", "call", "`CommandFileCopyData`", "bool"},
    {"remotefiledelete", "RemoteFileDeleteCommand", "call", "`CommandDeleteFileData`", "none"},
    {"remotefileinfo", "RemoteFileInfoCommand", "call", "text", "`FileInfo` or null"},
    {"remotefilejoin", "RemoteFileJoinCommand", "call", "list of text", "`FileInfo` or null"},
    {"remotefilemove", "RemoteFileMoveCommand", "call", "`CommandFileCopyData`", "none"},
    {"remotefilemultiinfo", "RemoteFileMultiInfoCommand", "call", "`CommandRemoteFileMultiInfoData`", "map text to `FileInfo`"},
    {"remotefilestream", "RemoteFileStreamCommand", "call", "`CommandRemoteFileStreamData`", "`FileInfo` or null"},
    {"remotefiletouch", "RemoteFileTouchCommand", "call", "text", "none"},
    {"remotegetinfo", "RemoteGetInfoCommand", "call", "none", "`RemoteInfo`"},
    {"remoteinstallrcfiles", "RemoteInstallRcFilesCommand", "call", "none", "none"},
    {"remotelistentries", "RemoteListEntriesCommand", "responsestream", "`CommandRemoteListEntriesData`", "`CommandRemoteListEntriesRtnData`"},
    {"remotemkdir", "RemoteMkdirCommand", "call", "text", "none"},
    {"remoteprocesslist", "RemoteProcessListCommand", "call", "`CommandRemoteProcessListData`", "`ProcessListResponse` or null"},
    {"remoteprocesssignal", "RemoteProcessSignalCommand", "call", "`CommandRemoteProcessSignalData`", "none"},
    {"remotereconnecttojobmanager", "RemoteReconnectToJobManagerCommand", "call", "`CommandRemoteReconnectToJobManagerData`", "`CommandRemoteReconnectToJobManagerRtnData` or null"},
    {"remotestartjob", "RemoteStartJobCommand", "call", "`CommandRemoteStartJobData`", "`CommandStartJobRtnData` or null"},
    {"remoteterminatejobmanager", "RemoteTerminateJobManagerCommand", "call", "`CommandRemoteTerminateJobManagerData`", "none"},
    {"remotewritefile", "RemoteWriteFileCommand", "call", "`FileData`", "none"},
    {"resolveids", "ResolveIdsCommand", "call", "`CommandResolveIdsData`", "`CommandResolveIdsRtnData`"},
    {"routeannounce", "RouteAnnounceCommand", "call", "none", "none"},
    {"routeunannounce", "RouteUnannounceCommand", "call", "none", "none"},
    {"sendtelemetry", "SendTelemetryCommand", "call", "none", "none"},
    {"setblockfocus", "SetBlockFocusCommand", "call", "text", "none"},
    {"setconfig", "SetConfigCommand", "call", "`MetaSettingsType`", "none"},
    {"setmeta", "SetMetaCommand", "call", "`CommandSetMetaData`", "none"},
    {"setpeerinfo", "SetPeerInfoCommand", "call", "text", "none"},
    {"setsecrets", "SetSecretsCommand", "call", "map text to (text or null)", "none"},
    {"setvar", "SetVarCommand", "call", "`CommandVarData`", "none"},
    {"startjob", "StartJobCommand", "call", "`CommandStartJobData`", "`CommandStartJobRtnData` or null"},
    {"streamdata", "StreamDataCommand", "call", "`CommandStreamData`", "none"},
    {"streamdataack", "StreamDataAckCommand", "call", "`CommandStreamAckData`", "none"},
    {"streamtest", "StreamTestCommand", "responsestream", "none", "integer"},
    {"termgetscrollbacklines", "TermGetScrollbackLinesCommand", "call", "`CommandTermGetScrollbackLinesData`", "`CommandTermGetScrollbackLinesRtnData` or null"},
    {"testmultiarg", "TestMultiArgCommand", "call", "three arguments: text, integer, bool (sent as `MultiArg`)", "text"},
    {"vornaiaddcontext", "VornAIAddContextCommand", "call", "`CommandVornAIAddContextData`", "none"},
    {"vornfilereadstream", "VornFileReadStreamCommand", "call", "`CommandVornFileReadStreamData`", "`VornFileInfo` or null"},
    {"vorninfo", "VornInfoCommand", "call", "none", "`VornInfoData` or null"},
    {"webselector", "WebSelectorCommand", "call", "`CommandWebSelectorData`", "list of text"},
    {"workspacelist", "WorkspaceListCommand", "call", "none", "list of `WorkspaceInfoData`"},
    {"wsldefaultdistro", "WslDefaultDistroCommand", "call", "none", "text"},
    {"wslstatus", "WslStatusCommand", "call", "none", "list of `ConnStatus`"},
};

// The host-only commands that stream their replies; the others are calls.
const std::set<std::string> kHostOnlyStreams = {"remotestreamcpudata", "streamcpudata", "vdomrender", "vdomurlrequest"};

// Fails on a missing name, an extra name or a misspelled one, because the whole vectors are
// compared and not just their lengths.
TEST(CommandTable, DeclaresExactlyTheListedCommands) {
  std::vector<std::string> declared;
  // The temporary map lives until the loop ends, so iterating over the call result directly is
  // valid. Names arrive in key order, which is what the comparison with kAllCommandNames relies
  // on.
  for (const auto& [name, row] : DeclaredRows()) declared.push_back(name);
  // Ties the constant kCommandCount to the number of distinct command names. As an EXPECT it does
  // not end the test, so the name comparison still runs and shows which entry differs.
  EXPECT_EQ(declared.size(), kCommandCount);
  EXPECT_EQ(declared, kAllCommandNames);
}

// Goes from the expected rows to the declared ones, so it says nothing about declared commands
// that have no row in kTypedRows; those fall to the next test.
TEST(CommandTable, RowsOfThisSystemHaveTheirKindsAndTypes) {
  // Held in a local variable because the iterators returned by find below point into it.
  const std::map<std::string, Row> declared = DeclaredRows();
  for (const Row& want : kTypedRows) {
    // Adds the command name to failures inside the loop. The iterator check needs this most, as
    // iterators say nothing about which command was looked up.
    SCOPED_TRACE(want.command);
    auto it = declared.find(want.command);
    // A fatal check, because the next line dereferences the iterator and doing that with end() is
    // undefined. A missing command therefore ends the test at once, while a mismatching row is
    // reported and the loop goes on.
    ASSERT_NE(it, declared.end());
    EXPECT_EQ(it->second, want);
  }
}

// Treats every declared command without a row in kTypedRows as host-only and expects json::Value
// for both its argument and its response. Giving such a command real types without adding a typed
// row makes this test fail.
TEST(CommandTable, HostOnlyCommandsCarryGenericJson) {
  std::set<std::string> typed;
  for (const Row& r : kTypedRows) typed.insert(r.command);
  size_t hostOnly = 0;
  for (const auto& [name, row] : DeclaredRows()) {
    if (typed.count(name) != 0) continue;
    SCOPED_TRACE(name);
    ++hostOnly;
    // A command outside both kTypedRows and kHostOnlyStreams has to be a plain call, so a new
    // host-only stream must be added to that set.
    EXPECT_EQ(row.kind, kHostOnlyStreams.count(name) != 0 ? "responsestream" : "call");
    EXPECT_EQ(row.argument, "any JSON");
    EXPECT_EQ(row.response, "any JSON");
  }
  // Pins the size of the remainder: 177 listed names less 104 typed rows leaves 73. Moving a
  // command into kTypedRows lowers this number by one, and declaring a new host-only command
  // raises it by one.
  EXPECT_EQ(hostOnly, 73u);
}

// Selects by kind across the whole table, typed and host-only alike. Three of the seven come from
// kTypedRows (fileliststream, remotelistentries, streamtest) and four from kHostOnlyStreams.
TEST(CommandTable, ResponseStreamsAreTheSevenStreamCommands) {
  std::vector<std::string> streams;
  for (const auto& [name, row] : DeclaredRows()) {
    if (row.kind == "responsestream") streams.push_back(name);
  }
  // The extra parentheses around the vector are needed because the preprocessor would otherwise
  // split the braced list at its commas into separate macro arguments. The names must be in sorted
  // order, matching the order in which the map yields them.
  EXPECT_EQ(streams, (std::vector<std::string>{"fileliststream", "remotelistentries", "remotestreamcpudata",
                                               "streamcpudata", "streamtest", "vdomrender", "vdomurlrequest"}));
  // Keeps the constant kResponseStreamCount in step with the table; a new stream command has to
  // change both it and the list above.
  EXPECT_EQ(streams.size(), kResponseStreamCount);
}

}  // namespace
}  // namespace kuvrpc
