/*
 * These tests drive the ring through its public methods with 8-byte buffers, small enough that the
 * wrap, a full window and an oversized write can be followed by hand. They check the returned
 * counts together with the stream offsets and the held bytes.
 */
#include "pkg/jobmanager/cirbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace jobmanager {
namespace {

// Asks for up to n bytes and shrinks the string to the number copied, so a test may pass 100 to
// mean whatever is held from off on.
std::string Peek(CirBuf& b, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  out.resize(static_cast<size_t>(b.PeekDataAt(off, out.data(), n)));
  return out;
}

TEST(CirBufTest, BlockingModeStoresUpToTheWindowAndNeverMovesTheHead) {
  CirBuf b(8);
  b.SetEffectiveWindow(true, 5);
  EXPECT_EQ(b.WriteAvailable("abcdefg"), 5);  // partial: the writer keeps the rest
  EXPECT_EQ(b.Room(), 0);
  EXPECT_EQ(b.WriteAvailable("fg"), 0);
  EXPECT_EQ(b.HeadPos(), 0);
  EXPECT_EQ(b.TotalSize(), 5);

  b.SetEffectiveWindow(true, 4);  // smaller: more than the window held, nothing dropped
  EXPECT_EQ(b.Size(), 5);
  EXPECT_EQ(b.Room(), 0);
  ASSERT_TRUE(b.Consume(2).ok());
  EXPECT_EQ(b.Room(), 1);
  EXPECT_EQ(Peek(b, 0, 10), "cde");
  EXPECT_EQ(b.HeadPos(), 2);
  EXPECT_EQ(b.WriteAvailable("fghij"), 1);  // window 4, 3 held
  EXPECT_EQ(b.HeadPos(), 2);
  EXPECT_EQ(Peek(b, 0, 10), "cdef");

  b.SetEffectiveWindow(false, 8);  // overwrite mode: room for anything
  EXPECT_EQ(b.Room(), 8);
  EXPECT_EQ(b.WriteAvailable("ghij"), 4);
  EXPECT_EQ(Peek(b, 0, 10), "cdefghij");
  EXPECT_EQ(b.TotalSize(), 10);
}

TEST(CirBufTest, OverwriteModeKeepsTheNewestBytesAcrossTheWrap) {
  CirBuf b(8);
  b.SetEffectiveWindow(false, 6);
  // Overwrite mode reports all 10 bytes as stored, although only the last 6 stay.
  EXPECT_EQ(b.WriteAvailable("0123456789"), 10);
  EXPECT_EQ(b.TotalSize(), 10);
  EXPECT_EQ(b.Size(), 6);
  EXPECT_EQ(b.HeadPos(), 4);
  EXPECT_EQ(Peek(b, 0, 100), "456789");
  // The new bytes land at indexes 2 to 4, so the held span now starts at index 7 and wraps.
  EXPECT_EQ(b.WriteAvailable("abc"), 3);
  EXPECT_EQ(Peek(b, 0, 100), "789abc");
  EXPECT_EQ(Peek(b, 4, 100), "bc");
  EXPECT_EQ(Peek(b, 6, 100), "");
  std::string longer(100, 'z');
  longer += "XYZ";
  // Only the last 8 of the 103 bytes are copied, and the window then leaves 6 of them.
  EXPECT_EQ(b.WriteAvailable(longer), 103);  // longer than the buffer
  EXPECT_EQ(Peek(b, 0, 100), "zzzXYZ");
  b.SetEffectiveWindow(false, 2);  // shrinking drops the oldest
  EXPECT_EQ(Peek(b, 0, 100), "YZ");
  EXPECT_EQ(b.HeadPos(), b.TotalSize() - 2);
  b.SetEffectiveWindow(true, 100);  // capped at the buffer
  EXPECT_EQ(b.WindowSize(), 8);
}

TEST(CirBufTest, ConsumeRefusesMoreThanHeld) {
  CirBuf b(8);
  EXPECT_EQ(b.WriteAvailable("abc"), 3);
  auto r = b.Consume(4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot consume 4 bytes, only 3 available");
  // The refused call left the count as it was.
  EXPECT_EQ(b.Size(), 3);
  EXPECT_FALSE(b.Consume(-1).ok());
}

}  // namespace
}  // namespace jobmanager
