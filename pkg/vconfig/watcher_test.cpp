/*
 * Tests how a Watcher is made and what it holds, mostly through a fake platform watcher that
 * records registrations and returns chosen errno values. MakeWatcher is driven with working,
 * partly failing and failed platform watchers while the log is captured. The last two tests use
 * the real thing: the shared instance from GetWatcher and an actual inotify descriptor.
 */
#include "pkg/vconfig/watcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/logcapture.h"

namespace vconfig {
namespace {

// Records the paths it is given and fails those listed in errs.
class FakeFileWatcher : public FileWatcher {
 public:
  // The vector is borrowed, not owned, and must outlive the fake. Keeping it outside lets a test
  // read the paths after the Watcher has taken ownership of the fake.
  FakeFileWatcher(std::vector<std::string>* added, std::map<std::string, int> errs)
      : added_(added), errs_(std::move(errs)) {}
  int Add(std::string_view path) override {
    // The path is recorded before the error lookup, so paths that fail show up in the list too.
    added_->emplace_back(path);
    auto it = errs_.find(std::string(path));
    return it == errs_.end() ? 0 : it->second;
  }

 private:
  std::vector<std::string>* added_;
  std::map<std::string, int> errs_;
};

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

const std::string kEmptyConfig =
    R"({"settings":{},"mimetypes":null,"defaultwidgets":null,"widgets":null,"presets":null,)"
    R"("backgrounds":null,"termthemes":null,"connections":null,"bookmarks":null,"vornai":null,)"
    R"("configerrors":null,"version":"","buildtime":""})";

// Two subdirectories fail in different ways: ENOENT for "widgets" must stay silent, while EACCES
// for "presets" must be logged. Both remain in the recorded list, and the directories after them
// are still registered.
TEST(WatcherTest, RegistersTheConfigDirectoriesAndLogsOnlyRealFailures) {
  std::vector<std::string> added;
  testutil::LogCapture log;
  auto w = MakeWatcher(std::unique_ptr<FileWatcher>(std::make_unique<FakeFileWatcher>(
      &added, std::map<std::string, int>{{"widgets", ENOENT}, {"presets", EACCES}})));
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->HasPlatformWatcher());

  EXPECT_EQ(added, (std::vector<std::string>{"", "mimetypes", "defaultwidgets", "widgets", "presets",
                                             "backgrounds", "termthemes", "connections", "bookmarks",
                                             "vornai"}));
  EXPECT_TRUE(Contains(log.Text(), "create config watcher, configdir=\"\"\n")) << log.Text();
  EXPECT_TRUE(Contains(log.Text(), "failed to add path presets to watcher: permission denied\n"))
      << log.Text();
  EXPECT_FALSE(Contains(log.Text(), "path widgets")) << log.Text();
  EXPECT_EQ(json::Marshal(w->GetFullConfig()), kEmptyConfig);
}

// ENOENT is excused only for subdirectories; for the configuration directory itself it is logged.
// The count of 10 is that directory plus the nine subdirectories.
TEST(WatcherTest, FailedConfigDirectoryIsLoggedAndRegistrationGoesOn) {
  std::vector<std::string> added;
  testutil::LogCapture log;
  auto w = MakeWatcher(std::unique_ptr<FileWatcher>(
      std::make_unique<FakeFileWatcher>(&added, std::map<std::string, int>{{"", ENOENT}})));
  EXPECT_TRUE(Contains(log.Text(), "failed to add path  to watcher: no such file or directory\n"))
      << log.Text();
  EXPECT_EQ(added.size(), 10u);
}

TEST(WatcherTest, WatcherWithoutPlatformWatcherStillGivesTheEmptyConfig) {
  testutil::LogCapture log;
  auto w = MakeWatcher(base::Error("inotify_init1: too many open files"));
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->HasPlatformWatcher());
  EXPECT_TRUE(Contains(log.Text(), "failed to create file watcher: inotify_init1: too many open files\n"))
      << log.Text();
  FullConfigType c = w->GetFullConfig();
  EXPECT_FALSE(c.Bookmarks.has_value());
  EXPECT_EQ(json::Marshal(c), kEmptyConfig);
}

TEST(WatcherTest, GetWatcherMakesOneWatcherForAllCallers) {
  std::vector<Watcher*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector that never grows, so no lock is needed; the
    // index is captured by value because the loop changes it. The joins below come before any slot
    // is read.
    threads.emplace_back([&seen, i] { seen[i] = GetWatcher(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (Watcher* w : seen) EXPECT_EQ(w, seen[0]);
  EXPECT_EQ(GetWatcher(), seen[0]);
  EXPECT_FALSE(seen[0]->GetFullConfig().Bookmarks.has_value());
}

TEST(WatcherTest, InotifyWatcherRegistersAnExistingDirectoryAndReportsAMissingOne) {
  auto fw = NewInotifyWatcher();
  // Making an inotify instance can fail because of the environment, such as a limit on instances,
  // so the test is skipped then rather than failed.
  if (!fw) GTEST_SKIP() << "no inotify here: " << fw.error().message();
  EXPECT_EQ((*fw)->Add("/"), 0);
  EXPECT_EQ((*fw)->Add("/nonexistent-dir-for-kuv-test/x"), ENOENT);
}

}  // namespace
}  // namespace vconfig
