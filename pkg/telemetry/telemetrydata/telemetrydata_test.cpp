/*
 * Checks how a telemetry event is written to and read from JSON, stamped with times and validated,
 * and how RFC 3339 text becomes milliseconds. The tests that depend on time read now from the same
 * manual clock they hand to the code, so the edges of the allowed windows can be hit exactly.
 * Validation and parsing run over tables whose rows are named in the failure output. The golden
 * and validation tests compare whole strings, so a change of key order or error wording fails
 * here.
 */
#include "pkg/telemetry/telemetrydata/telemetrydata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "pkg/util/utilfn/zonedtime.h"

namespace telemetrydata {
namespace {

// The golden JSON below spells this value out again, so the two must change together.
constexpr std::string_view kUuid = "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

std::string Rfc3339Utc(int64_t ms) {
  std::chrono::system_clock::time_point tp{std::chrono::milliseconds(ms)};
  return utilfn::ZonedTime(tp, utilfn::TimeZone::Fixed("UTC", 0)).FormatRFC3339();
}

// The props are filled in a different order from the one expected in the output, so the test also
// fixes the key order.
TEST(TEventTest, GoldenJsonKeepsUserPropsInlineAndLocalFieldsOut) {
  TEvent ev;
  ev.Uuid = std::string(kUuid);
  ev.Ts = 1700000000000;
  ev.TsLocal = "2023-11-14T14:13:20-08:00";
  ev.Event = "kuv:run";
  ev.Props.UserProps.ClientArch = "x86_64";
  ev.Props.UserProps.SettingsTransparent = true;
  ev.Props.KuvCmd = "getmeta";
  ev.Props.KuvCount = 1;
  ev.Props.TermCommandsRemote = 2;
  ev.Props.CountViews = {{"term", 3}};
  ev.Props.DisplayAll = json::Value(json::Array{json::Value(1)});
  ev.UserSetOnceProps().ClientInitialVersion = "0.1";
  ev.Uploaded = true;
  ev.RawProps = R"({"kuv:cmd":"x"})";

  const std::string want =
      R"({"uuid":"0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","ts":1700000000000,"tslocal":"2023-11-14T14:13:20-08:00",)"
      R"("event":"kuv:run","props":{"client:arch":"x86_64","settings:transparent":true,)"
      R"("activity:termcommands:remote":2,"kuv:cmd":"getmeta","kuv:count":1,"display:all":[1],)"
      R"("count:views":{"term":3},"$set_once":{"client:initial_version":"0.1"}}})";
  EXPECT_EQ(json::Marshal(ev), want);
  // An empty event still writes event and props; uuid, ts and tslocal are left out when unset.
  EXPECT_EQ(json::Marshal(TEvent{}), R"({"event":"","props":{}})");

  // substr(1) drops the opening brace of want, so an unknown key and a local field can be put in
  // front of the same members. Decoding must ignore both: the result marshals back to want and
  // Uploaded stays false.
  auto back = json::Unmarshal<TEvent>(R"({"zz":1,"uploaded":true,)" + want.substr(1));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::Marshal(*back), want);
  EXPECT_FALSE(back->Uploaded);
  EXPECT_EQ(back->Props.UserProps.ClientArch, "x86_64");
}

TEST(TEventTest, UserSetPropsMakesTheRecordOnce) {
  TEvent ev;
  ev.UserSetProps().ClientVersion = "1";
  // The second call must return the record the first one made; a fresh one would lose
  // client:version.
  ev.UserSetProps().ClientArch = "arm64";
  EXPECT_EQ(json::Marshal(ev.Props), R"({"$set":{"client:arch":"arm64","client:version":"1"}})");
}

TEST(TEventTest, ConvertRawJSONDecodesOnlyWhenSet) {
  TEvent ev;
  ev.Props.KuvCmd = "kept";
  // With RawProps empty the call succeeds and leaves Props as they were.
  ASSERT_TRUE(ev.ConvertRawJSON());
  EXPECT_EQ(ev.Props.KuvCmd, "kept");

  ev.RawProps = R"({"kuv:cmd":"conn","client:arch":"x"})";
  ASSERT_TRUE(ev.ConvertRawJSON());
  EXPECT_EQ(ev.Props.KuvCmd, "conn");
  EXPECT_EQ(ev.Props.UserProps.ClientArch, "x");

  // A string where a number belongs makes the decode fail, and the message must name the key.
  ev.RawProps = R"({"kuv:count":"many"})";
  auto r = ev.ConvertRawJSON();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("kuv:count"), std::string::npos) << r.error().message();
  EXPECT_EQ(ev.Props.KuvCmd, "conn");  // a failed decode changes nothing
}

TEST(TEventTest, EnsureTimestampsFillsTsAndAlwaysRewritesTsLocal) {
  rt::ManualClock clock;
  TEvent ev;
  ev.EnsureTimestamps(clock);
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  EXPECT_EQ(ev.Ts, nowMs);

  // A Ts that is already set is kept, while TsLocal is derived from it again.
  ev.Ts = 1700000000000;
  ev.TsLocal = "stale";
  ev.EnsureTimestamps(clock);
  EXPECT_EQ(ev.Ts, 1700000000000);
  std::chrono::system_clock::time_point tp{std::chrono::milliseconds(ev.Ts)};
  std::string local = utilfn::LocalTime(tp).FormatRFC3339();
  // Date and time take 19 characters and the offset 6, so 25 in all. The assertion also keeps the
  // substr calls below within the string.
  ASSERT_GE(ev.TsLocal.size(), 25u) << ev.TsLocal;
  // Same calendar date and clock reading as local time, in the Pacific zone.
  EXPECT_EQ(ev.TsLocal.substr(0, 19), local.substr(0, 19));
  std::string offset = ev.TsLocal.substr(19);
  // Which of the two offsets applies depends on daylight saving at that date.
  EXPECT_TRUE(offset == "-08:00" || offset == "-07:00") << ev.TsLocal;
}

