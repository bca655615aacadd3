/*
 * Tests how the preferences store keeps one output folder in a small JSON file. Saving trims,
 * normalises and checks the folder before anything touches the disk; loading applies similar
 * checks and returns nothing when the file is unusable, without changing it. The fixture supplies
 * a fresh folder per test, and put() places raw bytes where the store looks.
 */
#include "app/storage/local_preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using testing::StorageTempDir;
using testing::read_bytes;
using testing::write_bytes;

class PreferencesTest : public ::testing::Test {
 protected:
  // Initialisation follows this order: file needs dir, and store needs file.
  StorageTempDir dir;
  fs::path file = dir / ".velkoaidownloader" / "preferences.json";
  LocalPreferencesStore store{file};

  void put(std::string_view content) {
    fs::create_directories(file.parent_path());
    write_bytes(file, content);
  }
};

TEST_F(PreferencesTest, SaveWritesTheExactLayoutAndLoadsBack) {
  EXPECT_FALSE(store.load_output_dir());
  EXPECT_FALSE(fs::exists(file.parent_path())) << "loading creates nothing";
  // The outer space is trimmed first, then the doubled slash, the dot and the trailing slash
  // disappear.
  store.save_output_dir(" /home/u/视频//./下载/");
  EXPECT_EQ(read_bytes(file), "{\n  \"version\": 1,\n  \"output_dir\": \"/home/u/视频/下载\"\n}");
  EXPECT_EQ(store.load_output_dir(), fs::path("/home/u/视频/下载"));

  // Backslashes are ordinary characters here, so normalising leaves them alone and JSON only
  // escapes them.
  store.save_output_dir("C:\\out\\\"q\"\x01");
  EXPECT_EQ(read_bytes(file), "{\n  \"version\": 1,\n  \"output_dir\": \"C:\\\\out\\\\\\\"q\\\"\\u0001\"\n}");
  EXPECT_EQ(store.load_output_dir(), fs::path("C:\\out\\\"q\"\x01"));
  EXPECT_EQ(testing::list_names(file.parent_path()), std::vector<std::string>{"preferences.json"});
}

TEST_F(PreferencesTest, InvalidFolderIsRefusedBeforeTouchingTheDisk) {
  // Blank, containing a NUL, and one past the limit of 4096. The explicit length 3 is needed
  // because a plain literal would end at the NUL.
  for (const std::string& bad : {std::string("   "), std::string("a\0b", 3), std::string(4097, 'a')}) {
    try {
      store.save_output_dir(bad);
      FAIL() << bad.size();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "invalid output directory");
    }
  }
  // The check comes before the folder is created, so a refused value leaves no trace.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  store.save_output_dir(std::string(4096, 'a'));
  EXPECT_EQ(store.load_output_dir(), fs::path(std::string(4096, 'a')));
}

TEST_F(PreferencesTest, UnusableFilesGiveNothingAndStay) {
  struct Case {
    std::string content;
    const char* why;
  };
  // The folder rules from saving hold on loading too: blank text, a NUL or 4097 characters give
  // nothing.
  const std::vector<Case> cases = {
      {"[1]", "array"},
      {"\"text\"", "string"},
      {"{\"version\": 2, \"output_dir\": \"/a\"}", "version 2"},
      {"{\"version\": \"1\", \"output_dir\": \"/a\"}", "version as text"},
      {"{\"output_dir\": \"/a\"}", "no version"},
      {"{\"version\": 1}", "no folder"},
      {"{\"version\": 1, \"output_dir\": \"\"}", "empty folder"},
      {"{\"version\": 1, \"output_dir\": \" \\t \"}", "blank folder"},
      {"{\"version\": 1, \"output_dir\": \"a\\u0000b\"}", "NUL"},
      {"{\"version\": 1, \"output_dir\": \"" + std::string(4097, 'a') + "\"}", "too long"},
      {"\xEF\xBB\xBF{\"version\": 1, \"output_dir\": \"/a\"}", "byte-order mark"},
      {"{\"version\": 1, \"output_dir\": \"/\xff\"}", "not UTF-8"},
      {"{\"version\": 1, ", "not JSON"},
      {"{\"version\": 1, \"output_dir\": " + std::string(8000, '[') + std::string(8000, ']') + "}", "nested too deep"},
  };
  for (const Case& c : cases) {
    put(c.content);
    EXPECT_FALSE(store.load_output_dir()) << c.why;
    EXPECT_EQ(read_bytes(file), c.content) << c.why;
  }
}

TEST_F(PreferencesTest, SizeLimitTrimmingAndHome) {
  // Padding with spaces keeps the JSON valid, so only the size decides between the two loads.
  const std::string body = "{\"version\": 1, \"output_dir\": \"  /a  \"}";
  put(body + std::string(LocalPreferencesStore::MAX_BYTES - body.size(), ' '));
  EXPECT_EQ(store.load_output_dir(), fs::path("/a"));
  put(body + std::string(LocalPreferencesStore::MAX_BYTES - body.size() + 1, ' '));
  EXPECT_FALSE(store.load_output_dir());

  // HOME belongs to the whole process, so the old value is copied before setenv can invalidate the
  // pointer.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/velko-home", 1);
  put("{\"version\": 1, \"output_dir\": \"~/视频\"}");
  EXPECT_EQ(store.load_output_dir(), fs::path("/tmp/velko-home/视频"));
  put("{\"version\": 1, \"output_dir\": \"~\"}");
  EXPECT_EQ(store.load_output_dir(), fs::path("/tmp/velko-home"));
  // The tilde is expanded on saving, so the file holds the full path and no longer depends on
  // HOME.
  store.save_output_dir("~/x");
  EXPECT_EQ(read_bytes(file), "{\n  \"version\": 1,\n  \"output_dir\": \"/tmp/velko-home/x\"\n}");
  if (old) ::setenv("HOME", saved.c_str(), 1);

  // A number is accepted and read as its text.
  put("{\"version\": 1, \"output_dir\": 42}");
  EXPECT_EQ(store.load_output_dir(), fs::path("42"));
}

TEST_F(PreferencesTest, StaleTemporaryDoesNotDisturb) {
  store.save_output_dir("/first");
  fs::path temporary = file;
  temporary += ".tmp";
  // A leftover temporary must not be read by a load, and the next save has to replace it and leave
  // none behind.
  write_bytes(temporary, std::string(20000, 'z'));
  EXPECT_EQ(store.load_output_dir(), fs::path("/first"));
  store.save_output_dir("/second");
  EXPECT_EQ(store.load_output_dir(), fs::path("/second"));
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace velko::storage
