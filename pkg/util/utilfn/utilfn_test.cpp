/*
 * Exercises the line framing, channel draining, closing, JSON, text, time, stack dump and list
 * helpers, often with tables of input and expected result, where SCOPED_TRACE tells which row
 * failed. Small fakes replace the outside world: scripted readers, a closer that fails a set
 * number of times, a writer that fails, and a manual clock. The file tests work in a scratch
 * directory and check what is left in it. The time tests switch the process to UTC and put the old
 * zone back afterwards.
 */
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/util/utilfn/linesplitter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "pkg/rt/clock.h"
#include "pkg/rt/timer.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"

namespace utilfn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testutil::LogCapture;

// Hands out the given reads one by one, then its final error.
class ScriptedReader : public base::Reader {
 public:
  ScriptedReader(std::vector<std::string> reads, base::Error end = base::ErrEOF())
      : reads_(reads.begin(), reads.end()), end_(std::move(end)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (reads_.empty()) return end_;
    std::string& r = reads_.front();
    const size_t k = std::min(n, r.size());
    std::copy_n(r.data(), k, buf);
    r.erase(0, k);
    if (r.empty()) reads_.pop_front();
    return k;
  }
 private:
  std::deque<std::string> reads_;
  base::Error end_;
};

// wantCallbacks counts the reads that gave data, not the lines: "hel", "lo\nwor", "ld\n" makes 3
// callbacks but 2 lines. The last read, which returns the error, adds none.
struct LinesCase {
  std::string name;
  std::vector<std::string> reads;
  std::vector<std::string> want;
  int wantCallbacks;
};

TEST(StreamToLinesTest, DeliversCompleteLinesInOrder) {
  const LinesCase kCases[] = {
      {"empty line kept, unterminated rest dropped", {"a\n\nb"}, {"a", ""}, 1},
      {"line split over reads", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}, 3},
      {"carriage return stays", {"x\r\n"}, {"x\r"}, 1},
      {"many lines in one read", {"1\n2\n3\n"}, {"1", "2", "3"}, 1},
      {"no input", {}, {}, 0},
  };
  for (const LinesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.reads);
    std::vector<std::string> got;
    int callbacks = 0;
    base::Error err = StreamToLines(r, [&](std::string line) { got.push_back(std::move(line)); },
                                    [&] { ++callbacks; });
    EXPECT_TRUE(err.Is(base::ErrEOF()));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(callbacks, c.wantCallbacks);
  }
}

TEST(StreamToLinesTest, ReturnsTheReadErrorAfterTheLinesBeforeIt) {
  const base::Error reset("connection reset by peer");
  // Both letters come in one read, so "a" is delivered before the next read returns the error, and
  // "b" is lost as an unfinished line.
  ScriptedReader r({"a\nb"}, reset);
  std::vector<std::string> got;
  base::Error err = StreamToLines(r, [&](std::string line) { got.push_back(std::move(line)); });
  EXPECT_TRUE(err.Is(reset));
  EXPECT_THAT(got, ElementsAre("a"));
}

// A line of `len` bytes of 'x' and a line feed, then "next\n", produced
// without holding the input in memory.
class LongLineReader : public base::Reader {
 public:
  explicit LongLineReader(size_t len) : len_(len) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = 0;
    // 6 is the length of "\nnext\n", which follows the run of x; pos_ - len_ indexes it from 0 to
    // 5.
    while (k < n && pos_ < len_ + 6) {
      buf[k++] = pos_ < len_ ? 'x' : "\nnext\n"[pos_ - len_];
      ++pos_;
    }
    if (k == 0) return base::ErrEOF();
    return k;
  }

 private:
  size_t len_;
  size_t pos_ = 0;
};

