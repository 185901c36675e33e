/*
 * Checks the update stack through its public functions: without a stack, with nested levels, and
 * with unbalanced calls. The tests drop the context that begin returns and go on with the old one,
 * which works because the levels live in the shared stack and not in the context.
 */
#include "pkg/vornobj/ctxupdates.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/testutil/panictext.h"

namespace vornobj {
namespace {

// Takes the object id first, while the aggregate starts with the update type. The object type is
// fixed to "block", so updates with equal ids collide under one ORef.
VornObjUpdate Update(std::string oid, std::string type) {
  return VornObjUpdate{std::move(type), "block", std::move(oid), nullptr};
}

using testutil::PanicText;

TEST(ContextUpdatesTest, WithoutAStackEveryOperationIsANoOp) {
  rt::Context ctx = rt::Background();
  EXPECT_TRUE(ContextUpdatesBeginTx(ctx).SameAs(ctx));
  ContextUpdatesCommitTx(ctx);
  ContextUpdatesRollbackTx(ctx);
  ContextUpdatesRollbackTx(ctx);
  ContextAddUpdate(ctx, Update("b1", "update"));
  EXPECT_FALSE(ContextGetUpdates(ctx));
}

TEST(ContextUpdatesTest, CommitMergesIntoTheLevelBelowAndRollbackDrops) {
  rt::Context ctx = ContextWithUpdates(rt::Background());
  ContextAddUpdate(ctx, Update("b1", "update"));

  ContextUpdatesBeginTx(ctx);
  ContextAddUpdate(ctx, Update("b1", "delete"));  // replaces b1 once committed
  ContextAddUpdate(ctx, Update("b2", "update"));
  ContextUpdatesBeginTx(ctx);
  ContextAddUpdate(ctx, Update("b3", "update"));
  ContextUpdatesRollbackTx(ctx);  // b3 is lost
  ContextUpdatesCommitTx(ctx);

  auto got = ContextGetUpdates(ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(ORef{"block", "b1"}).UpdateType, "delete");
  EXPECT_EQ(got->at(ORef{"block", "b2"}).UpdateType, "update");
}

TEST(ContextUpdatesTest, CommitOrRollbackWithoutAnOpenLevelPanics) {
  rt::Context ctx = ContextWithUpdates(rt::Background());
  // One level is below the minimum of two, and the panic comes before the stack changes, so the
  // rollback meets the same state.
  EXPECT_EQ(PanicText([&] { ContextUpdatesCommitTx(ctx); }), "no updates transaction to commit");
  EXPECT_EQ(PanicText([&] { ContextUpdatesRollbackTx(ctx); }), "no updates transaction to rollback");
  // A child context shares the stack of its parent.
  rt::Context child = rt::WithCancel(ctx).first;
  // Begun through the child and committed through the parent: the commit finds two levels only if
  // both share one stack.
  ContextUpdatesBeginTx(child);
  ContextUpdatesCommitTx(ctx);
  EXPECT_TRUE(ContextGetUpdates(child));
}

}  // namespace
}  // namespace vornobj
