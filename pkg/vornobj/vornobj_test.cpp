/*
 * Pins the exact JSON text of the records, where key order and the choice between an omitted key,
 * null and an empty value all matter. Most tests build a record, marshal it and compare whole
 * strings, so adding, moving or marking a field shows up as a failure here. Others decode payloads
 * into records, and the last two check the otype of each stored record and the references a tab
 * derives from its block ids.
 */
#include "pkg/vornobj/vornobj.h"

#include <gtest/gtest.h>

namespace vornobj {
namespace {

// The expected text in the full block test repeats this id as a literal, so the two must be
// changed together.
constexpr std::string_view kRecordUuid = "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

TEST(VornObjTest, EmptyRecordsWriteTheirKeysInOrderWithNullForAbsentListsAndMaps) {
  struct Case {
    std::string name;
    std::string got;
    std::string_view want;
  };
  // Each record is marshalled while the table is built, and got owns the result. The expected
  // texts are views of string literals, which outlive the table.
  const Case kCases[] = {
      {"Client", json::Marshal(Client{}), R"({"oid":"","version":0,"windowids":null,"meta":null})"},
      {"Window", json::Marshal(Window{}),
       R"({"oid":"","version":0,"workspaceid":"","pos":{"x":0,"y":0},)"
       R"("winsize":{"width":0,"height":0},"lastfocusts":0,"meta":null})"},
      {"Workspace", json::Marshal(Workspace{}),
       R"({"oid":"","version":0,"tabids":null,"activetabid":"","meta":null})"},
      {"Tab", json::Marshal(Tab{}),
       R"({"oid":"","version":0,"name":"","layoutstate":"","blockids":null,"meta":null})"},
      {"LayoutState", json::Marshal(LayoutState{}), R"({"oid":"","version":0})"},
      {"Block", json::Marshal(Block{}), R"({"oid":"","version":0,"meta":null})"},
      {"MainServer", json::Marshal(MainServer{}),
       R"({"oid":"","version":0,"meta":null,"jwtprivatekey":"","jwtpublickey":""})"},
      {"Job", json::Marshal(Job{}),
       R"({"oid":"","version":0,"connection":"","jobkind":"","cmd":"","jobauthtoken":"",)"
       R"("jobmanagerstatus":"","cmdtermsize":{"rows":0,"cols":0},"meta":null})"},
      {"RuntimeOpts", json::Marshal(RuntimeOpts{}),
       R"({"termsize":{"rows":0,"cols":0},"winsize":{"width":0,"height":0}})"},
      {"BlockDef", json::Marshal(BlockDef{}), "{}"},
      {"FileDef", json::Marshal(FileDef{}), "{}"},
      {"StickerType", json::Marshal(StickerType{}), R"({"stickertype":"","style":null,"display":null})"},
      {"StickerClickOptsType", json::Marshal(StickerClickOptsType{}), "{}"},
      {"StickerDisplayOptsType", json::Marshal(StickerDisplayOptsType{}), R"({"icon":"","imgsrc":""})"},
      {"LeafOrderEntry", json::Marshal(LeafOrderEntry{}), R"({"nodeid":"","blockid":""})"},
      {"LayoutActionData", json::Marshal(LayoutActionData{}),
       R"({"actiontype":"","actionid":"","blockid":"","focused":false,"magnified":false,"ephemeral":false})"},
      {"ObjRTInfo", json::Marshal(ObjRTInfo{}), "{}"},
      {"TermSize", json::Marshal(TermSize{}), R"({"rows":0,"cols":0})"},
      {"Point", json::Marshal(Point{}), R"({"x":0,"y":0})"},
  };
  for (const Case& c : kCases) {
    // Names the failing record in the output; since EXPECT_EQ does not stop the test, one run
    // reports every record that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(VornObjTest, MetaTellsAbsentFromEmptyExceptOnLayoutState) {
  Block b;
  // Puts an empty map into the optional. Without this line the same record would write
  // "meta":null.
  b.Meta = MetaMapType{};
  EXPECT_EQ(json::Marshal(b), R"({"oid":"","version":0,"meta":{}})");
  LayoutState l;
  EXPECT_EQ(json::Marshal(l), R"({"oid":"","version":0})");
  // The layout's meta is a plain map, so a first entry is what makes its key appear.
  l.Meta["k"] = json::Value(true);
  EXPECT_EQ(json::Marshal(l), R"({"oid":"","version":0,"meta":{"k":true}})");
}

TEST(VornObjTest, JobExitCodeIsWrittenOnceSetEvenWhenZero) {
  Job j;
  j.CmdExitCode = 0;
  std::string out = json::Marshal(j);
  // Matches three neighbouring keys rather than one. This also shows that the exit timestamp,
  // which lies between the size and the exit code, is dropped at zero, as are the fields between
  // the exit code and meta.
  EXPECT_NE(out.find(R"("cmdtermsize":{"rows":0,"cols":0},"cmdexitcode":0,"meta":null)"),
            std::string::npos)
      << out;
  // Clearing the optional must remove the key altogether, not write it as null.
  j.CmdExitCode.reset();
  EXPECT_EQ(json::Marshal(j).find("cmdexitcode"), std::string::npos);
}

TEST(VornObjTest, FullBlockWritesNestedRecordsAndNullStickers) {
  Block b;
  b.OID = std::string(kRecordUuid);
  b.ParentORef = "tab:" + std::string(kRecordUuid);
  b.Version = 3;
  b.RuntimeOpts = RuntimeOpts{};
  // Adds an element that holds no sticker, not an empty list, so the expected array starts with
  // null.
  b.Stickers.emplace_back(std::nullopt);
  StickerType s;
  s.StickerType = "icon";
  // Sets only the icon. The expected text keeps the image source key but not the SVG one, because
  // only the latter is marked.
  s.Display = StickerDisplayOptsType{"bolt", "", ""};
  b.Stickers.emplace_back(s);
  b.Meta = MetaMapType{{"view", json::Value("term")}};
  b.SubBlockIds = {"s1"};
  b.JobId = "j1";
  EXPECT_EQ(json::Marshal(b),
            R"({"oid":"0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f",)"
            R"("parentoref":"tab:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","version":3,)"
            R"("runtimeopts":{"termsize":{"rows":0,"cols":0},"winsize":{"width":0,"height":0}},)"
            R"("stickers":[null,{"stickertype":"icon","style":null,"display":{"icon":"bolt","imgsrc":""}}],)"
            R"("meta":{"view":"term"},"subblockids":["s1"],"jobid":"j1"})");
}

TEST(VornObjTest, PointerListsAreWrittenWheneverPresent) {
  LayoutState l;
  // Both lists start as null pointers. Making them, even empty, is what brings their keys into the
  // output.
  l.LeafOrder = std::make_shared<std::vector<LeafOrderEntry>>();
  l.PendingBackendActions = std::make_shared<std::vector<LayoutActionData>>();
  LayoutActionData a;
  a.ActionType = "insert";
  // Zero and an empty index list are the edge cases here: both are set, so both must be written
  // despite their marks.
  a.NodeSize = 0;
  a.IndexArr = std::make_shared<std::vector<int64_t>>();
  // Stores a copy of the action; the copy and a still share the index list.
  l.PendingBackendActions->push_back(a);
  EXPECT_EQ(json::Marshal(l),
            R"({"oid":"","version":0,"leaforder":[],"pendingbackendactions":[{"actiontype":"insert",)"
            R"("actionid":"","blockid":"","nodesize":0,"indexarr":[],"focused":false,)"
            R"("magnified":false,"ephemeral":false}]})");
}

TEST(VornObjTest, BlockDefWritesFilesByNameAndAbsentFilesAsNull) {
  BlockDef d;
  d.Files["env"] = FileDef{"A=1", {}};
  d.Files["gone"] = std::nullopt;
  // The keys are given out of order on purpose of the comparison: the output lists "cmd:cwd"
  // before "view", and its null value is kept, not dropped.
  d.Meta = MetaMapType{{"view", json::Value("term")}, {"cmd:cwd", json::Value()}};
  EXPECT_EQ(json::Marshal(d),
            R"({"files":{"env":{"content":"A=1"},"gone":null},"meta":{"cmd:cwd":null,"view":"term"}})");
  StickerClickOptsType c;
  c.CreateBlock = BlockDef{};
  EXPECT_EQ(json::Marshal(c), R"({"createblock":{}})");
}

TEST(VornObjTest, ObjRTInfoOmitsZeroExitCode) {
  ObjRTInfo r;
  r.ShellType = "zsh";
  // Same as the default, so only the shell type is written. Setting 2 below brings the key in,
  // placed by declaration order rather than by time of assignment.
  r.ShellLastCmdExitCode = 0;
  EXPECT_EQ(json::Marshal(r), R"({"shell:type":"zsh"})");
  r.ShellLastCmdExitCode = 2;
  r.BuilderLayout["w"] = 0.5;
  EXPECT_EQ(json::Marshal(r), R"({"shell:type":"zsh","shell:lastcmdexitcode":2,"builder:layout":{"w":0.5}})");
}

TEST(VornObjTest, DecodesHostPayloadsIgnoringUnknownKeys) {
  // Neither "otype" nor "futurekey" has a field in Block, and decoding must still succeed, so a
  // sender may add keys.
  auto b = json::Unmarshal<Block>(
      R"({"otype":"block","oid":"b1","version":4,"meta":{"view":"web","url":"x"},"futurekey":[1]})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->OID, "b1");
  EXPECT_EQ(b->Version, 4);
  EXPECT_EQ(MetaOrEmpty(b->Meta).GetString("view", ""), "web");

  // The null must leave the optional unset instead of holding an empty map. The version key is
  // missing here as well, which is not an error.
  auto nullMeta = json::Unmarshal<Block>(R"({"oid":"b1","meta":null})");
  ASSERT_TRUE(nullMeta);
  EXPECT_FALSE(nullMeta->Meta.has_value());

  // The first job gives an exit code of 0 and the second gives none; the checks below require the
  // two to stay distinct after decoding.
  auto jobs = json::Unmarshal<std::vector<Job>>(
      R"([{"oid":"j1","connection":"host","cmd":"sleep 1","jobmanagerstatus":"running",)"
      R"("cmdexitcode":0,"cmdtermsize":{"rows":24,"cols":80}},{"oid":"j2"}])");
  ASSERT_TRUE(jobs) << jobs.error().message();
  // Asserts rather than expects, because the lines below index both elements.
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].CmdExitCode, std::optional<int64_t>(0));
  EXPECT_EQ((*jobs)[0].CmdTermSize, (TermSize{24, 80}));
  EXPECT_FALSE((*jobs)[1].CmdExitCode.has_value());

  // A fraction does not fit the integer field. The check looks for the field's name in the
  // message, not for its full wording.
  auto bad = json::Unmarshal<Job>(R"({"oid":"j1","version":1.5})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(R"(field "version")"), std::string::npos) << bad.error().message();
}

TEST(VornObjTest, RecordsNameTheirOType) {
  // Holding the records through base pointers makes the calls go through the virtual function and
  // the virtual destructor.
  const std::pair<std::unique_ptr<VornObj>, std::string_view> kCases[] = {
      {std::make_unique<Client>(), "client"},   {std::make_unique<Window>(), "window"},
      {std::make_unique<Workspace>(), "workspace"}, {std::make_unique<Tab>(), "tab"},
      {std::make_unique<LayoutState>(), "layout"}, {std::make_unique<Block>(), "block"},
      {std::make_unique<MainServer>(), "mainserver"}, {std::make_unique<Job>(), "job"},
  };
  for (const auto& [obj, otype] : kCases) EXPECT_EQ(obj->GetOType(), otype);
}

TEST(VornObjTest, TabBlockORefsFollowBlockIds) {
  Tab t;
  EXPECT_TRUE(t.GetBlockORefs().empty());
  // The ids are unsorted so that a result in sorted order would fail.
  t.BlockIds = std::vector<std::string>{"b3", "b1", "b2"};
  std::vector<ORef> want = {{"block", "b3"}, {"block", "b1"}, {"block", "b2"}};
  EXPECT_EQ(t.GetBlockORefs(), want);
}

}  // namespace
}  // namespace vornobj
