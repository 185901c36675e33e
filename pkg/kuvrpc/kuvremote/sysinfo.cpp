/*
 * Turns the texts of two proc files into one sample of CPU and memory figures and publishes it as
 * an event through an RPC endpoint. Text goes from the reader through a parser into a map of
 * values, and a failed reading only leaves its keys out of that map. The sampler keeps the
 * previous CPU counters, so each good reading is also the baseline of the next; it has no lock, so
 * uses of the process-wide one must not overlap. The first sample is published directly, and after
 * it each timer tick publishes one and then schedules its successor.
 */
#include "pkg/kuvrpc/kuvremote/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/rt/timer.h"
#include "pkg/vps/vps.h"

namespace kuvremote {

namespace {

constexpr size_t kMaxProcFileBytes = 1 << 20;
// A double, so the division keeps fractions: 1572864 kB comes out as 1.5.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields are views into line, so the text behind it must outlive them. A run of blanks is one
// separator: "cpu  100 0" gives "cpu", "100" and "0".
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Trailing blanks leave i equal to start, and no empty field is added for them.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits: "12x" stops before the end, and too large a value
  // sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The counters of one "cpu..." line; nullopt when it does not parse.
std::optional<CpuTimes> ParseCpuFields(const std::vector<std::string_view>& f) {
  // user nice system idle [iowait irq softirq steal [guest guest_nice]]; the
  // guest times are already counted in user and nice.
  if (f.size() < 5) return std::nullopt;
  // Counters that a short line lacks stay zero: "cpu 1 2 3 4" gives a Total of 10 and an Idle of
  // 4.
  uint64_t v[8] = {};
  // Stopping at eight keeps the guest times out of the sum; fields after that are not even parsed.
  size_t n = std::min<size_t>(f.size() - 1, 8);
  for (size_t i = 0; i < n; ++i) {
    auto x = ParseU64(f[i + 1]);
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  CpuTimes t;
  for (uint64_t x : v) {
    // A wrapped sum would look like counters that went back, so the line is refused instead.
    if (__builtin_add_overflow(t.Total, x, &t.Total)) return std::nullopt;
  }
  if (__builtin_add_overflow(v[3], v[4], &t.Idle)) return std::nullopt;
  return t;
}

// Views into text, without the newlines. A final newline adds no empty line: "a\nb\n" gives two
// lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

ProcFileReader ProcFsReader(std::string root) {
  // The reader owns its copy of root and opens the file anew on each call, so every call sees
  // current counters.
  return [root = std::move(root)](std::string_view name) -> base::Result<std::string> {
    std::string path = root + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::ErrnoError("open " + path, errno);
    // Closes the descriptor on every way out, also when the read fails.
    base::UniqueFd owned(fd);
    base::FdReader r(fd);
    return base::ReadAll(r, kMaxProcFileBytes);
  };
}

base::Result<std::pair<CpuTimes, std::vector<CpuTimes>>> ParseProcStat(std::string_view text) {
  std::optional<CpuTimes> total;
  std::vector<CpuTimes> perCpu;
  for (std::string_view line : Lines(text)) {
    if (line.substr(0, 3) != "cpu") continue;
    std::vector<std::string_view> f = SplitFields(line);
    if (f.empty()) continue;
    bool isTotal = f[0] == "cpu";
    // "cpufreq" passes the prefix test above but is skipped here, not reported as malformed.
    if (!isTotal && !ParseU64(f[0].substr(3))) continue;  // not "cpuN"
    std::optional<CpuTimes> t = ParseCpuFields(f);
    // One bad line fails the whole reading; skipping it would shift the positions of the CPUs
    // after it. The quoted part is cut to 200 bytes to bound the message.
    if (!t) return base::Errorf("malformed cpu line in stat: {}", base::Q(line.substr(0, 200)));
    if (isTotal) {
      total = *t;
    } else {
      // Only the position is kept, not the number in the name: lines "cpu0" and "cpu2" become
      // entries 0 and 1.
      perCpu.push_back(*t);
    }
  }
  if (!total) return base::Error("no cpu line in stat");
  return std::make_pair(*total, std::move(perCpu));
}

double CpuBusyPercent(const CpuTimes& prev, const CpuTimes& cur) {
  // Guards the unsigned subtraction below against wrapping and the division against zero.
  if (cur.Total <= prev.Total) return 0;
  double dTotal = static_cast<double>(cur.Total - prev.Total);
  // iowait may go back on Linux; a negative idle delta counts as no idle.
  double dIdle = cur.Idle > prev.Idle ? static_cast<double>(cur.Idle - prev.Idle) : 0;
  // 100 x (1 - dIdle / dTotal), in the form that keeps round figures exact.
  double busy = 100.0 * (dTotal - dIdle) / dTotal;
  // Idle can grow by more than the total when another counter goes back: user -50 and idle +100
  // give dTotal 50 and dIdle 100, so -100, which becomes 0.
  return std::clamp(busy, 0.0, 100.0);
}

base::Result<MemFigures> ParseMemInfo(std::string_view text) {
  std::optional<uint64_t> total, available, free, buffers, cached;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::vector<std::string_view> f = SplitFields(line.substr(colon + 1));
    if (f.empty()) continue;
    std::optional<uint64_t> v = ParseU64(f[0]);
    if (!v) continue;
    uint64_t bytes = *v;
    // A size too large in bytes is skipped as if its line were absent, since the product stored on
    // overflow is wrapped. A number without "kB" is taken as it stands.
    if (f.size() > 1 && f[1] == "kB" && __builtin_mul_overflow(bytes, uint64_t{1024}, &bytes)) continue;
    if (name == "MemTotal") total = bytes;
    else if (name == "MemAvailable") available = bytes;
    else if (name == "MemFree") free = bytes;
    else if (name == "Buffers") buffers = bytes;
    else if (name == "Cached") cached = bytes;
  }
  // MemFree is needed even when MemAvailable is there, because it is reported as a figure of its
  // own.
  if (!total || !free) return base::Error("missing MemTotal or MemFree in meminfo");
  MemFigures m;
  m.Total = *total;
  m.Free = *free;
  if (available) {
    m.Available = *available;
  } else {
    // The estimate for a text without MemAvailable: 100 kB free, 50 kB buffers and 250 kB cached
    // give 400 kB. A sum that overflows is replaced by Total, which makes Used zero.
    m.Available = *free;
    if (buffers && __builtin_add_overflow(m.Available, *buffers, &m.Available)) m.Available = m.Total;
    if (cached && __builtin_add_overflow(m.Available, *cached, &m.Available)) m.Available = m.Total;
  }
  // Available may exceed Total in odd input; the unsigned difference would then wrap to a huge
  // figure.
  m.Used = m.Total > m.Available ? m.Total - m.Available : 0;
  return m;
}

SysInfoSampler::SysInfoSampler(ProcFileReader reader, rt::Clock& clock) : reader_(std::move(reader)), clock_(clock) {
  // A failed reading is no error here: the baseline stays empty, and the first good sample
  // measures "cpu" against zero counters.
  if (auto text = reader_("stat")) {
    if (auto parsed = ParseProcStat(*text)) {
      prevTotal_ = parsed->first;
      prevPerCpu_ = std::move(parsed->second);
    }
  }
}

void SysInfoSampler::getCpuData(std::map<std::string, double>& values) {
  auto text = reader_("stat");
  if (!text) return;
  auto parsed = ParseProcStat(*text);
  // On failure the old baseline stays, so the next good reading covers the longer span.
  if (!parsed) return;
  auto& [total, perCpu] = *parsed;
  // Without a baseline the counters since boot are the measure.
  values["cpu"] = CpuBusyPercent(prevTotal_.value_or(CpuTimes{}), total);
  prevTotal_ = total;
  // CPUs are paired by position, so with another count the differences could mix two CPUs. The new
  // list still becomes the baseline below, and the "cpu:<i>" keys return with the next reading of
  // the same count.
  bool sameCount = prevPerCpu_.size() == perCpu.size();
  if (sameCount) {
    for (size_t i = 0; i < perCpu.size(); ++i) {
      values[fmt::format("cpu:{}", i)] = CpuBusyPercent(prevPerCpu_[i], perCpu[i]);
    }
  }
  prevPerCpu_ = std::move(perCpu);
}

void SysInfoSampler::getMemData(std::map<std::string, double>& values) {
  auto text = reader_("meminfo");
  if (!text) return;
  auto m = ParseMemInfo(*text);
  if (!m) return;
  values["mem:total"] = static_cast<double>(m->Total) / kGiB;
  values["mem:available"] = static_cast<double>(m->Available) / kGiB;
  values["mem:used"] = static_cast<double>(m->Used) / kGiB;
  values["mem:free"] = static_cast<double>(m->Free) / kGiB;
}

TimeSeriesData SysInfoSampler::Sample() {
  TimeSeriesData d;
  d.Ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
  getCpuData(d.Values);
  getMemData(d.Values);
  return d;
}

namespace {

SysInfoSampler& ProcessSampler() {
  static SysInfoSampler* sampler = new SysInfoSampler(ProcFsReader());  // lives as long as the process
  return *sampler;
}

}  // namespace

void PrimeSysInfo() { (void)ProcessSampler(); }

// Takes data by value, so dropping readings from it leaves the caller's sample as it was.
vps::VornEvent SysInfoEvent(TimeSeriesData data, std::string_view connName) {
  // JSON cannot carry such a reading; the others still make the sample.
  std::erase_if(data.Values, [](const auto& kv) { return !std::isfinite(kv.second); });
  vps::VornEvent event;
  event.Event = "sysinfo";
  event.Scopes = {std::string(connName)};
  event.Persist = kSysInfoPersist;
  // Writing the record and parsing it back turns it into the generic JSON value the event holds.
  // Should either step fail, the event is still returned, without this data.
  if (auto text = json::TryMarshal(data)) {
    if (auto value = json::Parse(*text)) event.Data = std::move(*value);
  }
  return event;
}

void generateSingleServerData(const std::shared_ptr<kuvutil::KuvRpc>& endpoint, std::string_view connName,
                              SysInfoSampler& sampler) {
  vps::VornEvent event = SysInfoEvent(sampler.Sample(), connName);
  kuvrpc::RpcOpts opts;
  opts.NoResponse = true;
  (void)kuvclient::EventPublishCommand(endpoint, event, &opts);
}

void generateSingleServerData(const std::shared_ptr<kuvutil::KuvRpc>& endpoint, std::string_view connName) {
  generateSingleServerData(endpoint, connName, ProcessSampler());
}

namespace {

// One sample on the endpoint's loop: reading /proc does not wait on anyone,
// and the send never waits either.
void scheduleSysInfo(std::shared_ptr<kuvutil::KuvRpc> endpoint, std::string connName) {
  // Fetched before endpoint is moved into the closure, which leaves the parameter null.
  rt::Timers& timers = endpoint->LoopTimers();
  // The closure owns the endpoint, so a pending tick keeps it alive; mutable lets it move its
  // captures on to the next tick.
  timers.Schedule(kSysInfoInterval, [endpoint = std::move(endpoint), connName = std::move(connName)]() mutable {
    bool published = false;
    // Logs only when the tick is left before published is set, for instance by an exception; a
    // normal tick stays silent.
    base::ScopeExit logOnExit([&] {
      if (!published) base::Logf("sysinfo loop ended conn:{}\n", connName);
    });
    vps::VornEvent event = SysInfoEvent(ProcessSampler().Sample(), connName);
    // An event that cannot be encoded is dropped, and the loop goes on.
    if (auto data = kuvutil::TryEncodeCommandData<kuvrpc::EventPublishCommand>(event)) {
      const kuvrpc::RpcOpts opts{.NoResponse = true};
      (void)endpoint->SendCommandNoWait(kuvrpc::EventPublishCommand::kCommand, std::move(*data), &opts);
    }
    // Must come before the move below, which takes connName away from the guard that still refers
    // to it.
    published = true;
    // The next tick is set up only after this sample was handed over, so ticks do not overlap and
    // a slow one delays the next.
    scheduleSysInfo(std::move(endpoint), std::move(connName));
  });
}

}  // namespace

void RunSysInfoLoop(std::shared_ptr<kuvutil::KuvRpc> endpoint, std::string connName) {
  // Runs on the caller's thread with the process-wide sampler, so it must finish before the first
  // tick is scheduled; the other order could let both use the sampler at once.
  generateSingleServerData(endpoint, connName);
  scheduleSysInfo(std::move(endpoint), std::move(connName));
}

}  // namespace kuvremote
