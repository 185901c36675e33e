// Byte streams between two real endpoints, joined by channels (which may
// reorder and duplicate packets) or by a Unix socket pair with line framing.
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/base/io.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/kuvutil/rpcio.h"
#include "pkg/rt/task.h"
#include "pkg/streamclient/broker.h"
#include "pkg/streamclient/streamtest.h"
#include "pkg/testutil/waituntil.h"

namespace streamclient {
namespace {

using streamtest::kWait;

enum class Transport { kChannels, kMangledChannels, kSocket };

std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::kChannels: return "channels";
    case Transport::kMangledChannels: return "reordering and duplicating channels";
    case Transport::kSocket: return "socket pair";
  }
  return "?";
}

// Two endpoints: R reads streams, W writes them.
class EndpointPair {
 public:
  explicit EndpointPair(Transport t) {
    R = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:reader"}, nullptr, "reader");
    W = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:writer"}, nullptr, "writer");
    if (t == Transport::kSocket) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) base::Panic("socketpair failed");
      Attach(R, fds_[0]);
      Attach(W, fds_[1]);
    } else {
      const bool mangle = t == Transport::kMangledChannels;
      Pump(W, R, mangle, 1);
      Pump(R, W, mangle, 2);
    }
  }
  ~EndpointPair() {
    R->InputCh->Close();
    W->InputCh->Close();
    wg_.Wait();
    if (fds_[0] >= 0) {
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
  }
  Broker& RB() { return *R->StreamBroker(); }
  Broker& WB() { return *W->StreamBroker(); }

  std::shared_ptr<kuvutil::KuvRpc> R, W;

 private:
  // Moves messages from one endpoint to the other. Mangled: whatever is
  // waiting is sent in a shuffled order, and one in four messages twice.
  void Pump(std::shared_ptr<kuvutil::KuvRpc> from, std::shared_ptr<kuvutil::KuvRpc> to, bool mangle, int seed) {
    wg_.Add(1);
    rt::Go("e2e:pump", [this, from, to, mangle, seed] {
      std::mt19937 rng(seed);
      while (std::optional<std::string> first = from->OutputCh->Recv()) {
        std::vector<std::string> batch{std::move(*first)};
        while (mangle && batch.size() < 8) {
          rt::RecvResult<std::string> more = from->OutputCh->TryRecv();
          if (!more) break;
          batch.push_back(std::move(*more));
        }
        if (mangle) {
          std::shuffle(batch.begin(), batch.end(), rng);
          for (size_t i = 0, n = batch.size(); i < n; ++i) {
            if (rng() % 4 == 0) batch.push_back(batch[i]);
          }
        }
        for (std::string& msg : batch) {
          if (to->InputCh->Send(baseds::RpcInputChType{std::move(msg), 0}) == rt::ChanStatus::kClosed) break;
        }
      }
      wg_.Done();
    });
  }

  void Attach(const std::shared_ptr<kuvutil::KuvRpc>& rpc, int fd) {
    wg_.Add(2);
    rt::Go("e2e:writer", [this, rpc, fd] {
      base::FdWriter w(fd);
      (void)kuvutil::AdaptOutputChToStream(rpc->OutputCh, w);
      ::shutdown(fd, SHUT_WR);
      wg_.Done();
    });
    rt::Go("e2e:reader", [this, rpc, fd] {
      base::FdReader r(fd);
      (void)kuvutil::AdaptStreamToMsgCh(r, rpc->InputCh);
      wg_.Done();
    });
  }

  int fds_[2] = {-1, -1};
  rt::WaitGroup wg_;
};

// Deterministic bytes of a stream.
std::string Chunk(uint64_t index, size_t size) {
  std::mt19937_64 gen(index);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return s;
}

struct Sum {
  uint64_t hash = base::kFnv64Offset;
  int64_t size = 0;
  void Add(std::string_view s) {
    hash = base::Fnv1a64(s, hash);
    size += static_cast<int64_t>(s.size());
  }
  friend bool operator==(const Sum&, const Sum&) = default;
};

// Small writes keep many packets in flight, for the mangling pumps to reorder.
constexpr int64_t kChunk = 8192;

// Writes chunks of kChunk bytes until total bytes are written or Write fails, then
// closes with closeErr; returns what was handed to Write successfully and the
// first error's text.
std::future<std::pair<Sum, std::string>> WriteStream(std::shared_ptr<Writer> w, int64_t total,
                                                     std::optional<base::Error> closeErr = std::nullopt) {
  return std::async(std::launch::async, [w, total, closeErr] {
    Sum sum;
    std::string err;
    for (uint64_t i = 0; sum.size < total; ++i) {
      std::string c = Chunk(i, static_cast<size_t>(std::min<int64_t>(kChunk, total - sum.size)));
      base::Result<size_t> n = w->Write(c);
      if (!n) {
        err = n.error().message();
        break;
      }
      sum.Add(c);
    }
    (void)w->CloseWithError(closeErr);
    return std::make_pair(sum, err);
  });
}