TEST(StreamToLinesTest, CapsLineLengthAndRecoversAfterALongLine) {
  {
    LongLineReader r(kMaxLineLength);
    std::vector<size_t> sizes;
    std::string last;
    StreamToLines(r, [&](std::string line) {
      sizes.push_back(line.size());
      last = std::move(line);
    });
    EXPECT_THAT(sizes, ElementsAre(kMaxLineLength, 4u));
    EXPECT_EQ(last, "next");
  }
  {
    // One byte over the limit: nothing of that line arrives, not even a cut-off part, and the line
    // after it is whole again.
    LongLineReader r(kMaxLineLength + 1);
    std::vector<std::string> got;
    StreamToLines(r, [&](std::string line) { got.push_back(std::move(line)); });
    EXPECT_THAT(got, ElementsAre("next"));
  }
}

// Every reader of a line-framed stream or socket splits through one
// LineSplitter: however the bytes come in pieces, both forms give the same
// lines, empty ones included, a line at the limit kept and one past it
// dropped whole and counted, and the partial line at the end held back.
TEST(LineSplitterTest, PiecesMakeTheSameLinesInBothFormsAndLongOnesAreDropped) {
  std::string in = "a\r\n\nb\n";
  in += std::string(kMaxLineLength, 'k') + "\n";
  in += std::string(kMaxLineLength + 1, 'd') + "\n";
  in += "after\npartial";
  const std::vector<size_t> kPieces = {in.size(), 64 * 1024, 3, 1 << 20};
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    LineSplitter owned, viewed;
    std::vector<std::string> fromOwned, fromViews;
    for (size_t at = 0; at < in.size(); at += piece) {
      // Three-byte pieces only through the short lines and the ends of the
      // long ones: the rest in large pieces, so the test stays quick.
      size_t n = piece;
      // Away from both ends a small piece grows to 1 MiB: the two 64 MiB lines would otherwise
      // take more than 40 million rounds.
      if (piece < 64 && at > 16 && at + 64 < in.size() - 16) n = 1 << 20;
      n = std::min(n, in.size() - at);
      const std::string_view part(in.data() + at, n);
      owned.Feed(part, [&](std::string line) { fromOwned.push_back(line.size() > 16 ? "long" : line); });
      viewed.FeedViews(part, [&](std::string_view line) {
        fromViews.push_back(line.size() > 16 ? "long" : std::string(line));
      });
      // The loop adds piece again, so at moves on by n in total. For a last piece shorter than the
      // step, the difference wraps round in size_t and the sum still comes out right.
      at += n - piece;
    }
    // The line of k's is at the limit and shows up as "long"; the line of d's is one byte over and
    // appears only in Dropped().
    EXPECT_THAT(fromOwned, ElementsAre("a\r", "", "b", "long", "after"));
    EXPECT_EQ(fromViews, fromOwned);
    EXPECT_EQ(owned.Dropped(), 1u);
    EXPECT_EQ(viewed.Dropped(), 1u);
    // The 7 bytes of "partial", which no line feed has ended yet.
    EXPECT_EQ(owned.Held(), 7u);
  }
}

TEST(DrainChannelSafeTest, EndsQuietlyWhenTheChannelCloses) {
  LogCapture logs;
  // Room for one value only: ten sends get through just because the drain task keeps receiving.
  auto ch = rt::MakeChan<int>(1);
  DrainChannelSafe(ch, "closing-drain");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ch->Send(i), rt::ChanStatus::kOk);  // drained, so never stuck
  ch->Close();
  EXPECT_TRUE(testutil::WaitUntil([] { return rt::DescribeTasks().find("closing-drain") == std::string::npos; }, 30s,
                                  "the drain task to end"));
  EXPECT_THAT(logs.Lines(), ::testing::Not(::testing::Contains(HasSubstr("closing-drain"))));
}

