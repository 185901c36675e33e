/*
 * Checks zone lookups, wall-clock conversion, RFC 3339 text, zone-file parsing and civil-date
 * arithmetic. Expected instants are built in UTC through At and UnixAt, then compared with the
 * offset, abbreviation or text the zone code yields. Some cases read the machine's zone database
 * and are skipped when it can't be loaded; others use fixed offsets or zone data built in memory.
 * The local-time test changes the process-wide TZ variable and puts it back at the end.
 */
#include "pkg/util/utilfn/zonedtime.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <random>

#include "pkg/base/io.h"

namespace utilfn {
namespace {

using namespace std::chrono_literals;

ZonedTime::SysNanos At(int y, unsigned m, unsigned d, std::chrono::nanoseconds tod = {}) {
  return ZonedTime::SysNanos(std::chrono::sys_days(std::chrono::year(y) / m / d)) + tod;
}

// Whole seconds, so subtracting 1 from the result names the last second before a change of offset.
int64_t UnixAt(int y, unsigned m, unsigned d, std::chrono::seconds tod = {}) {
  return std::chrono::duration_cast<std::chrono::seconds>(At(y, m, d, tod).time_since_epoch()).count();
}

// Null stands for a failed load, which callers turn into a skip rather than a failure.
std::shared_ptr<const TimeZone> LosAngeles() {
  auto z = TimeZone::Load("America/Los_Angeles");
  if (!z) return nullptr;
  return *z;
}

TEST(ZonedTimeTest, LosAngelesFromTheZoneDatabase) {
  auto la = LosAngeles();
  if (!la) GTEST_SKIP() << "no zone database on this machine";
  struct Case {
    int64_t unix;
    int32_t offset;
    std::string_view abbrev;
  };
  // The 2024 change falls at 02:00 PST, which is 02:00 + 8h = 10:00 UTC, hence the 10h in the
  // boundary cases.
  const Case kCases[] = {
      {UnixAt(2024, 1, 15, 12h), -28800, "PST"},
      {UnixAt(2024, 7, 1), -25200, "PDT"},
      {UnixAt(2024, 3, 10, 10h) - 1, -28800, "PST"},  // the second before spring-forward
      {UnixAt(2024, 3, 10, 10h), -25200, "PDT"},
      {UnixAt(2100, 7, 1), -25200, "PDT"},  // past the table: the zone's rule
      {UnixAt(2100, 12, 1), -28800, "PST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix);
    TimeZone::Offset off = la->Lookup(c.unix);
    EXPECT_EQ(off.utcOffsetSec, c.offset);
    EXPECT_EQ(off.abbrev, c.abbrev);
  }
}

TEST(ZonedTimeTest, ConvertToWallClockPTKeepsTheClockReading) {
  if (!LosAngeles()) GTEST_SKIP() << "no zone database on this machine";
  auto utc = TimeZone::Fixed("UTC", 0);
  auto berlin = TimeZone::Fixed("CET", 3600);
  struct Case {
    ZonedTime in;
    std::string_view want;
  };
  // The reading is kept and the instant moves. 22:30 UTC reads 23:30 at +1h, so 23:30 Pacific is
  // wanted, not the 14:30 that the same instant would show. In the gap, 02:30 is taken at -07:00,
  // giving 09:30 UTC, which reads 01:30 at -08:00. In the overlap, 01:30 occurs twice and the
  // earlier one, at -07:00, is wanted.
  const Case kCases[] = {
      {ZonedTime(At(2024, 7, 1, 12h + 34min + 56s + 789ms), utc), "2024-07-01T12:34:56-07:00"},
      {ZonedTime(At(2024, 1, 2, 3h + 4min + 5s), utc), "2024-01-02T03:04:05-08:00"},
      // 23:30 in a zone east of UTC is still that date and hour in Pacific time.
      {ZonedTime(At(2024, 1, 2, 22h + 30min), berlin), "2024-01-02T23:30:00-08:00"},
      // A reading inside the spring-forward gap, and one in the fall-back overlap.
      {ZonedTime(At(2024, 3, 10, 2h + 30min), utc), "2024-03-10T01:30:00-08:00"},
      {ZonedTime(At(2024, 11, 3, 1h + 30min), utc), "2024-11-03T01:30:00-07:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    ZonedTime pt = ConvertToWallClockPT(c.in);
    EXPECT_EQ(pt.FormatRFC3339(), c.want);
    // The first case carries 789ms, so this shows that the conversion drops the fraction.
    EXPECT_EQ(pt.Civil().nanosecond, 0);
    EXPECT_EQ(pt.zone()->name(), "America/Los_Angeles");
  }
}

TEST(ZonedTimeTest, Rfc3339AndFixedZones) {
  EXPECT_EQ(ZonedTime(At(2024, 2, 29, 23h + 59min + 59s + 999ms), TimeZone::Fixed("UTC", 0)).FormatRFC3339(),
            "2024-02-29T23:59:59Z");
  EXPECT_EQ(ZonedTime(At(2024, 1, 1), TimeZone::Fixed("PT", -28800)).FormatRFC3339(), "2023-12-31T16:00:00-08:00");
  EXPECT_EQ(ZonedTime(At(2024, 1, 1), TimeZone::Fixed("IST", 19800)).FormatRFC3339(), "2024-01-01T05:30:00+05:30");
  // Half a second before the epoch must round down to second -1; rounding toward zero would print
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(ZonedTime(At(1969, 12, 31, 23h + 59min + 59s + 500ms), TimeZone::Fixed("UTC", 0)).FormatRFC3339(),
            "1969-12-31T23:59:59Z");
}

// A TZif v2 file with no transitions: everything comes from the footer rule,
// as in the "slim" files some systems ship.
std::string SlimTZif(std::string_view footer, int32_t stdOffset, std::string_view abbrev) {
  // TZif integers are big-endian, so the highest byte goes first.
  auto be32 = [](std::string* s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (8 * i)));
  };
  // The terminating NUL is part of the counted characters: "PST" gives a count of 4.
  std::string chars = std::string(abbrev) + '\0';
  auto block = [&](std::string* s) {
    s->append("TZif2");
    s->append(15, '\0');
    // The last two counts are one local time type and the abbreviation bytes; the zeros before
    // them include the transition count.
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, static_cast<uint32_t>(chars.size())}) be32(s, v);
  };
  std::string s;
  // Version 2 repeats the data block with 64-bit times after the 32-bit one. Without transitions
  // there are no times to store, so the same bytes serve for both.
  for (int i = 0; i < 2; ++i) {
    block(&s);
    be32(&s, static_cast<uint32_t>(stdOffset));
    // These two bytes are the type's daylight flag, off, and its index into the abbreviation
    // characters.
    s.push_back('\0');
    s.push_back('\0');
    s.append(chars);
  }
  s.push_back('\n');
  s.append(footer);
  s.push_back('\n');
  return s;
}

