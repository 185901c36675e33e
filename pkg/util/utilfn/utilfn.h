// Small helpers every role leans on: newline framing of a byte stream,
// draining of an abandoned channel, retried closing, a JSON round trip
// between record types, scope matching with wildcards, template rendering
// into a file, random and hash texts, listing times, the all-task stack dump,
// and a few list and map helpers. The Pacific time zone lives in zonedtime.h.
//
// Thread safety: every function runs on its caller's thread and shares
// nothing, except DrainChannelSafe (one task of its own per call).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"

namespace utilfn {

using WallTime = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// Line framing.

inline constexpr size_t kMaxLineLength = 64 * 1024 * 1024;  // bytes, line feed excluded
inline constexpr size_t kLineReadBufferSize = 64 * 1024;

// Reads input until it fails and calls lineFn once per complete line, in
// order, without its line feed (a carriage return stays). Each line is a
// string of its own that the callee may keep. A line longer than
// kMaxLineLength is dropped whole, silently; bytes after the last line feed
// are never delivered. readCallback, when set, runs after every read that
// returned data. Returns the error that ended the reading: base::ErrEOF() on
// a normal end of input.
base::Error StreamToLines(base::Reader& input, const std::function<void(std::string line)>& lineFn,
                          const std::function<void()>& readCallback = nullptr);

// ---------------------------------------------------------------------------
// Channels and closing.

inline constexpr auto kDrainChannelTimeout = std::chrono::seconds(5);

// Starts one task that receives from ch and drops every value until ch is
// closed (the task ends quietly) or kDrainChannelTimeout has passed (it logs
// "[error] timeout draining channel: <debugName>" and ends). Returns at once.
// Producers of an abandoned channel are therefore not blocked for longer
// than the time-out. timers measures the time-out (default: the process's
// timer service); tests pass one on a manual clock.
template <typename T>
void DrainChannelSafe(const rt::ChanPtr<T>& ch, std::string debugName, rt::TimerService* timers = nullptr);

// Closes c, trying up to five times 10 ms apart. Each failure logs
// "<debugName>: error closing <closerName>: <err>, trying again in 10ms";
// after the fifth, "<debugName>: unable to close <closerName> after 5 retries"
// and the result is false. True once a close succeeded.
bool GracefulClose(base::Closer& c, std::string_view debugName, std::string_view closerName);

// ---------------------------------------------------------------------------
// JSON.

// Encodes source as JSON and decodes that into *target by the ordinary rules
// (unknown keys ignored, absent keys leave fields unchanged). The error is the
// JSON layer's, and *target may then be partly filled.
template <typename Target, typename Source>
base::Result<> ReUnmarshal(Target* target, const Source& source) {
  const std::string bytes = json::Marshal(source);
  return json::UnmarshalInto(bytes, target);
}

// The JSON key a field declaration gives; "" for an embedded record.
template <typename T, typename M>
constexpr std::string_view GetJsonTag(const json::FieldDecl<T, M>& field) {
  return field.embed ? std::string_view() : field.key;
}

// The JSON key declared in T::JsonFields() for the member `member`; "" when
// the member has no declaration (or is embedded).
template <typename T, typename M>
std::string_view GetJsonTag(M T::*member) {
  std::string_view key;
  std::apply(
      [&](const auto&... field) {
        auto check = [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, json::FieldDecl<T, M>>) {
            if (key.empty() && f.member == member) key = GetJsonTag(f);
          }
        };
        (check(field), ...);
      },
      T::JsonFields());
  return key;
}

// ---------------------------------------------------------------------------
// Texts.

// Wildcard match by parts: pattern and text are cut at every delimiter; a
// pattern part "*" matches any one part; a final "**" matches any rest (none
// included); every other part must be equal. With ":", block:* matches
// block:1 but not block:1:2, and block:** matches both and block itself.
bool StarMatchString(std::string_view pattern, std::string_view text, std::string_view delimiter);

