/*
 * Runs the local history store against real files and checks the bytes a save produces, what a
 * load accepts and how a refused write ends. The fixture gives each test a fresh temporary folder;
 * tests then save tasks through the store or put hand-made bytes at its path, and compare the
 * loaded tasks or the raw file. Loading works on two levels: a file with the wrong outer shape
 * yields an empty list and stays as it was, while a bad entry inside a valid file drops out alone.
 */
#include "app/storage/local_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/domain/errors.h"
#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;
using nlohmann::json;
using testing::StorageTempDir;
using testing::list_names;
using testing::read_bytes;
using testing::write_bytes;

// The quotes and Chinese characters in the title exercise escaping, and the 999999 in created_at
// exercises the loss of the fraction: the file says 08:15:30, so it is cut off and not rounded up
// to 08:15:31.
DownloadTask sample_task() {
  DownloadTask task({.id = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6",
                     .title = "视频 \"A\"",
                     .output_dir = "/home/u/视频",
                     .media = {.video_count = 1, .image_count = 0}});
  task.stage = TaskStage::COMPLETED;
  task.status = TaskStatus::COMPLETED;
  task.progress = 100;
  task.total_bytes = 3000012;
  task.downloaded_files = {"clip.mp4"};
  task.created_at = make_local(2025, 3, 1, 8, 15, 30, 999999);
  task.updated_at = make_local(2025, 3, 1, 8, 16, 2);
  return task;
}

// Exact bytes expected for sample_task(), so member order, the two-space indent and the absence of
// a final line break all count. Chinese text stays as plain UTF-8. The task sets no quality_label,
// yet the file carries one.
const char* SAMPLE_FILE = R"({
  "version": 1,
  "tasks": [
    {
      "id": "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6",
      "title": "视频 \"A\"",
      "output_dir": "/home/u/视频",
      "video_count": 1,
      "image_count": 0,
      "quality_label": "原画",
      "stage": "completed",
      "status": "completed",
      "progress": 100,
      "total_bytes": 3000012,
      "error_code": "",
      "downloaded_files": [
        "clip.mp4"
      ],
      "created_at": "2025-03-01T08:15:30",
      "updated_at": "2025-03-01T08:16:02"
    }
  ]
})";

// The members are initialised in the order written: file is built from dir and store from file, so
// they must not be reordered. The parent folder of the file does not exist at first, which makes
// the first save create it.
class HistoryTest : public ::testing::Test {
 protected:
  StorageTempDir dir;
  fs::path file = dir / ".velkoaidownloader" / "local_history.json";
  LocalHistoryStore store{file};

  // Writes past the store, so a test can present bytes that a save would never produce.
  void put(const std::string& content) {
    fs::create_directories(file.parent_path());
    write_bytes(file, content);
  }
  // A file of the given task objects (as JSON texts).
  void put_tasks(const std::vector<json>& tasks) { put(json{{"version", 1}, {"tasks", tasks}}.dump()); }
  // A valid entry that tests then damage in one place. The defaults 40, 10 and 2 for progress,
  // total_bytes and video_count are the values the number tests expect for members they leave
  // alone.
  static json entry(const std::string& id = "t") {
    json item = json::parse(R"({"id":"x","title":"T","output_dir":"/o","video_count":2,"image_count":5,"quality_label":"原画",
                         "stage":"downloading","status":"active","progress":40,"total_bytes":10,"error_code":"",
                         "downloaded_files":[],"created_at":"2025-03-01T08:15:30","updated_at":"2025-03-01T09:00:01"})");
    item["id"] = id;
    return item;
  }
};

TEST_F(HistoryTest, SaveWritesTheExactLayout) {
  store.save({sample_task()});
  EXPECT_EQ(read_bytes(file), SAMPLE_FILE);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the history.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The folder holds nothing else, so a save leaves no temporary file behind.
  EXPECT_EQ(list_names(file.parent_path()), std::vector<std::string>{"local_history.json"});

  DownloadTask odd = sample_task();
  // Control characters below 0x20 must come out escaped, the tab in its short form \t, while the
  // slash, the é and 0x7f stay as they are.
  odd.title = "a\\b\x01\x1f\t/é\x7f";
  // Doubled and trailing slashes go away on saving, so /a//b/ is stored as /a/b.
  odd.output_dir = "/a//b/";
  odd.downloaded_files.clear();
  store.save({odd});
  const std::string content = read_bytes(file);
  EXPECT_NE(content.find("\"title\": \"a\\\\b\\u0001\\u001f\\t/é\x7f\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"output_dir\": \"/a/b\""), std::string::npos);
  EXPECT_NE(content.find("\"downloaded_files\": []"), std::string::npos);
  EXPECT_EQ(content.find('\r'), std::string::npos);
}