TEST(ZonedTimeTest, FooterRulesServeZonesWithoutTransitions) {
  // POSIX rules count offsets west of UTC as positive, so PST8 matches -28800, while AEST-10 below
  // matches +36000.
  auto us = TimeZone::FromTZif("US/Pacific-slim", SlimTZif("PST8PDT,M3.2.0,M11.1.0", -28800, "PST"));
  ASSERT_TRUE(us) << us.error().message();
  EXPECT_EQ((*us)->Lookup(UnixAt(2024, 7, 1)).utcOffsetSec, -25200);
  EXPECT_EQ((*us)->Lookup(UnixAt(2024, 7, 1)).abbrev, "PDT");
  EXPECT_EQ((*us)->Lookup(UnixAt(2024, 1, 15)).utcOffsetSec, -28800);
  // Daylight time ends at 02:00 PDT, which is 09:00 UTC.
  EXPECT_EQ((*us)->Lookup(UnixAt(2024, 11, 3, 9h) - 1).utcOffsetSec, -25200);
  EXPECT_EQ((*us)->Lookup(UnixAt(2024, 11, 3, 9h)).utcOffsetSec, -28800);

  // Southern hemisphere: daylight time spans the new year.
  auto syd = TimeZone::FromTZif("Sydney-slim", SlimTZif("AEST-10AEDT,M10.1.0,M4.1.0/3", 36000, "AEST"));
  ASSERT_TRUE(syd) << syd.error().message();
  EXPECT_EQ((*syd)->Lookup(UnixAt(2024, 1, 15)).utcOffsetSec, 39600);
  EXPECT_EQ((*syd)->Lookup(UnixAt(2024, 7, 1)).utcOffsetSec, 36000);

  // Angle brackets allow digits and signs in the abbreviation. With no daylight part, the one
  // offset holds all year.
  auto quoted = TimeZone::FromTZif("Tehran-ish", SlimTZif("<+0330>-3:30", 12600, "+0330"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)->Lookup(UnixAt(2024, 7, 1)).utcOffsetSec, 12600);
  EXPECT_EQ((*quoted)->Lookup(UnixAt(2024, 7, 1)).abbrev, "+0330");
}