// Rows that fail early leave later fields unset, which fixes the order of the checks: "not
// current, ts unset" has no TsLocal either, yet the error must be about Ts.
TEST(TEventTest, ValidateReportsTheFirstFailingCheck) {
  rt::ManualClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  constexpr int64_t kHourMs = 3600 * 1000;
  auto event = [&](std::string name, std::string uuid, int64_t ts, std::string tsLocal) {
    TEvent ev;
    ev.Event = std::move(name);
    ev.Uuid = std::move(uuid);
    ev.Ts = ts;
    ev.TsLocal = std::move(tsLocal);
    return ev;
  };
  const std::string u(kUuid);
  // Rounded down to the second: the text form has no fraction.
  const int64_t nowSec = now / 1000 * 1000;
  TEvent big = event("kuv:run", u, 0, "");
  // The JSON around the value, {"kuv:cmd":""}, is 14 bytes, so 20000 characters give the 20014 in
  // the expected error. justFits has 19986 and comes to exactly 20000, which is still accepted.
  big.Props.KuvCmd = std::string(20000, 'x');
  TEvent justFits = event("kuv:run", u, 0, "");
  justFits.Props.KuvCmd = std::string(20000 - std::string(R"({"kuv:cmd":""})").size(), 'x');
  TEvent notANumber = event("kuv:run", u, 0, "");
  // JSON has no form for NaN, so measuring the props fails before there is a size to compare.
  notANumber.Props.DisplayAll = json::Value(json::Array{json::Value(std::numeric_limits<double>::quiet_NaN())});

  struct Case {
    std::string name;
    TEvent ev;
    bool current;
    std::string want;  // "" for success
  };
  // The tslocal rows sit next to the limits of 720 hours back and 48 hours ahead. Since nowSec may
  // be up to 999 ms behind now, nowSec + 1000 - 720 h is always inside the window and nowSec - 720
  // h - 1000 always outside. Ahead, nowSec + 48 h is never past the limit, and 2000 ms more is
  // past it by at least 1001 ms.
  const Case kCases[] = {
      {"empty name", event("", u, 0, ""), true, "TEvent.Event cannot be empty"},
      {"space in name", event("kuv run", u, 0, ""), true, R"(TEvent.Event invalid: "kuv run")"},
      {"unknown name", event("kuv:walk", u, 0, ""), true, R"(TEvent.Event not valid: "kuv:walk")"},
      {"no uuid", event("kuv:run", "", 0, ""), true, "TEvent.Uuid cannot be empty"},
      {"bad uuid", event("kuv:run", "xyz", 0, ""), true, "TEvent.Uuid invalid: invalid UUID length: 3"},
      {"current, ts unset", event("kuv:run", u, 0, ""), true, ""},
      {"current, 60 s away", event("job:done", u, now + 60000, ""), true, ""},
      {"current, too far", event("job:done", u, now - 60001, ""), true,
       "TEvent.Ts is not current: " + std::to_string(now - 60001)},
      {"not current, ts unset", event("kuv:run", u, 0, ""), false, "TEvent.Ts must be set"},
      {"no tslocal", event("kuv:run", u, now, ""), false, "TEvent.TsLocal must be set"},
      {"bad tslocal", event("kuv:run", u, now, "yesterday"), false,
       R"(TEvent.TsLocal parse error: parsing time "yesterday": not an RFC 3339 time)"},
      {"tslocal now", event("kuv:run", u, now, Rfc3339Utc(now)), false, ""},
      {"tslocal 30 days back", event("kuv:run", u, now, Rfc3339Utc(nowSec + 1000 - 720 * kHourMs)), false, ""},
      {"tslocal too old", event("kuv:run", u, now, Rfc3339Utc(nowSec - 720 * kHourMs - 1000)), false,
       "tslocal out of valid range"},
      {"tslocal 2 days ahead", event("kuv:run", u, now, Rfc3339Utc(nowSec + 48 * kHourMs)), false, ""},
      {"tslocal too far ahead", event("kuv:run", u, now, Rfc3339Utc(nowSec + 48 * kHourMs + 2000)), false,
       "tslocal out of valid range"},
      {"props too large", big, true, "TEvent.Props too large: 20014"},
      {"props at the limit", justFits, true, ""},
      {"props JSON cannot carry", notANumber, true, "TEvent.Props JSON error: json: unsupported value: NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.ev.Validate(c.current, clock);
    // Success is turned into an empty string, so one column covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
  auto nil = Validate(nullptr, true, clock);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "TEvent cannot be nil");
}

TEST(TEventTest, ParseRFC3339Ms) {
  struct Case {
    std::string_view in;
    int64_t want;  // -1: an error
  };
  // 14:13:20 at -08:00 is 22:13:20 UTC, hence 1700000000000, and the fraction .5 adds 500 ms.
  // February 29 is accepted in 2024 and refused in 2023, which is no leap year.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T14:13:20-08:00", 1700000000000},
      {"2023-11-14T22:13:20.5+00:00", 1700000000500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", -1},
      {"2023-11-14 22:13:20Z", -1},
      {"2023-11-14T22:13:20", -1},
      {"2023-11-14T24:00:00Z", -1},
      {"2023-11-14T22:13:20+0800", -1},
      {"2023-11-14T22:13:20Zjunk", -1},
      {"2023-11-14T22:13:20.Z", -1},
      {"", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339Ms(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Adding or removing an event name means changing this count too.
  EXPECT_EQ(ValidEventNames().size(), 32u);
}

}  // namespace
}  // namespace telemetrydata
