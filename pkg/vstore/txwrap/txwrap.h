// A small transaction wrapper over an SQL store.
//
// The store itself is abstract (DB, Tx): this system opens no database, so
// nothing here depends on one existing. TxWrap is the handle of one open
// transaction: it remembers the first error met (Err) and, once that is set,
// every further operation is a no-op that gives an empty or zero value. Each
// operation records a store error in Err. "No row" is not an error: Get gives
// false, the scalar getters their zero value, GetMap none.
//
// WithTx runs a function in a transaction: nested calls with a context from
// TxWrap::Context() join the open transaction, and only the outermost runner
// commits (or rolls back when Err is set, or on a panic, which continues).
//
// Thread safety: a TxWrap belongs to the task that runs the transaction and
// has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/rt/context.h"

namespace txwrap {

// A column value: NULL, integer, float, text, boolean or bytes.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, bool, Blob>;

// One result row: column names and their values, in select order.
struct Row {
  std::vector<std::string> Columns;
  std::vector<SqlValue> Values;
};

using Args = std::vector<SqlValue>;                    // positional ("?") arguments
using NamedArgs = std::map<std::string, SqlValue>;    // named (":name") arguments
using RowMap = std::map<std::string, SqlValue>;       // a row by column name

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// The store's transaction.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual base::Result<ExecResult> Exec(std::string_view query, const Args& args) = 0;
  virtual base::Result<ExecResult> NamedExec(std::string_view query, const NamedArgs& args) = 0;
  // Every row the query selects.
  virtual base::Result<std::vector<Row>> Query(std::string_view query, const Args& args) = 0;
  virtual base::Result<> Commit() = 0;
  virtual base::Result<> Rollback() = 0;
};

// The store.
class DB {
 public:
  virtual ~DB() = default;
  virtual base::Result<std::unique_ptr<Tx>> BeginTx(const rt::Context& ctx) = 0;
};

// Converts one column value into *out. NULL, and values of a kind that does
// not convert, are errors. Defined for std::string, int64_t, double, bool,
// Blob and SqlValue (any value).
base::Result<> ScanValue(const SqlValue& v, std::string* out);
base::Result<> ScanValue(const SqlValue& v, int64_t* out);
base::Result<> ScanValue(const SqlValue& v, double* out);
base::Result<> ScanValue(const SqlValue& v, bool* out);
base::Result<> ScanValue(const SqlValue& v, Blob* out);
base::Result<> ScanValue(const SqlValue& v, SqlValue* out);

// Reads a row into *out: a scalar takes the only column (more columns are an
// error); a record (a type with JSON fields) takes its fields from the
// columns named by their JSON keys, other columns ignored.
template <typename T>
base::Result<> ScanRow(const Row& row, T* out);

class TxWrap : public std::enable_shared_from_this<TxWrap> {
 public:
  TxWrap(std::shared_ptr<Tx> txx, rt::Context ctx) : Txx(std::move(txx)), ctx_(std::move(ctx)) {}

  std::shared_ptr<Tx> Txx;
  std::optional<base::Error> Err;  // the first error; once set it stays

  ExecResult Exec(std::string_view query, const Args& args = {});
  ExecResult NamedExec(std::string_view query, const NamedArgs& args);

  // Reads the first row into *dest: true when a row was read; false when
  // there is none (not an error) or on error.
  template <typename T>
  bool Get(T* dest, std::string_view query, const Args& args = {}) {
    if (Err) return false;
    auto rows = Txx->Query(query, args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return false;
    if (auto r = ScanRow(rows->front(), dest); !r) return Fail(r.error());
    return true;
  }
  bool Exists(std::string_view query, const Args& args = {});
  std::string GetString(std::string_view query, const Args& args = {});
  int64_t GetInt(std::string_view query, const Args& args = {});
  int64_t GetInt64(std::string_view query, const Args& args = {});
  double GetFloat64(std::string_view query, const Args& args = {});
  bool GetBool(std::string_view query, const Args& args = {});
  Blob GetByteArr(std::string_view query, const Args& args = {});

  // All rows into *dest (replaced); nothing changes once Err is set.
  template <typename T>
  void Select(std::vector<T>* dest, std::string_view query, const Args& args = {}) {
    if (Err) return;
    auto rows = Txx->Query(query, args);
    if (!rows) {
      Fail(rows.error());
      return;
    }
    std::vector<T> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      if (auto r = ScanRow(row, &out.emplace_back()); !r) {
        Fail(r.error());
        return;
      }
    }
    *dest = std::move(out);
  }
  std::vector<std::string> SelectStrings(std::string_view query, const Args& args = {});
  std::vector<RowMap> SelectMaps(std::string_view query, const Args& args = {});
  // The first row by column name; none when there is no row (not an error).
  std::optional<RowMap> GetMap(std::string_view query, const Args& args = {});

  // Calls fn and records its error.
  void Run(const std::function<base::Result<>()>& fn);
  // Records err unless an error is recorded already.
  void SetErr(const base::Error& err);

  // The context the transaction was opened with, carrying this transaction
  // so that WithTx called with it joins it.
  rt::Context Context();

 private:
  bool Fail(const base::Error& err) {
    SetErr(err);
    return false;
  }
  rt::Context ctx_;
};

// The transaction carried by ctx, or null.
std::shared_ptr<TxWrap> TxFromContext(const rt::Context& ctx);

// Runs fn in a transaction:
//   1. ctx carries a transaction: its Err, if set, is returned without
//      calling fn; otherwise fn runs in it (the outer runner commits);
//   2. none carried and db is null: "invalid nil DB passed to WithTxDB";
//   3. otherwise a transaction is begun on db (its error returned);
//   4. an error of fn is recorded unless Err is set already;
//   5. a transaction begun here is rolled back on a panic (which continues)
//      or when Err is set, and committed otherwise;
//   6. the result is Err, or the commit's error.
base::Result<> WithTx(const rt::Context& ctx, DB* db, const std::function<base::Result<>(TxWrap&)>& fn);

// WithTx with a result, returned only when fn and the transaction succeed.
template <typename R>
base::Result<R> WithTxRtn(const rt::Context& ctx, DB* db,
                          const std::function<base::Result<R>(TxWrap&)>& fn) {
  std::optional<R> rtn;
  base::Result<> txErr = WithTx(ctx, db, [&](TxWrap& tx) -> base::Result<> {
    base::Result<R> r = fn(tx);
    if (!r) return r.error();
    rtn.emplace(std::move(r).value());
    return {};
  });
  if (!txErr) return txErr.error();
  if (!rtn) return R{};  // unreachable: a runner that succeeds has run fn successfully
  return std::move(*rtn);
}

// ---------------------------------------------------------------------------

namespace detail {
base::Error TooManyColumns(size_t n);
// The row as a JSON object keyed by column name (NULL as null, blobs as text).
json::Object RowToJson(const Row& row);
}  // namespace detail

template <typename T>
base::Result<> ScanRow(const Row& row, T* out) {
  if constexpr (requires { T::JsonFields(); }) {
    std::string text = json::Write(json::Value(detail::RowToJson(row)));
    return json::UnmarshalInto(text, out);
  } else {
    if (row.Values.size() != 1) return detail::TooManyColumns(row.Values.size());
    return ScanValue(row.Values.front(), out);
  }
}

template <>
inline base::Result<> ScanRow(const Row& row, Row* out) {
  *out = row;
  return {};
}

}  // namespace txwrap