TEST(ZonedTimeTest, MalformedZoneDataIsAnErrorNeverACrash) {
  for (std::string_view bad : {std::string_view(""), std::string_view("TZif"), std::string_view("TZif2xxxxxxxxxxxxxxx"),
                               std::string_view("not a zone file at all, just text")}) {
    auto z = TimeZone::FromTZif("bad", bad);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "malformed time zone information");
  }
  // Random damage to a real file: parse or refuse, and lookups stay sane.
  base::UniqueFd fd(::open("/usr/share/zoneinfo/America/Los_Angeles", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  base::FdReader r(fd.get());
  const std::string good = *base::ReadAll(r, 1 << 20);
  // The fixed seed makes the damage repeatable for the same input file.
  std::mt19937 gen(1);
  for (int i = 0; i < 2000; ++i) {
    std::string data = good;
    for (int k = 0; k < 4; ++k) data[gen() % data.size()] = static_cast<char>(gen());
    // About one file in four is also cut short, possibly to nothing.
    if (gen() % 4 == 0) data.resize(gen() % data.size());
    auto z = TimeZone::FromTZif("fuzz", data);
    // Refusal is an accepted outcome. After a successful parse, the UnixOf call on a reading in
    // the spring gap only has to return.
    if (z) {
      TimeZone::Offset off = (*z)->Lookup(UnixAt(2024, 7, 1));
      EXPECT_LT(off.utcOffsetSec, 26 * 3600);
      (void)(*z)->UnixOf(CivilTime{2024, 3, 10, 2, 30, 0, 0});
    }
  }
}

TEST(ZonedTimeTest, LoadRefusesPathsOutsideTheDatabase) {
  auto up = TimeZone::Load("../../etc/passwd");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "invalid location name");
  auto abs = TimeZone::Load("/etc/localtime");
  ASSERT_FALSE(abs);
  auto none = TimeZone::Load("No/Such_Zone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unknown time zone No/Such_Zone");
}

TEST(ZonedTimeTest, LocalTimeFollowsTheProcessZone) {
  const char* old = ::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // The rule in TZ is self-contained, so no zone database is needed: 12:00 UTC reads 14:00 in July
  // and 13:00 in January.
  ZonedTime summer = LocalTime(std::chrono::system_clock::time_point(At(2024, 7, 1, 12h).time_since_epoch()));
  ZonedTime winter = LocalTime(std::chrono::system_clock::time_point(At(2024, 1, 1, 12h).time_since_epoch()));
  EXPECT_EQ(summer.FormatRFC3339(), "2024-07-01T14:00:00+02:00");
  EXPECT_EQ(winter.FormatRFC3339(), "2024-01-01T13:00:00+01:00");
  EXPECT_EQ(summer.zone()->UnixOf(summer.Civil()), summer.UnixSeconds());
  // An unset TZ must become unset again, not empty. The checks above use EXPECT, so a mismatch
  // still reaches this restore.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ZonedTimeTest, CivilDateArithmeticRoundTrips) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // 10957 days to 2000-01-01, plus 31 and 29, so the leap day of 2000 is counted.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // Covers roughly 2190 years either side of 1970; the odd step lands on varied months and days.
  for (int64_t days = -800000; days <= 800000; days += 997) {
    // 3723 seconds is 01:02:03. On negative days it demands rounding down: for -800000, division
    // toward zero would give day -799999.
    CivilTime c = CivilFromUnix(days * 86400 + 3723);
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, 3723);
  }
}

}  // namespace
}  // namespace utilfn
