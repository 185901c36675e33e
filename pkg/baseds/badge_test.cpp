/*
 * Fixes the exact JSON of badge events: each case is marshalled, compared byte for byte, and read
 * back to an equal record. A second test covers input that other writers may send, with unknown
 * keys, a null badge or a value of the wrong type.
 */
#include "pkg/baseds/badge.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace baseds {
namespace {

constexpr std::string_view kBlock = "block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

TEST(BadgeTest, GoldenJsonAndRoundTrip) {
  struct Case {
    std::string name;
    BadgeEvent ev;
    std::string_view want;
  };
  // Positional initialisation follows the order of the fields in Badge: id, icon, color, priority,
  // pidlinked.
  Badge full{"01890a5d-ac96-774b-bcce-b302099a8057", "bell", "#f00", 10, true};
  const Case kCases[] = {
      {"empty", BadgeEvent{}, R"({"oref":""})"},
      {"clear", BadgeEvent{std::string(kBlock), true, false, "", std::nullopt},
       R"({"oref":"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","clear":true})"},
      {"clear by id", BadgeEvent{std::string(kBlock), false, false, "b1", std::nullopt},
       R"({"oref":"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","clearbyid":"b1"})"},
      {"clear all", BadgeEvent{"", false, true, "", std::nullopt}, R"({"oref":"","clearall":true})"},
      {"plain badge", BadgeEvent{"tab:x", false, false, "", Badge{"b2", "star", "", 0, false}},
       R"({"oref":"tab:x","badge":{"badgeid":"b2","icon":"star","priority":0}})"},
      {"full badge", BadgeEvent{"tab:x", false, false, "", full},
       R"({"oref":"tab:x","badge":{"badgeid":"01890a5d-ac96-774b-bcce-b302099a8057","icon":"bell",)"
       R"("color":"#f00","priority":10,"pidlinked":true}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A full string comparison also catches a change in key order or an empty field that is no
    // longer omitted.
    EXPECT_EQ(json::Marshal(c.ev), c.want);
    auto back = json::Unmarshal<BadgeEvent>(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.ev);
  }
}

TEST(BadgeTest, UnknownKeysAreIgnoredAndNullBadgeIsAbsent) {
  // The key "badge2" shares a prefix with a real key and must not be taken for it.
  auto ev = json::Unmarshal<BadgeEvent>(
      R"({"extra":{"a":[1]},"oref":"tab:x","badge":null,"clear":true,"badge2":{}})");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, (BadgeEvent{"tab:x", true, false, "", std::nullopt}));

  auto bad = json::Unmarshal<BadgeEvent>(R"({"oref":"tab:x","badge":{"priority":"high"}})");
  ASSERT_FALSE(bad);
  // The message must give the dotted path to the nested field.
  EXPECT_NE(bad.error().message().find("badge.priority"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace baseds