TEST_F(HistoryTest, SaveKeepsTheFirst200TasksAnd256Files) {
  // With 250 tasks the cut falls at the end of the list: the tasks at index 0 to 199 are written
  // in their given order and the last 50 are left out. The 300 names of the first task shrink to
  // 256 in the same way.
  std::vector<DownloadTask> tasks(250, sample_task());
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].id = "task-" + std::to_string(i);
  tasks[0].downloaded_files.assign(300, "f.mp4");
  store.save(tasks);
  const json data = json::parse(read_bytes(file));
  ASSERT_EQ(data["tasks"].size(), 200u);
  EXPECT_EQ(data["tasks"][199]["id"], "task-199");
  EXPECT_EQ(data["tasks"][0]["downloaded_files"].size(), 256u);
}

TEST_F(HistoryTest, RoundTripKeepsTheStoredMembers) {
  DownloadTask task = sample_task();
  // The image count does not survive the round trip: 4 goes in and 0 comes back.
  task.media.image_count = 4;
  // The retry flag, speed text and stem have no member in the file, so after loading they hold
  // their defaults again.
  task.can_retry = true;
  task.speed_text = "1 MB/s";
  task.filename_stem = "stem";
  // Only the last part of each path is kept, with both the backslash and the slash taken as
  // separators.
  task.downloaded_files = {"C:\\out\\a.mp4", "/home/u/b.mp4"};
  store.save({task});
  const auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  const DownloadTask& back = loaded[0];
  EXPECT_EQ(back.id, task.id);
  EXPECT_EQ(back.title, task.title);
  EXPECT_EQ(back.output_dir, task.output_dir);
  EXPECT_EQ(back.media.video_count, 1);
  EXPECT_EQ(back.media.image_count, 0);
  EXPECT_EQ(back.stage, TaskStage::COMPLETED);
  EXPECT_EQ(back.status, TaskStatus::COMPLETED);
  EXPECT_EQ(back.progress, 100);
  EXPECT_EQ(back.total_bytes, 3000012);
  EXPECT_EQ(back.downloaded_files, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(back.created_at, make_local(2025, 3, 1, 8, 15, 30));
  EXPECT_EQ(back.updated_at, task.updated_at);
  EXPECT_FALSE(back.can_retry);
  EXPECT_EQ(back.speed_text, "");
  EXPECT_EQ(back.filename_stem, "");
  // The timeline is not stored either. Loading builds a single entry from the stage text.
  ASSERT_EQ(back.timeline.size(), 1u);
  EXPECT_EQ(back.timeline[0].message, back.stage_text());
}

TEST_F(HistoryTest, ForeignFilesGiveAnEmptyListAndStay) {
  // Each content fails as a whole, before single entries matter. The version must be the number 1,
  // so the text "1" is refused too.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"[]", "top-level list"},
      {R"({"tasks": []})", "no version"},
      {R"({"version": 2, "tasks": [{}]})", "version 2"},
      {R"({"version": "1", "tasks": []})", "version as text"},
      {R"({"version": 1, "tasks": {}})", "tasks as object"},
      {R"({"version": 1})", "no tasks"},
      {"\xEF\xBB\xBF{\"version\": 1, \"tasks\": []}", "byte-order mark"},
      {"{\"version\": 1, \"tasks\": [\"\xff\"]}", "not UTF-8"},
      {"{\"version\": 1, ", "not JSON"},
      {[] {
         // Swaps the title value for 300000 nested arrays. The brackets are balanced, so it is the
         // depth that has to be refused, without the load crashing.
         std::string text = json{{"version", 1}, {"tasks", {entry()}}}.dump();
         text.replace(text.find("\"T\""), 3, std::string(300000, '[') + std::string(300000, ']'));
         return text;
       }(),
       "nested too deep"},
  };
  for (const auto& [content, why] : cases) {
    put(content);
    EXPECT_TRUE(store.load().empty()) << why;
    // A load must not repair, truncate or delete a file it cannot use.
    EXPECT_EQ(read_bytes(file), content) << why;
  }
  EXPECT_TRUE(LocalHistoryStore(dir / "missing" / "h.json").load().empty());
}

