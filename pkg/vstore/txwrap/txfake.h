// A scripted in-memory store for tests of code that runs transactions.
//
// FakeDB hands out FakeTx transactions that log every call ("begin",
// "exec <query>", "query <query>", "commit", "rollback") into the DB's log
// and answer queries from a table of canned results keyed by query text.
// Not thread-safe: one test thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/vstore/txwrap/txwrap.h"

namespace txwrap {

struct FakeStore {
  std::vector<std::string> log;
  std::map<std::string, std::vector<Row>, std::less<>> rows;  // by query text
  std::map<std::string, base::Error, std::less<>> failing;    // by query text, or "commit"/"begin"
};

class FakeTx : public Tx {
 public:
  explicit FakeTx(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}

  base::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    store_->log.push_back("exec " + std::string(query));
    if (auto e = Failing(query)) return *e;
    return ExecResult{static_cast<int64_t>(args.size()), 0};
  }
  base::Result<ExecResult> NamedExec(std::string_view query, const NamedArgs& args) override {
    store_->log.push_back("namedexec " + std::string(query));
    if (auto e = Failing(query)) return *e;
    return ExecResult{static_cast<int64_t>(args.size()), 0};
  }
  base::Result<std::vector<Row>> Query(std::string_view query, const Args&) override {
    store_->log.push_back("query " + std::string(query));
    if (auto e = Failing(query)) return *e;
    auto it = store_->rows.find(query);
    if (it == store_->rows.end()) return std::vector<Row>{};
    return it->second;
  }
  base::Result<> Commit() override {
    store_->log.push_back("commit");
    if (auto e = Failing("commit")) return *e;
    return {};
  }
  base::Result<> Rollback() override {
    store_->log.push_back("rollback");
    return {};
  }

 private:
  std::optional<base::Error> Failing(std::string_view key) const {
    auto it = store_->failing.find(key);
    if (it == store_->failing.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<FakeStore> store_;
};

class FakeDB : public DB {
 public:
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

  base::Result<std::unique_ptr<Tx>> BeginTx(const rt::Context&) override {
    store->log.push_back("begin");
    auto it = store->failing.find("begin");
    if (it != store->failing.end()) return it->second;
    return std::unique_ptr<Tx>(new FakeTx(store));
  }
};

}  // namespace txwrap
