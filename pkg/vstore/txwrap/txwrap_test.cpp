/*
 * Runs the transaction runner and the TxWrap readers against the scripted store of txfake.h. A
 * test first fills the store's rows or failing tables, keyed by query text, then runs code on a
 * transaction and compares the results, Err and often the call log. The log is what proves the
 * order of begin, commit and rollback, and that a skipped operation never reached the store. The
 * WithTx tests mostly let the runner create the transaction; the reader tests wrap a FakeTx
 * directly, so their logs hold no "begin". The last test calls ScanValue on single values, without
 * a store.
 */
#include "pkg/vstore/txwrap/txwrap.h"

#include <gtest/gtest.h>

#include "pkg/vstore/txwrap/txfake.h"

namespace txwrap {
namespace {

using Log = std::vector<std::string>;

// Give both lists the same length: RowToJson and ToRowMap pair them only up to the shorter one.
Row OneRow(std::vector<std::string> cols, std::vector<SqlValue> vals) { return Row{std::move(cols), std::move(vals)}; }

TEST(WithTxTest, CommitsWhenTheFunctionSucceeds) {
  FakeDB db;
  bool called = false;
  auto r = WithTx(rt::Background(), &db, [&](TxWrap& tx) -> base::Result<> {
    called = true;
    tx.Exec("insert 1");
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(called);
  EXPECT_EQ(db.store->log, (Log{"begin", "exec insert 1", "commit"}));
}

TEST(WithTxTest, RollsBackOnAFunctionOrStoreErrorAndReturnsTheFirstError) {
  FakeDB db;
  auto r = WithTx(rt::Background(), &db, [](TxWrap&) -> base::Result<> { return base::Error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(db.store->log, (Log{"begin", "rollback"}));

  FakeDB db2;
  // Makes any call with the query text "bad" fail; the fake logs the call before failing it.
  db2.store->failing.emplace("bad", base::Error("no such table"));
  r = WithTx(rt::Background(), &db2, [](TxWrap& tx) -> base::Result<> {
    // Exec does not report the failure to the lambda; it only sets Err, which turns the next Exec
    // into a no-op. That is why "never runs" is missing from the log.
    tx.Exec("bad");
    tx.Exec("never runs");
    return base::Error("later error");  // the store's error came first and stays
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such table");
  EXPECT_EQ(db2.store->log, (Log{"begin", "exec bad", "rollback"}));
}

TEST(WithTxTest, BeginAndCommitErrorsAreTheResult) {
  FakeDB db;
  // "commit" is a key of the failing table like a query text, so fn succeeds and only the last
  // step fails.
  db.store->failing.emplace("commit", base::Error("disk full"));
  auto r = WithTx(rt::Background(), &db, [](TxWrap&) -> base::Result<> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");

  FakeDB noBegin;
  // BeginTx fails before a TxWrap exists, so there is nothing to run fn on or to roll back.
  noBegin.store->failing.emplace("begin", base::Error("locked"));
  bool called = false;
  r = WithTx(rt::Background(), &noBegin, [&](TxWrap&) -> base::Result<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locked");
  EXPECT_FALSE(called);
}

TEST(WithTxTest, WithoutADatabaseTheFunctionNeverRuns) {
  bool called = false;
  // The background context carries no transaction, so the null check is reached; inside a joined
  // transaction a null db would not matter.
  auto r = WithTx(rt::Background(), nullptr, [&](TxWrap&) -> base::Result<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid nil DB passed to WithTxDB");
  EXPECT_FALSE(called);
}

TEST(WithTxTest, APanicRollsBackAndContinues) {
  FakeDB db;
  // base::Panic throws PanicException. WithTx catches it just to roll back and rethrows it, so the
  // test sees both the exception and the "rollback" entry.
  EXPECT_THROW((void)WithTx(rt::Background(), &db, [](TxWrap&) -> base::Result<> { base::Panic("bad state"); }),
               base::PanicException);
  EXPECT_EQ(db.store->log, (Log{"begin", "rollback"}));
}

TEST(WithTxTest, NestedRunnersJoinTheOuterTransaction) {
  FakeDB db;
  auto r = WithTx(rt::Background(), &db, [&](TxWrap& outer) -> base::Result<> {
    // outer.Context() is what makes this call join; passing rt::Background() would begin a second
    // transaction on db.
    auto inner = WithTx(outer.Context(), &db, [&](TxWrap& tx) -> base::Result<> {
      EXPECT_EQ(&tx, &outer);
      tx.Exec("inner");
      return {};
    });
    EXPECT_TRUE(inner);
    return {};
  });
  EXPECT_TRUE(r);
  // One "begin" and one "commit" for two runners: the inner one finishes nothing.
  EXPECT_EQ(db.store->log, (Log{"begin", "exec inner", "commit"}));

  // An inner failure is recorded in the joined transaction, so the outer
  // runner rolls back even though its own function ignored it.
  FakeDB db2;
  r = WithTx(rt::Background(), &db2, [&](TxWrap& outer) -> base::Result<> {
    auto inner = WithTx(outer.Context(), &db2, [](TxWrap&) -> base::Result<> { return base::Error("inner failed"); });
    EXPECT_FALSE(inner);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inner failed");
  EXPECT_EQ(db2.store->log, (Log{"begin", "rollback"}));
}

TEST(WithTxTest, AJoinedTransactionWithAnErrorRunsNothing) {
  FakeDB db;
  // Built without WithTx, so the log starts empty. It must be a shared_ptr because Context() calls
  // shared_from_this.
  auto tx = std::make_shared<TxWrap>(std::make_shared<FakeTx>(db.store), rt::Background());
  tx->SetErr(base::Error("earlier"));
  bool called = false;
  auto r = WithTx(tx->Context(), &db, [&](TxWrap&) -> base::Result<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "earlier");
  EXPECT_FALSE(called);
  // No "rollback" either: a joining call leaves that to the transaction's owner.
  EXPECT_TRUE(db.store->log.empty());
}

TEST(WithTxTest, WithTxRtnGivesTheResultOnlyOnSuccess) {
  FakeDB db;
  // The canned answer to the query "count": one row with one integer column, which GetInt64 can
  // read as a scalar.
  db.store->rows["count"] = {OneRow({"n"}, {int64_t{7}})};
  auto ok = WithTxRtn<int64_t>(rt::Background(), &db, [](TxWrap& tx) -> base::Result<int64_t> {
    return tx.GetInt64("count");
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  auto bad = WithTxRtn<int64_t>(rt::Background(), &db,
                                [](TxWrap&) -> base::Result<int64_t> { return base::Error("nope"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

// Having JsonFields sends ScanRow down its record path, where columns are matched to fields by the
// keys "oid", "version" and "data".
struct IdData {
  std::string OId;
  int64_t Version = 0;
  std::string Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &IdData::OId), json::Field("version", &IdData::Version),
                        json::Field("data", &IdData::Data));
  }
};

// The store has no rows for "none", so its Query gives an empty list, and each reader must return
// its empty value and leave Err unset.
TEST(TxWrapTest, ReadersTreatNoRowAsEmptyNotAsError) {
  FakeDB db;
  auto tx = std::make_shared<TxWrap>(std::make_shared<FakeTx>(db.store), rt::Background());
  IdData rec;
  EXPECT_FALSE(tx->Get(&rec, "none"));
  EXPECT_FALSE(tx->Exists("none"));
  EXPECT_EQ(tx->GetString("none"), "");
  EXPECT_EQ(tx->GetInt("none"), 0);
  EXPECT_EQ(tx->GetFloat64("none"), 0.0);
  EXPECT_FALSE(tx->GetBool("none"));
  EXPECT_EQ(tx->GetByteArr("none"), Blob{});
  EXPECT_FALSE(tx->GetMap("none"));
  EXPECT_TRUE(tx->SelectStrings("none").empty());
  EXPECT_TRUE(tx->SelectMaps("none").empty());
  EXPECT_FALSE(tx->Err);
}

TEST(TxWrapTest, ReadersConvertRowsByColumn) {
  FakeDB db;
  // "extra" has no field in IdData and is ignored there, while GetMap below keeps it as NULL.
  db.store->rows["job"] = {OneRow({"oid", "version", "data", "extra"},
                                  {std::string("j1"), int64_t{3}, std::string("{}"), SqlValue{}})};
  // Two rows, to show that GetString takes the first and SelectStrings takes both.
  db.store->rows["name"] = {OneRow({"name"}, {std::string("main")}), OneRow({"name"}, {std::string("second")})};
  // The integer 1 and, in the next entry, the text "0.25" make GetBool and GetFloat64 convert from
  // another kind.
  db.store->rows["flag"] = {OneRow({"f"}, {int64_t{1}})};
  db.store->rows["ratio"] = {OneRow({"r"}, {std::string("0.25")})};
  // The length is given because the bytes start with a NUL, which would end a plain C string at
  // once.
  db.store->rows["blob"] = {OneRow({"b"}, {Blob{std::string("\0\1", 2)}})};
  auto tx = std::make_shared<TxWrap>(std::make_shared<FakeTx>(db.store), rt::Background());

  IdData rec;
  EXPECT_TRUE(tx->Get(&rec, "job"));
  EXPECT_EQ(rec.OId, "j1");
  EXPECT_EQ(rec.Version, 3);
  EXPECT_EQ(rec.Data, "{}");
  // Works on four columns, where GetString would fail, since Exists reads into a Row.
  EXPECT_TRUE(tx->Exists("job"));
  EXPECT_EQ(tx->GetString("name"), "main");
  EXPECT_TRUE(tx->GetBool("flag"));
  EXPECT_EQ(tx->GetFloat64("ratio"), 0.25);
  EXPECT_EQ(tx->GetByteArr("blob").bytes, std::string("\0\1", 2));
  EXPECT_EQ(tx->SelectStrings("name"), (std::vector<std::string>{"main", "second"}));
  auto m = tx->GetMap("job");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("oid"), SqlValue(std::string("j1")));
  EXPECT_EQ(m->at("extra"), SqlValue{});
  EXPECT_EQ(tx->SelectMaps("name").size(), 2u);
  std::vector<IdData> all;
  tx->Select(&all, "job");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].OId, "j1");
  EXPECT_FALSE(tx->Err);
}

TEST(TxWrapTest, AnErrorStopsEveryLaterOperation) {
  FakeDB db;
  db.store->rows["job"] = {OneRow({"oid", "version"}, {std::string("j1"), int64_t{3}})};
  auto tx = std::make_shared<TxWrap>(std::make_shared<FakeTx>(db.store), rt::Background());
  // A scalar read of a two-column row is a scan error, recorded in Err.
  EXPECT_EQ(tx->GetString("job"), "");
  ASSERT_TRUE(tx->Err);
  EXPECT_EQ(tx->Err->message(), "scannable destination with 2 columns in result, want 1");
  // Drops the "query job" entry, so that the empty log checked below covers only the calls made
  // after the error.
  db.store->log.clear();

  IdData rec;
  EXPECT_EQ(tx->Exec("x").RowsAffected, 0);
  // The fake answers with the number of arguments, so 1 would show here if the call had reached
  // the store.
  EXPECT_EQ(tx->NamedExec("x", {{"a", int64_t{1}}}).RowsAffected, 0);
  EXPECT_FALSE(tx->Get(&rec, "job"));
  EXPECT_FALSE(tx->GetMap("job"));
  EXPECT_TRUE(tx->SelectMaps("job").empty());
  bool ran = false;
  tx->Run([&]() -> base::Result<> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(db.store->log.empty());

  tx->SetErr(base::Error("second"));
  EXPECT_EQ(tx->Err->message(), "scannable destination with 2 columns in result, want 1");
}

TEST(TxWrapTest, RunRecordsTheFunctionsError) {
  FakeDB db;
  auto tx = std::make_shared<TxWrap>(std::make_shared<FakeTx>(db.store), rt::Background());
  // The function never touches the store; Run alone turns its returned error into Err.
  tx->Run([]() -> base::Result<> { return base::Error("step failed"); });
  ASSERT_TRUE(tx->Err);
  EXPECT_EQ(tx->Err->message(), "step failed");
}

TEST(ScanValueTest, ConvertsCompatibleKindsAndRefusesTheRest) {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  EXPECT_TRUE(ScanValue(SqlValue{int64_t{12}}, &s));
  EXPECT_EQ(s, "12");
  // Text converts when the whole of it is a number, a leading minus included.
  EXPECT_TRUE(ScanValue(SqlValue{std::string("-5")}, &i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(ScanValue(SqlValue{int64_t{2}}, &d));
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(ScanValue(SqlValue{std::string("f")}, &b));
  EXPECT_FALSE(b);

  auto nullStr = ScanValue(SqlValue{}, &s);
  ASSERT_FALSE(nullStr);
  EXPECT_EQ(nullStr.error().message(), "converting NULL to string is unsupported");
  // Parsing stops at the "x", and the unread rest makes it an error instead of 12.
  auto badInt = ScanValue(SqlValue{std::string("12x")}, &i);
  ASSERT_FALSE(badInt);
  EXPECT_EQ(badInt.error().message(), R"(converting "12x" to int64: invalid syntax)");
  // Only 0 and 1 count as booleans.
  EXPECT_FALSE(ScanValue(SqlValue{int64_t{2}}, &b));
  EXPECT_FALSE(ScanValue(SqlValue{1.5}, &i));
}

}  // namespace
}  // namespace txwrap