TEST(DrainChannelSafeTest, GivesUpAndLogsAfterTheTimeout) {
  LogCapture logs;
  rt::ManualClock clock;
  rt::TimerService timers(clock);
  auto ch = rt::MakeChan<std::string>(1);
  // The deadline is set up inside this call, before it returns, so the Advance below is sure to
  // come after it.
  DrainChannelSafe(ch, "stuck-drain", &timers);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ch->Send("v" + std::to_string(i)), rt::ChanStatus::kOk);
  clock.Advance(kDrainChannelTimeout);
  EXPECT_TRUE(logs.WaitFor("[error] timeout draining channel: stuck-drain"));
  // The task is gone before the timer service it used.
  EXPECT_TRUE(testutil::WaitUntil([] { return rt::DescribeTasks().find("stuck-drain") == std::string::npos; }, 30s,
                                  "the drain task to end"));
  // Nobody takes values any more: once full (the last value sent may still
  // be there), the channel stays full.
  (void)ch->TrySend("a");
  // The send before may succeed or not, hence its dropped result; either way the one slot is taken
  // now and this send must be refused.
  EXPECT_FALSE(ch->TrySend("b"));
}

class FlakyCloser : public base::Closer {
 public:
  explicit FlakyCloser(int failures) : failures_(failures) {}
  base::Result<> Close() override {
    // Counted before the comparison: with failures_ = 2, calls 1 and 2 fail and call 3 succeeds.
    ++attempts;
    if (failures_ < 0 || attempts <= failures_) return base::Error("device busy");
    return base::Ok();
  }
  int attempts = 0;

 private:
  int failures_;  // < 0: always
};

TEST(GracefulCloseTest, RetriesFiveTimesThenGivesUp) {
  const std::string kRetry = "remotefile: error closing /tmp/a: device busy, trying again in 10ms";
  struct Case {
    int failures;
    bool want;
    int wantAttempts;
    std::vector<std::string> wantLogs;
  };
  const Case kCases[] = {
      {0, true, 1, {}},
      {2, true, 3, {kRetry, kRetry}},
      {-1, false, 5,
       {kRetry, kRetry, kRetry, kRetry, kRetry, "remotefile: unable to close /tmp/a after 5 retries"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failures);
    LogCapture logs;
    FlakyCloser closer(c.failures);
    EXPECT_EQ(GracefulClose(closer, "remotefile", "/tmp/a"), c.want);
    EXPECT_EQ(closer.attempts, c.wantAttempts);
    EXPECT_EQ(logs.Lines(), c.wantLogs);
  }
}

// Shares "count" and "name" with TargetRec; "extra" exists only here, to show that an unknown key
// is ignored. The tests fill this type by position, so the order of the members matters.
struct SourceRec {
  int64_t Count = 0;
  std::string Name;
  std::string Extra;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("count", &SourceRec::Count), json::Field("name", &SourceRec::Name),
                        json::Field("extra", &SourceRec::Extra));
  }
};

// Keep has no counterpart in SourceRec and starts with a value of its own, so a decode that reset
// absent fields would show.
struct TargetRec {
  int64_t Count = 0;
  std::string Name;
  std::string Keep = "kept";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("count", &TargetRec::Count), json::Field("name", &TargetRec::Name),
                        json::Field("keep", &TargetRec::Keep, json::kOmitEmpty));
  }
};

// Declares "count" as text where SourceRec writes a number, which makes the decoding fail.
struct BadTarget {
  std::string Count;
  static constexpr auto JsonFields() { return json::Fields(json::Field("count", &BadTarget::Count)); }
};

TEST(ReUnmarshalTest, CopiesFieldsByJsonKey) {
  TargetRec t;
  ASSERT_TRUE(ReUnmarshal(&t, SourceRec{7, "seven", "ignored"}));
  EXPECT_EQ(t.Count, 7);
  EXPECT_EQ(t.Name, "seven");
  EXPECT_EQ(t.Keep, "kept");

  // The RPC layer's case: generic data into a record.
  json::Object obj;
  obj["name"] = json::Value("from-value");
  obj["count"] = json::Value(int64_t{3});
  TargetRec fromValue;
  ASSERT_TRUE(ReUnmarshal(&fromValue, json::Value(obj)));
  EXPECT_EQ(fromValue.Name, "from-value");
  EXPECT_EQ(fromValue.Count, 3);

  BadTarget bad;
  auto r = ReUnmarshal(&bad, SourceRec{1, "x", ""});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

struct OuterRec {
  std::string Id;
  TargetRec Inner;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &OuterRec::Id), json::Embed(&OuterRec::Inner));
  }
};

