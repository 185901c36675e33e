/*
 * Pins the wire text of the block, metadata, variable, scrollback, web selector, path and
 * workspace records, and checks that badly typed input is refused. The first test prepares the
 * larger records as locals, then passes them with many inline ones to CheckGolden, which pairs
 * each with its expected JSON. Many records appear both at their defaults and filled, which shows
 * which keys are written as null or zero and which vanish. The second test goes the other way,
 * from bad JSON through DecodeError to a message. Inline records are initialised by position, so a
 * member's place in its struct matters here as well as in the JSON.
 */
#include "pkg/kuvrpc/kuvrpctypes_block.h"

#include <gtest/gtest.h>

#include "pkg/testutil/golden.h"


namespace kuvrpc {
namespace {

using ::testutil::CheckGolden;
using ::testutil::DecodeError;
using ::testutil::G;

// The expected strings below spell this value out instead of using the constant, so a change here
// must be repeated in each of them.
constexpr std::string_view kUuid = "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

// Gives the reference shared by the get meta, set meta and resolved ids cases. It is written as
// one string, the type and the id joined by a colon, not as a nested object.
vornobj::ORef BlockRef() { return vornobj::ORef{"block", std::string(kUuid)}; }

TEST(BlockRecordsTest, GoldenJson) {
  BlockInfoData info;
  info.BlockId = "b1";
  info.TabId = "t1";
  info.WorkspaceId = "w1";
  // The optional must hold a Block before the arrow accesses below, since reaching through an
  // empty optional is undefined. The same holds for BlockDef, RtOpts and WorkspaceData further
  // down.
  info.Block = vornobj::Block{};
  info.Block->OID = "b1";
  info.Block->Meta = vornobj::MetaMapType{{"view", json::Value("term")}};
  VornFileInfo file;
  file.ZoneId = "b1";
  file.Name = "term";
  file.Size = 12;
  info.Files = std::vector<VornFileInfo>{file};

  // Sets the two optionals apart: Block is present with default contents and is written as an
  // object whose own meta is null, while Files stays absent and is written as null.
  BlockInfoData noFiles;
  noFiles.BlockId = "b1";
  noFiles.Block = vornobj::Block{};

  BlocksListEntry entry{"win", "ws", "tab", "blk", vornobj::MetaMapType{{"view", json::Value("web")}}};

  CommandCreateBlockData create;  // as the client commands build it
  create.TabId = "t1";
  create.BlockDef = vornobj::BlockDef{};
  create.BlockDef->Meta["view"] = json::Value("term");
  create.Focused = true;
  // The copy is taken after create is complete, so it carries the tab id, the view and Focused.
  // Any change to create above therefore alters both expected texts.
  CommandCreateBlockData replace = create;  // web open replacing a block
  replace.Magnified = true;
  replace.TargetBlockId = std::string(kUuid);
  replace.TargetAction = "replace";
  CommandCreateBlockData withRt;
  withRt.RtOpts = vornobj::RuntimeOpts{};
  // Only the terminal size is set, as 24 rows and 80 columns, yet the expected text also has
  // winsize with zero width and height, because the nested sizes are written even when zero.
  withRt.RtOpts->TermSize = {24, 80};

  // A null metadata value must survive as "bg":null. Dropping the key instead would send a
  // different request, one that doesn't mention bg at all.
  CommandSetMetaData setMeta{BlockRef(), vornobj::MetaMapType{{"bg", json::Value(nullptr)}}};

  CommandResolveIdsRtnData resolved;
  resolved.ResolvedIds = std::map<std::string, vornobj::ORef>{{"this", BlockRef()}};

  // Inner is false and marked to be omitted, so opts comes out as {"all":true}.
  CommandWebSelectorData webSel{"ws", "b", "t", "a.link", WebSelectorOpts{true, false}};

  WorkspaceInfoData wsInfo;
  wsInfo.WindowId = "win";
  wsInfo.WorkspaceData = vornobj::Workspace{};
  wsInfo.WorkspaceData->OID = "ws";

  // For optionals marked kOmitEmpty, absence is what drops the key, not empty contents: a web
  // selector without Opts has no opts key, but one holding a default WebSelectorOpts gives
  // "opts":{}. Plain values go by content, so the get all vars case loses its empty val and false
  // remove yet keeps "key":"", which is unmarked.
  CheckGolden({
      G("empty block info", BlockInfoData{},
        R"({"blockid":"","tabid":"","workspaceid":"","block":null,"files":null})"),
      G("block info", info,
        R"({"blockid":"b1","tabid":"t1","workspaceid":"w1","block":{"oid":"b1","version":0,"meta":{"view":"term"}},)"
        R"("files":[{"zoneid":"b1","name":"term","opts":{},"createdts":0,"size":12,"modts":0,"meta":null}]})"),
      G("block info without files", noFiles,
        R"({"blockid":"b1","tabid":"","workspaceid":"","block":{"oid":"","version":0,"meta":null},"files":null})"),
      G("empty blocks list request", BlocksListRequest{}, "{}"),
      G("blocks list request", BlocksListRequest{"", "ws"}, R"({"workspaceid":"ws"})"),
      G("empty blocks list entry", BlocksListEntry{},
        R"({"windowid":"","workspaceid":"","tabid":"","blockid":"","meta":null})"),
      G("blocks list entry", entry,
        R"({"windowid":"win","workspaceid":"ws","tabid":"tab","blockid":"blk","meta":{"view":"web"}})"),
      G("empty create block", CommandCreateBlockData{}, R"({"tabid":"","blockdef":null})"),
      G("create block", create, R"({"tabid":"t1","blockdef":{"meta":{"view":"term"}},"focused":true})"),
      G("create block replacing", replace,
        R"({"tabid":"t1","blockdef":{"meta":{"view":"term"}},"magnified":true,"focused":true,)"
        R"("targetblockid":"0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","targetaction":"replace"})"),
      G("create block with runtime opts", withRt,
        R"({"tabid":"","blockdef":null,"rtopts":{"termsize":{"rows":24,"cols":80},"winsize":{"width":0,"height":0}}})"),
      G("delete block", CommandDeleteBlockData{}, R"({"blockid":""})"),
      G("get meta", CommandGetMetaData{BlockRef()},
        R"({"oref":"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f"})"),
      G("empty get meta", CommandGetMetaData{}, R"({"oref":""})"),
      G("set meta", setMeta, R"({"oref":"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","meta":{"bg":null}})"),
      G("empty set meta", CommandSetMetaData{}, R"({"oref":"","meta":null})"),
      G("empty resolve ids", CommandResolveIdsData{}, R"({"blockid":"","ids":null})"),
      G("resolve ids", CommandResolveIdsData{"b", std::vector<std::string>{"this", "tab"}},
        R"({"blockid":"b","ids":["this","tab"]})"),
      G("resolved ids", resolved,
        R"({"resolvedids":{"this":"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f"}})"),
      G("empty resolved ids", CommandResolveIdsRtnData{}, R"({"resolvedids":null})"),
      G("get all vars", CommandVarData{"", "", false, "z", "var"}, R"({"key":"","zoneid":"z","filename":"var"})"),
      G("set var", CommandVarData{"k", "v", true, "z", "f"},
        R"({"key":"k","val":"v","remove":true,"zoneid":"z","filename":"f"})"),
      G("var response", CommandVarResponseData{}, R"({"key":"","val":"","exists":false})"),
      G("scrollback request", CommandTermGetScrollbackLinesData{},
        R"({"linestart":0,"lineend":0,"lastcommand":false})"),
      G("empty scrollback reply", CommandTermGetScrollbackLinesRtnData{},
        R"({"totallines":0,"linestart":0,"lines":null,"lastupdated":0})"),
      G("scrollback reply",
        CommandTermGetScrollbackLinesRtnData{3, 1, std::vector<std::string>{"a", ""}, 1700000000000},
        R"({"totallines":3,"linestart":1,"lines":["a",""],"lastupdated":1700000000000})"),
      G("debug term", CommandDebugTermData{"b", 4096}, R"({"blockid":"b","size":4096})"),
      G("debug term reply", CommandDebugTermRtnData{7, "aGk="}, R"({"offset":7,"data64":"aGk="})"),
      G("web selector", webSel,
        R"({"workspaceid":"ws","blockid":"b","tabid":"t","selector":"a.link","opts":{"all":true}})"),
      G("web selector without opts", CommandWebSelectorData{},
        R"({"workspaceid":"","blockid":"","tabid":"","selector":""})"),
      G("web selector empty opts", CommandWebSelectorData{"", "", "", "", WebSelectorOpts{}},
        R"({"workspaceid":"","blockid":"","tabid":"","selector":"","opts":{}})"),
      G("path", PathCommandData{"config", true, false, "t"},
        R"({"pathtype":"config","open":true,"openexternal":false,"tabid":"t"})"),
      G("vorn info", VornInfoData{"1.0", "c", "202401", "/c", "/d"},
        R"({"version":"1.0","clientid":"c","buildtime":"202401","configdir":"/c","datadir":"/d"})"),
      G("empty workspace info", WorkspaceInfoData{}, R"({"windowid":"","workspacedata":null})"),
      G("workspace info", wsInfo,
        R"({"windowid":"win","workspacedata":{"oid":"ws","version":0,"tabids":null,"activetabid":"","meta":null}})"),
  });
}

TEST(BlockRecordsTest, BadInputIsRefusedWithTheFieldNamed) {
  // The input has a type and a colon, so the complaint is about the id alone, and the message
  // quotes just "nope" rather than the whole reference.
  EXPECT_EQ(DecodeError<CommandGetMetaData>(R"({"oref":"block:nope"})"), R"(invalid object id: "nope")");
  // A line number is a 64-bit integer, so a fraction is refused rather than rounded, and the
  // message has to contain the key.
  EXPECT_NE(DecodeError<CommandTermGetScrollbackLinesData>(R"({"linestart":1.5})").find("linestart"),
            std::string::npos);
  // The error arises inside a list element, and the reported path is the outer key followed by the
  // inner one, without the element's position.
  EXPECT_NE(DecodeError<BlockInfoData>(R"({"files":[{"size":"big"}]})").find("files.size"),
            std::string::npos);
  // A number can't stand for a reference, which travels as text. Only the presence of some message
  // is required, so its wording may change without breaking this check.
  EXPECT_NE(DecodeError<CommandResolveIdsRtnData>(R"({"resolvedids":{"this":7}})"), "");
}

}  // namespace
}  // namespace kuvrpc
