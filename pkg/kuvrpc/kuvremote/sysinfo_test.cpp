/*
 * Checks the parsers, the sampler and the publishing of samples, mostly against fixed proc texts.
 * A test sets a "stat" text, makes a sampler, which reads it as the baseline, then swaps the text
 * and samples; that order decides the differences measured. The publishing tests take the message
 * from the endpoint's output channel and decode it. The last test reads the real /proc and so
 * needs Linux.
 */
#include "pkg/kuvrpc/kuvremote/sysinfo.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>

#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/rpctest.h"
#include "pkg/rt/clock.h"
#include "pkg/vps/vps.h"

namespace kuvremote {
namespace {

// Proc files the test sets; a missing one fails to read.
class FakeProc {
 public:
  void Set(std::string name, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[std::move(name)] = std::move(text);
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(name);
  }
  ProcFileReader Reader() {
    // Captures this, so the FakeProc must outlive every sampler that holds the reader; the tests
    // declare it first.
    return [this](std::string_view name) -> base::Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(std::string(name));
      if (it == files_.end()) return base::Errorf("open /proc/{}: no such file or directory", name);
      // The result is built while the lock is held, so a later Set cannot change it.
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// user nice system idle iowait irq softirq steal guest guest_nice
constexpr std::string_view kStat1 =
    "cpu  100 0 100 700 100 0 0 0 50 0\n"
    "cpu0 50 0 50 350 50 0 0 0 25 0\n"
    "cpu1 50 0 50 350 50 0 0 0 25 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";
// Total +1000 ticks of which 250 idle+iowait; cpu0 +500 all busy; cpu1 +500,
// 250 idle.
constexpr std::string_view kStat2 =
    "cpu  550 0 400 900 150 0 0 0 80 0\n"
    "cpu0 300 0 300 350 50 0 0 0 40 0\n"
    "cpu1 250 0 100 550 100 0 0 0 40 0\n"
    "intr 12345 0 0\n";

// In GiB: total 2, free 0.5, available 1.5. With MemAvailable given, Buffers and Cached must not
// count.
constexpr std::string_view kMemInfo =
    "MemTotal:        2097152 kB\n"
    "MemFree:          524288 kB\n"
    "MemAvailable:    1572864 kB\n"
    "Buffers:           10000 kB\n"
    "Cached:            20000 kB\n";

// The caller must have set the first "stat" text already: the constructor reads it as the baseline
// before the second one replaces it.
std::map<std::string, double> TwoSamples(FakeProc& proc, rt::Clock& clock) {
  SysInfoSampler sampler(proc.Reader(), clock);
  proc.Set("stat", std::string(kStat2));
  return sampler.Sample().Values;
}

TEST(SysInfoSamplerTest, FullSampleOfTwoCpuMachineHasSevenKeys) {
  rt::ManualClock clock;
  FakeProc proc;
  proc.Set("stat", std::string(kStat1));
  proc.Set("meminfo", std::string(kMemInfo));
  auto v = TwoSamples(proc, clock);
  // The total line gives 100 x (1000 - 250) / 1000 = 75. Counting guest time as well would make
  // the difference 1030 and the result about 75.7, so the exact match also shows that it is left
  // out.
  std::map<std::string, double> want = {
      {"cpu", 75.0},          {"cpu:0", 100.0},      {"cpu:1", 50.0},     {"mem:total", 2.0},
      {"mem:available", 1.5}, {"mem:used", 0.5},     {"mem:free", 0.5},
  };
  EXPECT_EQ(v, want);
}

TEST(SysInfoSamplerTest, FailedReadingsLeaveTheirKeysOut) {
  struct Case {
    std::string name;
    std::string stat2;       // "" removes the file before the second reading
    std::string meminfo;     // "" removes it
    // In sorted order, because the keys are collected by walking a std::map.
    std::vector<std::string> wantKeys;
  };
  // The baseline is always the two-CPU kStat1. The row with one "cpu0" line therefore changes the
  // count from two to one and keeps only "cpu".
  const Case kCases[] = {
      {"no meminfo", std::string(kStat2), "", {"cpu", "cpu:0", "cpu:1"}},
      {"no stat", "", std::string(kMemInfo), {"mem:available", "mem:free", "mem:total", "mem:used"}},
      {"nothing", "", "", {}},
      {"malformed stat", "cpu  1 2 x 4 5\n", "", {}},
      {"cpu count changed", "cpu  550 0 300 900 150 0 0 0\ncpu0 300 0 300 350 50 0 0 0\n", "", {"cpu"}},
      {"meminfo without MemTotal", "", "MemFree: 1 kB\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    FakeProc proc;
    proc.Set("stat", std::string(kStat1));
    // Made before the files change, so the baseline succeeds in every case and only the second
    // reading is put to the test.
    SysInfoSampler sampler(proc.Reader(), clock);
    if (c.stat2.empty()) {
      proc.Remove("stat");
    } else {
      proc.Set("stat", c.stat2);
    }
    // Nothing has set "meminfo" before, so leaving it out is enough to make its reading fail.
    if (!c.meminfo.empty()) proc.Set("meminfo", c.meminfo);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sampler.Sample().Values) keys.push_back(k);
    EXPECT_EQ(keys, c.wantKeys);
  }
}

TEST(SysInfoSamplerTest, OneCpuMachineYieldsCpuAndCpuZero) {
  rt::ManualClock clock;
  FakeProc proc;
  proc.Set("stat", "cpu  10 0 10 80 0\ncpu0 10 0 10 80 0\n");
  SysInfoSampler sampler(proc.Reader(), clock);
  // Total goes from 100 to 200 and idle from 80 to 160: 100 x (100 - 80) / 100 = 20.
  proc.Set("stat", "cpu  20 0 20 160 0\ncpu0 20 0 20 160 0\n");
  auto v = sampler.Sample().Values;
  EXPECT_EQ(v, (std::map<std::string, double>{{"cpu", 20.0}, {"cpu:0", 20.0}}));
}

TEST(SysInfoSamplerTest, EachSampleComparesWithThePreviousOne) {
  rt::ManualClock clock;
  FakeProc proc;
  proc.Set("stat", "cpu  0 0 0 100 0\n");
  SysInfoSampler sampler(proc.Reader(), clock);
  proc.Set("stat", "cpu  100 0 0 100 0\n");  // +100, all busy
  EXPECT_EQ(sampler.Sample().Values["cpu"], 100.0);
  proc.Set("stat", "cpu  100 0 0 200 0\n");  // +100, all idle
  // Shows that the baseline moved: against the first text the difference would be 200 ticks with
  // 100 idle, which is 50, not 0.
  EXPECT_EQ(sampler.Sample().Values["cpu"], 0.0);
  // No tick passed, or counters went back: 0, never a division by zero.
  EXPECT_EQ(sampler.Sample().Values["cpu"], 0.0);
  // The total falls from 300 to 150.
  proc.Set("stat", "cpu  50 0 0 100 0\n");
  EXPECT_EQ(sampler.Sample().Values["cpu"], 0.0);
}

TEST(SysInfoSamplerTest, SampleTimeIsWallClockMillis) {
  rt::ManualClock clock;
  FakeProc proc;
  // No proc files are set: a sample has its time even when every reading fails.
  SysInfoSampler sampler(proc.Reader(), clock);
  int64_t want = std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  EXPECT_EQ(sampler.Sample().Ts, want);
}

TEST(ParseMemInfoTest, FallsBackWithoutMemAvailableAndNeverUnderflows) {
  auto m = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(m);
  // Free, buffers and cached add up: 100 + 50 + 250 kB.
  EXPECT_EQ(m->Available, 400u * 1024);
  EXPECT_EQ(m->Used, 600u * 1024);
  m = ParseMemInfo("MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 500 kB\n");
  ASSERT_TRUE(m);
  // Available is 500 kB of a total of 100 kB; a plain unsigned subtraction would wrap.
  EXPECT_EQ(m->Used, 0u);
  // Garbage and absurd numbers never crash.
  EXPECT_FALSE(ParseMemInfo("MemTotal: 99999999999999999999999 kB\nMemFree: 1 kB\n"));
  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // at the first one and be empty.
  EXPECT_FALSE(ParseMemInfo(std::string("\0\0:::\n", 6)));
}

TEST(ParseProcStatTest, RefusesMissingOrMalformedCpuLine) {
  EXPECT_EQ(ParseProcStat("intr 1 2\n").error().message(), "no cpu line in stat");
  // Two counters and the name make three fields, fewer than the five required. The quoted line
  // comes without its newline.
  EXPECT_EQ(ParseProcStat("cpu 1 2\n").error().message(), "malformed cpu line in stat: \"cpu 1 2\"");
  // Each field parses by itself; only adding 1 to the largest 64-bit value fails.
  EXPECT_FALSE(ParseProcStat("cpu 18446744073709551615 1 0 0 0\n"));  // the total overflows
  EXPECT_TRUE(ParseProcStat("cpufreq 1\ncpu 1 2 3 4\n"));             // not a cpu line; old kernels' four fields
}

TEST(GenerateSingleServerDataTest, PublishesSysinfoEventWithoutWaiting) {
  rt::ManualClock clock;
  FakeProc proc;
  proc.Set("stat", std::string(kStat1));
  proc.Set("meminfo", std::string(kMemInfo));
  SysInfoSampler sampler(proc.Reader(), clock);
  // Swapped after the baseline was taken, so the published sample holds the same differences as
  // the two-CPU test above.
  proc.Set("stat", std::string(kStat2));
  auto endpoint = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:box"}, nullptr, "conn:box");

  generateSingleServerData(endpoint, "box", sampler);

  auto msg = kuvutil::rpctest::NextOut(endpoint->OutputCh);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Command, "eventpublish");
  EXPECT_EQ(msg->ReqId, "") << "a sample must not wait for a reply";
  EXPECT_EQ(msg->Route, "");
  auto ev = json::Unmarshal<vps::VornEvent>(msg->Data.bytes);
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Event, "sysinfo");
  EXPECT_EQ(ev->Scopes, std::vector<std::string>{"box"});
  EXPECT_EQ(ev->Persist, 1024);
  EXPECT_EQ(ev->Sender, "");
  // Data is a generic JSON value, so it is written out and read back as the typed record.
  auto data = json::Unmarshal<TimeSeriesData>(json::Write(ev->Data));
  ASSERT_TRUE(data);
  // One total, two CPUs and four memory figures.
  EXPECT_EQ(data->Values.size(), 7u);
  EXPECT_EQ(data->Values["cpu"], 75.0);
  EXPECT_GT(data->Ts, 0);
  endpoint->InputCh->Close();
}

TEST(GenerateSingleServerDataTest, SampleWithAllReadingsFailedIsStillPublished) {
  rt::ManualClock clock;
  FakeProc proc;
  // With no files set, both the baseline and the sample fail to read.
  SysInfoSampler sampler(proc.Reader(), clock);
  auto endpoint = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:box"}, nullptr, "conn:box");
  generateSingleServerData(endpoint, "box", sampler);
  auto msg = kuvutil::rpctest::NextOut(endpoint->OutputCh);
  ASSERT_TRUE(msg);
  // Searches the raw text to show that the key itself is written, with an empty object.
  EXPECT_NE(msg->Data.bytes.find("\"values\":{}"), std::string::npos) << msg->Data.bytes;
  endpoint->InputCh->Close();
}

TEST(GenerateSingleServerDataTest, ReadingsJsonCannotCarryAreLeftOutOfTheSample) {
  TimeSeriesData data;
  data.Ts = 5;
  data.Values = {{"cpu", std::numeric_limits<double>::quiet_NaN()},
                 {"cpu:0", std::numeric_limits<double>::infinity()},
                 {"cpu:1", -std::numeric_limits<double>::infinity()},
                 {"mem:total", 1.5}};
  vps::VornEvent ev = SysInfoEvent(data, "box");
  EXPECT_EQ(ev.Event, "sysinfo");
  // Only the finite reading is left, and the time is untouched. The exact text also pins the key
  // names and their order.
  EXPECT_EQ(json::Write(ev.Data), R"({"ts":5,"values":{"mem:total":1.5}})");
}

TEST(ProcFsReaderTest, ReadsRealProcFiles) {
  SysInfoSampler sampler(ProcFsReader());
  auto v = sampler.Sample().Values;
  EXPECT_TRUE(v.count("cpu"));
  // Needs the same number of CPUs in both readings, the constructor's and the sample's.
  EXPECT_TRUE(v.count("cpu:0"));
  EXPECT_GT(v["mem:total"], 0.0);
  // Only the bounds can be checked on a live machine; 0 is allowed, as both readings may fall
  // within one tick.
  EXPECT_GE(v["cpu"], 0.0);
  EXPECT_LE(v["cpu"], 100.0);
}

}  // namespace
}  // namespace kuvremote
