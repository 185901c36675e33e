// The real `kuv connserver --router` (KUV_BINARY, default the build's) under
// the loads one local client or a few can make, with a host of the
// benchmark's own on its standard streams (connharness::PacketHost); a fresh
// server for every run.
//
//   BM_Burst/<to>        3,000 requests written at once by one local client,
//                        to the server's own route ("conn:c1", to=0) or to
//                        the host ("vornsrv", to=1): items_per_second, and
//                        the host's latency to conn:c1 meanwhile
//   BM_HostLatency/<load> the host's "remotegetinfo" to conn:c1, one after
//                        the other with a 2 s time-out, while the load runs:
//                        p50 and p99 in microseconds, the slowest in ms, the
//                        calls that failed, the server's peak threads and RSS
//                          0 idle (the floor)
//                          1 40 local links each opening 100 "streamtest"
//                            streams and closing at once
//                          2 4 peers flooding "$control" unauthenticated, 2 s
//                          3 100 local readers of /dev/zero that vanish after
//                            their first packet
//                          4 20,000 ended streams and 100,000 stray stream ids,
//                            each client with a few messages in flight
//                          5 a reader pausing 1 s during 3 "streamtest" streams
//   BM_HostPaused/<load> the host reads nothing for 3 s while the load runs,
//                        then reads again: the server's peak RSS, and how
//                        long the host's first request to conn:c1 then takes
//                          0 30 "remotefilestream" of /dev/zero to the host,
//                            8 MiB windows
//                          1 one local client sending 10 x 48 MiB "setmeta"
//                            to the host
//                          2 20 listings of a 50,000-entry directory
//                          3 a 10 MiB `kuv file write` behind 2 MB queued
//
// Run it before and after a change, in one run each, side by side.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "pkg/base/uuid.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/kuvutil/sockettest.h"
#include "pkg/testutil/tempdir.h"
#include "tests/connharness/connharness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using connharness::LoadProbe;
using connharness::PacketHost;
using LocalClient = kuvutil::sockettest::LinePeer;

constexpr auto kHostTimeout = 2s;
constexpr int kBurst = 3000;

// A connection server under a host of the benchmark's own, in a home of its
// own; gone with the value.
struct Server {
  testutil::TempDir dir;
  std::string home, sock;
  std::unique_ptr<PacketHost> host;

