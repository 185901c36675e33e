/*
 * Converts between Unix seconds and calendar readings in a time zone. TimeZoneParser turns TZif
 * bytes into a table of transitions and offset types, plus an optional Rule that RuleParser reads
 * from the footer. LookupSpan answers which offset holds at an instant and for how long; Lookup
 * and UnixOf both build on it, except that UnixOf leaves the local zone to mktime. ZonedTime looks
 * its offset up once, in the constructor, so it needs a non-null zone, and Civil and FormatRFC3339
 * then reuse that offset.
 */
#include "pkg/util/utilfn/zonedtime.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/base/io.h"

namespace utilfn {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Open ends of a Span: no change of offset is known on that side.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxTZifSize = 256 * 1024;
const char* const kZoneInfoDir = "/usr/share/zoneinfo/";

// Rounds toward negative infinity, where C++ division truncates toward zero. Times before 1970
// depend on it: -1 / 86400 is 0, but FloorDiv(-1, 86400) is -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday.
int Weekday(int64_t days) { return static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4); }

base::Error BadData() { return base::Error("malformed time zone information"); }

}  // namespace

// Counts days from 1970-01-01 with years that start on 1 March, so a leap day falls at the end of
// its year and month lengths fit one linear formula. 2024-03-10 has era 5, yoe 24, doy 9 and doe
// 8775, giving 730485 + 8775 - 719468 = 19792.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil for the date part. Flooring keeps secs in 0..86399, so -1 becomes day
// -1 with 86399 seconds left, which is 1969-12-31 23:59:59.
CivilTime CivilFromUnix(int64_t unixSec) {
  const int64_t days = FloorDiv(unixSec, kSecondsPerDay);
  const int64_t secs = unixSec - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of the
  // 400-year cycle: doe 146096 gives 145999 / 365 = 399, where leaving it out would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// ---------------------------------------------------------------------------
// POSIX TZ rules ("PST8PDT,M3.2.0,M11.1.0").

struct TimeZone::Rule {
  struct When {
    char kind = 'M';  // 'J': Julian day 1-365 without Feb 29; 'D': day 0-365; 'M': month.week.day
    int day = 0;
    int week = 0;
    int month = 0;
    int64_t timeSec = 7200;  // local time of day of the change
  };
  Offset std;
  Offset dst;
  bool hasDst = false;
  When start, end;

  // Unix second at which `w` happens in year y, given the offset in force before.
  static int64_t At(const When& w, int64_t y, int32_t offsetBefore) {
    int64_t days;
    if (w.kind == 'J') {
      int d = w.day - 1;
      // Day 60 of a 'J' rule is 1 March in every year, so from there on a leap year needs one
      // extra day to step over 29 February.
      if (IsLeap(y) && w.day >= 60) ++d;
      days = DaysFromCivil(y, 1, 1) + d;
    } else if (w.kind == 'D') {
      days = DaysFromCivil(y, 1, 1) + w.day;
    } else {
      const int64_t first = DaysFromCivil(y, w.month, 1);
      // Finds the first wanted weekday of the month, then adds whole weeks. M3.2.0 in 2024: 1
      // March is a Friday (5), so 1 + 2 + 7 = 10 March. Week 5 means the last such weekday, so the
      // loop below steps back when the month is too short: M10.5.0 in 2024 goes from 34 to 27
      // October.
      int dom = 1 + (w.day - Weekday(first) + 7) % 7 + (w.week - 1) * 7;
      while (dom > DaysInMonth(y, w.month)) dom -= 7;
      days = first + dom - 1;
    }
    // The change time is read on the clock used before the change. For 10 March 2024 at 02:00 with
    // -28800 this yields 10:00 UTC. timeSec may be negative or exceed a day, which plain addition
    // handles.
    return days * kSecondsPerDay + w.timeSec - offsetBefore;
  }

  Span LookupSpan(int64_t unixSec) const {
    if (!hasDst) return Span{std, kMinTime, kMaxTime};
    const int64_t y = CivilFromUnix(unixSec).year;
    struct Change {
      int64_t at;
      const Offset* to;
    };
    std::vector<Change> changes;
    // The neighbouring years are needed because a period can cross New Year: in January the offset
    // in force was set by a change in the previous year, and the period's end may lie in the next.
    for (int64_t yy = y - 1; yy <= y + 1; ++yy) {
      changes.push_back({At(start, yy, std.utcOffsetSec), &dst});
      changes.push_back({At(end, yy, dst.utcOffsetSec), &std});
    }
    // Where daylight time runs over New Year, the end comes before the start within a calendar
    // year, so push order is not time order.
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    for (size_t i = changes.size(); i-- > 0;) {
      if (changes[i].at <= unixSec) {
        const int64_t endAt = i + 1 < changes.size() ? changes[i + 1].at : kMaxTime;
        return Span{*changes[i].to, changes[i].at, endAt};
      }
    }
    return Span{std, kMinTime, changes.front().at};
  }
};

namespace {

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Fills r from the whole text or returns false, in which case r may be half filled and the
  // caller must drop it. A text with just a name and offset, such as "EST5", is valid and leaves
  // hasDst false.
  bool Parse(TimeZone::Rule* r) {
    if (!Name(&r->std.abbrev)) return false;
    int64_t off;
    if (!Offset(&off)) return false;
    // POSIX counts offsets west of UTC as positive, the reverse of utcOffsetSec: "PST8" gives
    // 28800 here and is stored as -28800.
    r->std.utcOffsetSec = static_cast<int32_t>(-off);
    if (Done()) return true;
    if (!Name(&r->dst.abbrev)) return false;
    r->dst.isDst = true;
    // Without a written offset, daylight time is one hour ahead of standard time.
    r->dst.utcOffsetSec = r->std.utcOffsetSec + 3600;
    if (!Done() && Peek() != ',') {
      if (!Offset(&off)) return false;
      r->dst.utcOffsetSec = static_cast<int32_t>(-off);
    }
    r->hasDst = true;
    if (Done()) {
      // The rule that applies when none is written: the US rule.
      r->start = {'M', 0, 2, 3, 7200};
      // The fields are kind, day, week, month, time: second Sunday of March to first Sunday of
      // November, both at 02:00.
      r->end = {'M', 0, 1, 11, 7200};
      return true;
    }
    if (!Eat(',') || !When(&r->start) || !Eat(',') || !When(&r->end)) return false;
    // Text left over after the second date makes the rule invalid.
    return Done();
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Reads at most maxDigits digits and fails when there is none. The limit also keeps v far from
  // overflow.
  bool Number(int64_t* out, int maxDigits) {
    size_t start = pos_;
    int64_t v = 0;
    while (!Done() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - start < static_cast<size_t>(maxDigits)) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    *out = v;
    return pos_ > start;
  }
  bool Name(std::string* out) {
    // The quoted form allows names with digits and signs, such as "<-03>3"; a bare name ends at
    // the first non-letter.
    if (Eat('<')) {
      size_t end = s_.find('>', pos_);
      if (end == std::string_view::npos) return false;
      *out = std::string(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      return !out->empty();
    }
    size_t start = pos_;
    while (!Done() && ((s_[pos_] >= 'A' && s_[pos_] <= 'Z') || (s_[pos_] >= 'a' && s_[pos_] <= 'z'))) ++pos_;
    *out = std::string(s_.substr(start, pos_ - start));
    return out->size() >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Offset(int64_t* out) {
    int64_t sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    int64_t h, m = 0, sec = 0;
    // Hours go up to 167 because this method also reads the time of a change, which may lie days
    // away from the named date.
    if (!Number(&h, 3) || h > 167) return false;
    if (Eat(':')) {
      if (!Number(&m, 2) || m > 59) return false;
      if (Eat(':') && (!Number(&sec, 2) || sec > 59)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool When(TimeZone::Rule::When* w) {
    int64_t v;
    if (Eat('J')) {
      if (!Number(&v, 3) || v < 1 || v > 365) return false;
      *w = {'J', static_cast<int>(v), 0, 0, 7200};
    } else if (Eat('M')) {
      int64_t m, wk, d;
      if (!Number(&m, 2) || m < 1 || m > 12 || !Eat('.') || !Number(&wk, 1) || wk < 1 || wk > 5 || !Eat('.') ||
          !Number(&d, 1) || d > 6) {
        return false;
      }
      *w = {'M', static_cast<int>(d), static_cast<int>(wk), static_cast<int>(m), 7200};
    } else {
      // A bare number counts from 0 and includes 29 February, unlike the 'J' form.
      if (!Number(&v, 3) || v > 365) return false;
      *w = {'D', static_cast<int>(v), 0, 0, 7200};
    }
    if (Eat('/')) {
      int64_t t;
      if (!Offset(&t)) return false;
      w->timeSec = t;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Cursor over borrowed bytes: the views it hands out point into data, which must outlive them.
// pos_ never passes the end, so size minus pos_ cannot wrap, and a failed read leaves pos_ where
// it was.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  bool Skip(uint64_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool Bytes(uint64_t n, std::string_view* out) {
    if (n > data_.size() - pos_) return false;
    *out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Reads a big-endian integer. Width 4 is sign-extended, so FF FF 8F 80 becomes -28800; width 1
  // stays unsigned, as type and abbreviation indexes need.
  bool Be(int width, int64_t* out) {
    std::string_view b;
    if (!Bytes(width, &b)) return false;
    uint64_t v = 0;
    for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
    *out = width == 4 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    return true;
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  int64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool ReadHeader(ByteReader& r, Header* h) {
  std::string_view magic;
  if (!r.Bytes(4, &magic) || magic != "TZif") return false;
  std::string_view rest;
  if (!r.Bytes(16, &rest)) return false;
  h->version = rest[0];
  int64_t* fields[] = {&h->isutcnt, &h->isstdcnt, &h->leapcnt, &h->timecnt, &h->typecnt, &h->charcnt};
  for (int64_t* f : fields) {
    // Rejecting negative counts here lets the parser cast them to unsigned for its size sums.
    if (!r.Be(4, f) || *f < 0) return false;
  }
  return true;
}

}  // namespace

// Lives outside the unnamed namespace because TimeZone's friend declaration names
// utilfn::TimeZoneParser; a type inside it would be a different one, without access to the private
// members.
struct TimeZoneParser {
  static base::Result<std::shared_ptr<const TimeZone>> Parse(std::string name, std::string_view data) {
    ByteReader r(data);
    Header h;
    if (!ReadHeader(r, &h)) return BadData();
    int timeWidth = 4;
    if (h.version >= '2') {
      // Skip the 32-bit block; the 64-bit one after it covers all times.
      const uint64_t v1 = static_cast<uint64_t>(h.timecnt) * 5 + static_cast<uint64_t>(h.typecnt) * 6 +
                          static_cast<uint64_t>(h.charcnt) + static_cast<uint64_t>(h.leapcnt) * 8 +
                          static_cast<uint64_t>(h.isstdcnt) + static_cast<uint64_t>(h.isutcnt);
      // The second header overwrites the counts of the first, so v1 must be computed before this
      // call.
      if (!r.Skip(v1) || !ReadHeader(r, &h)) return BadData();
      timeWidth = 8;
    }
    // Transitions refer to types by a single byte, hence at most 256, and LookupSpan needs at
    // least one type to fall back on.
    if (h.typecnt < 1 || h.typecnt > 256) return BadData();
    // The constructor is private, so make_shared could not call it.
    auto zone = std::shared_ptr<TimeZone>(new TimeZone());
    zone->kind_ = TimeZone::Kind::kRules;
    zone->name_ = std::move(name);
    for (int64_t i = 0; i < h.timecnt; ++i) {
      int64_t t;
      if (!r.Be(timeWidth, &t)) return BadData();
      // LookupSpan searches this list by bisection, so it must be strictly ascending; duplicates
      // are refused too.
      if (!zone->transitions_.empty() && t <= zone->transitions_.back()) return BadData();
      zone->transitions_.push_back(t);
    }
    for (int64_t i = 0; i < h.timecnt; ++i) {
      int64_t idx;
      // Checked once here, since LookupSpan indexes types_ with these values without a test.
      if (!r.Be(1, &idx) || idx >= h.typecnt) return BadData();
      zone->transitionTypes_.push_back(static_cast<uint8_t>(idx));
    }
    std::vector<std::pair<int64_t, int64_t>> rawTypes;  // offset, isdst; abbreviation index below
    std::vector<int64_t> abbrevIdx;
    for (int64_t i = 0; i < h.typecnt; ++i) {
      int64_t off, isdst, ai;
      if (!r.Be(4, &off) || !r.Be(1, &isdst) || !r.Be(1, &ai) || isdst > 1 || ai >= h.charcnt) {
        return BadData();
      }
      if (off <= -25 * 3600 || off >= 26 * 3600) return BadData();
      rawTypes.emplace_back(off, isdst);
      abbrevIdx.push_back(ai);
    }
    std::string_view chars;
    if (!r.Bytes(static_cast<uint64_t>(h.charcnt), &chars)) return BadData();
    for (size_t i = 0; i < rawTypes.size(); ++i) {
      // Abbreviations share one NUL-separated block, and an index may point anywhere in it. In
      // "LMT\0PDT\0", index 4 gives "PDT". With no NUL left, the rest of the block is taken.
      std::string_view a = chars.substr(static_cast<size_t>(abbrevIdx[i]));
      a = a.substr(0, a.find('\0'));
      zone->types_.push_back(TimeZone::Offset{static_cast<int32_t>(rawTypes[i].first), rawTypes[i].second == 1,
                                              std::string(a)});
    }
    // Leap-second records and the standard/UT indicators are skipped, not applied. The footer can
    // be found only by stepping over them.
    const uint64_t tail = static_cast<uint64_t>(h.leapcnt) * (timeWidth + 4) +
                          static_cast<uint64_t>(h.isstdcnt) + static_cast<uint64_t>(h.isutcnt);
    if (!r.Skip(tail)) return BadData();
    if (timeWidth == 8) {
      std::string_view footer = r.Rest();
      // The footer is a TZ string between two newlines. It may be absent or empty, leaving rule_
      // null, but an opened footer without its closing newline is an error.
      if (footer.size() >= 2 && footer[0] == '\n') {
        footer.remove_prefix(1);
        const size_t nl = footer.find('\n');
        if (nl == std::string_view::npos) return BadData();
        footer = footer.substr(0, nl);
        if (!footer.empty()) {
          auto rule = std::make_shared<TimeZone::Rule>();
          // A footer we cannot read leaves the zone on its last transition,
          // which is still right for every time the table covers.
          if (RuleParser(footer).Parse(rule.get())) zone->rule_ = std::move(rule);
        }
      }
    }
    return std::shared_ptr<const TimeZone>(std::move(zone));
  }
};

std::shared_ptr<const TimeZone> TimeZone::Fixed(std::string name, int32_t utcOffsetSec) {
  auto zone = std::shared_ptr<TimeZone>(new TimeZone());
  zone->kind_ = Kind::kFixed;
  // Copies name, so it must come before the move on the next statement.
  zone->types_.push_back(Offset{utcOffsetSec, false, name});
  zone->name_ = std::move(name);
  return zone;
}

base::Result<std::shared_ptr<const TimeZone>> TimeZone::FromTZif(std::string name, std::string_view data) {
  return TimeZoneParser::Parse(std::move(name), data);
}

base::Result<std::shared_ptr<const TimeZone>> TimeZone::Load(std::string_view name) {
  // Keeps the path below kZoneInfoDir: an absolute name or one containing ".." anywhere is refused
  // before any file is opened.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return base::Error("invalid location name");
  }
  const std::string path = std::string(kZoneInfoDir) + std::string(name);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Errorf("unknown time zone {}", name);
  base::FdReader reader(fd.get());
  auto data = base::ReadAll(reader, kMaxTZifSize);
  if (!data) return base::Wrapf(data.error(), "reading time zone {}", name);
  return FromTZif(std::string(name), *data);
}

// Stores no offsets; types_ stays empty, and lookups ask the C library each time. Code that reads
// types_ must therefore handle kLocal first.
std::shared_ptr<const TimeZone> TimeZone::Local() {
  auto zone = std::shared_ptr<TimeZone>(new TimeZone());
  zone->kind_ = Kind::kLocal;
  zone->name_ = "Local";
  return zone;
}

// Returns the offset at unixSec with its period, start included and end excluded. For a kRules
// zone the table decides up to the last transition, and the rule, if present, from there on.
TimeZone::Span TimeZone::LookupSpan(int64_t unixSec) const {
  switch (kind_) {
    case Kind::kFixed:
      return Span{types_.front(), kMinTime, kMaxTime};
    case Kind::kLocal: {
      ::tzset();
      time_t t = static_cast<time_t>(unixSec);
      struct tm tm {};
      if (::localtime_r(&t, &tm) == nullptr) return Span{Offset{0, false, "UTC"}, kMinTime, kMaxTime};
      Offset off{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_isdst > 0, tm.tm_zone != nullptr ? tm.tm_zone : ""};
      // The C library tells no period; one second around unixSec is enough
      // for callers, which re-check with UnixOf.
      return Span{off, unixSec, unixSec + 1};
    }
    case Kind::kRules:
      break;
  }
  if (transitions_.empty() || unixSec < transitions_.front()) {
    // Before the table: the first standard-time type, as the zone's own
    // history reads.
    size_t first = 0;
    for (size_t i = 0; i < types_.size(); ++i) {
      if (!types_[i].isDst) {
        first = i;
        break;
      }
    }
    // With no transitions at all, the rule governs all times, including the distant past.
    if (transitions_.empty() && rule_) return rule_->LookupSpan(unixSec);
    return Span{types_[first], kMinTime, transitions_.empty() ? kMaxTime : transitions_.front()};
  }
  // Finds the first transition after unixSec; the one before it is in force. A time equal to a
  // transition thus already has the new offset. The check above guarantees that i does not go
  // below zero.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unixSec);
  const size_t i = static_cast<size_t>(it - transitions_.begin()) - 1;
  if (i + 1 == transitions_.size() && rule_) {
    Span s = rule_->LookupSpan(unixSec);
    // The rule knows nothing of the table and may compute a period that began before the last
    // transition, so the start is cut to where the rule takes over.
    s.start = std::max(s.start, transitions_.back());
    return s;
  }
  const int64_t end = i + 1 < transitions_.size() ? transitions_[i + 1] : kMaxTime;
  return Span{types_[transitionTypes_[i]], transitions_[i], end};
}

TimeZone::Offset TimeZone::Lookup(int64_t unixSec) const { return LookupSpan(unixSec).offset; }

int64_t TimeZone::UnixOf(const CivilTime& c) const {
  // Normalise month overflow the way calendar arithmetic does.
  int64_t y = c.year + FloorDiv(c.month - 1, 12);
  // Month 14 becomes February of the next year, and month 0 becomes December of the year before.
  const int m = static_cast<int>(c.month - 1 - FloorDiv(c.month - 1, 12) * 12) + 1;
  // The reading counted as if it were UTC. Days, hours, minutes and seconds out of range carry
  // over through the addition; nanoseconds are ignored.
  const int64_t local = DaysFromCivil(y, m, 1) * kSecondsPerDay + (c.day - 1) * kSecondsPerDay +
                        int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  if (kind_ == Kind::kLocal) {
    // Going back through CivilFromUnix gives mktime fields already in range, whatever overflow the
    // caller passed in.
    CivilTime n = CivilFromUnix(local);
    struct tm tm {};
    tm.tm_year = static_cast<int>(n.year - 1900);
    tm.tm_mon = n.month - 1;
    tm.tm_mday = n.day;
    tm.tm_hour = n.hour;
    tm.tm_min = n.minute;
    tm.tm_sec = n.second;
    // Lets the C library decide whether daylight time applies to this reading.
    tm.tm_isdst = -1;
    ::tzset();
    return static_cast<int64_t>(::mktime(&tm));
  }
  // The offset depends on the instant being sought, so the first guess looks it up with the local
  // reading taken as UTC.
  const Span s = LookupSpan(local);
  int64_t offset = s.offset.utcOffsetSec;
  if (offset != 0) {
    const int64_t utc = local - offset;
    // The guess crossed a change, so the offset on the other side is used. Los Angeles, 2024-03-10
    // 02:30: the guess -8h gives 10:30 UTC, past the change at 10:00, so -7h applies and the
    // result is 09:30 UTC.
    if (utc < s.start || utc >= s.end) offset = LookupSpan(utc).offset.utcOffsetSec;
  }
  return local - offset;
}

// ---------------------------------------------------------------------------

ZonedTime::ZonedTime(SysNanos instant, std::shared_ptr<const TimeZone> zone)
    : instant_(instant), zone_(std::move(zone)), offset_(zone_->Lookup(UnixSeconds())) {}

// Floors rather than truncates, so half a second before the epoch is second -1, and the
// nanoseconds in Civil stay in 0..999999999.
int64_t ZonedTime::UnixSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(instant_).time_since_epoch().count();
}

CivilTime ZonedTime::Civil() const {
  const int64_t secs = UnixSeconds();
  CivilTime c = CivilFromUnix(secs + offset_.utcOffsetSec);
  c.nanosecond = (instant_ - std::chrono::sys_seconds(std::chrono::seconds(secs))).count();
  return c;
}

std::string ZonedTime::FormatRFC3339() const {
  const CivilTime c = Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  const int32_t off = offset_.utcOffsetSec;
  if (off == 0) return out + "Z";
  // The sign is printed separately, because hours of zero would lose it: -1800 must read "-00:30".
  // Seconds of an offset are dropped, so -28378 prints as "-07:52".
  const int32_t a = off < 0 ? -off : off;
  out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out;
}

ZonedTime LocalTime(std::chrono::system_clock::time_point t) {
  static const std::shared_ptr<const TimeZone> local = TimeZone::Local();
  return ZonedTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), local);
}

// The static is initialised once, so a failed load is kept too: the fixed fallback, which has no
// daylight time, then stays for the life of the process.
const std::shared_ptr<const TimeZone>& PacificZone() {
  static const std::shared_ptr<const TimeZone> zone = [] {
    auto z = TimeZone::Load("America/Los_Angeles");
    if (z) return *z;
    return TimeZone::Fixed("PT", -28800);
  }();
  return zone;
}

// Keeps the clock reading and changes the instant: 12:00Z in January becomes 12:00-08:00, eight
// hours later. A reading that the Pacific clocks skip cannot be kept; UnixOf moves 02:30 on
// 2024-03-10 to 01:30-08:00.
ZonedTime ConvertToWallClockPT(const ZonedTime& t) {
  CivilTime c = t.Civil();
  c.nanosecond = 0;
  const auto& zone = PacificZone();
  const int64_t unix = zone->UnixOf(c);
  return ZonedTime(ZonedTime::SysNanos(std::chrono::seconds(unix)), zone);
}

}  // namespace utilfn
