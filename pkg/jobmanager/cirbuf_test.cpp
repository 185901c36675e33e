#include "pkg/jobmanager/cirbuf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace jobmanager {
namespace {

std::string Peek(CirBuf& b, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  out.resize(static_cast<size_t>(b.PeekDataAt(off, out.data(), n)));
  return out;
}

TEST(CirBufTest, BlockingModeStoresUpToTheWindowAndWakesTheWriterOnRoom) {
  CirBuf b(8);
  b.SetEffectiveWindow(true, 5);
  auto [n, wake] = b.WriteAvailable("abcdefg");
  EXPECT_EQ(n, 5);  // partial: no wake-up, the caller simply tries the rest
  EXPECT_EQ(wake, nullptr);
  auto [n2, wake2] = b.WriteAvailable("fg");
  EXPECT_EQ(n2, 0);
  ASSERT_NE(wake2, nullptr);
  EXPECT_TRUE(b.WriterWaiting());
  EXPECT_THROW(b.WriteAvailable("x"), base::PanicException);  // a second waiting writer

  b.SetEffectiveWindow(true, 4);  // smaller: the writer keeps waiting
  EXPECT_TRUE(b.WriterWaiting());
  ASSERT_TRUE(b.Consume(2).ok());  // fires before anyone waits: not lost
  EXPECT_FALSE(b.WriterWaiting());
  wake2->Wait();
  EXPECT_EQ(Peek(b, 0, 10), "cde");
  EXPECT_EQ(b.HeadPos(), 2);
  EXPECT_EQ(b.TotalSize(), 5);

  auto [n3, wake3] = b.WriteAvailable("fghij");
  EXPECT_EQ(n3, 1);  // window 4, 3 held
  auto [n4, wake4] = b.WriteAvailable("ghij");
  ASSERT_NE(wake4, nullptr);
  std::thread waiter([w = wake4] { w->Wait(); });
  b.SetEffectiveWindow(false, 8);  // overwrite mode releases the writer
  waiter.join();
}

TEST(CirBufTest, OverwriteModeKeepsTheNewestBytesAcrossTheWrap) {
  CirBuf b(8);
  b.SetEffectiveWindow(false, 6);
  EXPECT_EQ(b.WriteAvailable("0123456789").first, 10);
  EXPECT_EQ(b.TotalSize(), 10);
  EXPECT_EQ(b.Size(), 6);
  EXPECT_EQ(b.HeadPos(), 4);
  EXPECT_EQ(Peek(b, 0, 100), "456789");
  EXPECT_EQ(b.WriteAvailable("abc").first, 3);
  EXPECT_EQ(Peek(b, 0, 100), "789abc");
  EXPECT_EQ(Peek(b, 4, 100), "bc");
  EXPECT_EQ(Peek(b, 6, 100), "");
  std::string longer(100, 'z');
  longer += "XYZ";
  EXPECT_EQ(b.WriteAvailable(longer).first, 103);  // longer than the buffer
  EXPECT_EQ(Peek(b, 0, 100), "zzzXYZ");
  b.SetEffectiveWindow(false, 2);  // shrinking drops the oldest
  EXPECT_EQ(Peek(b, 0, 100), "YZ");
  EXPECT_EQ(b.HeadPos(), b.TotalSize() - 2);
  b.SetEffectiveWindow(true, 100);  // capped at the buffer
  EXPECT_EQ(b.WindowSize(), 8);
}

TEST(CirBufTest, ConsumeRefusesMoreThanHeld) {
  CirBuf b(8);
  (void)b.WriteAvailable("abc");
  auto r = b.Consume(4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot consume 4 bytes, only 3 available");
  EXPECT_EQ(b.Size(), 3);
  EXPECT_FALSE(b.Consume(-1).ok());
}

}  // namespace
}  // namespace jobmanager