  explicit Server(const std::string& kuv) {
    home = dir / "home";
    sock = home + "/.vornterm/vorn-remote.sock";
    std::filesystem::create_directories(home);
    host = std::make_unique<PacketHost>(std::vector<std::string>{kuv, "connserver", "--router", "--conn", "c1"},
                                        std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"});
    (void)host->WaitForRoute("conn:c1");
    for (auto until = Clock::now() + 20s; Clock::now() < until && !LocalClient(sock, 1s).ok();) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // A local client authenticated with a token of conn's; its route in *route.
  std::unique_ptr<LocalClient> Client(const std::string& conn = "", std::string* route = nullptr) {
    auto c = std::make_unique<LocalClient>(sock, 20s);
    c->Send(fmt::format(R"({{"command":"authenticate","reqid":"a","route":"$control","data":"{}"}})",
                        PacketHost::ClientToken(conn)));
    auto answer = c->Response("a");
    if (route != nullptr && answer) {
      auto rtn = json::Unmarshal<kuvrpc::CommandAuthenticateRtnData>(answer->Data.bytes);
      *route = rtn ? rtn->RouteId : "";
    }
    return c;
  }
  pid_t pid() const { return host->pid(); }
};

bool FindKuv(benchmark::State& state, std::string* kuv) {
  *kuv = benchutil::KuvBinary(KUV_DEFAULT_BINARY);
  if (!kuv->empty()) return true;
  state.SkipWithError("no kuv binary (set KUV_BINARY)");
  for (auto _ : state) {
  }
  return false;
}

void ReportProbe(benchmark::State& state, LoadProbe& probe) {
  probe.Stop();
  benchutil::SetPercentiles(state, probe.latenciesUs);
  state.counters["slowest_ms"] = static_cast<double>(probe.slowest.count()) / 1000.0;
  state.counters["failed"] = static_cast<double>(probe.failures);
  state.counters["threads_max"] = static_cast<double>(probe.maxThreads);
  state.counters["rss_max_mib"] = static_cast<double>(probe.maxRssKiB) / 1024.0;
}

std::string Lines(int n, const std::function<std::string(int)>& line) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line(i) + "\n";
  return s;
}

std::string FileStream(const std::string& reqId, const std::string& path, int64_t rwnd, const std::string& reader) {
  return connharness::FileStreamRequest(reqId, "conn:c1", path, base::UUID::NewV4().String(), rwnd, reader);
}

void BM_Burst(benchmark::State& state) {
  std::string kuv;
  if (!FindKuv(state, &kuv)) return;
  const bool toHost = state.range(0) == 1;
  for (auto _ : state) {
    Server s(kuv);
    auto client = s.Client();
    const std::string burst = Lines(kBurst, [&](int i) {
      return toHost ? fmt::format(R"({{"command":"getmeta","reqid":"b{}","data":{{"oref":"block:x"}}}})", i)
                    : fmt::format(R"({{"command":"remotegetinfo","reqid":"b{}","route":"conn:c1"}})", i);
    });
    LoadProbe probe(*s.host, "conn:c1", kHostTimeout);
    const auto t0 = Clock::now();
    std::thread writer([&] { benchutil::WriteAll(client->fd(), burst); });
    for (int answered = 0; answered < kBurst;) {
      auto m = client->NextMsg();
      if (!m) break;
      answered += m->ResId.starts_with("b");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    state.SetIterationTime(secs);
    state.counters["burst_per_s"] = kBurst / secs;
    ReportProbe(state, probe);
  }
}
BENCHMARK(BM_Burst)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs one load of BM_HostLatency to its end.
void RunLoad(Server& s, int load) {
  switch (load) {
    case 0:
      std::this_thread::sleep_for(2s);
      break;
    case 1: {
      std::vector<std::unique_ptr<LocalClient>> links;
      for (int i = 0; i < 40; ++i) links.push_back(s.Client(fmt::format("t{}", i % 4)));
      for (int i = 0; i < 40; ++i) {
        benchutil::WriteAll(links[i]->fd(), Lines(100, [&](int j) {
                              return fmt::format(R"({{"command":"streamtest","reqid":"l{}s{}","route":"conn:c1"}})", i, j);
                            }));
      }
      links.clear();
      std::this_thread::sleep_for(3s);
      break;
    }
    case 2: {
      const std::string junk = Lines(64, [](int i) {
        return fmt::format(R"({{"command":"junk","reqid":"j{}","route":"$control","data":"x"}})", i);
      });
      const auto end = Clock::now() + 2s;
      std::vector<std::thread> flooders;
      for (int t = 0; t < 4; ++t) {
        flooders.emplace_back([&] {
          while (Clock::now() < end) {
            LocalClient c(s.sock, 1s);
            const timeval sendWait{0, 200 * 1000};
            (void)::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof(sendWait));
            while (c.ok() && Clock::now() < end && ::send(c.fd(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
            }
          }
        });
      }
      for (auto& t : flooders) t.join();
      break;
    }
    case 3:
      for (int i = 0; i < 100; ++i) {
        std::string route;
        auto c = s.Client(fmt::format("r{}", i % 4), &route);
        c->Send(FileStream(fmt::format("cat{}", i), "/dev/zero", 65536, route));
        while (auto m = c->NextMsg()) {
          if (m->Command == "streamdata") break;
        }
      }
      break;
    case 4: {
      std::string route;
      auto reader = s.Client("", &route);
      auto acks = s.Client(), strays = s.Client();
      (void)connharness::EndStreams(*reader, *acks, route, "conn:c1", "e", 20000, 15);
      (void)connharness::SendStrayStreamIds(*strays, "conn:c1", "s", 100000, 30);
      break;
    }
    case 5: {
      auto c = s.Client();
      benchutil::WriteAll(c->fd(), Lines(3, [](int i) {
                            return fmt::format(R"({{"command":"streamtest","reqid":"st{}","route":"conn:c1"}})", i);
                          }));
      std::this_thread::sleep_for(1s);
      for (int ended = 0; ended < 3;) {
        auto m = c->NextMsg();
        if (!m) break;
        ended += m->ResId.starts_with("st") && !m->Cont;
      }
      break;
    }
  }
}

void BM_HostLatency(benchmark::State& state) {
  std::string kuv;
  if (!FindKuv(state, &kuv)) return;
  for (auto _ : state) {
    Server s(kuv);
    LoadProbe probe(*s.host, "conn:c1", kHostTimeout);
    const auto t0 = Clock::now();
    RunLoad(s, static_cast<int>(state.range(0)));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    ReportProbe(state, probe);
  }
}
BENCHMARK(BM_HostLatency)->DenseRange(0, 5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HostPaused(benchmark::State& state) {
  std::string kuv;
  if (!FindKuv(state, &kuv)) return;
  const int load = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Server s(kuv);
    // The host gives every stream up at its first packet.
    s.host->SetTap([&](const kuvutil::RpcMessage& m) {
      if (m.Command != "streamdata") return m.ResId.starts_with("ls");
      auto pk = json::Unmarshal<kuvrpc::CommandStreamData>(m.Data.bytes);
      if (pk) {
        kuvutil::RpcMessage cancel{.Command = "streamdataack", .Route = "conn:c1"};
        cancel.Data.bytes = fmt::format(R"({{"id":"{}","seq":{},"rwnd":0,"cancel":true}})", pk->Id, pk->Seq);
        s.host->Send(cancel);
      }
      return true;
    });
    if (load == 2) {
      const std::string big = s.home + "/big", one = big + "/" + std::string(100, 'a');
      std::filesystem::create_directories(big);
      std::ofstream(one).close();
      for (int i = 1; i < 50000; ++i) (void)::link(one.c_str(), fmt::format("{}/{:0>100}", big, i).c_str());
    }
    auto client = s.Client("c1");
    s.host->Pause();
    std::thread sender;
    std::unique_ptr<connharness::Child> write;
    switch (load) {
      case 0:
        benchutil::WriteAll(client->fd(), Lines(30, [](int i) {
                              return FileStream(fmt::format("z{}", i), "/dev/zero", 8 << 20, "vornsrv");
                            }));
        break;
      case 1:
        sender = std::thread([&] {
          const std::string msg = R"({"command":"setmeta","route":"vornsrv","data":{"oref":"block:x","meta":{"big":")" +
                                  std::string(48 << 20, 'x') + "\"}}}\n";
          for (int i = 0; i < 10; ++i) benchutil::WriteAll(client->fd(), msg);
        });
        break;
      case 2:
        for (int i = 0; i < 20; ++i) {
          kuvutil::RpcMessage req{.Command = "remotelistentries", .ReqId = fmt::format("ls{}", i), .Timeout = 60000,
                                  .Route = "conn:c1", .Source = "vornsrv"};
          req.Data.bytes = R"({"path":"~/big"})";
          s.host->Send(req);
        }
        break;
      case 3: {
        benchutil::WriteAll(client->fd(), Lines(64, [](int) {
                              return R"({"command":"setmeta","route":"vornsrv","data":{"oref":"block:x","meta":{"k":")" +
                                     std::string(32 * 1024, 'f') + "\"}}}";
                            }));
        write = std::make_unique<connharness::Child>(
            std::vector<std::string>{kuv, "file", "write", "kuv://c1/~/big.bin"},
            std::vector<std::string>{"HOME=" + s.home, "PATH=/usr/bin:/bin",
                                     "VORNTERM_JWT=" + PacketHost::ClientToken("c1", s.sock)});
        (void)write->WriteStdin(std::string(10 << 20, 'w'));
        write->CloseStdin();
        break;
      }
    }
    std::this_thread::sleep_for(3s);
    state.counters["rss_peak_mib"] = static_cast<double>(connharness::ProcStatusNumber(s.pid(), "VmHWM:")) / 1024.0;
    s.host->Resume();
    const auto t0 = Clock::now();
    auto first = s.host->Call("conn:c1", "remotegetinfo", "", 60s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["first_answer_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!first) state.counters["failed"] = 1;
    if (write) state.counters["file_write_exit"] = write->Wait();
    ::shutdown(client->fd(), SHUT_RDWR);
    if (sender.joinable()) sender.join();
  }
}
BENCHMARK(BM_HostPaused)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
