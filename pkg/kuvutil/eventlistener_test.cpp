/*
 * Checks through the public calls that events reach callbacks by name and in order, and that a
 * callback may change the registrations while it runs.
 */
#include "pkg/kuvutil/eventlistener.h"

#include <gtest/gtest.h>

namespace kuvutil {
namespace {

TEST(EventListenerTest, CallbacksRunByNameInRegistrationOrder) {
  auto l = MakeEventListener();
  std::vector<std::string> calls;
  l->On("blockclose", [&](const vps::VornEvent& e) { calls.push_back("first:" + e.Scopes.at(0)); });
  std::string second = l->On("blockclose", [&](const vps::VornEvent&) { calls.push_back("second"); });
  std::string other = l->On("badge", [&](const vps::VornEvent&) { calls.push_back("badge"); });
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(second.size(), 36u);
  l->RecvEvent(vps::VornEvent{"blockclose", {"block:1"}});
  l->RecvEvent(vps::VornEvent{"nobody"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first:block:1", "second"}));

  calls.clear();
  l->Unregister("blockclose", other);  // an id of another name changes nothing
  l->RecvEvent(vps::VornEvent{"badge"});
  l->Unregister("blockclose", second);
  l->RecvEvent(vps::VornEvent{"blockclose", {"block:2"}});
  EXPECT_EQ(calls, (std::vector<std::string>{"badge", "first:block:2"}));
}

TEST(EventListenerTest, ChangesFromACallbackApplyFromTheNextEvent) {
  auto l = MakeEventListener();
  int late = 0;
  int self = 0;
  std::string selfId;
  // Captured by reference, selfId is still empty when On takes the callback, but holds the id
  // before the first event is sent.
  selfId = l->On("e", [&](const vps::VornEvent&) {
    ++self;
    l->Unregister("e", selfId);
    l->On("e", [&](const vps::VornEvent&) { ++late; });
  });
  l->RecvEvent(vps::VornEvent{"e"});
  EXPECT_EQ(self, 1);
  EXPECT_EQ(late, 0);
  // The list now holds one late listener and no self, so late goes from 0 to 1 while self stays at
  // 1.
  l->RecvEvent(vps::VornEvent{"e"});
  EXPECT_EQ(self, 1);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kuvutil
