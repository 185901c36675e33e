// Stacks in the static program. Built only in the static release build and
// linked statically, as the shipped program is: it has no dynamic symbol
// table, so nothing but the program file's own symbols can name a frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>

#include "pkg/base/io.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/util/utilfn/utilfn.h"

namespace utilfn {
namespace {

using ::testing::HasSubstr;

bool HasDynamicSection() {
  bool dynamic = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) *static_cast<bool*>(out) = true;
        }
        return 1;  // the program alone
      },
      &dynamic);
  return dynamic;
}

// Kept out of line and uniquely named, to be found in the stack's text (the
// panic's call is no tail call: Panic does not return).
[[gnu::noinline]] void PanicInAFrameWithAName() {
  base::Panic("a broken invariant");
}

TEST(StaticStackTest, TheProgramIsStatic) { EXPECT_FALSE(HasDynamicSection()); }

TEST(StaticStackTest, APanicsStackNamesItsFrames) {
  std::string stack;
  panichandler::StackSink old = panichandler::SetStackSink([&stack](std::string_view text) { stack += text; });
  std::optional<base::Error> err = panichandler::Guard("static-panic", [] { PanicInAFrameWithAName(); });
  panichandler::SetStackSink(old);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "panic in static-panic: a broken invariant");
  EXPECT_THAT(stack, HasSubstr("stack of the panic in static-panic:\n"));
  EXPECT_THAT(stack, HasSubstr("PanicInAFrameWithAName()+0x"));
}

TEST(StaticStackTest, TheStackDumpNamesItsFrames) {
  base::StringWriter w;
  DumpTaskStacks(w);
  EXPECT_THAT(w.str(), HasSubstr("  #0 utilfn::DumpTaskStacks(base::Writer&)+0x"));
  EXPECT_THAT(w.str(), HasSubstr("StaticStackTest_TheStackDumpNamesItsFrames_Test::TestBody()+0x"));
}

}  // namespace
}  // namespace utilfn
