// Test support for the stream manager's tests: an offset-tagged byte pattern,
// a DataSender that records (and may acknowledge) packets, and their wait.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/mutex.h"
#include "pkg/jobmanager/jobpeertest.h"
#include "pkg/jobmanager/streammanager.h"
#include "pkg/testutil/waituntil.h"

namespace jobmanager::streamtest {

using jobpeertest::Pattern;

// testutil::WaitUntil with the generous limit these tests share.
inline testing::AssertionResult WaitUntil(const std::function<bool()>& pred, std::string_view what = "the condition") {
  return testutil::WaitUntil(pred, std::chrono::seconds(30), what);
}

class RecordingSender final : public DataSender {
 public:
  struct Packet {
    int64_t Seq = 0;
    std::string Data;  // decoded
    bool Eof = false;
    std::string Error;
  };

  // With autoAck, every data packet is acknowledged at once (on the sending
  // task) with the given window.
  void SetAutoAck(std::shared_ptr<StreamManager> sm, std::string id, int64_t rwnd) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ackTo_ = sm;
    ackId_ = std::move(id);
    ackRwnd_ = rwnd;
  }
  void SendData(kuvrpc::CommandStreamData pk) override EXCLUDES(mu_) {
    Packet p{pk.Seq, "", pk.Eof, pk.Error};
    if (!pk.Data64.empty()) p.Data = base::Base64Decode(pk.Data64).value_or("<bad base64>");
    std::shared_ptr<StreamManager> ackTo;
    kuvrpc::CommandStreamAckData ack;
    {
      base::MutexLock lock(mu_);
      if (!p.Data.empty()) {
        // The first packet sets where this reader starts.
        if (bytes_ > 0 && p.Seq != end_) ordered_ = false;
        end_ = p.Seq + static_cast<int64_t>(p.Data.size());
      }
      bytes_ += static_cast<int64_t>(p.Data.size());
      if (p.Eof || !p.Error.empty()) ++terminals_;
      if (keep_) packets_.push_back(p);
      ackTo = ackTo_.lock();
      ack = {ackId_, end_, ackRwnd_};
    }
    if (ackTo && !p.Data.empty()) ackTo->RecvAck(ack);
  }
  // Keep only the counters, not the packets (for long runs).
  void DropPackets() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    keep_ = false;
    packets_.clear();
  }
  std::vector<Packet> Packets() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return packets_;
  }
  int64_t End() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return end_;
  }
  int64_t Bytes() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return bytes_;
  }
  int Terminals() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return terminals_;
  }
  bool Ordered() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return ordered_;
  }
 private:
  base::Mutex mu_;
  std::vector<Packet> packets_ GUARDED_BY(mu_);
  bool keep_ GUARDED_BY(mu_) = true;
  int64_t end_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  int terminals_ GUARDED_BY(mu_) = 0;
  bool ordered_ GUARDED_BY(mu_) = true;
  std::weak_ptr<StreamManager> ackTo_ GUARDED_BY(mu_);
  std::string ackId_ GUARDED_BY(mu_);
  int64_t ackRwnd_ GUARDED_BY(mu_) = 0;
};

}  // namespace jobmanager::streamtest