// Renders templateText, whose only actions are {{.NAME}} substitutions
// (a name missing from vars renders as "<no value>"), and writes the result
// as fileName with mode 0644. The file is written beside its final place and
// renamed over it, so a reader sees the old file or the whole new one, never
// a part. A template that does not parse is a programming error: panics.
// Errors are those of the file operations.
base::Result<> WriteTemplateToFile(const std::string& fileName, std::string_view templateText,
                                   const std::map<std::string, std::string>& vars);

// The rendering step of WriteTemplateToFile, same rules.
std::string RenderTemplate(std::string_view templateText, const std::map<std::string, std::string>& vars);

// n lower-case hex digits from the secure random source, or its error.
// A negative n is refused with "invalid hex string length: <n>".
base::Result<std::string> RandomHexString(int64_t n);

// The 64-bit FNV-1a hash of s as 8 big-endian bytes in unpadded URL-safe
// Base64: always 11 characters. A compact name, no security measure.
std::string QuickHashString(std::string_view s);

// True when a byte below 32 other than tab, line feed and carriage return
// occurs.
bool ContainsBinaryData(std::string_view data);

// ---------------------------------------------------------------------------
// Times.

// Both read "now" as the wall time of clock.

// A long-listing time in the local zone: "Jan  2 15:04" for times after the
// moment six calendar months before now, else "Jan  2  2006".
std::string FormatLsTime(WallTime t, const rt::Clock& clock = rt::SystemClock());

// The age of t: "just now" (under a minute, future times included),
// "<n> minute(s) ago", "<n> hour(s) ago", "<n> day(s) ago", "<n> month(s) ago"
// (30-day months) or "<n> year(s) ago" (365-day years), singular for 1.
std::string FormatRelativeTime(WallTime t, const rt::Clock& clock = rt::SystemClock());

// ---------------------------------------------------------------------------
// Diagnostics.

inline constexpr size_t kStackDumpBufferSize = 1024 * 1024;

// Writes the live tasks, then the stack of every thread of the process, to w
// in one write of at most kStackDumpBufferSize bytes (the rest is cut off);
// a write error is ignored. The calling thread comes first ("thread <tid>
// (<name>, the dumping thread):"); every other thread is asked, with the
// real-time signal SIGRTMIN+2 (its handler, installed at the first call,
// only records the thread's own return addresses), and waited for up to a
// second; one that does not answer is listed as "(no answer)". Frames are
// named from the program file's own symbol table ("<function>+0x<offset>
// [<address>]"), else as the platform describes them. Not for a signal
// handler: it allocates and waits.
void DumpTaskStacks(base::Writer& w);

// ---------------------------------------------------------------------------
// Lists and maps.

bool ContainsStr(const std::vector<std::string>& list, std::string_view s);

template <typename Map>
std::vector<typename Map::key_type> GetMapKeys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  return keys;
}

// Index of the first element equal to e, or -1.
template <typename T, typename E>
int64_t SliceIdx(const std::vector<T>& list, const E& e) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == e) return static_cast<int64_t>(i);
  }
  return -1;
}

// list without its first element equal to e, the others in order.
template <typename T, typename E>
std::vector<T> RemoveElemFromSlice(const std::vector<T>& list, const E& e) {
  std::vector<T> out(list);
  const int64_t idx = SliceIdx(list, e);
  if (idx >= 0) out.erase(out.begin() + idx);
  return out;
}

// ---------------------------------------------------------------------------
// Implementation.

template <typename T>
void DrainChannelSafe(const rt::ChanPtr<T>& ch, std::string debugName, rt::TimerService* timers) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kDrainChannelTimeout, timers);
  rt::Go("DrainChannelSafe:" + debugName,
         [ch, ctx = ctx, cancel = cancel, debugName = std::move(debugName)] {
           for (;;) {
             // A channel that always has data would never report the
             // deadline, so look at it before every receive.
             if (ctx.Done()) {
               base::Logf("[error] timeout draining channel: {}", debugName);
               break;
             }
             rt::RecvResult<T> r = ch->Recv(ctx);
             if (r.status == rt::ChanStatus::kClosed) break;
           }
           cancel();
         });
}

}  // namespace utilfn
