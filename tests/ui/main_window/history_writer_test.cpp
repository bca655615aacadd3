/*
 * Checks HistoryWriter against a real LocalHistoryStore in a temporary folder: submitted lists may
 * be merged, but the newest has to reach the file. The tests submit lists and wait with flush()
 * before they look at the disk, since until then its state depends on timing. A failed write comes
 * back through the callback, a failed clear as an exception.
 */
#include "app/ui/main_window/history_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/storage_fixtures.h"

namespace velko::ui {
namespace {

using models::DownloadTask;
using namespace std::chrono_literals;

HistoryWriter::Snapshot snapshot(int count, const std::string& tag) {
  HistoryWriter::Snapshot out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_shared<const DownloadTask>(
        models::DownloadTaskFields{.id = tag + std::to_string(i), .title = tag, .output_dir = "/out"}));
  }
  return out;
}

TEST(HistoryWriter, BurstsAreCoalescedAndTheLatestListReachesTheDisk) {
  velko::testing::StorageTempDir dir;
  const storage::LocalHistoryStore store(dir / "h" / "local_history.json");
  // Declared before the writer, whose end may still write and call back; atomic, so it does not
  // matter which thread calls.
  std::atomic<int> attempts{0};
  {
    HistoryWriter writer(store, [&](bool ok) {
      EXPECT_TRUE(ok);
      ++attempts;
    });
    for (int i = 0; i < 200; ++i) writer.submit(snapshot(1 + i % 5, "v" + std::to_string(i) + "-"));
    ASSERT_TRUE(writer.flush(30s));
    const auto stored = store.load();
    ASSERT_EQ(stored.size(), 5u);  // the last list: 1 + 199 % 5 tasks
    EXPECT_EQ(stored[0].title, "v199-");
    EXPECT_LE(attempts.load(), 200);
    EXPECT_GE(attempts.load(), 1);

    // What waits is written before the writer ends.
    writer.submit(snapshot(2, "last"));
  }
  EXPECT_EQ(store.load().at(0).title, "last");
}

TEST(HistoryWriter, ClearingDropsWhatWaitsAndAnEmptyListDeletesTheFile) {
  velko::testing::StorageTempDir dir;
  const storage::LocalHistoryStore store(dir / "local_history.json");
  HistoryWriter writer(store, [](bool) {});
  writer.submit(snapshot(3, "a"));
  ASSERT_TRUE(writer.flush(30s));
  ASSERT_TRUE(std::filesystem::exists(store.path));
  for (int i = 0; i < 50; ++i) writer.submit(snapshot(3, "b"));
  writer.clear_now();
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_FALSE(std::filesystem::exists(store.path)) << "no write that waited may bring it back";
  writer.submit(snapshot(1, "c"));
  // Whether or not the one-task list was written first, the empty list is the latest and decides.
  writer.submit({});
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_FALSE(std::filesystem::exists(store.path));
}

TEST(HistoryWriter, FailuresAreReportedAndAFailedClearReachesTheCaller) {
  velko::testing::StorageTempDir dir;
  const storage::LocalHistoryStore store(dir / "local_history.json");
  // A folder with content stands where the file should be. It can be neither replaced by a file
  // nor removed as one, so writing and clearing both fail.
  std::filesystem::create_directories(store.path / "blocker");
  std::atomic<int> failures{0};
  HistoryWriter writer(store, [&](bool ok) { failures += ok ? 0 : 1; });
  writer.submit(snapshot(1, "x"));
  // True means that nothing waits any more, not that the write worked.
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_THROW(writer.clear_now(), std::system_error);
}

}  // namespace
}  // namespace velko::ui
