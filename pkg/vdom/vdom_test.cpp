/*
 * Pins the JSON text of the records and the behaviour of flattening. The golden test pairs
 * hand-built records with exact strings, so a changed key, key order or omission rule shows up
 * there. The remaining tests cover the key prop, the order and numbering of the flat list, and the
 * merging of equal ids. Text and Elem build the small trees used throughout.
 */
#include "pkg/vdom/vdom.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/testutil/golden.h"

namespace vdom {
namespace {

using testutil::CheckGolden;
using testutil::G;

// Leaves VornId empty, which is why the expected JSON of a text node has no "vornid" while its
// flattened form gets a generated one.
VDomElem Text(std::string s) {
  VDomElem e;
  e.Tag = std::string(kTextTag);
  e.Text = std::move(s);
  return e;
}

// Takes its arguments by value and moves them in, so nested calls can build a tree in one
// expression.
VDomElem Elem(std::string id, std::string tag, std::vector<VDomElem> children = {}) {
  VDomElem e;
  e.VornId = std::move(id);
  e.Tag = std::move(tag);
  e.Children = std::move(children);
  return e;
}

// Covers both filled and default records, since the defaults show which keys are written
// regardless of content.
TEST(VDomRecordsTest, GoldenJson) {
  VDomElem tree = Elem("d1", "div", {Text("hi"), Elem("s1", "span")});
  tree.Props["class"] = json::Value("x");

  VDomBackendUpdate backend;
  backend.Ts = 5;
  backend.BlockId = "b";
  // Only the first flag is true, so the expected "opts" has a single key.
  backend.Opts = VDomBackendOpts{true, false, false};
  backend.HasWork = true;
  // The index is 0 on purpose: it must appear in the JSON because the optional is set, while the
  // empty VornId must not.
  backend.RenderUpdates = {VDomRenderUpdate{"root", "", "d1", std::nullopt, 0}};
  // A default json::Value is null and must still be written as "value":null.
  backend.StateSync = {VDomStateSync{"a", json::Value()}};
  backend.RefOperations = {VDomRefOperation{"r", "focus", {json::Value(1)}, ""}};
  backend.Messages = {VDomMessage{"log", "m", "", {}}};

  VDomFrontendUpdate frontend;
  frontend.BlockId = "b";
  VDomEvent click;
  click.VornId = "d1";
  click.EventType = "onClick";
  // An engaged but default record: "button" and "buttons" are expected as 0, and the other keys
  // come only from the two members set next.
  click.MouseData = VornPointerData{};
  click.MouseData->ClientX = 3;
  click.MouseData->Shift = true;
  VDomEvent key;
  key.VornId = "d1";
  key.EventType = "onKeyDown";
  // Only the first three members are given; the rest keep their defaults until Cmd is set below.
  key.KeyData = VornKeyboardEvent{"keydown", "a", "KeyA"};
  key.KeyData->Cmd = true;
  frontend.Events = {click, key};
  // Distinct numbers from 1 to 5 reveal swapped members, and 1.5 shows that fractions survive.
  frontend.RefUpdates = {VDomRefUpdate{"r", true, VDomRefPosition{1, 2, 3, 4, 5, DomRect{0, 1.5, 0, 0, 0, 0}}}};

  VDomCreateContext create;
  create.Meta["view"] = json::Value("vdom");
  // The empty height must leave "toolbar" holding just its flag, and the false second flag must
  // not produce "magnified".
  create.Target = VDomTarget{true, false, VDomTargetToolbar{true, ""}};

  CheckGolden({
      G("text node", Text("hi"), R"({"tag":"#text","text":"hi"})"),
      G("tree", tree,
        R"({"vornid":"d1","tag":"div","props":{"class":"x"},"children":[{"tag":"#text","text":"hi"},)"
        R"({"vornid":"s1","tag":"span"}]})"),
      G("transfer elem", VDomTransferElem{"d1", "div", {}, {"text-0", "s1"}, ""},
        R"({"vornid":"d1","tag":"div","children":["text-0","s1"]})"),
      G("render update", VDomRenderUpdate{"append", "p", "", Elem("c", "i"), 2},
        R"({"updatetype":"append","vornid":"p","vdom":{"vornid":"c","tag":"i"},"index":2})"),
      G("empty backend update", VDomBackendUpdate{}, R"({"type":"backendupdate","ts":0,"blockid":""})"),
      G("backend update", backend,
        R"({"type":"backendupdate","ts":5,"blockid":"b","opts":{"closeonctrlc":true},"haswork":true,)"
        R"("renderupdates":[{"updatetype":"root","vdomvornid":"d1","index":0}],)"
        R"("statesync":[{"atom":"a","value":null}],"refoperations":[{"refid":"r","op":"focus","params":[1]}],)"
        R"("messages":[{"messagetype":"log","message":"m"}]})"),
      G("empty frontend update", VDomFrontendUpdate{},
        R"({"type":"frontendupdate","ts":0,"blockid":"","rendercontext":{"blockid":"","focused":false,)"
        R"("width":0,"height":0,"rootrefid":""}})"),
      G("frontend update", frontend,
        R"({"type":"frontendupdate","ts":0,"blockid":"b","rendercontext":{"blockid":"","focused":false,)"
        R"("width":0,"height":0,"rootrefid":""},"events":[{"vornid":"d1","eventtype":"onClick",)"
        R"("mousedata":{"button":0,"buttons":0,"clientx":3,"shift":true}},{"vornid":"d1","eventtype":"onKeyDown",)"
        R"("keydata":{"type":"keydown","key":"a","code":"KeyA","cmd":true}}],"refupdates":[{"refid":"r",)"
        R"("hascurrent":true,"position":{"offsetheight":1,"offsetwidth":2,"scrollheight":3,"scrollwidth":4,)"
        R"("scrolltop":5,"boundingclientrect":{"top":0,"left":1.5,"right":0,"bottom":0,"width":0,"height":0}}}]})"),
      G("empty create context", VDomCreateContext{}, R"({"type":"createcontext","ts":0})"),
      G("create context", create,
        R"({"type":"createcontext","ts":0,"meta":{"view":"vdom"},"target":{"newblock":true,"toolbar":{"toolbar":true}}})"),
      G("async initiation", VDomAsyncInitiationRequest{}, R"({"type":"asyncinitiationrequest","ts":0})"),
      G("render context background", VDomRenderContext{"b", true, 80, 24, "root", true},
        R"({"blockid":"b","focused":true,"width":80,"height":24,"rootrefid":"root","background":true})"),
  });
}

TEST(VDomElemTest, KeyReadsOnlyATextKeyAndWithKeySetsIt) {
  VDomElem e = Elem("a", "div");
  EXPECT_EQ(e.Key(), "");
  // A number under "key" must not be turned into the text "7"; Key answers as if no key were set.
  e.Props["key"] = json::Value(7);
  EXPECT_EQ(e.Key(), "");

  VDomElem bare = Elem("b", "div");
  VDomElem& same = bare.WithKey("k1");
  // Comparing addresses shows that WithKey returns the element itself and not a copy, so calls can
  // be chained.
  EXPECT_EQ(&same, &bare);
  EXPECT_EQ(bare.Key(), "k1");
  // The element started without props, so this also shows that nothing but the key was added.
  EXPECT_EQ(json::Marshal(bare.Props), R"({"key":"k1"})");
}

// The text "b" sits one level deeper than "a" yet gets the next number: the counter follows the
// walk, not the level.
TEST(VDomFlattenTest, ChildrenComeBeforeParentsAndTextIdsCountPerCall) {
  std::vector<VDomElem> trees = {Elem("root", "div", {Text("a"), Elem("p", "p", {Text("b")})})};
  // Props on the root check that they are carried over to the flat element.
  trees[0].Props["x"] = json::Value(true);
  std::vector<VDomTransferElem> flat = ConvertElemsToTransferElems(trees);
  std::string got;
  for (const auto& t : flat) got += json::Marshal(t) + "\n";
  EXPECT_EQ(got,
            "{\"vornid\":\"text-0\",\"tag\":\"#text\",\"text\":\"a\"}\n"
            "{\"vornid\":\"text-1\",\"tag\":\"#text\",\"text\":\"b\"}\n"
            "{\"vornid\":\"p\",\"tag\":\"p\",\"children\":[\"text-1\"]}\n"
            "{\"vornid\":\"root\",\"tag\":\"div\",\"props\":{\"x\":true},\"children\":[\"text-0\",\"p\"]}\n");

  // A second call starts again at "text-0", because the counter belongs to the call.
  std::vector<VDomTransferElem> again = ConvertElemsToTransferElems({Text("c")});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].VornId, "text-0");
}

// The trees share the ids "r", "c" and "", and differ in tags and props so that the surviving copy
// can be recognised.
TEST(VDomFlattenTest, CreateTransferElemsKeepsFirstPositionWithTheLaterCopy) {
  VDomElem first = Elem("r", "div", {Elem("c", "span"), Elem("", "b")});
  VDomElem second = Elem("r", "div", {Elem("c", "em"), Elem("", "i")});
  second.Props["v"] = json::Value(2);

  VDomBackendUpdate u;
  u.RenderUpdates = {VDomRenderUpdate{"root", "", "", first, std::nullopt},
                     VDomRenderUpdate{"remove", "x", "", std::nullopt, std::nullopt},
                     VDomRenderUpdate{"replace", "", "", second, std::nullopt}};
  // An entry from before the call, which must be gone afterwards.
  u.TransferElems = {VDomTransferElem{"stale", "div", {}, {}, ""}};
  u.CreateTransferElems();

  // The trees have left the updates: no "vdom" key remains, and both tree-carrying updates name
  // "r".
  EXPECT_EQ(json::Marshal(u.RenderUpdates),
            R"([{"updatetype":"root","vdomvornid":"r"},{"updatetype":"remove","vornid":"x"},)"
            R"({"updatetype":"replace","vdomvornid":"r"}])");
  // Six flat entries c, "", r, c, "", r become three. The positions are those of the first tree,
  // the contents (em, i, v = 2) those of the second.
  EXPECT_EQ(json::Marshal(u.TransferElems),
            R"([{"vornid":"c","tag":"em"},{"tag":"i"},{"vornid":"r","tag":"div","props":{"v":2},"children":["c",""]}])");
}

}  // namespace
}  // namespace vdom
