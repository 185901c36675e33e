/*
 * Runs the lookups and the transaction runner in two settings. With the null handle of GlobalDB(),
 * each call fails before its function runs, and the update level opened for it is undone. Under
 * JoinedRunnerTest the context descends from an open transaction's own context, so the runner
 * joins that transaction and queries reach the rows set in a fake store. The fate of an update
 * level is read back from the update list of the context that was passed in.
 */
#include "pkg/vstore/vstore.h"

#include <gtest/gtest.h>

#include "pkg/vornobj/registry.h"
#include "pkg/vstore/txwrap/txfake.h"

namespace vstore {
namespace {

TEST(VStoreTest, EveryLookupFailsForWantOfADatabase) {
  auto job = DBMustGet<vornobj::Job>(rt::Background(), "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "invalid nil DB passed to WithTxDB");
  // DBMustGet hands on DBGetORef's error unchanged, so a caller can tell a missing database from a
  // missing row.
  EXPECT_FALSE(job.error().Is(ErrNotFound()));

  auto obj = DBGetORef(rt::Background(), vornobj::ORef{"block", "b1"});
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), "invalid nil DB passed to WithTxDB");
}

TEST(VStoreTest, TheRunnerNeverCallsTheFunctionAndRollsBackItsUpdateLevel) {
  rt::Context ctx = vornobj::ContextWithUpdates(rt::Background());
  bool called = false;
  auto r = WithTxRtn<int>(ctx, [&](txwrap::TxWrap&) -> base::Result<int> {
    called = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid nil DB passed to WithTxDB");
  EXPECT_FALSE(called);
  // The level opened for the call is gone again: committing now finds none.
  EXPECT_THROW(vornobj::ContextUpdatesCommitTx(ctx), base::PanicException);
}

TEST(VStoreTest, StoredTypesAreRegisteredAtStartUp) {
  for (std::string_view otype : {"client", "window", "workspace", "tab", "block", "layout", "mainserver", "job"}) {
    SCOPED_TRACE(otype);
    EXPECT_TRUE(vornobj::getVornObjDesc(otype));
  }
  EXPECT_EQ(ErrNotFound().message(), "not found");
}

// Joined to an open transaction of a store, the runner does run, and its
// update level follows the outcome.
class JoinedRunnerTest : public ::testing::Test {
 protected:
  txwrap::FakeDB db;
  // Members are initialised in declaration order: the transaction needs db.store, and ctx below
  // needs the transaction's context.
  std::shared_ptr<txwrap::TxWrap> tx =
      std::make_shared<txwrap::TxWrap>(std::make_shared<txwrap::FakeTx>(db.store), rt::Background());
  rt::Context ctx = vornobj::ContextWithUpdates(tx->Context());

  void AddUpdate(const rt::Context& c, std::string oid) {
    vornobj::ContextAddUpdate(c, vornobj::VornObjUpdate{"update", "block", std::move(oid), nullptr});
  }
  size_t Committed() { return vornobj::ContextGetUpdates(ctx)->size(); }
};

TEST_F(JoinedRunnerTest, SuccessCommitsTheUpdateLevel) {
  auto r = WithTxRtn<int>(ctx, [&](txwrap::TxWrap&) -> base::Result<int> {
    AddUpdate(ctx, "b1");
    return 5;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(Committed(), 1u);
}

TEST_F(JoinedRunnerTest, FailureAndPanicRollTheUpdateLevelBack) {
  auto r = WithTxRtn<int>(ctx, [&](txwrap::TxWrap&) -> base::Result<int> {
    AddUpdate(ctx, "b1");
    return base::Error("failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Committed(), 0u);

  // The panic case gets its own transaction and update stack, so nothing left by the failed call
  // above can influence its count.
  auto fresh = std::make_shared<txwrap::TxWrap>(std::make_shared<txwrap::FakeTx>(db.store), rt::Background());
  rt::Context ctx2 = vornobj::ContextWithUpdates(fresh->Context());
  EXPECT_THROW((void)WithTxRtn<int>(ctx2,
                                    [&](txwrap::TxWrap&) -> base::Result<int> {
                                      AddUpdate(ctx2, "b2");
                                      base::Panic("bad");
                                    }),
               base::PanicException);
  EXPECT_EQ(vornobj::ContextGetUpdates(ctx2)->size(), 0u);
}

TEST_F(JoinedRunnerTest, DBGetORefReadsTheObjectAndItsVersion) {
  // The key must equal, character for character, the query DBGetORef builds for otype "job". The
  // version 9 stands in the column and not in the JSON, so finding it in the object shows that
  // SetVersion ran.
  db.store->rows["SELECT oid, version, data FROM db_job WHERE oid = ?"] = {
      txwrap::Row{{"oid", "version", "data"},
                  {std::string("j1"), int64_t{9}, std::string(R"({"otype":"job","oid":"j1","cmd":"ls"})")}}};
  auto job = DBMustGet<vornobj::Job>(ctx, "j1");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ((*job)->Cmd, "ls");
  EXPECT_EQ((*job)->Version, 9);

  // No row is set for the db_block query, so DBGetORef succeeds with a null object, which
  // DBMustGet turns into ErrNotFound().
  auto missing = DBMustGet<vornobj::Block>(ctx, "b1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));

  // Data of another type in the job table is refused, not trusted.
  db.store->rows["SELECT oid, version, data FROM db_job WHERE oid = ?"] = {
      txwrap::Row{{"oid", "version", "data"}, {std::string("j1"), int64_t{1}, std::string(R"({"otype":"tab"})")}}};
  // The JSON decodes to a tab, so the cast to Job yields null; the message names the otype found,
  // the oid asked for and the otype expected.
  auto wrong = DBMustGet<vornobj::Job>(ctx, "j1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "stored object tab:j1 is not of otype job");

  // Only a registered otype becomes a table name.
  auto injected = DBGetORef(ctx, vornobj::ORef{"job; DROP TABLE db_job", "x"});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "unknown otype: job; DROP TABLE db_job");
}

}  // namespace
}  // namespace vstore
