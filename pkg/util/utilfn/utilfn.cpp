/*
 * Implements helpers for line framing, retried closing, wildcard matching, template rendering,
 * random and hash texts, and time formatting. StreamToLines pushes what it reads through a
 * LineSplitter, which carries an unfinished line over to the next read. WriteTemplateToFile
 * renders first, then writes a temporary file, closes it and renames it over the target; the
 * rendering walks the pieces that ParseTemplate cuts. The two time formatters take the current
 * moment from the clock they are given, so a test can fix it.
 */
#include "pkg/util/utilfn/utilfn.h"

#include "pkg/util/utilfn/linesplitter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/hash.h"
#include "pkg/base/rand.h"
#include "pkg/base/utf8.h"
#include "pkg/panichandler/panichandler.h"

namespace utilfn {

namespace {

constexpr int kCloseAttempts = 5;
constexpr auto kCloseRetryInterval = std::chrono::milliseconds(10);
constexpr std::string_view kNoValue = "<no value>";

// Cuts s at every delimiter; an empty delimiter cuts between UTF-8 sequences.
std::vector<std::string_view> SplitView(std::string_view s, std::string_view delim) {
  // The parts are views into s, so the text behind s must outlive them. With a delimiter, "" gives
  // one empty part and "a:" gives "a" and ""; with an empty delimiter "" gives none.
  std::vector<std::string_view> parts;
  if (delim.empty()) {
    while (!s.empty()) {
      // At least one byte is taken per round, so the loop ends even if the decoder reports a width
      // of zero.
      const size_t w = std::max<size_t>(1, base::DecodeRune(s).width);
      parts.push_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(delim, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + delim.size();
  }
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

struct TemplatePiece {
  std::string_view text;  // literal text, or the variable name when isVar
  bool isVar = false;
};

// Splits a template into literal text and {{.NAME}} substitutions (blanks
// around the field allowed). Anything else between braces panics: templates
// are constants of the program.
std::vector<TemplatePiece> ParseTemplate(std::string_view t) {
  std::vector<TemplatePiece> pieces;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.push_back({t.substr(pos), false});
      break;
    }
    if (open > pos) pieces.push_back({t.substr(pos, open - pos), false});
    // The search starts behind the opening braces. In "a={{.X}}b" open is 2 and close is 6, so the
    // action is the two bytes ".X", and scanning goes on at offset 8 with "b".
    const size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) base::Panicf("template: unclosed action at offset {}", open);
    std::string_view action = t.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // The size test comes first because action[1] is read right after it; it also refuses a lone
    // dot. The loop then checks the name from its second character on.
    bool ok = action.size() >= 2 && action[0] == '.' && IsIdentStart(action[1]);
    for (size_t i = 2; ok && i < action.size(); ++i) ok = IsIdentChar(action[i]);
    if (!ok) {
      base::Panicf("template: unsupported action {{{{{}}}}} at offset {}", action, open);
    }
    pieces.push_back({action.substr(1), true});
    pos = close + 2;
  }
  return pieces;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Plural(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

}  // namespace

// ---------------------------------------------------------------------------

base::Error StreamToLines(base::Reader& input, const std::function<void(std::string line)>& lineFn,
                          const std::function<void()>& readCallback) {
  // Not zero-filled: every short-lived client would pay page faults for it.
  std::unique_ptr<char[]> buf(new char[kLineReadBufferSize]);
  LineSplitter lines;
  for (;;) {
    auto got = input.Read(buf.get(), kLineReadBufferSize);
    if (!got) return got.error();
    lines.Feed(std::string_view(buf.get(), *got), lineFn);
    if (readCallback) readCallback();
  }
}

bool GracefulClose(base::Closer& c, std::string_view debugName, std::string_view closerName) {
  for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
    auto r = c.Close();
    if (r) return true;
    base::Logf("{}: error closing {}: {}, trying again in {}ms", debugName, closerName, r.error(),
               kCloseRetryInterval.count());
    std::this_thread::sleep_for(kCloseRetryInterval);
  }
  base::Logf("{}: unable to close {} after {} retries", debugName, closerName, kCloseAttempts);
  return false;
}

bool StarMatchString(std::string_view pattern, std::string_view text, std::string_view delimiter) {
  const auto pparts = SplitView(pattern, delimiter);
  const auto tparts = SplitView(text, delimiter);
  for (size_t i = 0; i < pparts.size(); ++i) {
    // Tested before the length check, so "**" can stand for no part at all: "block:**" against
    // "block" gets here with i = 1 and only one text part. A "**" that is not last fails the
    // match.
    if (pparts[i] == "**") return i == pparts.size() - 1;
    if (i >= tparts.size()) return false;
    if (pparts[i] == "*") continue;
    if (pparts[i] != tparts[i]) return false;
  }
  return pparts.size() == tparts.size();
}

std::string RenderTemplate(std::string_view templateText, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(templateText.size());
  for (const TemplatePiece& p : ParseTemplate(templateText)) {
    if (!p.isVar) {
      out.append(p.text);
      continue;
    }
    auto it = vars.find(std::string(p.text));
    out.append(it != vars.end() ? std::string_view(it->second) : kNoValue);
  }
  return out;
}

base::Result<> WriteTemplateToFile(const std::string& fileName, std::string_view templateText,
                                   const std::map<std::string, std::string>& vars) {
  // Rendered before anything is created on disk, so a template that panics leaves no temporary
  // file.
  const std::string content = RenderTemplate(templateText, vars);
  auto suffix = RandomHexString(12);
  if (!suffix) return suffix.error();
  // Beside the target, so the rename stays inside one file system.
  const std::string tmpName = fileName + ".tmp-" + *suffix;
  // O_EXCL turns a name that already exists into an error instead of writing over that file.
  base::UniqueFd fd(::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::ErrnoError("open " + fileName, errno);
  // The error number is passed in by value because the close and unlink done here may change
  // errno.
  auto fail = [&](std::string_view op, int err) {
    fd.reset();
    ::unlink(tmpName.c_str());
    return base::ErrnoError(fmt::format("{} {}", op, fileName), err);
  };
  // The mode is the file's contract with the shells, whatever the umask.
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod", errno);
  base::FdWriter w(fd.get());
  if (auto r = w.Write(content); !r) {
    fd.reset();
    ::unlink(tmpName.c_str());
    return base::Wrap(r.error(), "writing " + fileName);
  }
  // Closed before the rename, so an error that only close reports still leaves the old target in
  // place. release() gives up ownership first, so fd's destructor does not close the same number a
  // second time.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmpName.c_str());
    return base::ErrnoError("close " + fileName, err);
  }
  if (::rename(tmpName.c_str(), fileName.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpName.c_str());
    return base::ErrnoError("rename " + fileName, err);
  }
  return base::Ok();
}

base::Result<std::string> RandomHexString(int64_t n) {
  if (n < 0) return base::Errorf("invalid hex string length: {}", n);
  // A byte gives two digits, so the count is rounded up and the surplus digit cut off below: n = 5
  // takes 3 bytes, makes 6 digits and keeps 5.
  auto bytes = base::RandomBytes(static_cast<size_t>((n + 1) / 2));
  if (!bytes) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes->size() * 2);
  for (char c : *bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string QuickHashString(std::string_view s) {
  const uint64_t h = base::Fnv1a64(s);
  uint8_t bytes[8];
  // The highest byte goes first whatever the machine's byte order: the shift runs from 56 at i = 0
  // down to 0 at i = 7.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
  return base::Base64URLEncode(std::span<const uint8_t>(bytes, 8));
}

bool ContainsBinaryData(std::string_view data) {
  for (char c : data) {
    // As a signed char, bytes from 0x80 up would be negative and count as control bytes, so UTF-8
    // text would look binary.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 && b != '\t' && b != '\n' && b != '\r') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

std::string FormatLsTime(WallTime t, const rt::Clock& clock) {
  const WallTime now = clock.WallNow();
  // Six calendar months back, normalised the way calendar arithmetic does
  // (31 August minus six months is 3 March).
  time_t nowSec = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  struct tm nt {};
  ::tzset();
  ::localtime_r(&nowSec, &nt);
  // May go below zero; mktime carries it into the year. June is 5, so 5 - 6 = -1 becomes December
  // of the year before.
  nt.tm_mon -= 6;
  // Has mktime work out whether daylight saving holds on the earlier date, rather than take over
  // today's setting.
  nt.tm_isdst = -1;
  const time_t backSec = ::mktime(&nt);
  // The fraction of a second that floor removed is added back, so the limit keeps the clock's full
  // precision.
  const WallTime sixMonthsAgo =
      std::chrono::system_clock::from_time_t(backSec) + (now - std::chrono::floor<std::chrono::seconds>(now));

  time_t tSec = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tt {};
  ::localtime_r(&tSec, &tt);
  const char* month = kMonths[tt.tm_mon >= 0 && tt.tm_mon < 12 ? tt.tm_mon : 0];
  if (t > sixMonthsAgo) return fmt::format("{} {:2d} {:02d}:{:02d}", month, tt.tm_mday, tt.tm_hour, tt.tm_min);
  return fmt::format("{} {:2d}  {:04d}", month, tt.tm_mday, int64_t{tt.tm_year} + 1900);
}

std::string FormatRelativeTime(WallTime t, const rt::Clock& clock) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto d = clock.WallNow() - t;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return Plural(std::chrono::duration_cast<minutes>(d).count(), "minute");
  if (d < hours(24)) return Plural(std::chrono::duration_cast<hours>(d).count(), "hour");
  // Fractional hours, cut to whole units by the casts below. Each tier starts at one full unit, so
  // a count of 0 cannot come out: 30 days are 720 h, and 720 / 24 / 30 = 1.
  const double h = std::chrono::duration<double, std::ratio<3600>>(d).count();
  if (d < hours(24 * 30)) return Plural(static_cast<int64_t>(h / 24), "day");
  if (d < hours(24 * 365)) return Plural(static_cast<int64_t>(h / 24 / 30), "month");
  return Plural(static_cast<int64_t>(h / 24 / 365), "year");
}

// ---------------------------------------------------------------------------

bool ContainsStr(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace utilfn
