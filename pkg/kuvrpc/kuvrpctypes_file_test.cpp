/*
 * Pins the JSON form of the file records and the errors reported for malformed input. Sample
 * records are built first and several are reused inside larger ones, so a change to one sample
 * alters the expected text of each entry that contains it. The table then sets absent, present but
 * empty, and filled members side by side, because the records treat these cases differently. The
 * last test checks that decoding errors name the field or type at fault.
 */
#include "pkg/kuvrpc/kuvrpctypes_file.h"

#include <gtest/gtest.h>

#include "pkg/testutil/golden.h"


namespace kuvrpc {
namespace {

using ::testutil::CheckGolden;
using ::testutil::DecodeError;
using ::testutil::G;

// Sample stream shared by the records that embed one. The values are positional: id, window,
// reader route, writer route.
StreamMeta Stream() { return StreamMeta{"s1", 65536, "proc:r", "conn:w"}; }
// The expected text of Stream(); the two have to be changed together.
constexpr std::string_view kStreamJson =
    R"({"id":"s1","rwnd":65536,"readerrouteid":"proc:r","writerrouteid":"conn:w"})";

TEST(FileRecordsTest, GoldenJson) {
  FileInfo pathOnly;
  pathOnly.Path = "~/a.txt";

  FileInfo dir;  // as a connection server fills it for a directory
  dir.Path = "~/src";
  dir.Dir = "~";
  dir.Name = "src";
  // Size is left out only when zero, so -1 is still written.
  dir.Size = -1;
  // The directory bit plus octal 0755: 2147483648 + 493 = 2147484141, the number in the expected
  // text. It exceeds the signed 32-bit range, hence the unsigned literal.
  dir.Mode = 0x80000000u | 0755;
  dir.ModeStr = "drwxr-xr-x";
  dir.ModTime = 1700000000123;
  dir.IsDir = true;
  dir.SupportsMkdir = true;
  dir.MimeType = "directory";

  FileInfo full;
  full.Path = "/x";
  full.StatError = "permission denied";
  full.NotFound = true;
  // Options that are present but all default. Presence decides whether the key is written, so this
  // gives "opts":{} rather than no key.
  full.Opts = FileOpts{};
  // Needs an entry to show up, because an empty Meta in a FileInfo is left out.
  full.Meta = json::Object{{"k", json::Value(1)}};
  full.ReadOnly = true;

  FileOpts allOpts{100, true, true, 5, true, true};

  FileData data;
  data.Info = pathOnly;
  data.Data64 = "aGk=";
  data.Entries = {pathOnly};
  // The offset is written even when zero and the size is not, so this position comes out as
  // {"offset":0}.
  data.At = FileDataAt{0, 0};

  CommandFileCopyData copy{"kuv://a/x", "kuv://b/y", FileCopyOpts{true, true, true, 30000}};

  CommandFileStreamData stream;
  stream.Info = pathOnly;
  stream.ByteRange = "0-99";
  stream.StreamMeta = Stream();

  VornFileInfo vfi;
  vfi.ZoneId = "z";
  vfi.Name = "n";
  // Meta is optional here and not marked kOmitEmpty: an empty object gives {}, while the default
  // record in the table gives null.
  vfi.Meta = json::Object{};

  // A std::string copy, since the entries below join it to string literals with +, which a
  // string_view does not support in C++17 or C++20.
  std::string sj(kStreamJson);
  CheckGolden({
      G("empty file info", FileInfo{}, R"({"path":""})"),
      G("path only", pathOnly, R"({"path":"~/a.txt"})"),
      G("directory", dir,
        R"({"path":"~/src","dir":"~","name":"src","size":-1,"mode":2147484141,"modestr":"drwxr-xr-x",)"
        R"("modtime":1700000000123,"isdir":true,"supportsmkdir":true,"mimetype":"directory"})"),
      G("error fields and empty opts", full,
        R"({"path":"/x","staterror":"permission denied","notfound":true,"opts":{},"meta":{"k":1},"readonly":true})"),
      G("all file opts", allOpts,
        R"({"maxsize":100,"circular":true,"ijson":true,"ijsonbudget":5,"truncate":true,"append":true})"),
      G("empty file data", FileData{}, "{}"),
      G("file data", data,
        R"({"info":{"path":"~/a.txt"},"data64":"aGk=","entries":[{"path":"~/a.txt"}],"at":{"offset":0}})"),
      G("file data at", FileDataAt{10, 4}, R"({"offset":10,"size":4})"),
      G("list data", FileListData{"/d", FileListOpts{true, 5, 10}},
        R"({"path":"/d","opts":{"all":true,"offset":5,"limit":10}})"),
      G("list data without opts", FileListData{}, R"({"path":""})"),
      G("remote list entries", CommandRemoteListEntriesData{"/d", FileListOpts{}}, R"({"path":"/d","opts":{}})"),
      G("empty list item", CommandRemoteListEntriesRtnData{}, "{}"),
      G("list item", CommandRemoteListEntriesRtnData{{pathOnly, dir}},
        R"({"fileinfo":[{"path":"~/a.txt"},{"path":"~/src","dir":"~","name":"src","size":-1,"mode":2147484141,)"
        R"("modestr":"drwxr-xr-x","modtime":1700000000123,"isdir":true,"supportsmkdir":true,"mimetype":"directory"}]})"),
      G("copy", copy,
        R"({"srcuri":"kuv://a/x","desturi":"kuv://b/y","opts":{"overwrite":true,"recursive":true,"merge":true,"timeout":30000}})"),
      G("copy without opts", CommandFileCopyData{}, R"({"srcuri":"","desturi":""})"),
      G("delete", CommandDeleteFileData{"/x", false}, R"({"path":"/x","recursive":false})"),
      G("file stream", stream, R"({"info":{"path":"~/a.txt"},"byterange":"0-99","streammeta":)" + sj + "}"),
      G("empty file stream", CommandFileStreamData{},
        R"({"info":null,"streammeta":{"id":"","rwnd":0,"readerrouteid":"","writerrouteid":""}})"),
      G("remote file stream", CommandRemoteFileStreamData{"/x", "", Stream()},
        R"({"path":"/x","streammeta":)" + sj + "}"),
      G("multi info", CommandRemoteFileMultiInfoData{"/home", std::vector<std::string>{"a", "/b"}},
        R"({"cwd":"/home","paths":["a","/b"]})"),
      G("empty multi info", CommandRemoteFileMultiInfoData{}, R"({"cwd":"","paths":null})"),
      G("empty vorn file info", VornFileInfo{},
        R"({"zoneid":"","name":"","opts":{},"createdts":0,"size":0,"modts":0,"meta":null})"),
      G("vorn file info", vfi, R"({"zoneid":"z","name":"n","opts":{},"createdts":0,"size":0,"modts":0,"meta":{}})"),
      G("read stream", CommandVornFileReadStreamData{"z", "term", Stream()},
        R"({"zoneid":"z","name":"term","streammeta":)" + sj + "}"),
  });
}

// 4294967296 is 2^32, which would wrap to mode 0, and a zero mode is indistinguishable from one
// that was never sent.
TEST(FileRecordsTest, BadInputIsRefusedWithTheFieldNamed) {
  // Mode is 32 bits wide: a wider or negative value is refused, not wrapped.
  EXPECT_NE(DecodeError<FileInfo>(R"({"path":"/x","mode":4294967296})").find("mode"), std::string::npos);
  // Looks for the expected type instead of the key, so the message has to say what range of number
  // was wanted.
  EXPECT_NE(DecodeError<FileInfo>(R"({"path":"/x","mode":-1})").find("uint32"), std::string::npos);
  // The path leads through the optional info record to its member, joined by a dot.
  EXPECT_NE(DecodeError<FileData>(R"({"info":{"path":7}})").find("info.path"), std::string::npos);
  // An array where a record is expected must be reported under its key, not read as an empty
  // stream.
  EXPECT_NE(DecodeError<CommandFileStreamData>(R"({"streammeta":[]})").find("streammeta"), std::string::npos);
}

}  // namespace
}  // namespace kuvrpc
