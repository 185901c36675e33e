// The channel's own cost, without sockets or an endpoint around it: what a
// change to its lock or its wake-ups adds to every message.
//
//   BM_ChanTrySendRecv        one thread: a TrySend and a TryRecv, uncontended
//                             (the lock taken and given back twice)
//   BM_ChanPingPong           two threads, one value in flight each way:
//                             a blocking Send/Recv pair per hop
//   BM_ChanStream/C           a producer and a consumer through a channel of
//                             capacity C: values per second
//   BM_SelectorTwoChannels    a Selector waiting on two channels fed by two
//                             producers
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "pkg/rt/chan.h"

namespace {

void BM_ChanTrySendRecv(benchmark::State& state) {
  rt::ChanPtr<int64_t> ch = rt::MakeChan<int64_t>(64);
  int64_t sum = 0;
  for (auto _ : state) {
    (void)ch->TrySend(1);
    rt::RecvResult<int64_t> r = ch->TryRecv();
    sum += *r;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanTrySendRecv);

void BM_ChanPingPong(benchmark::State& state) {
  rt::ChanPtr<int64_t> ping = rt::MakeChan<int64_t>(1);
  rt::ChanPtr<int64_t> pong = rt::MakeChan<int64_t>(1);
  std::thread echo([&] {
    while (std::optional<int64_t> v = ping->Recv()) (void)pong->Send(*v);
    pong->Close();
  });
  for (auto _ : state) {
    (void)ping->Send(1);
    benchmark::DoNotOptimize(pong->Recv());
  }
  ping->Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

void BM_ChanStream(benchmark::State& state) {
  rt::ChanPtr<int64_t> ch = rt::MakeChan<int64_t>(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    int64_t sum = 0;
    while (std::optional<int64_t> v = ch->Recv()) sum += *v;
    benchmark::DoNotOptimize(sum);
  });
  for (auto _ : state) (void)ch->Send(1);
  ch->Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanStream)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

void BM_SelectorTwoChannels(benchmark::State& state) {
  rt::ChanPtr<int64_t> a = rt::MakeChan<int64_t>(32);
  rt::ChanPtr<int64_t> b = rt::MakeChan<int64_t>(32);
  auto produce = [](const rt::ChanPtr<int64_t>& ch) {
    while (ch->Send(1) == rt::ChanStatus::kOk) {
    }
  };
  std::thread pa(produce, a);
  std::thread pb(produce, b);
  int64_t sum = 0;
  rt::Selector sel;
  sel.OnRecv(a, [&](std::optional<int64_t> v) { sum += v.value_or(0); });
  sel.OnRecv(b, [&](std::optional<int64_t> v) { sum += v.value_or(0); });
  for (auto _ : state) sel.Wait();
  a->Close();
  b->Close();
  pa.join();
  pb.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectorTwoChannels)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
