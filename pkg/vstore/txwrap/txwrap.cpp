/*
 * Implements the transaction handle, the column conversions and the runner that opens, joins and
 * finishes transactions. WithTx looks for a transaction in the context, begins one if there is
 * none, runs the caller's function on it, and lets Err decide between commit and rollback. Typed
 * reads go from Txx->Query through ScanRow to a ScanValue overload, or through RowToJson for
 * records; a failure on the way ends in SetErr. A caller can therefore issue several operations in
 * a row and leave the outcome to Err.
 */
#include "pkg/vstore/txwrap/txwrap.h"

#include <charconv>
#include <cmath>

#include "pkg/base/quote.h"

namespace txwrap {

namespace {

// Set by TxWrap::Context and read by TxFromContext. The value is a shared_ptr, so a context that
// carries it keeps the TxWrap alive.
const rt::ContextKey<std::shared_ptr<TxWrap>> kTxWrapKey{"txwrap.tx"};

// The case numbers follow the order of the alternatives in SqlValue; reordering them would
// mislabel errors. The default is Blob.
std::string_view KindOf(const SqlValue& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    case 4: return "bool";
    default: return "[]byte";
  }
}

base::Error Unsupported(const SqlValue& v, std::string_view target) {
  return base::Errorf("converting {} to {} is unsupported", KindOf(v), target);
}

base::Error BadText(std::string_view text, std::string_view target) {
  return base::Errorf("converting {} to {}: invalid syntax", base::Q(text), target);
}

// True only when all of s is a number. from_chars stops at the first character that does not fit,
// so "12x" parses as 12 with p at the "x" and fails the p == end test. *out may then already hold
// the 12.
template <typename N>
bool ParseWhole(std::string_view s, N* out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end && !s.empty();
}

// Accepts just these spellings; "yes" or "tRUE" gives none.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Pairs names and values up to the shorter list; when a column name repeats, the later value wins.
RowMap ToRowMap(const Row& row) {
  RowMap m;
  for (size_t i = 0; i < row.Columns.size() && i < row.Values.size(); i++) {
    m.insert_or_assign(row.Columns[i], row.Values[i]);
  }
  return m;
}

}  // namespace

base::Result<> ScanValue(const SqlValue& v, std::string* out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (auto* b = std::get_if<Blob>(&v)) {
    *out = b->bytes;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    *out = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    std::string text;
    json::Writer w(&text);
    w.Double(*d);
    *out = std::move(text);
  } else if (auto* t = std::get_if<bool>(&v)) {
    *out = *t ? "true" : "false";
  } else {
    // Only NULL gets here; every other kind has a text form.
    return Unsupported(v, "string");
  }
  return {};
}

// A float is refused even when it is whole, so no fraction is dropped silently.
base::Result<> ScanValue(const SqlValue& v, int64_t* out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
  } else if (auto* t = std::get_if<bool>(&v)) {
    *out = *t ? 1 : 0;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (!ParseWhole(*s, out)) return BadText(*s, "int64");
  } else {
    return Unsupported(v, "int64");
  }
  return {};
}

// Integers beyond 2^53 may be rounded. Unlike the int64 overload, this one refuses booleans.
base::Result<> ScanValue(const SqlValue& v, double* out) {
  if (auto* d = std::get_if<double>(&v)) {
    *out = *d;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (!ParseWhole(*s, out)) return BadText(*s, "float64");
  } else {
    return Unsupported(v, "float64");
  }
  return {};
}

base::Result<> ScanValue(const SqlValue& v, bool* out) {
  if (auto* t = std::get_if<bool>(&v)) {
    *out = *t;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // 2 is an error, not true.
    if (*i != 0 && *i != 1) return BadText(std::to_string(*i), "bool");
    *out = *i == 1;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    std::optional<bool> b = ParseBoolText(*s);
    if (!b) return BadText(*s, "bool");
    *out = *b;
  } else {
    return Unsupported(v, "bool");
  }
  return {};
}

base::Result<> ScanValue(const SqlValue& v, Blob* out) {
  if (auto* b = std::get_if<Blob>(&v)) {
    *out = *b;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out->bytes = *s;
  } else {
    return Unsupported(v, "[]byte");
  }
  return {};
}

// The one overload that accepts NULL, since nothing is converted.
base::Result<> ScanValue(const SqlValue& v, SqlValue* out) {
  *out = v;
  return {};
}

base::Error detail::TooManyColumns(size_t n) {
  return base::Errorf("scannable destination with {} columns in result, want 1", n);
}