TEST(GetJsonTagTest, GivesTheDeclaredKey) {
  constexpr auto fields = TargetRec::JsonFields();
  EXPECT_EQ(GetJsonTag(std::get<0>(fields)), "count");
  EXPECT_EQ(GetJsonTag(std::get<2>(fields)), "keep");
  EXPECT_EQ(GetJsonTag(std::get<1>(OuterRec::JsonFields())), "");
  // Also "" when looked up by member: the declaration is found, but an embedded record yields no
  // key.
  EXPECT_EQ(GetJsonTag(&OuterRec::Inner), "");
  EXPECT_EQ(GetJsonTag(&OuterRec::Id), "id");
  // Name and Keep are both strings, so their declarations have the same type and only the member
  // pointer tells them apart.
  EXPECT_EQ(GetJsonTag(&TargetRec::Name), "name");
  EXPECT_EQ(GetJsonTag(&TargetRec::Keep), "keep");
  EXPECT_EQ(GetJsonTag(&SourceRec::Extra), "extra");
}

TEST(StarMatchStringTest, MatchesByParts) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  // In many rows the number of parts decides: "**" may match zero parts, while "*" needs exactly
  // one, which may be empty, as the second part of "a:" is. "**:a" fails because "**" counts only
  // at the end.
  const Case kCases[] = {
      {"a:**", "a", true},      {"a:*", "a", false},      {"a:*:c", "a:b:c", true},
      {"**:a", "x:a", false},   {"block:*", "block:1", true}, {"block:*", "block:1:2", false},
      {"block:**", "block:1:2", true}, {"block:**", "block", true}, {"block", "block", true},
      {"block", "blocks", false}, {"*", "", true},          {"", "", true},
      {"", "x", false},         {"a:b", "a", false},      {"a", "a:b", false},
      {"*:*", "a:", true},      {"**", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(StarMatchString(c.pattern, c.text, ":"), c.want);
  }
  EXPECT_TRUE(StarMatchString("a.*", "a.b", "."));
}

// A scratch directory that lists its entries.
class TempDir : public testutil::TempDir {
 public:
  // Sorted because readdir gives no fixed order, and without "." and "..", so tests can compare
  // the full list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(path().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string ReadFileText(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<missing>";
  base::FdReader r(fd.get());
  return base::ReadAll(r, 1 << 20).value_or("<error>");
}

TEST(TemplateTest, RendersSubstitutions) {
  const std::map<std::string, std::string> vars = {{"BINDIR", "/home/u/.vornterm/bin"}, {"Z", "z"}};
  EXPECT_EQ(RenderTemplate("export PATH={{.BINDIR}}:$PATH\n{{ .Z }}{{.Z}}", vars),
           "export PATH=/home/u/.vornterm/bin:$PATH\nzz");
  EXPECT_EQ(RenderTemplate("a={{.MISSING}}", vars), "a=<no value>");
  EXPECT_EQ(RenderTemplate("no actions } { }}", vars), "no actions } { }}");
  EXPECT_EQ(RenderTemplate("", vars), "");
}

