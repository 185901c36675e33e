// JSON parse, skip and write throughput, ours beside nlohmann-json in the same run,
// on a small RPC message and on a stream packet carrying 64 KiB of Base64.
// A memcpy of the same bytes is the floor.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/json/json.h"

namespace {

// Measures how fast JSON text is parsed, skipped and written, with each input fetched or prepared
// before the timed loop starts. Text() turns the benchmark argument into one of two fixed
// messages, and SetLabel() turns the message size and iteration count into a throughput once the
// loop has ended. Typed decoding has two stages: Envelope leaves its data member as raw JSON
// bytes, which a second Unmarshal can turn into StreamData. Writing the nested form runs the same
// stages backwards, inner record first.
struct Envelope {
  std::string Command;
  std::string ReqId;
  int64_t Timeout = 0;
  std::string Route;
  json::RawMessage Data;
  // Pairs each JSON key with the member that holds it; a new member needs its own entry here to
  // take part in Marshal and Unmarshal.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("command", &Envelope::Command, json::kOmitEmpty),
                        json::Field("reqid", &Envelope::ReqId, json::kOmitEmpty),
                        json::Field("timeout", &Envelope::Timeout, json::kOmitEmpty),
                        json::Field("route", &Envelope::Route, json::kOmitEmpty),
                        json::Field("data", &Envelope::Data, json::kOmitEmpty));
  }
};

struct StreamData {
  std::string Id;
  int64_t Seq = 0;
  std::string Data64;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &StreamData::Id), json::Field("seq", &StreamData::Seq),
                        json::Field("data64", &StreamData::Data64, json::kOmitEmpty));
  }
};

const std::string& SmallText() {
  static const std::string s =
      R"({"command":"getmeta","reqid":"6f1c2a8e-4b7d-4e3a-9c51-2d8f0b7e9a14","timeout":2000,)"
      R"("route":"vornsrv","data":{"oref":"block:0c5b7d2e-8f41-4a36-b9e0-3f27c6d1a85b"}})";
  return s;
}

// Built once, on the first call, and the same in every run because the generator starts from a
// fixed seed. Callers may keep the reference, since the static lives until the program exits.
const std::string& StreamText() {
  static const std::string s = [] {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64(65536, 'A');
    uint32_t x = 12345;
    for (char& c : b64) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step takes
      // 12345 to 3554416254; shifted right by 16 that is 54236, whose low six bits are 28, so the
      // text begins with 'c'.
      x = x * 1103515245 + 12345;
      // The low bits of such a generator repeat after short cycles, so the index comes from bits
      // 16 to 21; the mask keeps it within the 64 characters.
      c = kB64[(x >> 16) & 63];
    }
    // 65536 characters make 16384 groups of four, so one '=' at the end gives well-formed padding
    // for 49151 bytes.
    b64[65535] = '=';
    // The Base64 alphabet has no quote or backslash, so the payload can be spliced in without
    // escaping.
    return R"({"command":"streamdata","route":"proc:3f27c6d1-a85b-4e3a-9c51-2d8f0b7e9a14",)"
           R"("data":{"id":"0c5b7d2e-8f41-4a36-b9e0-3f27c6d1a85b","seq":123456,"data64":")" +
           b64 + R"("}})";
  }();
  return s;
}

const std::string& Text(int which) { return which == 0 ? SmallText() : StreamText(); }

// Call after the loop, when the iteration count is final, and only from benchmarks registered with
// an Arg, because range(0) is read here. The bytes argument is the size of one message.
void SetLabel(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(state.range(0) == 0 ? "small" : "stream64k");
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    // Together with the clobber below, this makes the copied bytes count as observed; otherwise
    // the compiler could drop the memcpy.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetLabel(state, text.size());
}

void BM_ParseValue_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The value is destroyed at the end of each pass, so the time includes freeing it as well as
    // building it. The nlohmann loop does the same.
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  SetLabel(state, text.size());
}

void BM_ParseValue_Nlohmann(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  SetLabel(state, text.size());
}

// The skipping path (unknown keys, raw capture, the syntax check before a
// typed error is reported): the text walked and nothing kept.
void BM_Skip_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json::Reader r(text);
    base::Result<> res = r.Skip();
    // Finish runs only if Skip succeeded, so a Skip error stays in res.
    if (res) res = r.Finish();
    benchmark::DoNotOptimize(res);
  }
  SetLabel(state, text.size());
}

// The router's path: envelope fields decoded, data kept as raw bytes.
void BM_ParseTyped_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::Unmarshal<Envelope>(text);
    benchmark::DoNotOptimize(v);
  }
  SetLabel(state, text.size());
}

// The stream consumer's path: envelope, then its data into a record.
void BM_ParseTypedNested_Ours(benchmark::State& state) {
  const std::string& text = StreamText();
  for (auto _ : state) {
    auto v = json::Unmarshal<Envelope>(text);
    // The payload is walked a second time here, after the envelope parse has captured it as raw
    // bytes.
    auto d = json::Unmarshal<StreamData>(v->Data.bytes);
    benchmark::DoNotOptimize(d);
  }
  // Counts the message once per iteration, though its data is walked twice. SetLabel cannot be
  // used because this benchmark is registered without an Arg.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel("stream64k");
}

void BM_WriteValue_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  json::Value v = *json::Parse(text);
  size_t n = 0;
  for (auto _ : state) {
    // The output string is created anew each pass, so its allocation is part of the measured time.
    std::string out = json::Write(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput is based on the length written, which need not equal that of the input text.
  SetLabel(state, n);
}

void BM_WriteValue_Nlohmann(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  nlohmann::json v = nlohmann::json::parse(text);
  size_t n = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  SetLabel(state, n);
}

void BM_WriteTyped_Ours(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  Envelope e = *json::Unmarshal<Envelope>(text);
  size_t n = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(e);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  SetLabel(state, n);
}

void BM_WriteTypedNested_Ours(benchmark::State& state) {
  Envelope e = *json::Unmarshal<Envelope>(StreamText());
  StreamData d = *json::Unmarshal<StreamData>(e.Data.bytes);
  size_t n = 0;
  for (auto _ : state) {
    // The inner record must be written first, because the envelope embeds these bytes as its data.
    e.Data.bytes = json::Marshal(d);
    std::string out = json::Marshal(e);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel("stream64k");
}

// Arg(0) selects the small message and Arg(1) the stream packet.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseValue_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseValue_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_Skip_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseTyped_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseTypedNested_Ours);
BENCHMARK(BM_WriteValue_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteValue_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteTyped_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteTypedNested_Ours);

}  // namespace

int main(int argc, char** argv) {
  // Without this, glibc gives the heap top back to the kernel after every
  // freed 64 KiB buffer and takes it again on the next malloc (a brk pair and
  // a TLB flush per message), which swamps both implementations equally.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Each heap extension asks for 1 MiB more than needed, so later allocations seldom have to grow
  // it again.
  mallopt(M_TOP_PAD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over ends the program with status 1
  // before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