TEST_F(HistoryTest, SizeLimit) {
  // Trailing spaces are valid JSON whitespace, so the padding changes the size and nothing else. A
  // file of exactly MAX_BYTES loads; one byte more gives an empty list and leaves the file alone.
  const std::string body = json{{"version", 1}, {"tasks", {entry()}}}.dump();
  put(body + std::string(LocalHistoryStore::MAX_BYTES - body.size(), ' '));
  EXPECT_EQ(store.load().size(), 1u);
  const std::string over = body + std::string(LocalHistoryStore::MAX_BYTES - body.size() + 1, ' ');
  put(over);
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(read_bytes(file), over);
}

TEST_F(HistoryTest, InvalidEntriesCostOnlyThemselves) {
  std::vector<json> tasks;
  // The list holds 5 numbers, 5 objects with a missing member and 240 good entries, t10 to t249.
  // The limit of 200 applies to the raw list before bad entries are dropped: the first 200 minus
  // 10 bad ones leave 190, ending at t199.
  for (int i = 0; i < 5; ++i) tasks.push_back(i);
  for (const char* missing : {"id", "title", "stage", "created_at", "progress"}) {
    json broken = entry();
    broken.erase(missing);
    tasks.push_back(broken);
  }
  for (int i = 10; i < 250; ++i) tasks.push_back(entry("t" + std::to_string(i)));
  put_tasks(tasks);
  const auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 190u);
  EXPECT_EQ(loaded.front().id, "t10");
  EXPECT_EQ(loaded.back().id, "t199");

  std::vector<json> bad;
  // One bad value per entry. Stage names are case-sensitive, times must not carry an offset, and
  // numbers outside the signed 64-bit range such as 1e30 or 18446744073709551615 are refused, not
  // clamped.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"stage", "Completed"}, {"status", "done"}, {"progress", "ten"}, {"progress", nullptr},
           {"video_count", json::array()}, {"total_bytes", 1e30}, {"created_at", "yesterday"},
           {"updated_at", "2025-03-01T08:15:30+08:00"}, {"video_count", 18446744073709551615ull}}) {
    json broken = entry();
    broken[key] = value;
    bad.push_back(broken);
  }
  bad.push_back(entry("good"));
  put_tasks(bad);
  const auto only = store.load();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id, "good");
}

TEST_F(HistoryTest, NumbersAreReadLeniently) {
  // The last three members are the expected results for progress, total_bytes and video_count,
  // whichever key the case changes.
  struct Case {
    const char* key;
    json value;
    std::int64_t progress;
    std::int64_t total;
    std::int64_t videos;
  };
  // Progress is clamped to 0 to 100, fractions are cut towards zero (42.9 gives 42), numeric text
  // may have spaces and a sign, and true counts as 1. A negative total becomes 0, but a negative
  // video count is kept.
  const std::vector<Case> cases = {
      {"progress", 150, 100, 10, 2},  {"progress", -5, 0, 10, 2},        {"progress", 42.9, 42, 10, 2},
      {"progress", " +7 ", 7, 10, 2}, {"progress", -0.5, 0, 10, 2},      {"progress", true, 1, 10, 2},
      {"total_bytes", -1, 40, 0, 2},  {"total_bytes", nullptr, 0, 0, 0}, {"video_count", -3, 40, 10, -3},
      {"video_count", "9223372036854775807", 40, 10, 9223372036854775807},
  };
  for (const Case& c : cases) {
    json item = entry();
    // A null here tells the test to remove the member. A null written into the file would be
    // another case: for progress it costs the whole entry.
    if (c.value.is_null())
      item.erase(c.key);
    else
      item[c.key] = c.value;
    put_tasks({item});
    const auto loaded = store.load();
    // A missing total_bytes reads as 0 and does not drop the entry, unlike a missing progress. The
    // other expected numbers of this row are not compared.
    if (c.value.is_null()) {
      ASSERT_EQ(loaded.size(), 1u);
      EXPECT_EQ(loaded[0].total_bytes, 0);
      continue;
    }
    ASSERT_EQ(loaded.size(), 1u) << c.key << " " << c.value.dump();
    EXPECT_EQ(loaded[0].progress, c.progress) << c.value.dump();
    EXPECT_EQ(loaded[0].total_bytes, c.total) << c.value.dump();
    EXPECT_EQ(loaded[0].media.video_count, c.videos) << c.value.dump();
  }
}

