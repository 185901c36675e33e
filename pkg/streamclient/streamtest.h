// Test support for the streams package: recording senders and a latch.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/mutex.h"
#include "pkg/kuvrpc/streamtypes.h"
#include "pkg/rt/rttest.h"
#include "pkg/streamclient/streamclient.h"

namespace streamclient::streamtest {

inline constexpr auto kWait = std::chrono::seconds(20);

// Collects what is sent through it, synchronously, in order.
template <typename Pk>
class Recording {
 public:
  void Add(Pk pk) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    got_.push_back(std::move(pk));
    cv_.NotifyAll();
  }
  std::vector<Pk> Got() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return got_;
  }
  // Waits until at least n have been sent; false after kWait.
  bool WaitCount(size_t n) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return got_.size() >= n; });
  }
  // Waits until one of those sent satisfies pred; false after kWait. Each
  // wake-up looks only at what came since the last, so a long recording
  // does not make every wait quadratic.
  template <typename Pred>
  bool WaitFor(Pred pred) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    size_t from = 0;
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) {
      if (from > got_.size()) from = 0;  // cleared meanwhile
      for (; from < got_.size(); ++from) {
        if (pred(got_[from])) return true;
      }
      return false;
    });
  }
  void Clear() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    got_.clear();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Pk> got_ GUARDED_BY(mu_);
};

class RecordingAckSender : public AckSender, public Recording<kuvrpc::CommandStreamAckData> {
 public:
  void SendAck(kuvrpc::CommandStreamAckData ack) override { Add(std::move(ack)); }
};

class RecordingDataSender : public DataSender, public Recording<kuvrpc::CommandStreamData> {
 public:
  void SendData(kuvrpc::CommandStreamData pk) override { Add(std::move(pk)); }
};

using rt::rttest::Gate;  // a one-shot latch

// A data packet carrying text at seq.
inline kuvrpc::CommandStreamData DataPk(const std::string& id, int64_t seq, const std::string& text, bool eof = false) {
  kuvrpc::CommandStreamData pk;
  pk.Id = id;
  pk.Seq = seq;
  pk.Data64 = base::Base64Encode(text);
  pk.Eof = eof;
  return pk;
}

}  // namespace streamclient::streamtest
