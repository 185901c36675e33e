// Test support for the job manager's tests: a peer on the job socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/uuid.h"
#include "pkg/testutil/linesocket.h"

namespace jobmanager::jobpeertest {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(10);

// The bytes at [off, off+n) of a stream of 16-byte records, each the decimal
// offset of its first byte in 15 digits and a newline (what `seq -f %015.0f
// 0 16 N` writes): any lost, repeated or misplaced byte shows at its offset.
inline std::string Pattern(int64_t off, int64_t n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) + 32);
  const int64_t first = off / 16 * 16;
  char rec[32];
  for (int64_t at = first; at < off + n; at += 16) {
    std::snprintf(rec, sizeof rec, "%015lld\n", static_cast<long long>(at));
    out += rec;
  }
  return out.substr(static_cast<size_t>(off - first), static_cast<size_t>(n));
}

// A peer on a job socket that plays both the connection server's router
// (it answers "authenticatejobmanager") and the host's reader (it takes
// "streamdata" at the offsets they name and acknowledges each packet at
// once), for the job manager's unit and end-to-end tests.
class Peer {
 public:
  explicit Peer(const std::string& path) : fd_(testutil::ConnectUnix(path).release()), ok_(fd_ >= 0) {
    if (ok_) reader_ = std::thread([this] { readLoop(); });
  }
  ~Peer() {
    Close();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

  // Whether the peer sees its end of file (the job manager closed it).
  bool WaitClosed(std::chrono::seconds wait = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return eof_; });
  }

  // A call; returns {error text, data}.
  std::pair<std::string, json> Call(const std::string& command, const json& data, const std::string& route = "") {
    std::string reqId = base::UUID::NewV4().String();
    json msg = {{"command", command}, {"reqid", reqId}, {"data", data}};
    if (!route.empty()) msg["route"] = route;
    sendMessage(msg);
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return responses_.count(reqId) > 0 || eof_; })) return {"timeout", {}};
    if (!responses_.count(reqId)) return {"eof", {}};
    json r = responses_[reqId];
    return {r.value("error", ""), r.contains("data") ? r["data"] : json()};
  }

  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int64_t OutputEnd() {
    std::lock_guard lk(mu_);
    return base_ + static_cast<int64_t>(out_.size());
  }
  // Sets where the reader's bytes begin (what it already holds).
  void SetBase(int64_t base) {
    std::lock_guard lk(mu_);
    base_ = base;
  }
  // Forgets the end of stream seen, so WaitEof waits for the next one.
  void ResetEof() {
    std::lock_guard lk(mu_);
    streamEof_ = false;
  }
  bool WaitEof() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return streamEof_ || eof_; }) && streamEof_;
  }
  // Whether the output comes to satisfy pred (it is called with the lock held).
  bool WaitOutput(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return pred(out_) || eof_; }) && pred(out_);
  }
  bool WaitBytes(int64_t end) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return base_ + (int64_t)out_.size() >= end || eof_; }) &&
           base_ + (int64_t)out_.size() >= end;
  }
  std::optional<json> WaitExited() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return exited_.has_value(); })) return std::nullopt;
    return exited_;
  }
  int Gaps() {
    std::lock_guard lk(mu_);
    return gaps_;
  }
  // The seq of the first data packet of stream id (-1 before one came).
  int64_t FirstSeq(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = firstSeq_.find(id);
    return it == firstSeq_.end() ? -1 : it->second;
  }
  // Whether a stream's end is acknowledged with fin (the default).
  std::atomic<bool> finAck{true};
  // Data packets that came with a seq already passed (bytes sent twice).
  int Repeats() {
    std::lock_guard lk(mu_);
    return repeats_;
  }
  // Answer for "authenticatejobmanager".
  std::string authError;
  std::atomic<bool> ackData{true};
  // Holds the answer to "authenticatejobmanager" until ReleaseAuth.
  std::atomic<bool> holdAuth{false};
  // Whether an "authenticatejobmanager" is being held.
  bool WaitAuthHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return !heldAuthReqId_.empty() || eof_; }) && !heldAuthReqId_.empty();
  }
  // Whether an "authenticatejobmanager" is held now, without waiting.
  bool AuthHeld() {
    std::lock_guard lk(mu_);
    return !heldAuthReqId_.empty();
  }
  // Sends the held answer (authError, when set).
  void ReleaseAuth() {
    std::string reqId;
    {
      std::lock_guard lk(mu_);
      reqId.swap(heldAuthReqId_);
    }
    if (reqId.empty()) return;
    json r = {{"resid", reqId}};
    if (!authError.empty()) r["error"] = authError;
    sendMessage(r);
  }
  // Sends a call without waiting for its answer; its request id.
  std::string Post(const std::string& command, const json& data) {
    std::string reqId = base::UUID::NewV4().String();
    sendMessage({{"command", command}, {"reqid", reqId}, {"data", data}});
    return reqId;
  }
  // The answer to a posted call: {error text, data}.
  std::pair<std::string, json> Answer(const std::string& reqId) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return responses_.count(reqId) > 0 || eof_; })) return {"timeout", {}};
    if (!responses_.count(reqId)) return {"eof", {}};
    json r = responses_[reqId];
    return {r.value("error", ""), r.contains("data") ? r["data"] : json()};
  }
  // Whether the answer to a request has come, without waiting.
  bool HasAnswer(const std::string& reqId) {
    std::lock_guard lk(mu_);
    return responses_.count(reqId) > 0;
  }
  // Writes raw bytes; false once the socket refuses them.
  bool SendRaw(std::string_view bytes) {
    std::lock_guard lk(writeMu_);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return eof_;
  }
  // An acknowledgement of the peer's own making.
  void SendAck(const std::string& id, int64_t seq, int64_t rwnd, bool fin = false) {
    json ack = {{"id", id}, {"seq", seq}, {"rwnd", rwnd}};
    if (fin) ack["fin"] = true;
    sendMessage({{"command", "streamdataack"}, {"data", ack}});
  }

 private:
  void sendMessage(const json& msg) {
    std::string line = msg.dump() + "\n";
    std::lock_guard lk(writeMu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        handle(json::parse(line, nullptr, false));
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void handle(const json& m) {
    if (m.is_discarded()) return;
    std::string cmd = m.value("command", "");
    if (cmd.empty() && m.contains("resid")) {
      std::lock_guard lk(mu_);
      responses_[m["resid"].get<std::string>()] = m;
      cv_.notify_all();
      return;
    }
    if (cmd == "authenticatejobmanager" && holdAuth) {
      std::lock_guard lk(mu_);
      heldAuthReqId_ = m["reqid"].get<std::string>();
      cv_.notify_all();
    } else if (cmd == "authenticatejobmanager") {
      json r = {{"resid", m["reqid"]}};
      if (!authError.empty()) r["error"] = authError;
      sendMessage(r);
    } else if (cmd == "jobcmdexited") {
      {
        std::lock_guard lk(mu_);
        exited_ = m["data"];
        cv_.notify_all();
      }
      sendMessage({{"resid", m["reqid"]}});
    } else if (cmd == "streamdata") {
      const json& d = m["data"];
      int64_t seq = d.value("seq", int64_t{0});
      std::string id = d.value("id", "");
      std::string bytes;
      bool fin = false;
      {
        std::lock_guard lk(mu_);
        if (base_ < 0) base_ = seq;  // a reader that takes the stream from wherever it resumes
        int64_t have = base_ + static_cast<int64_t>(out_.size());
        if (d.contains("data64")) bytes = *base::Base64Decode(d["data64"].get<std::string>());
        if (!bytes.empty() && firstSeq_.count(id) == 0) firstSeq_[id] = seq;
        if (seq > have) {
          ++gaps_;  // a hole: bytes were lost
        } else if (seq + (int64_t)bytes.size() > have) {
          out_.append(bytes.substr(static_cast<size_t>(have - seq)));
        }
        if (!bytes.empty() && seq < have) ++repeats_;
        fin = d.value("eof", false) || d.contains("error");
        cv_.notify_all();
      }
      if (ackData) {
        // What this packet brings the reader to: a packet of an earlier
        // stream that came late changes nothing for this one.
        json ack = {{"id", id}, {"seq", seq + static_cast<int64_t>(bytes.size())}, {"rwnd", 65536}};
        if (fin && finAck) ack["fin"] = true;
        sendMessage({{"command", "streamdataack"}, {"data", ack}});
      }
      if (fin) {
        // Seen only once acknowledged, so a waiter's next request follows the fin.
        std::lock_guard lk(mu_);
        streamEof_ = true;
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread reader_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json> responses_;
  std::optional<json> exited_;
  std::string out_;
  int64_t base_ = 0;
  int gaps_ = 0;
  int repeats_ = 0;
  std::map<std::string, int64_t> firstSeq_;
  bool eof_ = false;
  bool streamEof_ = false;
  std::string heldAuthReqId_;
};

}  // namespace jobmanager::jobpeertest
