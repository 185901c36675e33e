// Named time zones and zoned points in time, enough for the system's wall
// clock texts: a TZif zone read from the system's zone database (with its
// POSIX rule for times past the last transition), a fixed-offset zone, and
// the process's local zone.
//
//   utilfn::ZonedTime local = utilfn::LocalTime(now);
//   utilfn::ZonedTime pt = utilfn::ConvertToWallClockPT(local);
//   pt.FormatRFC3339();   // "2024-03-10T03:30:00-07:00"
//
// Thread safety: TimeZone and ZonedTime are immutable values, shared freely.
// The Pacific zone is loaded once, on first use, thread-safely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace utilfn {

// A calendar date and clock reading, without a zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class TimeZone {
 public:
  struct Offset {
    int32_t utcOffsetSec = 0;  // east of UTC
    bool isDst = false;
    std::string abbrev;
  };

  // A zone that is always utcOffsetSec east of UTC.
  static std::shared_ptr<const TimeZone> Fixed(std::string name, int32_t utcOffsetSec);
  // The zone `name` ("America/Los_Angeles") from /usr/share/zoneinfo.
  static base::Result<std::shared_ptr<const TimeZone>> Load(std::string_view name);
  // A zone from the bytes of a TZif file. Malformed data is an error, never a crash.
  static base::Result<std::shared_ptr<const TimeZone>> FromTZif(std::string name, std::string_view data);
  // The process's local zone, as the C library sees it (TZ, /etc/localtime).
  static std::shared_ptr<const TimeZone> Local();

  const std::string& name() const { return name_; }

  // The offset in force at a Unix time (seconds).
  Offset Lookup(int64_t unixSec) const;

  // The Unix time of a civil reading in this zone. A reading in an overlap
  // (clocks moved back) is the first of the two; one in a gap (clocks moved
  // forward) is taken with the offset in force after the change, so 02:30 on
  // a spring-forward day in Los Angeles is 01:30 standard time, as the
  // conventional time libraries resolve it.
  int64_t UnixOf(const CivilTime& civil) const;

  struct Rule;  // implementation: the POSIX rule for times past the last transition

 private:
  enum class Kind { kFixed, kRules, kLocal };
  TimeZone() = default;

  Kind kind_ = Kind::kFixed;
  std::string name_;
  std::vector<Offset> types_;         // kFixed: one entry
  std::vector<int64_t> transitions_;  // Unix times, ascending
  std::vector<uint8_t> transitionTypes_;
  std::shared_ptr<const Rule> rule_;  // may be null

  struct Span {
    Offset offset;
    int64_t start;  // first Unix second of the offset's period
    int64_t end;    // first Unix second after it
  };
  Span LookupSpan(int64_t unixSec) const;
  friend struct TimeZoneParser;
};

// A point in time seen in a zone.
class ZonedTime {
 public:
  using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  ZonedTime(SysNanos instant, std::shared_ptr<const TimeZone> zone);

  SysNanos instant() const { return instant_; }
  const std::shared_ptr<const TimeZone>& zone() const { return zone_; }
  const TimeZone::Offset& offset() const { return offset_; }
  CivilTime Civil() const;
  int64_t UnixSeconds() const;

  // "2006-01-02T15:04:05-07:00", "Z" in place of a zero offset; no fraction.
  std::string FormatRFC3339() const;

 private:
  SysNanos instant_;
  std::shared_ptr<const TimeZone> zone_;
  TimeZone::Offset offset_;
};

ZonedTime LocalTime(std::chrono::system_clock::time_point t);

// The Pacific zone: America/Los_Angeles from the zone database, or, when it
// cannot be loaded, a fixed zone "PT" 8 hours west of UTC.
const std::shared_ptr<const TimeZone>& PacificZone();

// The same calendar date and clock reading as t shows in its zone, to the
// second (nanoseconds dropped), as a point in time in the Pacific zone.
ZonedTime ConvertToWallClockPT(const ZonedTime& t);

// Civil-date arithmetic on the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilTime CivilFromUnix(int64_t unixSec);

}  // namespace utilfn
