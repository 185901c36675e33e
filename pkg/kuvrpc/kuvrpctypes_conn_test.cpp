/*
 * Pins the JSON form of the connection, process list and suggestion records, and the errors
 * reported for malformed input. The first test builds sample records, then hands CheckGolden a
 * table in which each G entry pairs a label and a record with the JSON text expected of it.
 * Default-built records sit beside filled ones, so the table shows which keys are written even
 * when empty and which disappear. The second test goes the other way: it feeds bad JSON to
 * DecodeError and looks for the offending key in the text that comes back.
 */
#include "pkg/kuvrpc/kuvrpctypes_conn.h"

#include <gtest/gtest.h>

#include "pkg/testutil/golden.h"


namespace kuvrpc {
namespace {

using ::testutil::CheckGolden;
using ::testutil::DecodeError;
using ::testutil::G;

TEST(ConnRecordsTest, GoldenJson) {
  ConnRequest connect;  // as "conn connect" builds it
  connect.Host = "me@host:2222";
  connect.LogBlockId = "b1";
  ConnRequest withKeywords;
  withKeywords.Host = "h";
  // An explicit false differs from an unset keyword: this record expects "conn:kuvenabled":false,
  // while the untouched keywords of the plain request come out as {}.
  withKeywords.Keywords.ConnKuvEnabled = false;
  withKeywords.Keywords.SshIdentityFile = {"~/.ssh/id"};

  // Flags not set here are still expected as false. The error and keep-alive keys are the ones
  // that need a value to appear, as the empty status entry shows.
  ConnStatus status;
  status.Status = "connected";
  status.Connection = "me@host";
  status.Connected = true;
  status.ActiveConnNum = 2;
  status.Error = "e";
  status.KeepAliveSentTime = 17;

  ProcessInfo proc;
  proc.Pid = 42;
  proc.Ppid = 1;
  proc.Command = "bash";
  proc.Mem = 4096;
  // 0.5 and 1.25 have exact binary forms, so the expected decimal text does not hinge on rounding.
  proc.MemPct = 0.5;
  proc.Cpu = 1.25;
  proc.NumThreads = 3;

  ProcessSummary summary;
  summary.Total = 1;
  summary.Load1 = 0.5;
  // The largest unsigned 64-bit value, 2^64 - 1. Passing it through a signed integer or a double
  // would change its digits.
  summary.MemTotal = 18446744073709551615u;
  summary.NumCPU = 8;

  ProcessListResponse list;
  list.Processes = std::vector<ProcessInfo>{proc};
  list.Summary = summary;
  list.Ts = 1700000000000;
  list.HasCPU = true;
  list.Platform = "linux";
  list.TotalCount = 10;
  list.FilteredCount = 1;
  // Holds a list without elements, unlike a default ProcessListResponse, whose list is absent. The
  // table expects "processes":[] for the first and "processes":null for the second.
  ProcessListResponse emptyList;
  emptyList.Processes = std::vector<ProcessInfo>{};

  // Positional initialization: the values follow the declaration order of the members, so moving
  // or inserting a member shifts them.
  FetchSuggestionsData fetch{"file", "sr", "w1", 3, "/home/me", true, "local"};

  SuggestionType sug;
  sug.Type = "file";
  sug.SuggestionId = "s1";
  sug.Display = "src/";
  sug.MatchPos = {0, 2};
  sug.Score = 90;
  sug.FileMimeType = "directory";
  sug.FilePath = "/home/me/src";
  sug.FileName = "src";
  // The id and display text stay empty yet are expected as "", while the unset match positions,
  // score and file keys are expected to be missing.
  SuggestionType url;
  url.Type = "url";
  url.UrlUrl = "https://x.test";
  url.IconSrc = "data:";

  CheckGolden({
      G("connect", connect, R"({"host":"me@host:2222","keywords":{},"logblockid":"b1"})"),
      G("connect without block", ConnRequest{"h", {}, ""}, R"({"host":"h","keywords":{}})"),
      G("connect with keywords", withKeywords,
        R"({"host":"h","keywords":{"conn:kuvenabled":false,"ssh:identityfile":["~/.ssh/id"]}})"),
      G("ext data", ConnExtData{"h", ""}, R"({"connname":"h"})"),
      G("ext data with block", ConnExtData{"h", "b"}, R"({"connname":"h","logblockid":"b"})"),
      G("empty status", ConnStatus{},
        R"({"status":"","kuvenabled":false,"connection":"","connected":false,"hasconnected":false,"activeconnnum":0})"),
      G("status", status,
        R"({"status":"connected","kuvenabled":false,"connection":"me@host","connected":true,"hasconnected":false,)"
        R"("activeconnnum":2,"error":"e","keepalivesenttime":17})"),
      G("remote info", RemoteInfo{"x86_64", "linux", "0.1", "/bin/bash", "/home/me"},
        R"({"clientarch":"x86_64","clientos":"linux","clientversion":"0.1","shell":"/bin/bash","homedir":"/home/me"})"),
      G("conn server init", CommandConnServerInitData{"c"}, R"({"clientid":"c"})"),
      G("empty process list request", CommandRemoteProcessListData{}, "{}"),
      G("process list request", CommandRemoteProcessListData{"w", "cpu", true, 10, 50, "ba", true, true},
        R"({"widgetid":"w","sortby":"cpu","sortdesc":true,"start":10,"limit":50,"textsearch":"ba",)"
        R"("lastpidorder":true,"keepalive":true})"),
      G("empty process info", ProcessInfo{}, R"({"pid":0,"mem":0,"mempct":0,"cpu":0,"numthreads":0})"),
      G("empty summary", ProcessSummary{}, R"({"total":0})"),
      G("no processes", ProcessListResponse{}, R"({"processes":null,"summary":{"total":0},"ts":0})"),
      G("empty process list", emptyList, R"({"processes":[],"summary":{"total":0},"ts":0})"),
      G("process list", list,
        R"({"processes":[{"pid":42,"ppid":1,"command":"bash","mem":4096,"mempct":0.5,"cpu":1.25,"numthreads":3}],)"
        R"("summary":{"total":1,"load1":0.5,"memtotal":18446744073709551615,"numcpu":8},"ts":1700000000000,)"
        R"("hascpu":true,"platform":"linux","totalcount":10,"filteredcount":1})"),
      G("signal", CommandRemoteProcessSignalData{42, "SIGTERM"}, R"({"pid":42,"signal":"SIGTERM"})"),
      G("empty fetch", FetchSuggestionsData{}, R"({"suggestiontype":"","query":"","widgetid":"","reqnum":0})"),
      G("fetch", fetch,
        R"({"suggestiontype":"file","query":"sr","widgetid":"w1","reqnum":3,"file:cwd":"/home/me",)"
        R"("file:dironly":true,"file:connection":"local"})"),
      G("file suggestion", sug,
        R"({"type":"file","suggestionid":"s1","display":"src/","matchpos":[0,2],"score":90,)"
        R"("file:mimetype":"directory","file:path":"/home/me/src","file:name":"src"})"),
      G("url suggestion", url, R"({"type":"url","suggestionid":"","display":"","iconsrc":"data:","url:url":"https://x.test"})"),
      G("empty suggestions reply", FetchSuggestionsResponse{}, R"({"reqnum":0,"suggestions":null})"),
      G("suggestions reply", FetchSuggestionsResponse{3, std::vector<SuggestionType>{}},
        R"({"reqnum":3,"suggestions":[]})"),
  });
}

// 4294967338 is 2^32 + 42, so truncation would turn it into pid 42 and aim the signal at an
// unrelated process.
TEST(ConnRecordsTest, BadInputIsRefusedWithTheFieldNamed) {
  // Process ids are 32 bits wide: a wider value is refused, not truncated.
  EXPECT_NE(DecodeError<CommandRemoteProcessSignalData>(R"({"pid":4294967338,"signal":"SIGKILL"})").find("pid"),
            std::string::npos);
  // Converted to unsigned 64 bits, -1 would become 18446744073709551615, which the golden test
  // uses as a valid total.
  EXPECT_NE(DecodeError<ProcessSummary>(R"({"memtotal":-1})").find("memtotal"), std::string::npos);
  // The port is refused as a bare number, and the error has to give the whole path, outer and
  // inner key joined by a dot.
  EXPECT_NE(DecodeError<ConnRequest>(R"({"host":"h","keywords":{"ssh:port":22}})").find("keywords.ssh:port"),
            std::string::npos);
}

}  // namespace
}  // namespace kuvrpc