TEST_F(HistoryTest, ErrorCodesMessagesAndTimeline) {
  struct Case {
    json code;
    std::string status;
    std::string message;
    std::string kept_code;
  };
  // The file stores only the code, and the message is looked up from it on loading. The lookup is
  // case-sensitive, and a code without a message is still kept as it was.
  const std::vector<Case> cases = {
      {"NETWORK_UNSTABLE", "failed", "网络连接不稳定，正在智能重试", "NETWORK_UNSTABLE"},
      {"network_unstable", "failed", "", "network_unstable"},
      {"INTERRUPTED", "failed", "上次任务已中断，请重新粘贴素材后创建新任务", "INTERRUPTED"},
      {"NO_SUCH_CODE", "failed", "", "NO_SUCH_CODE"},
      {"", "failed", "", ""},
      {"AUTH_REQUIRED", "completed", "登录状态已失效，请重新登录", "AUTH_REQUIRED"},
  };
  for (const Case& c : cases) {
    json item = entry();
    item["error_code"] = c.code;
    item["status"] = c.status;
    put_tasks({item});
    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].error_message, c.message) << c.code;
    EXPECT_EQ(loaded[0].error_code, c.kept_code);
    ASSERT_EQ(loaded[0].timeline.size(), 1u);
    // The message reaches the timeline only for a failed task. The completed task with
    // AUTH_REQUIRED has a message but still shows its stage text.
    if (c.status == "failed" && !c.message.empty()) {
      // The time of the entry comes from updated_at, 09:00:01, and not from created_at, 08:15:30.
      EXPECT_EQ(loaded[0].timeline[0], (models::TaskTimelineEntry{"09:00:01", c.message}));
    } else {
      EXPECT_EQ(loaded[0].timeline[0].message, loaded[0].stage_text());
    }
  }
}

TEST_F(HistoryTest, DownloadedFileNamesAreFiltered) {
  json item = entry();
  // Names are cut after the last slash, backslash or drive colon, so D:d.mp4 becomes d.mp4. Empty,
  // blank and 256-character names are dropped, while 255 characters still pass.
  item["downloaded_files"] = {"C:\\out\\a.mp4", "", "   ", std::string(256, 'n'), "b.jpg", "\\\\server\\share\\c.mp4",
                              "D:d.mp4", "x/y\\z.webm", std::string(255, 'm')};
  put_tasks({item});
  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].downloaded_files,
            (std::vector<std::string>{"a.mp4", "b.jpg", "c.mp4", "d.mp4", "z.webm", std::string(255, 'm')}));

  std::vector<std::string> many(300, "f.mp4");
  // Index 256 is the first position past the 256 names that are kept.
  many[256] = "late.mp4";
  item["downloaded_files"] = many;
  put_tasks({item});
  loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].downloaded_files.size(), 256u);
}

TEST_F(HistoryTest, DeniedReplaceIsRetriedThenReported) {
  store.save({sample_task()});
  const std::string before = read_bytes(file);
  std::vector<std::chrono::microseconds> waits;
  // The sleep hook records the waits instead of sleeping, so the test can check the delays without
  // spending them.
  LocalHistoryStore denied(file, {.sleep = [&](std::chrono::microseconds wait) { waits.push_back(wait); },
                                  .replace = {}});
  DownloadTask changed = sample_task();
  changed.title = "changed";
  {
    // The inner scope ends the guard's life before the checks below and before the fixture removes
    // its folder.
    testing::ImmutableGuard guard(file);
    if (!guard.active()) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_THROW(denied.save({changed}), std::system_error);
  }
  // Two waits, 20 ms and then 80 ms, come before the error is thrown.
  EXPECT_EQ(waits, (std::vector<std::chrono::microseconds>{std::chrono::milliseconds(20), std::chrono::milliseconds(80)}));
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(list_names(file.parent_path()), std::vector<std::string>{"local_history.json"});
}

TEST_F(HistoryTest, ClearAndInvalidText) {
  // Clearing with no file present is not an error.
  EXPECT_NO_THROW(store.clear());
  store.save({sample_task()});
  store.clear();
  EXPECT_FALSE(fs::exists(file));
  DownloadTask broken = sample_task();
  // A lone 0xff byte is not valid UTF-8 and cannot be written as JSON text.
  broken.title = "\xff";
  // A good file has to exist first, so that the refused save has something it must leave
  // untouched.
  store.save({sample_task()});
  EXPECT_THROW(store.save({broken}), std::invalid_argument);
  EXPECT_EQ(read_bytes(file), SAMPLE_FILE);
  EXPECT_EQ(list_names(file.parent_path()), std::vector<std::string>{"local_history.json"});
  // Saving an empty list writes a file with an empty array; it does not remove the file.
  store.save({});
  EXPECT_EQ(read_bytes(file), "{\n  \"version\": 1,\n  \"tasks\": []\n}");
}

}  // namespace
}  // namespace velko::storage