TEST(TemplateTest, MalformedTemplateIsAProgrammingError) {
  // In turn: no closing braces, no leading dot, a dot without a name, again no dot, a name that
  // starts with a digit, and a hyphen in a name. The panic comes from parsing, before any variable
  // is looked up, so the empty map plays no part.
  for (std::string_view bad : {"{{.A", "{{if .A}}x{{end}}", "{{.}}", "{{A}}", "{{.1x}}", "{{.a-b}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RenderTemplate(bad, {}), base::PanicException);
  }
}

TEST(WriteTemplateToFileTest, ReplacesTheFileWholeWithMode0644) {
  TempDir dir;
  const std::string path = dir.path() + "/.bashrc";
  // Under this mask open alone would give 0644 & ~077 = 0600, so the mode check below passes only
  // if the mode is set explicitly. The mask belongs to the whole process and is put back after the
  // writes.
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(WriteTemplateToFile(path, "a long first version {{.V}}\n", {{"V", "1"}}));
  // A reader that opened the old file keeps reading the old file whole.
  base::UniqueFd oldFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(WriteTemplateToFile(path, "v{{.V}}\n", {{"V", "2"}}));
  ::umask(oldMask);

  EXPECT_EQ(ReadFileText(path), "v2\n");
  // The rename gave the name a new file; this descriptor still refers to the replaced one, whose
  // contents remain until it is closed.
  base::FdReader oldReader(oldFd.get());
  EXPECT_EQ(base::ReadAll(oldReader, 1024).value_or("<error>"), "a long first version 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(dir.Entries(), ElementsAre(".bashrc"));  // no temporary left behind
}

TEST(WriteTemplateToFileTest, FailureLeavesNothingBehind) {
  TempDir dir;
  // The directory is missing, so creating the temporary fails; the message still names the target
  // and not the random temporary name.
  auto r = WriteTemplateToFile(dir.path() + "/missing/x", "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.path() + "/missing/x: no such file or directory");

  // The target is a directory: the rename fails and the temporary is removed.
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/sub/inner").c_str(), 0755), 0);
  // Writing succeeds here and only the last step, the rename of a file onto a directory, is
  // refused.
  r = WriteTemplateToFile(dir.path() + "/sub", "x", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("rename " + dir.path() + "/sub: "));
  EXPECT_THAT(dir.Entries(), ElementsAre("sub"));
}

TEST(RandomHexStringTest, GivesExactlyNLowerHexDigits) {
  // 0 asks for an empty string; the odd lengths need the surplus digit cut off, 33 digits coming
  // from 17 bytes.
  for (int64_t n : {0, 1, 5, 12, 33}) {
    SCOPED_TRACE(n);
    auto s = RandomHexString(n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), static_cast<size_t>(n));
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::set<std::string> seen;
  // 12 digits are 48 random bits: the chance that any two of 100 agree is about 2 in 100 billion.
  for (int i = 0; i < 100; ++i) seen.insert(*RandomHexString(12));
  EXPECT_EQ(seen.size(), 100u);
  auto bad = RandomHexString(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid hex string length: -1");
}

TEST(QuickHashStringTest, IsUnpaddedUrlBase64OfBigEndianFnv) {
  // The fixed results pin the byte order and the alphabet: "_" and "-" come from the URL-safe one,
  // where plain Base64 has "/" and "+".
  EXPECT_EQ(QuickHashString(""), "y_Kc5IQiIyU");
  EXPECT_EQ(QuickHashString("/home/user/file.txt"), "xYaa17aLc-Y");
  for (std::string_view s : {std::string_view("a"), std::string_view("https://example.com/"),
                             std::string_view("\0\xff", 2)}) {
    EXPECT_EQ(QuickHashString(s).size(), 11u);
  }
}

TEST(ContainsBinaryDataTest, OnlyControlBytesOtherThanTabAndLineEndsCount) {
  EXPECT_FALSE(ContainsBinaryData(""));
  EXPECT_FALSE(ContainsBinaryData("text\twith\r\nline ends \xff\xfe high bytes"));
  EXPECT_TRUE(ContainsBinaryData(std::string_view("nul\0inside", 10)));
  EXPECT_TRUE(ContainsBinaryData("esc \x1b[0m"));
  // 0x1f is the highest byte that counts; 0x7f, though a control character, does not.
  EXPECT_TRUE(ContainsBinaryData("\x1f"));
  EXPECT_FALSE(ContainsBinaryData("\x7f"));
}

// A fixed "now" for the time texts: 2024-06-15 12:00:00 UTC.
WallTime FixedNow() { return std::chrono::sys_days(std::chrono::year(2024) / 6 / 15) + 12h; }

// FormatLsTime prints local time, so the expected texts hold only in a known zone. Both SetUp and
// TearDown end with tzset so that the C library takes up the changed TZ.
class FixedTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (tz != nullptr) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  rt::ManualClock clock_{FixedNow()};

 private:
  // Has no value when TZ was not set, so TearDown removes the variable again instead of setting it
  // to an empty text.
  std::optional<std::string> oldTz_;
};

TEST_F(FixedTimeTest, FormatLsTimeShowsClockForRecentTimesAndYearOtherwise) {
  using std::chrono::sys_days;
  using std::chrono::year;
  struct Case {
    WallTime t;
    std::string_view want;
  };
  // Six calendar months before the fixed now is 2023-12-15 12:00:00. That exact moment still gets
  // the year; one second later gets the clock time.
  const Case kCases[] = {
      {sys_days(year(2024) / 6 / 5) + 9h + 7min, "Jun  5 09:07"},
      {sys_days(year(2024) / 6 / 15) + 12h + 1h, "Jun 15 13:00"},  // future
      {sys_days(year(2023) / 11 / 15) + 10h, "Nov 15  2023"},       // seven months ago
      {sys_days(year(2023) / 12 / 15) + 12h, "Dec 15  2023"},       // exactly six months: not after
      {sys_days(year(2023) / 12 / 15) + 12h + 1s, "Dec 15 12:00"},
      {sys_days(year(1999) / 1 / 31), "Jan 31  1999"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLsTime(c.t, clock_), c.want);
  }
}

TEST_F(FixedTimeTest, FormatRelativeTimeBuckets) {
  using std::chrono::hours;
  struct Case {
    std::chrono::system_clock::duration age;
    std::string_view want;
  };
  // Rows sit on both sides of the limits. Counts are cut, not rounded: 59 min 59 s is 59 minutes,
  // and 364 days / 30 = 12.1 gives 12 months, since years begin at 365 days.
  const Case kCases[] = {
      {-1h, "just now"},
      {59s, "just now"},
      {60s, "1 minute ago"},
      {59min + 59s, "59 minutes ago"},
      {1h, "1 hour ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "1 day ago"},
      {hours(24 * 29), "29 days ago"},
      {hours(24 * 30), "1 month ago"},
      {hours(24 * 364), "12 months ago"},
      {hours(24 * 365), "1 year ago"},
      {hours(24 * 365 * 3), "3 years ago"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRelativeTime(FixedNow() - c.age, clock_), c.want);
  }
}

class FailingWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view) override { return base::Error("disk full"); }
};

TEST(DumpTaskStacksTest, ListsLiveTasksAndTheCallersStack) {
  auto block = rt::MakeChan<int>(1);
  auto started = rt::MakeChan<int>(1);
  // The task reports that it runs and then blocks in Recv until the channel is closed, so it is
  // surely alive while the dump is made.
  rt::Go("dump-test-sleeper", [block, started] {
    started->Send(1);
    block->Recv();
  });
  ASSERT_TRUE(started->Recv().has_value());
  base::StringWriter w;
  DumpTaskStacks(w);
  block->Close();
  EXPECT_THAT(w.str(), HasSubstr("dump-test-sleeper"));
  EXPECT_THAT(w.str(), HasSubstr("the dumping thread"));
  EXPECT_LE(w.str().size(), kStackDumpBufferSize);
  FailingWriter failing;
  DumpTaskStacks(failing);  // the error is dropped, nothing else happens
}

TEST(ListHelpersTest, FindAndRemoveFirstOccurrence) {
  const std::vector<std::string> list = {"a", "b", "a"};
  EXPECT_TRUE(ContainsStr(list, "b"));
  EXPECT_FALSE(ContainsStr(list, "c"));
  EXPECT_EQ(SliceIdx(list, "a"), 0);
  EXPECT_EQ(SliceIdx(list, "c"), -1);
  // Only the first "a" goes; the second stays in place.
  EXPECT_EQ(RemoveElemFromSlice(list, "a"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(RemoveElemFromSlice(list, "c"), list);
  EXPECT_TRUE(RemoveElemFromSlice(std::vector<int>{4}, 4).empty());
  std::map<std::string, int> m = {{"x", 1}, {"y", 2}};
  auto keys = GetMapKeys(m);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("x", "y"));
}

}  // namespace
}  // namespace utilfn