// Reads until an error or until limit bytes; the bytes' sum and the error.
std::pair<Sum, std::string> ReadStream(Reader& r, int64_t limit = INT64_MAX) {
  Sum sum;
  std::string buf(65536, '\0');
  while (sum.size < limit) {
    base::Result<size_t> n = r.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(65536, limit - sum.size)));
    if (!n) return {sum, n.error().message()};
    sum.Add(std::string_view(buf.data(), *n));
  }
  return {sum, ""};
}

// The first n bytes WriteStream sends.
Sum PrefixSum(int64_t n) {
  Sum sum;
  for (uint64_t i = 0; sum.size < n; ++i) {
    std::string c = Chunk(i, kChunk);
    sum.Add(std::string_view(c).substr(0, static_cast<size_t>(std::min<int64_t>(kChunk, n - sum.size))));
  }
  return sum;
}

constexpr int64_t k10MiB = 10 << 20;

TEST(StreamEndToEndTest, TenMiBArriveIntactWhateverTheTransportAndWindow) {
  struct Case {
    Transport transport;
    int64_t window;
  };
  const Case kCases[] = {
      {Transport::kChannels, 65536},        {Transport::kChannels, 262144},
      {Transport::kMangledChannels, 65536}, {Transport::kMangledChannels, 262144},
      {Transport::kSocket, 65536},          {Transport::kSocket, 262144},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{}, window {}", TransportName(c.transport), c.window));
    EndpointPair p(c.transport);
    auto [reader, meta] = p.RB().CreateStreamReader("proc:reader", "proc:writer", c.window);
    auto writer = p.WB().CreateStreamWriter(meta);
    ASSERT_TRUE(writer);
    auto written = WriteStream(*writer, k10MiB);
    auto [got, err] = ReadStream(*reader);
    EXPECT_EQ(err, "EOF");
    ASSERT_EQ(written.wait_for(kWait), std::future_status::ready);
    auto [sent, werr] = written.get();
    EXPECT_EQ(werr, "");
    EXPECT_EQ(sent.size, k10MiB);
    EXPECT_EQ(got, sent);
    (void)reader->Close();
  }
}

TEST(StreamEndToEndTest, ReaderClosingEarlyCancelsTheWriter) {
  for (Transport t : {Transport::kChannels, Transport::kSocket}) {
    SCOPED_TRACE(TransportName(t));
    EndpointPair p(t);
    auto [reader, meta] = p.RB().CreateStreamReader("proc:reader", "proc:writer", 65536);
    auto writer = p.WB().CreateStreamWriter(meta);
    ASSERT_TRUE(writer);
    auto written = WriteStream(*writer, k10MiB);
    auto [got, err] = ReadStream(*reader, 100000);
    EXPECT_EQ(err, "");
    EXPECT_EQ(got, PrefixSum(100000));
    EXPECT_EQ(reader->Close().error().message(), "io: read/write on closed pipe");
    ASSERT_EQ(written.wait_for(kWait), std::future_status::ready);
    auto [sent, werr] = written.get();
    EXPECT_EQ(werr, "stream cancelled");
    EXPECT_LT(sent.size, k10MiB);
    EXPECT_TRUE((*writer)->GetAckState().canceled);
  }
}

