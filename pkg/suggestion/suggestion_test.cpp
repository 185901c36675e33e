/*
 * Checks query resolution, listing, ranking, caching and bookmarks through the public calls. Tests
 * of listings and text handling mostly use real temporary directories, while those of caching,
 * sharing and cancellation use an in-memory reader that counts its reads and can be held at a
 * gate. With the manual clock, expiry and the cleaner advance only when a test says so. Tests
 * repeat a widget and directory to hit the cache and change one of them to force a fresh listing.
 */
#include "pkg/suggestion/suggestion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/context.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "pkg/suggestion/fuzzy.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/scopedenv.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/waituntil.h"

namespace suggestion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ResolveFileQueryTest, Table) {
  // Fixed so that the "~" rows and the empty working directory have known results.
  testutil::ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string cwd, query;
    ResolvedFileQuery want;
  };
  // Each row holds the working directory, the query, and the expected directory, prefix and search
  // term. "/usr/lo" expects a prefix without a final slash and "src/ma" one with it; the display
  // joins prefix and name later, so both show a single slash.
  const Case kCases[] = {
      {"/home/u", "", {"/home/u", "", ""}},
      {"/home/u", "src/ma", {"/home/u/src", "src/", "ma"}},
      {"/home/u", "src/", {"/home/u/src", "src/", ""}},
      {"/home/u", "ma", {"/home/u", "", "ma"}},
      {"/home/u", "/usr/lo", {"/usr", "/usr", "lo"}},
      {"/home/u", "/usr/", {"/usr", "/usr/", ""}},
      {"/home/u", "/", {"/", "/", ""}},
      {"/home/u", "~", {"/home/u", "~/", ""}},
      {"/home/u", "~/", {"/home/u", "~/", ""}},
      {"/home/u", "~/doc", {"/home/u", "/home/u", "doc"}},
      {"/home/u", "//", {"/", "/", ""}},
      {"/home/u", "///", {"/", "/", ""}},
      {"/home/u", "../", {"/home", "../", ""}},
      {"/home/u", "~user/x", {"/home/u/~user", "~user/", "x"}},
      {"/home/u", "/a", {"/", "/", "a"}},
      {"/home/u", "a//b", {"/home/u/a", "a/", "b"}},
      {"/home/u", "/usr//", {"/usr", "/usr//", ""}},
      {"", "ma", {"/home/u", "", "ma"}},
      {"~/w", "x/y", {"/home/u/w/x", "x/", "y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cwd + " + " + c.query);
    auto r = resolveFileQuery(c.cwd, c.query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->baseDir, c.want.baseDir);
    EXPECT_EQ(r->prefix, c.want.prefix);
    EXPECT_EQ(r->searchTerm, c.want.searchTerm);
  }
}

// The path is refused once as working directory and once as query, because each place wraps the
// error in its own message.
TEST(ResolveFileQueryTest, HomeExpansionFailures) {
  testutil::ScopedEnv home("HOME", "/home/u");  // a "~/" path leading out of the home directory is refused
  auto cwd = resolveFileQuery("~/../w", "x");
  ASSERT_FALSE(cwd);
  EXPECT_TRUE(cwd.error().message().starts_with("error expanding home dir: potential path traversal"))
      << cwd.error().message();
  auto query = resolveFileQuery("/", "~/../x");
  ASSERT_FALSE(query);
  EXPECT_TRUE(query.error().message().starts_with("error expanding query home dir: ")) << query.error().message();
}

class TempDir {
 public:
  void Touch(const std::string& name) { std::ofstream(path + "/" + name) << "x"; }
  void Mkdir(const std::string& name) { fs::create_directory(path + "/" + name); }
  // Must stay above path: members are initialized in declaration order, and path is read from this
  // one.
  testutil::TempDir dir_;
  const std::string path = dir_.path();
};

// A listing the test writes, with a count of directory reads.
struct FakeDirs {
  // Ignores the directory and adds no "..", so any path lists exactly the names set by the test.
  base::Result<std::vector<DirEntryResult>> Read(std::string_view dir, int64_t max) {
    ++reads;
    // Runs after the count and before the listing is built, so a test can hold a read open while
    // other callers arrive.
    if (gate) gate();
    std::vector<DirEntryResult> out;
    for (const auto& name : names) {
      if (static_cast<int64_t>(out.size()) >= max) break;
      out.push_back(DirEntryResult{fileutil::DirEntry{name, 0}, std::nullopt});
    }
    (void)dir;
    return out;
  }
  std::vector<std::string> names;
  std::atomic<int> reads{0};
  std::function<void()> gate;
};

class SuggesterTest : public ::testing::Test {
 protected:
  // The reader refers to the fixture, so a test can change fake.names between requests and tell a
  // cached listing from a fresh read. The empty bookmark source keeps the configuration watcher
  // out of the test.
  std::unique_ptr<Suggester> MakeFake() {
    return std::make_unique<Suggester>(Suggester::Options{
        .clock = &clock,
        .reader = [this](std::string_view dir, int64_t max) { return fake.Read(dir, max); },
        .bookmarks = [] { return std::map<std::string, vconfig::WebBookmark>{}; }});
  }
  // With no reader given, ReadDirListing runs on the real file system, still under the manual
  // clock.
  std::unique_ptr<Suggester> MakeReal() {
    return std::make_unique<Suggester>(Suggester::Options{
        .clock = &clock, .bookmarks = [] { return std::map<std::string, vconfig::WebBookmark>{}; }});
  }
  // The default widget makes repeated calls for one directory share a listing. A failure is
  // recorded and an empty response returned, so the test goes on.
  kuvrpc::FetchSuggestionsResponse Fetch(Suggester& s, std::string query, std::string cwd,
                                         std::string widget = "w1") {
    auto r = s.FetchSuggestions(rt::Background(), {.SuggestionType = "file",
                                                   .Query = std::move(query),
                                                   .WidgetId = std::move(widget),
                                                   .ReqNum = 7,
                                                   .FileCwd = std::move(cwd)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : kuvrpc::FetchSuggestionsResponse{};
  }
  // An unset suggestion list also gives an empty vector; checks that must tell the two apart look
  // at the JSON or at the optional itself.
  static std::vector<std::string> Displays(const kuvrpc::FetchSuggestionsResponse& r) {
    std::vector<std::string> out;
    if (r.Suggestions) {
      for (const auto& s : *r.Suggestions) out.push_back(s.Display);
    }
    return out;
  }

  rt::ManualClock clock;
  FakeDirs fake;
};

TEST_F(SuggesterTest, EmptyQueryListsTheFirstFiftyInDirectoryOrder) {
  TempDir dir;
  for (int i = 0; i < 60; ++i) dir.Touch(fmt::format("f{:02}.txt", i));
  auto s = MakeReal();
  // Read separately to learn the order the file system yields, which need not be sorted. The
  // comparison relies on an unchanged directory being read in the same order twice.
  auto listing = ReadDirListing(dir.path, kMaxDirEntries);
  ASSERT_TRUE(listing);
  auto r = Fetch(*s, "", dir.path);
  ASSERT_TRUE(r.Suggestions);
  ASSERT_EQ(r.Suggestions->size(), 50u);
  EXPECT_EQ(r.ReqNum, 7);
  for (size_t i = 0; i < 50; ++i) {
    const auto& sug = (*r.Suggestions)[i];
    EXPECT_EQ(sug.Display, (*listing)[i].Entry.Name);
    EXPECT_EQ(sug.FileName, sug.Display);
    // The first entry scores 50 and the fiftieth 1.
    EXPECT_EQ(sug.Score, 50 - static_cast<int64_t>(i));
    EXPECT_EQ(sug.FilePath, dir.path + "/" + sug.Display);
    EXPECT_EQ(sug.Type, "file");
    EXPECT_TRUE(sug.MatchPos.empty());
  }
}

TEST_F(SuggesterTest, SmallDirectoryEndsWithParentAndEmptyOneListsOnlyIt) {
  TempDir dir;
  dir.Touch("a.txt");
  dir.Mkdir("sub");
  auto s = MakeReal();
  auto r = Fetch(*s, "", dir.path);
  // The two entries created here and the synthetic parent, which comes last. Its path is the
  // parent directory itself, not one ending in "..".
  ASSERT_EQ(r.Suggestions->size(), 3u);
  const auto& parent = r.Suggestions->back();
  EXPECT_EQ(parent.Display, "..");
  EXPECT_EQ(parent.FilePath, fs::path(dir.path).parent_path().string());
  EXPECT_EQ(parent.FileMimeType, "directory");

  auto empty = Fetch(*s, "sub/", dir.path);
  EXPECT_EQ(Displays(empty), (std::vector<std::string>{"."}));  // Join("sub/", "..")
  EXPECT_EQ((*empty.Suggestions)[0].FilePath, dir.path);

  auto root = Fetch(*s, "/", dir.path);
  for (const auto& d : Displays(root)) EXPECT_NE(d, "/..");
}

TEST_F(SuggesterTest, SearchFiltersRanksAndShiftsPositionsByThePrefix) {
  TempDir dir;
  // Four of these names hold an l followed later by an o. "abc" must be filtered out, and "Élan"
  // is for the accent check further down.
  for (std::string n : {"lone.txt", "local", "log", "xlxo", "abc", "Élan"}) dir.Touch(n);
  auto s = MakeReal();
  auto r = Fetch(*s, dir.path + "/lo", "/");
  ASSERT_TRUE(r.Suggestions);
  std::set<std::string> got;
  for (const auto& sug : *r.Suggestions) {
    got.insert(sug.FileName);
    ASSERT_TRUE(sug.Display.starts_with(dir.path + "/")) << sug.Display;
    ASSERT_EQ(sug.MatchPos.size(), 2u);
    // The positions point at the matched letters of the shown text.
    EXPECT_EQ(sug.Display[static_cast<size_t>(sug.MatchPos[0])], 'l');
    EXPECT_EQ(sug.Display[static_cast<size_t>(sug.MatchPos[1])], 'o');
    EXPECT_GT(sug.Score, 0);
  }
  std::set<std::string> want;
  for (std::string n : {"lone.txt", "local", "log", "xlxo"}) want.insert(dir.path + "/" + n);
  EXPECT_EQ(got, want);
  // Best first; among equal scores the shorter name first.
  for (size_t i = 1; i < r.Suggestions->size(); ++i) {
    const auto& a = (*r.Suggestions)[i - 1];
    const auto& b = (*r.Suggestions)[i];
    EXPECT_TRUE(a.Score > b.Score || (a.Score == b.Score && a.Display.size() <= b.Display.size()));
  }
  EXPECT_EQ(r.Suggestions->back().Display, dir.path + "/xlxo");  // the scattered match ranks last

  auto accented = Fetch(*s, "ela", dir.path, "w2");
  ASSERT_EQ(Displays(accented), (std::vector<std::string>{"Élan"}));
  // É is a single character although it takes two bytes, so the next letters are at 1 and 2.
  EXPECT_EQ((*accented.Suggestions)[0].MatchPos, (std::vector<int64_t>{0, 1, 2}));

  // No match leaves the list unset, which is written as null and not as [].
  auto none = Fetch(*s, "zzz", dir.path);
  EXPECT_EQ(json::Marshal(none), R"({"reqnum":7,"suggestions":null})");
}

// Positions count characters, as the matcher does, behind a prefix of any
// script; a query in decomposed form is the composed letter a name holds.
TEST_F(SuggesterTest, PositionsCountCharactersAndQueriesAreComposed) {
  TempDir dir;
  dir.Mkdir("\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0");  // папка
  dir.Touch("\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/abc.txt");
  dir.Touch("Caf\xc3\xa9.txt");
  auto s = MakeReal();
  // The prefix is five Cyrillic letters and a slash: six characters but eleven bytes. "ab" is
  // therefore expected at 6 and 7.
  auto prefixed = Fetch(*s, "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/ab", dir.path);
  ASSERT_EQ(Displays(prefixed), (std::vector<std::string>{"\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/abc.txt"}));
  EXPECT_EQ((*prefixed.Suggestions)[0].MatchPos, (std::vector<int64_t>{6, 7}));

  // Decomposed, composed and unaccented spellings must all find the name. Its é is one character,
  // so the last position is 3.
  for (std::string query : {"cafe\xcc\x81", "caf\xc3\xa9", "cafe"}) {
    SCOPED_TRACE(query);
    auto r = Fetch(*s, query, dir.path, "w-" + query);
    ASSERT_EQ(Displays(r), (std::vector<std::string>{"Caf\xc3\xa9.txt"}));
    EXPECT_EQ((*r.Suggestions)[0].MatchPos, (std::vector<int64_t>{0, 1, 2, 3}));
  }
}

// Names stored decomposed (NFD), as some systems and archives write them,
// are found as their composed (NFC) twins, whichever form the query takes;
// the positions are the name's own characters, every one a matched letter
// was composed from.
TEST_F(SuggesterTest, DecomposedNamesMatchTheirComposedTwins) {
  // The two forms of each name must exist side by side, so the test needs a file system that does
  // not normalize names.
  const std::string kGakkouNfc = "\xe3\x81\x8c\xe3\x81\xa3\xe3\x81\x93\xe3\x81\x86.txt";          // がっこう.txt
  const std::string kGakkouNfd = "\xe3\x81\x8b\xe3\x82\x99\xe3\x81\xa3\xe3\x81\x93\xe3\x81\x86.txt";  // か U+3099 っこう.txt
  const std::string kYogaNfc = "\xd0\xb9\xd0\xbe\xd0\xb3\xd0\xb0.txt";                              // йога.txt
  const std::string kYogaNfd = "\xd0\xb8\xcc\x86\xd0\xbe\xd0\xb3\xd0\xb0.txt";                        // и U+0306 ога.txt
  const std::string kHangulNfc = "\xed\x95\x9c\xea\xb8\x80.md";                                     // 한글.md
  const std::string kHangulNfd = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xb3\xe1\x86\xaf.md";  // the jamo
  TempDir dir;
  for (const std::string& n : {kGakkouNfc, kGakkouNfd, kYogaNfc, kYogaNfd, kHangulNfc, kHangulNfd}) dir.Touch(n);
  struct Case {
    std::string query;
    std::map<std::string, std::vector<int64_t>> want;  // name -> positions
  };
  // In the first row the decomposed name has a base letter at 0, its mark at 1 and the second
  // queried letter at 3, so one composed letter reports two positions. In the last row the queried
  // syllable covers 0 to 2, the unqueried one takes 3 to 5, and ".md" follows at 6, 7 and 8.
  const Case kCases[] = {
      {"\xe3\x81\x8c\xe3\x81\x93", {{kGakkouNfc, {0, 2}}, {kGakkouNfd, {0, 1, 3}}}},          // がこ
      {"\xe3\x81\x8b\xe3\x82\x99\xe3\x81\x93", {{kGakkouNfc, {0, 2}}, {kGakkouNfd, {0, 1, 3}}}},  // か U+3099 こ
      {"\xd0\x99\xd0\xbe\xd0\xb3", {{kYogaNfc, {0, 1, 2}}, {kYogaNfd, {0, 1, 2, 3}}}},          // Йог
      {"\xd0\xb8\xcc\x86\xd0\xb3", {{kYogaNfc, {0, 2}}, {kYogaNfd, {0, 1, 3}}}},               // и U+0306 г
      {"\xed\x95\x9c\xea\xb8\x80", {{kHangulNfc, {0, 1}}, {kHangulNfd, {0, 1, 2, 3, 4, 5}}}},   // 한글
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab.md", {{kHangulNfc, {0, 2, 3, 4}}, {kHangulNfd, {0, 1, 2, 6, 7, 8}}}},
  };
  auto s = MakeReal();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto r = Fetch(*s, c.query, dir.path, "w" + std::to_string(++n));
    // Keyed by file name, so the ranking between the two forms does not matter.
    std::map<std::string, std::vector<int64_t>> got;
    if (r.Suggestions) {
      for (const auto& sug : *r.Suggestions) got[sug.FileName] = sug.MatchPos;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A name that is not UTF-8 would be sent with U+FFFD for its bad bytes: a
// suggestion that leads to another file (its valid twin here) or to none.
// It is left out, and the log says how many were, and where.
TEST_F(SuggesterTest, NamesThatAreNotUtf8AreLeftOutAndCounted) {
  TempDir dir;
  const std::string valid = "bad\xef\xbf\xbd\xef\xbf\xbdname.txt";  // two U+FFFD
  // The bytes FF and FE cannot occur in UTF-8. With each replaced by U+FFFD this name would read
  // exactly like the valid one.
  dir.Touch("bad\xff\xfename.txt");
  dir.Touch(valid);
  testutil::LogCapture log;
  auto s = MakeReal();
  auto r = Fetch(*s, "bad", dir.path);
  EXPECT_EQ(Displays(r), (std::vector<std::string>{valid}));
  auto all = Fetch(*s, "", dir.path);
  EXPECT_EQ(Displays(all), (std::vector<std::string>{valid, ".."}));
  // The second request is served from the cache, so the directory was read once and the line
  // logged once.
  EXPECT_EQ(log.Count(fmt::format("suggestions: left out 1 name(s) that are not valid UTF-8 in \"{}\"", dir.path)),
            1u);
}

TEST_F(SuggesterTest, EqualScoresPreferShorterNamesAndAFullHeapDropsEqualNewcomers) {
  // The longest name does not come last here, so the expected order cannot be the listing order.
  fake.names = {"abxx", "ab", "abx"};
  auto s = MakeFake();
  auto r = Fetch(*s, "ab", "/d");
  ASSERT_EQ(r.Suggestions->size(), 3u);
  EXPECT_EQ((*r.Suggestions)[0].Score, (*r.Suggestions)[2].Score);
  EXPECT_EQ(Displays(r), (std::vector<std::string>{"ab", "abx", "abxx"}));

  fake.names.clear();
  // All 51 names tie in score and length. The last one finds a full heap and does not beat its
  // worst entry, so it is dropped. The directory changes to /e because /d is still cached.
  for (int i = 0; i < 51; ++i) fake.names.push_back(fmt::format("ab{:02}", i));
  auto full = Fetch(*s, "ab", "/e");
  ASSERT_EQ(full.Suggestions->size(), 50u);
  std::vector<std::string> shown = Displays(full);
  std::set<std::string> got(shown.begin(), shown.end());
  EXPECT_EQ(got.count("ab50"), 0u);
}

TEST_F(SuggesterTest, ErrorsAndOtherKinds) {
  TempDir dir;
  dir.Touch("file");
  auto s = MakeReal();
  struct Case {
    std::string type, query, err;
  };
  // The type is compared with its case. For the missing directory only the start of the message is
  // checked, since the rest is the system's own error text.
  const Case kCases[] = {
      {"File", "", "unsupported suggestion type: \"File\""},
      {"file", "file/", fmt::format("error listing directory: {}/file is not a directory", dir.path)},
      {"file", "nope/", fmt::format("error listing directory: open {}/nope: ", dir.path)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type + " " + c.query);
    auto r = s->FetchSuggestions(rt::Background(),
                                 {.SuggestionType = c.type, .Query = c.query, .WidgetId = "w", .FileCwd = dir.path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
  // A failed read must leave nothing in the cache.
  EXPECT_EQ(s->CachedListings(), 0u);
  auto bm = s->FetchSuggestions(rt::Background(), {.SuggestionType = "bookmark", .ReqNum = 3});
  ASSERT_TRUE(bm);
  EXPECT_EQ(json::Marshal(*bm), R"({"reqnum":3,"suggestions":null})");
}

TEST_F(SuggesterTest, ListingsAreCachedSixtySecondsFromTheirRead) {
  fake.names = {"a", "b"};
  auto s = MakeFake();
  Fetch(*s, "", "/d");
  clock.Advance(50s);
  // The old names still come back at 50 s, which shows that the directory was not read again.
  fake.names = {"changed"};
  EXPECT_EQ(Displays(Fetch(*s, "", "/d")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fake.reads, 1);
  clock.Advance(11s);  // 61 s after the read; the hit did not extend it
  EXPECT_EQ(Displays(Fetch(*s, "", "/d")), (std::vector<std::string>{"changed"}));
  EXPECT_EQ(fake.reads, 2);

  Fetch(*s, "", "/d", "other");  // another widget has a listing of its own
  EXPECT_EQ(fake.reads, 3);
  // Only w1 loses its listing: the other widget's next request reads nothing, while w1 has to read
  // again.
  s->cacheDispose("w1");
  Fetch(*s, "", "/d", "other");
  EXPECT_EQ(fake.reads, 3);
  Fetch(*s, "", "/d");
  EXPECT_EQ(fake.reads, 4);
}

TEST_F(SuggesterTest, TwentyFirstListingEvictsTheLeastRecentlyUsed) {
  fake.names = {"a"};
  auto s = MakeFake();
  // Fills the cache to its limit, with /d0 the least recently used until the next request touches
  // it.
  for (int i = 0; i < 20; ++i) Fetch(*s, "", fmt::format("/d{}", i));
  Fetch(*s, "", "/d0");  // now the most recent
  EXPECT_EQ(fake.reads, 20);
  // This is read 21. The hit on /d0 has left /d1 the oldest, so /d1 makes room and /d0 is still
  // served without a read.
  Fetch(*s, "", "/d20");
  EXPECT_EQ(s->CachedListings(), 20u);
  Fetch(*s, "", "/d0");
  EXPECT_EQ(fake.reads, 21);
  Fetch(*s, "", "/d1");  // evicted by /d20
  EXPECT_EQ(fake.reads, 22);
}

TEST_F(SuggesterTest, ConcurrentMissesShareOneRead) {
  fake.names = {"a", "b"};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds the reading caller inside the directory read, which keeps the flight in the table for
  // the other three to join.
  fake.gate = [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  auto s = MakeFake();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = s->FetchSuggestions(rt::Background(), {.SuggestionType = "file", .WidgetId = "w", .FileCwd = "/d"});
      if (r && r->Suggestions && r->Suggestions->size() == 2) ++ok;
    });
  }
  // An expectation and not an assertion: returning here would destroy joinable threads, which ends
  // the process, with the read still blocked at the gate.
  EXPECT_TRUE(testutil::WaitUntil([&] { return s->WaitingForRead("w|/d") >= 3; }, 20s,
                                  "the other three callers to wait for the first caller's read"));
  EXPECT_EQ(s->WaitingForRead("w|/d"), 3u);
  {
    // Set under the mutex, so the reader cannot find the flag unset and then miss the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(fake.reads, 1);
}

// A listing reaches its request through a queue of 50: once the request's
// context ends, the feeder stops within the items already queued (and the one
// it was sending) and closes the queue, instead of feeding the rest.
TEST_F(SuggesterTest, ListingFeederStopsWhenTheRequestEnds) {
  // Far more names than the queue holds, so the feeder is still at work when the context ends.
  for (int i = 0; i < 1000; ++i) fake.names.push_back(fmt::format("n{:04}", i));
  auto s = MakeFake();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto items = s->listDirectory(ctx, "w", "/d", kMaxDirEntries);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    auto item = (*items)->Recv(20s);
    ASSERT_TRUE(item);
    got.push_back(item->Entry.Name);
  }
  cancel();
  // Drains the queue until it is closed. The timeout makes a feeder that never closes it fail the
  // status check instead of hanging the test.
  for (;;) {
    auto item = (*items)->Recv(20s);
    if (!item) {
      EXPECT_EQ(item.status, rt::ChanStatus::kClosed);
      break;
    }
    got.push_back(item->Entry.Name);
  }
  // The queue's items, and the one send the feeder may have had under way
  // when the context ended (room and the end come at once as the test reads).
  EXPECT_LE(got.size(), 10 + kListingQueueSize + 1);
  // The items that arrived, at most 61 of the 1000, must be an unbroken run from the start of the
  // listing.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fake.names[i]);
}

// A request whose context has ended scores nothing of its listing (which is
// still cached), and no request leaves its feeder behind: not even one that
// stops taking items at 50 with more to come.
TEST_F(SuggesterTest, ACancelledRequestStopsEarlyAndNoFeederOutlivesItsRequest) {
  for (int i = 0; i < 200; ++i) fake.names.push_back(fmt::format("f{:03}", i));
  auto s = MakeFake();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelled before the request starts. The directory is still read, but the feeder checks the
  // context before its first send, so nothing reaches the scoring.
  cancel();
  auto cancelled =
      s->FetchSuggestions(ctx, {.SuggestionType = "file", .Query = "f", .WidgetId = "w1", .FileCwd = "/d"});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_FALSE(cancelled->Suggestions) << cancelled->Suggestions->size() << " entries scored";

  // Finds the listing that the cancelled request cached, so the count of reads stays at 1.
  EXPECT_EQ(Fetch(*s, "f", "/d").Suggestions->size(), 50u);
  EXPECT_EQ(fake.reads, 1);
  // Stops after 50 of the 200 items. The feeder can put at most 50 more into the queue before it
  // blocks, and only the cancel at the end of the request releases it.
  EXPECT_EQ(Fetch(*s, "", "/d").Suggestions->size(), 50u);
  // The feeder ends on its own task, possibly after the request has returned, so its absence is
  // polled for.
  EXPECT_TRUE(testutil::WaitUntil(
      [] { return rt::DescribeTasks().find("suggestion:listingFeeder") == std::string::npos; }, 20s,
      "the listing feeder task to end"))
      << rt::DescribeTasks();
}

TEST_F(SuggesterTest, CleanerDropsExpiredListings) {
  // Shares the manual clock with the suggester, so expiry and timer deadlines move together.
  // Declared first, it is also destroyed after the suggester, which cancels its timer here.
  rt::TimerService timers(clock);
  fake.names = {"a"};
  auto s = std::make_unique<Suggester>(Suggester::Options{
      .clock = &clock,
      .reader = [this](std::string_view dir, int64_t max) { return fake.Read(dir, max); },
      .bookmarks = [] { return std::map<std::string, vconfig::WebBookmark>{}; },
      .cleanerTimers = &timers});
  Fetch(*s, "", "/d");
  ASSERT_EQ(s->CachedListings(), 1u);
  // Timers run in deadline order: once a marker due after the cleaner has
  // run, the cleaner has too.
  auto runDue = [&] {
    std::promise<void> ran;
    timers.Schedule(0s, [&] { ran.set_value(); });
    // The timer's callback refers to the local promise, so the wait must come before this lambda
    // returns.
    ran.get_future().wait();
  };
  // Listing and cleaner are both due at 60 s, but expiry needs a strictly later time, so the
  // listing stays. That run arms the next for 120 s, which drops it.
  clock.Advance(60s);
  runDue();
  EXPECT_EQ(s->CachedListings(), 1u);  // expires only after 60 s
  clock.Advance(60s);
  runDue();
  EXPECT_EQ(s->CachedListings(), 0u);
  // The cleaner has armed itself again by now, so this destroys a suggester with a timer still
  // pending.
  s.reset();
}

TEST(BookmarkTest, ScoresTitlesAndUrlsInConfiguredOrder) {
  std::map<std::string, vconfig::WebBookmark> bms;
  // c comes first by display order; a and b share order 2 and are settled by key. The last two
  // have titles that would match "gui", but their URLs have no scheme, so they must not appear.
  bms["b"] = {.Url = "https://docs.example.com/guide", .Title = "Guide", .DisplayOrder = 2};
  bms["a"] = {.Url = "https://example.org/", .Title = "", .DisplayOrder = 2};
  bms["c"] = {.Url = "https://gitlab.example.net/x", .Title = "Work", .DisplayOrder = 1};
  bms["bad"] = {.Url = "not a url", .Title = "Guide too"};
  bms["noscheme"] = {.Url = "//host/x", .Title = "Guide three"};
  std::vector<std::string> looked;
  Suggester s({.iconLookup =
                   [&](std::string_view url) {
                     looked.emplace_back(url);
                     return std::string("data:image/png;base64,AA==");
                   },
               .bookmarks = [&] { return bms; }});
  auto all = s.FetchSuggestions(rt::Background(), {.SuggestionType = "bookmark", .ReqNum = 1});
  ASSERT_TRUE(all && all->Suggestions);
  std::vector<std::string> order;
  for (const auto& b : *all->Suggestions) order.push_back(b.UrlUrl);
  EXPECT_EQ(order, (std::vector<std::string>{"https://gitlab.example.net/x", "https://example.org/",
                                             "https://docs.example.com/guide"}));
  const auto& work = (*all->Suggestions)[0];
  EXPECT_EQ(work.Type, "url");
  EXPECT_EQ(work.Display, "Work");
  EXPECT_EQ(work.SubText, "https://gitlab.example.net/x");
  EXPECT_EQ(work.IconSrc, "data:image/png;base64,AA==");
  // With an empty query nothing is scored, and the configured order alone decides.
  EXPECT_EQ(work.Score, 0);
  EXPECT_EQ((*all->Suggestions)[1].Display, "https://example.org/");
  // One lookup for each returned bookmark and none for the rejected URLs.
  EXPECT_EQ(looked.size(), 3u);

  // Among the accepted bookmarks only this one has a u in its title or URL. It matches in both, so
  // both position lists are filled.
  auto guide = s.FetchSuggestions(rt::Background(), {.SuggestionType = "bookmark", .Query = "gui"});
  ASSERT_TRUE(guide && guide->Suggestions);
  ASSERT_EQ(guide->Suggestions->size(), 1u);
  const auto& g = (*guide->Suggestions)[0];
  EXPECT_EQ(g.Display, "Guide");
  EXPECT_EQ(g.MatchPos, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(g.SubMatchPos.empty());
  EXPECT_GT(g.Score, 0);
}

}  // namespace
}  // namespace suggestion
