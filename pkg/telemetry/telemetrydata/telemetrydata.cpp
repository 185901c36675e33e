/*
 * Stamps telemetry events with times, decodes their props from JSON text and checks them against a
 * fixed list of names, time windows and a size limit. EnsureTimestamps derives TsLocal from Ts,
 * and Validate without current turns that text back into milliseconds through ParseRFC3339Ms, so
 * both fields must be filled before that check. ConvertRawJSON has to run before Validate if the
 * raw text is to count, because Validate measures Props and does not look at RawProps. Time comes
 * from the clock passed in, and failures are returned as base::Result errors.
 */
#include "pkg/telemetry/telemetrydata/telemetrydata.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/base/quote.h"
#include "pkg/base/uuid.h"
#include "pkg/util/utilfn/zonedtime.h"

namespace telemetrydata {
namespace {

constexpr int64_t kMaxPropsBytes = 20000;
constexpr int64_t kCurrentSkewMs = 60000;
constexpr std::chrono::hours kTsLocalMaxAge{720};
constexpr std::chrono::hours kTsLocalMaxAhead{48};

// Event names are made of [a-zA-Z0-9.:_/-], at least one.
bool IsWellFormedEventName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == ':' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t NowMs(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

// Reads exactly n decimal digits at pos. It checks the bounds itself and writes out only on
// success, so out must not be read after a false return.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Month must be 1 to 12, since it indexes the table; the parser tests the month before calling
// this.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

const std::vector<std::string_view>& ValidEventNames() {
  // Built once, on the first call. The views point at string literals, so they stay valid.
  // Validate rejects a name that is missing here, even a well-formed one.
  static const std::vector<std::string_view> kNames = {
      "app:startup",          "app:shutdown",       "app:activity",        "app:display",
      "app:counts",           "action:magnify",     "action:settabtheme",  "action:runaicmd",
      "action:createtab",     "action:createblock", "action:openvornai",   "action:other",
      "action:term",          "action:termdurable", "action:link",         "kuv:run",
      "debug:panic",          "conn:connect",       "conn:connecterror",   "conn:nokuv",
      "vornai:enabletelemetry", "vornai:post",      "vornai:feedback",     "vornai:showdiff",
      "vornai:revertfile",    "onboarding:start",   "onboarding:skip",     "onboarding:fire",
      "onboarding:githubstar", "job:start",         "job:reconnect",       "job:done",
  };
  return kNames;
}

base::Result<int64_t> ParseRFC3339Ms(std::string_view s) {
  auto bad = [&]() { return base::Errorf("parsing time {}: not an RFC 3339 time", base::Q(s)); };
  int year, month, day, hour, minute, second;
  // The shortest accepted form, such as "2006-01-02T15:04:05Z", has 20 characters. The size test
  // must come before the fixed-index reads, and it also guarantees that s[19] exists below.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t fracMs = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    // The scale goes 100, 10, 1, then 0, so digits past the third are accepted but dropped:
    // ".1239" gives 100 + 20 + 3 + 0 = 123 ms.
    int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fracMs += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offsetSec = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is local time minus UTC, so it is subtracted later: 15:04:05-07:00 gives -25200 s
    // and becomes 22:04:05 UTC.
    offsetSec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  int64_t days = utilfn::DaysFromCivil(year, month, day);
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offsetSec;
  return unix * 1000 + fracMs;
}

void TEvent::EnsureTimestamps(const rt::Clock& clock) {
  if (Ts == 0) Ts = NowMs(clock);
  std::chrono::system_clock::time_point tp{std::chrono::milliseconds(Ts)};
  // The clock reading is kept and only the zone changes, so TsLocal can name another instant than
  // Ts: noon at UTC+9 becomes noon Pacific, 17 hours later in winter.
  TsLocal = utilfn::ConvertToWallClockPT(utilfn::LocalTime(tp)).FormatRFC3339();
}

TEventUserProps& TEvent::UserSetProps() {
  // Calling this makes the record present even if no field is set afterwards. The reference points
  // into this event's Props.
  if (!Props.UserSet) Props.UserSet.emplace();
  return *Props.UserSet;
}

TEventUserProps& TEvent::UserSetOnceProps() {
  if (!Props.UserSetOnce) Props.UserSetOnce.emplace();
  return *Props.UserSetOnce;
}

base::Result<> TEvent::ConvertRawJSON() {
  if (RawProps.empty()) return {};
  return json::UnmarshalInto(RawProps, &Props);
}

base::Result<> TEvent::Validate(bool current, const rt::Clock& clock) const {
  if (Event.empty()) return base::Error("TEvent.Event cannot be empty");
  if (!IsWellFormedEventName(Event)) return base::Errorf("TEvent.Event invalid: {}", base::Q(Event));
  bool known = false;
  for (std::string_view n : ValidEventNames()) known = known || n == Event;
  if (!known) return base::Errorf("TEvent.Event not valid: {}", base::Q(Event));
  if (Uuid.empty()) return base::Error("TEvent.Uuid cannot be empty");
  if (auto u = base::UUID::Parse(Uuid); !u) return base::Wrap(u.error(), "TEvent.Uuid invalid");

  int64_t now = NowMs(clock);
  // Here the window applies to TsLocal, while Ts only has to be nonzero. With current it is the
  // reverse: TsLocal is not looked at, and a Ts of 0 passes as not yet stamped.
  if (!current) {
    if (Ts == 0) return base::Error("TEvent.Ts must be set");
    if (TsLocal.empty()) return base::Error("TEvent.TsLocal must be set");
    auto t = ParseRFC3339Ms(TsLocal);
    if (!t) return base::Wrap(t.error(), "TEvent.TsLocal parse error");
    int64_t earliest = now - std::chrono::duration_cast<std::chrono::milliseconds>(kTsLocalMaxAge).count();
    int64_t latest = now + std::chrono::duration_cast<std::chrono::milliseconds>(kTsLocalMaxAhead).count();
    if (*t < earliest || *t > latest) return base::Error("tslocal out of valid range");
  } else if (Ts != 0 && (Ts < now - kCurrentSkewMs || Ts > now + kCurrentSkewMs)) {
    return base::Errorf("TEvent.Ts is not current: {}", Ts);
  }

  base::Result<std::string> props = json::TryMarshal(Props);
  if (!props) return base::Wrap(props.error(), "TEvent.Props JSON error");
  // The limit counts bytes of the encoded JSON, and exactly 20000 still passes.
  if (static_cast<int64_t>(props->size()) > kMaxPropsBytes) {
    return base::Errorf("TEvent.Props too large: {}", props->size());
  }
  return {};
}

base::Result<> Validate(const TEvent* ev, bool current, const rt::Clock& clock) {
  if (ev == nullptr) return base::Error("TEvent cannot be nil");
  return ev->Validate(current, clock);
}

}  // namespace telemetrydata