TEST(StreamEndToEndTest, WriterErrorEndsTheStreamWithItsText) {
  for (Transport t : {Transport::kMangledChannels, Transport::kSocket}) {
    SCOPED_TRACE(TransportName(t));
    EndpointPair p(t);
    auto [reader, meta] = p.RB().CreateStreamReader("proc:reader", "proc:writer", 262144);
    auto writer = p.WB().CreateStreamWriter(meta);
    ASSERT_TRUE(writer);
    auto written = WriteStream(*writer, 1 << 20, base::Error("error reading file \"/x\": input/output error"));
    auto [got, err] = ReadStream(*reader);
    EXPECT_EQ(err, "stream error: error reading file \"/x\": input/output error");
    EXPECT_LE(got.size, 1 << 20);
    EXPECT_EQ(got, PrefixSum(got.size));  // what came is the stream's start
    // The error follows the last bytes at once; where the transport keeps
    // the order, every byte sent before it is read before it.
    if (t == Transport::kSocket) {
      EXPECT_EQ(got.size, 1 << 20);
    }
    ASSERT_EQ(written.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(written.get().second, "");
    (void)reader->Close();
  }
}

// The broker takes an endpoint's inbound packets into a bounded queue. While
// its receive worker is held up, the endpoint's loop waits with the next
// packet, the endpoint's input fills and a router's offer of more
// (SendRpcMessage, the in-process link's way in) is refused: packets wait
// where they are, none dropped, none overtaking another.
TEST(StreamEndToEndTest, InboundPacketsPastTheBrokersBoundWaitInOrderAndPushBack) {
  auto rpc = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:writer"}, nullptr, "writer");
  // A writer that holds up the receive worker at its first acknowledgement.
  class SlowWriter : public StreamWriter, public streamtest::Recording<int64_t> {
   public:
    bool RecvAck(const kuvrpc::CommandStreamAckData& ack) override {
      if (ack.Seq == 1) {
        held.Open();
        (void)release.Pass();
      }
      Add(ack.Seq);
      return false;
    }
    streamtest::Gate held, release;
  };
  auto writer = std::make_shared<SlowWriter>();
  std::shared_ptr<Broker> broker = rpc->StreamBroker();
  ASSERT_TRUE(broker->AttachStreamWriter(kuvrpc::StreamMeta{"s", 0, "proc:reader", "proc:writer"}, writer));
  std::atomic<int> rooms{0};
  rpc->SetRoomCallback([&] { ++rooms; });
  auto ack = [](int64_t seq) {
    return fmt::format(R"({{"command":"streamdataack","data":{{"id":"s","seq":{},"rwnd":0}}}})", seq);
  };
  // Offers acknowledgements from seq on until one is refused while the
  // loop waits for the broker; the next seq to offer.
  auto offerUntilPushedBack = [&](int64_t seq) {
    for (;;) {
      if (seq > static_cast<int64_t>(4 * kMaxRecvQueueItems)) {
        ADD_FAILURE() << "the broker took " << seq << " packets without pushing back";
        return seq;
      }
      // Looked at before the offer: the room may come back before a refusal
      // is seen.
      const int before = rooms.load();
      std::string msg = ack(seq);
      if (rpc->SendRpcMessage(std::move(msg), baseds::NoLinkId, "")) {
        ++seq;
        continue;
      }
      if (broker->GetCounts().recvProducersWaiting == 1) return seq;
      // Refused only because the loop is behind: wait for its room.
      EXPECT_TRUE(testutil::WaitUntil(
          [&] { return rooms.load() > before || broker->GetCounts().recvProducersWaiting == 1; }, kWait,
          "room in the endpoint's input"));
    }
  };
  int64_t next = offerUntilPushedBack(1);
  ASSERT_TRUE(writer->held.Pass());
  Broker::Counts c = broker->GetCounts();
  EXPECT_EQ(c.recvQueued, kMaxRecvQueueItems);
  EXPECT_EQ(c.recvProducersWaiting, 1u);
  EXPECT_LT(static_cast<size_t>(next), kMaxRecvQueueItems + 2 * kuvutil::kRpcChSize + 16);
  writer->release.Open();
  // Once the worker moves, everything waiting and everything after goes on.
  const int64_t last = next + 100;
  while (next <= last) {
    const int before = rooms.load();
    std::string msg = ack(next);
    if (rpc->SendRpcMessage(std::move(msg), baseds::NoLinkId, "")) {
      ++next;
    } else {
      ASSERT_TRUE(testutil::WaitUntil([&] { return rooms.load() > before; }, kWait, "room in the endpoint's input"));
    }
  }
  ASSERT_TRUE(writer->WaitCount(static_cast<size_t>(last)));
  std::vector<int64_t> got = writer->Got();
  std::vector<int64_t> want(static_cast<size_t>(last));
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_TRUE(got == want) << "packets were lost or reordered: " << got.size() << " of " << want.size();
  rpc->InputCh->Close();
}

TEST(StreamEndToEndTest, StoppedEndpointEndsItsBrokerWorkersDespiteAStalledSend) {
  // Nobody reads this endpoint's output (one slot), so its broker's second
  // send stalls.
  auto out = rt::MakeChan<std::string>(1);
  auto rpc = kuvutil::MakeKuvRpcWithChannels(nullptr, out, kuvrpc::RpcContext{.RouteId = "proc:lonely"}, nullptr,
                                             "lonely");
  std::shared_ptr<Broker> broker = rpc->StreamBroker();
  for (int i = 0; i < 3; ++i) (void)broker->CreateStreamReader("proc:lonely", "conn:nowhere", 100).first->Close();
  for (auto start = std::chrono::steady_clock::now(); out->Len() < 1 && std::chrono::steady_clock::now() - start < kWait;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(out->Len(), 1u);
  rpc->InputCh->Send(baseds::RpcInputChType{R"({"command":"streamdata","data":{"id":"x","seq":0}})", 0});
  rpc->InputCh->Close();
  EXPECT_TRUE(broker->WaitFor(kWait));
  // What was queued before the stop is still handed out, then the end.
  EXPECT_TRUE(rpc->RecvRpcMessage());
  EXPECT_FALSE(rpc->RecvRpcMessage());
}

}  // namespace
}  // namespace streamclient