json::Object detail::RowToJson(const Row& row) {
  json::Object obj;
  for (size_t i = 0; i < row.Columns.size() && i < row.Values.size(); i++) {
    const SqlValue& v = row.Values[i];
    // Stays null for NULL, the one kind without a branch below.
    json::Value jv;
    if (auto* n = std::get_if<int64_t>(&v)) {
      jv = json::Value(*n);
    } else if (auto* d = std::get_if<double>(&v)) {
      jv = json::Value(*d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      jv = json::Value(*s);
    } else if (auto* b = std::get_if<bool>(&v)) {
      jv = json::Value(*b);
    } else if (auto* blob = std::get_if<Blob>(&v)) {
      jv = json::Value(blob->bytes);
    }
    obj.insert_or_assign(row.Columns[i], std::move(jv));
  }
  return obj;
}

// A zero result can mean no rows affected or a failure; only Err tells them apart.
ExecResult TxWrap::Exec(std::string_view query, const Args& args) {
  if (Err) return {};
  auto r = Txx->Exec(query, args);
  if (!r) {
    SetErr(r.error());
    return {};
  }
  return *r;
}

ExecResult TxWrap::NamedExec(std::string_view query, const NamedArgs& args) {
  if (Err) return {};
  auto r = Txx->NamedExec(query, args);
  if (!r) {
    SetErr(r.error());
    return {};
  }
  return *r;
}

// Reading into a Row copies it whole, so any number of columns and NULL values are fine. False can
// also mean an error.
bool TxWrap::Exists(std::string_view query, const Args& args) {
  Row throwAway;
  return Get(&throwAway, query, args);
}

std::string TxWrap::GetString(std::string_view query, const Args& args) {
  std::string v;
  if (!Get(&v, query, args)) return {};
  return v;
}

int64_t TxWrap::GetInt(std::string_view query, const Args& args) { return GetInt64(query, args); }

int64_t TxWrap::GetInt64(std::string_view query, const Args& args) {
  int64_t v = 0;
  // v may hold a partial parse when Get fails (12 for the text "12x"), hence the explicit 0.
  if (!Get(&v, query, args)) return 0;
  return v;
}

double TxWrap::GetFloat64(std::string_view query, const Args& args) {
  double v = 0;
  if (!Get(&v, query, args)) return 0;
  return v;
}

bool TxWrap::GetBool(std::string_view query, const Args& args) {
  bool v = false;
  if (!Get(&v, query, args)) return false;
  return v;
}

Blob TxWrap::GetByteArr(std::string_view query, const Args& args) {
  Blob v;
  if (!Get(&v, query, args)) return {};
  return v;
}

std::vector<std::string> TxWrap::SelectStrings(std::string_view query, const Args& args) {
  std::vector<std::string> out;
  Select(&out, query, args);
  return out;
}

// Does not go through Select, because ScanRow would treat a RowMap as a scalar; values keep their
// stored kind, NULL included.
std::vector<RowMap> TxWrap::SelectMaps(std::string_view query, const Args& args) {
  if (Err) return {};
  auto rows = Txx->Query(query, args);
  if (!rows) {
    SetErr(rows.error());
    return {};
  }
  std::vector<RowMap> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(ToRowMap(row));
  return out;
}

std::optional<RowMap> TxWrap::GetMap(std::string_view query, const Args& args) {
  if (Err) return std::nullopt;
  auto rows = Txx->Query(query, args);
  if (!rows) {
    SetErr(rows.error());
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  return ToRowMap(rows->front());
}

void TxWrap::Run(const std::function<base::Result<>()>& fn) {
  if (Err) return;
  if (auto r = fn(); !r) SetErr(r.error());
}

void TxWrap::SetErr(const base::Error& err) {
  if (!Err) Err = err;
}

// shared_from_this needs a TxWrap owned by a shared_ptr and throws std::bad_weak_ptr otherwise.
rt::Context TxWrap::Context() { return rt::WithValue(ctx_, kTxWrapKey, shared_from_this()); }

std::shared_ptr<TxWrap> TxFromContext(const rt::Context& ctx) {
  const std::shared_ptr<TxWrap>* tx = ctx.Value(kTxWrapKey);
  return tx == nullptr ? nullptr : *tx;
}

base::Result<> WithTx(const rt::Context& ctx, DB* db, const std::function<base::Result<>(TxWrap&)>& fn) {
  // Joining: db is ignored, and neither commit nor rollback happens here.
  if (std::shared_ptr<TxWrap> outer = TxFromContext(ctx)) {
    if (outer->Err) return *outer->Err;
    // Recording the error in the shared transaction makes the outer runner roll back even if its
    // function ignores this result.
    if (auto r = fn(*outer); !r) outer->SetErr(r.error());
    if (outer->Err) return *outer->Err;
    return {};
  }
  // Checked after the join, so a nested call may pass a null db.
  if (db == nullptr) return base::Error("invalid nil DB passed to WithTxDB");
  auto begun = db->BeginTx(ctx);
  if (!begun) return begun.error();
  auto tx = std::make_shared<TxWrap>(std::shared_ptr<Tx>(std::move(*begun)), ctx);
  try {
    if (auto r = fn(*tx); !r) tx->SetErr(r.error());
  } catch (...) {
    // The rollback's own error cannot be reported past the panic.
    (void)tx->Txx->Rollback();
    throw;
  }
  // Tests Err rather than fn's result: fn may return success after a store operation failed, and
  // that must not be committed.
  if (tx->Err) {
    (void)tx->Txx->Rollback();
    return *tx->Err;
  }
  return tx->Txx->Commit();
}

}  // namespace txwrap
