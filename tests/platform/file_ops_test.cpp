/*
 * Tests the file layer on real temporary folders: looking at entries without following links,
 * bounded reads, exclusive creation, atomic replacement and path text. Replacement is checked from
 * two sides, by the bytes and names left in the folder and by a recorded trace of file steps.
 * Failures are injected through option callbacks, an immutable file or a step watch, and the old
 * target must survive them with no temporary beside it. Staged files split the same work into
 * construction, sync and commit, which must happen in that order but may run on different threads.
 */
#include "app/platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/file_steps.h"
#include "support/storage_fixtures.h"

namespace velko::platform {
namespace {
namespace fs = std::filesystem;
using testing::StorageTempDir;
using testing::list_names;
using testing::read_bytes;
using testing::write_bytes;

// Reads the entry itself rather than a link's target, and keeps only the mode bits below the file
// type.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(EntryTests, KindsAndLinksAreSeenWithoutFollowing) {
  StorageTempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_EQ(entry_kind(dir / "file"), EntryKind::regular);
  EXPECT_EQ(entry_kind(dir / "folder"), EntryKind::directory);
  EXPECT_EQ(entry_kind(dir / "link"), EntryKind::symlink);
  EXPECT_EQ(entry_kind(dir / "missing"), EntryKind::missing);
  // A path below a regular file makes the system report "not a directory" rather than "no such
  // file"; both count as missing.
  EXPECT_EQ(entry_kind(dir / "file" / "below"), EntryKind::missing);

  EXPECT_TRUE(is_link(dir / "link"));
  EXPECT_TRUE(is_link(dir / "dangling"));
  EXPECT_FALSE(is_link(dir / "file"));
  EXPECT_FALSE(is_link(dir / "missing"));

  EXPECT_TRUE(exists_following_links(dir / "link"));
  EXPECT_FALSE(exists_following_links(dir / "dangling"));
  EXPECT_FALSE(exists_following_links(dir / "file" / "below"));
  // A link to itself can never be resolved, and the lookup must answer false instead of throwing.
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_FALSE(exists_following_links(dir / "loop"));
}

TEST(EntryTests, RemoveTakesTheLinkNeverItsTargetNorAFolder) {
  StorageTempDir dir;
  write_bytes(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "folder");
  // The result tells whether an entry was removed: true here, false for the missing name below,
  // while a folder throws even when it is empty.
  EXPECT_TRUE(remove_entry(dir / "link"));
  EXPECT_EQ(read_bytes(dir / "target"), "keep");
  EXPECT_FALSE(remove_entry(dir / "missing"));
  EXPECT_THROW(remove_entry(dir / "folder"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(ReadFileTests, BoundedAndLinkAware) {
  StorageTempDir dir;
  write_bytes(dir / "file", std::string(100, 'a'));
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(read_file(dir / "file", 1000, true).size(), 100u);
  // One byte past the limit tells "too large" from "exactly at the limit".
  EXPECT_EQ(read_file(dir / "file", 10, true).size(), 11u);
  // Exactly at the limit gives 100 bytes, so a caller can take any size above its limit as too
  // large.
  EXPECT_EQ(read_file(dir / "file", 100, true).size(), 100u);
  EXPECT_EQ(read_file(dir / "link", 1000, false).size(), 100u);
  // With true as the third argument a link is refused; with false, as above, it is followed.
  EXPECT_THROW(read_file(dir / "link", 1000, true), std::system_error);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(read_file(dir / "folder", 10, false), std::system_error);
}

TEST(CreateNewFileTests, RefusesExistingNamesAndDanglingLinks) {
  StorageTempDir dir;
  fs::create_symlink(dir / "victim", dir / "dangling");
  // A plain create would follow the dangling link and bring victim into being; exclusive creation
  // fails on the link's own name.
  EXPECT_THROW(create_new_file(dir / "dangling"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "victim"));

  FileHandle file = create_new_file(dir / "new");
  write_all(file, "abc");
  file.close();
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
  // The name is now taken, so a second creation must fail without emptying the file.
  EXPECT_THROW(create_new_file(dir / "new"), std::system_error);
  EXPECT_EQ(read_bytes(dir / "new"), "abc");

  write_bytes(dir / "target", "old");
  fs::create_symlink(dir / "target", dir / "link");
  // The open has to fail before anything is truncated, which the unchanged target below confirms.
  EXPECT_THROW(open_for_writing_no_follow(dir / "link", true), std::system_error);
  EXPECT_EQ(read_bytes(dir / "target"), "old");
}

TEST(AtomicWriteTests, ReplacesWholeWithOwnerOnlyFileAndNoLeftovers) {
  StorageTempDir dir;
  const fs::path target = dir / "data.json";
  write_bytes(target, "old");
  ::chmod(target.c_str(), 0644);
  // The length is given because the text holds a zero byte: 3 + 2 + 1 + 5 = 11. Built from the
  // bare literal, the view would stop after 5.
  write_file_atomically(target, std::string_view("new\r\n\0bytes", 11));
  EXPECT_EQ(read_bytes(target), std::string("new\r\n\0bytes", 11));
  // The old file's 0644 is not carried over, because a new owner-only file takes its name.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicWriteTests, SyncsTheFileBeforeAndTheFolderAfterTheReplace) {
  StorageTempDir dir;
  const fs::path target = dir / "data.json";
  using Trace = std::vector<std::pair<FileStep, fs::path>>;
  // Reduces each record to a step and a path, so whole traces compare with one equality.
  auto steps_of = [](const velko::testing::FileStepWatch& watch) {
    Trace out;
    for (const auto& record : watch.steps()) out.emplace_back(record.step, record.path);
    return out;
  };
  {
    velko::testing::FileStepWatch watch;
    write_file_atomically(target, "new");
    const Trace steps = steps_of(watch);
    // Stops the test on a short trace, since the indexing below relies on these entries.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].first, FileStep::create);
    EXPECT_EQ(steps[0].second.parent_path(), dir.path());
    // The temporary's name is random, so the first step is checked by folder alone and the rest
    // exactly. The order matters: the bytes are synced before the rename lets the target name
    // reach them, and the folder is synced afterwards so that the rename itself lasts through a
    // crash.
    EXPECT_EQ((Trace(steps.begin() + 1, steps.end())),
              (Trace{{FileStep::write, {}}, {FileStep::sync, {}}, {FileStep::close, {}},
                     {FileStep::rename, target}, {FileStep::sync_directory, dir.path()}}));
  }
  {
    // Unsynced writes (the preferences file) stay as fast as they were.
    velko::testing::FileStepWatch watch;
    AtomicWriteOptions options;
    // Turning sync off drops both the file sync and the folder sync, leaving four steps. A given
    // temporary path is reported as open, not create.
    options.sync = false;
    options.temporary_path = dir / "data.json.tmp";
    write_file_atomically(target, "newer", options);
    EXPECT_EQ(steps_of(watch), (Trace{{FileStep::open, dir / "data.json.tmp"}, {FileStep::write, {}},
                                      {FileStep::close, {}}, {FileStep::rename, target}}));
  }
  EXPECT_EQ(read_bytes(target), "newer");

  sync_directory(dir.path());
  EXPECT_THROW(sync_directory(dir / "missing"), std::system_error);
}

TEST(AtomicWriteTests, TemporaryNameBesideTheTarget) {
  const fs::path temporary = unique_temporary_sibling("/some/folder/session.dat");
  EXPECT_EQ(temporary.parent_path(), fs::path("/some/folder"));
  const std::string name = temporary.filename().string();
  // The name is 13 characters of prefix, 32 hex digits and 4 of suffix, 49 in all; the digits
  // therefore start at index 13.
  ASSERT_EQ(name.size(), std::string(".session.dat.").size() + 32 + 4);
  EXPECT_TRUE(name.starts_with(".session.dat."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  const std::string hex = name.substr(13, 32);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex[12], '4');  // a version-4 UUID
  // Two calls for the same target must differ, or concurrent writers could collide on one
  // temporary.
  EXPECT_NE(unique_temporary_sibling("/x/a"), unique_temporary_sibling("/x/a"));
}

TEST(AtomicWriteTests, FailedReplaceLeavesOldFileAndNoTemporary) {
  StorageTempDir dir;
  const fs::path target = dir / "history.json";
  write_bytes(target, "old");
  AtomicWriteOptions options;
  fs::path seen_temporary;
  // Stands in for the rename and checks that the temporary already holds the complete new bytes by
  // then.
  options.replace = [&](const fs::path& from, const fs::path&) {
    seen_temporary = from;
    EXPECT_EQ(read_bytes(from), "new");
    throw std::system_error(ENOSPC, std::generic_category());
  };
  EXPECT_THROW(write_file_atomically(target, "new", options), std::system_error);
  // Proves that the failure came from the callback: an earlier system_error would also satisfy the
  // check above, but would leave this path empty.
  EXPECT_FALSE(seen_temporary.empty());
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"history.json"});
}

TEST(AtomicWriteTests, AccessDeniedReplaceIsRetriedWithTheGivenWaits) {
  StorageTempDir dir;
  const fs::path target = dir / "history.json";
  write_bytes(target, "old");
  std::vector<std::chrono::microseconds> waits;
  AtomicWriteOptions options;
  options.access_denied_retry_delays = {std::chrono::microseconds(20000), std::chrono::microseconds(80000)};
  // Records the waits instead of sleeping, so the test takes no real time over them.
  options.sleep = [&](std::chrono::microseconds wait) { waits.push_back(wait); };

  {
    // Immutable even for root: the real rename fails with EPERM every time.
    testing::ImmutableGuard guard(target);
    // Skipping leaves the whole test, including the parts after this block.
    if (!guard.active()) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_THROW(write_file_atomically(target, "new", options), std::system_error);
  }
  // Both waits were used, in order, before giving up: two delays allow two retries after the first
  // attempt.
  EXPECT_EQ(waits, options.access_denied_retry_delays);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"history.json"});

  // A second attempt that succeeds ends the retries there.
  waits.clear();
  int calls = 0;
  options.replace = [&](const fs::path& from, const fs::path& to) {
    // EACCES counts as access denied too, beside the EPERM of the immutable file; the second call
    // does the real replacement.
    if (++calls == 1) throw std::system_error(EACCES, std::generic_category());
    replace_file(from, to);
  };
  write_file_atomically(target, "new", options);
  EXPECT_EQ(calls, 2);
  // One failure costs one wait, and the 80000 microsecond delay stays unused.
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(read_bytes(target), "new");

  // Other failures are not retried.
  waits.clear();
  options.replace = [](const fs::path&, const fs::path&) {
    // A rename across file systems will not succeed by waiting, so the error must come out at
    // once.
    throw std::system_error(EXDEV, std::generic_category());
  };
  EXPECT_THROW(write_file_atomically(target, "x", options), std::system_error);
  EXPECT_TRUE(waits.empty());
}

TEST(AtomicWriteTests, FixedTemporaryIsTruncatedAndNeverFollowed) {
  StorageTempDir dir;
  const fs::path target = dir / "preferences.json";
  AtomicWriteOptions options;
  options.sync = false;
  options.temporary_path = dir / "preferences.json.tmp";
  // The stale text has 23 bytes and the new one 5, so without truncation the old tail would end up
  // in the target.
  write_bytes(*options.temporary_path, "stale stale stale stale");
  write_file_atomically(target, "fresh", options);
  EXPECT_EQ(read_bytes(target), "fresh");
  EXPECT_FALSE(fs::exists(*options.temporary_path));

  write_bytes(dir / "elsewhere", "untouched");
  // A link planted at the fixed temporary name must make the write fail, leaving both the linked
  // file and the target as they were.
  fs::create_symlink(dir / "elsewhere", *options.temporary_path);
  EXPECT_THROW(write_file_atomically(target, "evil", options), std::system_error);
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "untouched");
  EXPECT_EQ(read_bytes(target), "fresh");
}

// Staged on one thread, synced on another, committed on a third: every step names the file it
// acts on, and until the commit the target keeps its old bytes; a file dropped or spoiled at
// any step leaves the old target and no temporary.
TEST(StagedFileTests, EachStepMayRunOnAnotherThreadAndOnlyACommitReplacesTheTarget) {
  StorageTempDir dir;
  const fs::path target = dir / "record.bin";
  // Runs one step on a new thread and joins it, so steps never overlap. An exception leaving a
  // thread would end the process, so it is carried over and rethrown here, after the join.
  const auto on_another_thread = [](const std::function<void()>& step) {
    std::exception_ptr failure;
    std::thread([&] {
      try {
        step();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
  };
  {
    write_bytes(target, "old");
    ::chmod(target.c_str(), 0644);
    std::vector<velko::testing::FileStepRecord> steps;
    std::mutex lock;
    const FileStepHook record = [&](FileStep step, const fs::path& path) {
      const std::lock_guard guard(lock);
      steps.push_back({step, path, path});
    };
    // Optional, so that the object can be built on one thread and outlive it for the later steps.
    std::optional<StagedFile> staged;
    // Wraps a step so that the hook is installed on the thread that runs it. The step is captured
    // by copy because the returned function outlives the argument.
    const auto hooked = [&](const std::function<void()>& step) {
      return [&, step] {
        const ScopedFileStepHook hook(record);
        step();
      };
    };
    // Three bytes are taken, without the literal's terminator.
    on_another_thread(hooked([&] { staged.emplace(target, std::span(reinterpret_cast<const std::uint8_t*>("new"), 3)); }));
    on_another_thread(hooked([&] { staged->sync(); }));
    EXPECT_EQ(read_bytes(target), "old");
    on_another_thread(hooked([&] { staged->commit(); }));
    // Destroying a committed file must not undo the commit, so the checks follow the reset.
    staged.reset();
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"record.bin"});
    // Unlike write_file_atomically with sync on, a commit leaves out the folder sync, so the trace
    // ends at the rename.
    ASSERT_EQ(steps.size(), 5u);
    const fs::path temporary = steps[0].path;
    EXPECT_EQ(temporary.parent_path(), dir.path());
    EXPECT_TRUE(temporary.filename().string().starts_with(".record.bin."));
    const std::vector<std::pair<FileStep, fs::path>> expected = {{FileStep::create, temporary},
                                                                 {FileStep::write, temporary},
                                                                 {FileStep::sync, temporary},
                                                                 {FileStep::close, temporary},
                                                                 {FileStep::rename, target}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].step, expected[i].first) << i;
      EXPECT_EQ(steps[i].path, expected[i].second) << i;
    }
  }
  // One way for staging to end without a replacement. synced asks for a sync before the end; when
  // the sync is itself the spoiled step, it is called regardless of this flag.
  struct Case {
    const char* name;
    std::optional<FileStep> spoiled;  // none: the file is dropped before its commit
    bool synced;
  };
  const std::vector<Case> cases = {
      {"dropped after the write", std::nullopt, false},     {"dropped after the sync", std::nullopt, true},
      {"the create fails", FileStep::create, false},        {"the write fails", FileStep::write, false},
      {"the sync fails", FileStep::sync, false},            {"the close fails", FileStep::close, true},
      {"the rename fails", FileStep::rename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(target, "old");
    {
      // An empty optional equals no step, so in the two dropped cases nothing is spoiled.
      velko::testing::FileStepWatch watch(
          [&](const velko::testing::FileStepRecord& r) { return r.step == c.spoiled; },
          velko::testing::Spoil::fail_enospc);
      // Goes as far as the case allows. With the write spoiled, for example, the constructor
      // throws and nothing below it runs; with the close spoiled, the sync passes and commit
      // throws.
      const auto stage_sync_commit = [&] {
        StagedFile staged(target, std::span(reinterpret_cast<const std::uint8_t*>("new"), 3));
        if (c.synced || c.spoiled == FileStep::sync) staged.sync();
        // Tests whether a step is set, not which one. Without a commit, the destructor has to
        // remove the temporary.
        if (c.spoiled) staged.commit();
      };
      if (!c.spoiled) {
        stage_sync_commit();
      } else {
        EXPECT_THROW(stage_sync_commit(), std::system_error);
        // Confirms that the planned failure was really reached, not some other system_error.
        EXPECT_TRUE(watch.spoiled());
      }
    }
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"record.bin"});
  }
}

TEST(PathTextTests, NormalFormOfPathText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Repeated slashes, single dots and a trailing slash go away, but "a/../b" stays: if a is a
  // link, dropping the pair could name a different file. Empty text becomes ".", and non-ASCII
  // names pass unchanged.
  for (const Case& c : std::vector<Case>{{"/a//b/", "/a/b"},
                                         {"a/./b", "a/b"},
                                         {"a/../b", "a/../b"},
                                         {"", "."},
                                         {"/", "/"},
                                         {"./", "."},
                                         {"/home/u/视频", "/home/u/视频"}}) {
    EXPECT_EQ(path_text(c.in), c.out) << c.in;
  }
}

TEST(PathTextTests, ExpandUserUsesHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/velko-home", 1);
  EXPECT_EQ(expand_user("~"), fs::path("/tmp/velko-home"));
  EXPECT_EQ(expand_user("~/x/y"), fs::path("/tmp/velko-home/x/y"));
  // Only a tilde standing alone or before a slash is expanded; "~x" and a tilde further along stay
  // literal.
  EXPECT_EQ(expand_user("~x/y"), fs::path("~x/y"));
  EXPECT_EQ(expand_user("/a/~"), fs::path("/a/~"));
  ::setenv("LOCALAPPDATA", "/tmp/lad", 1);
  // Sources are tried in order: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share under HOME.
  // Each is unset below to reach the next.
  EXPECT_EQ(local_app_data_folder(), fs::path("/tmp/lad"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(local_app_data_folder(), fs::path("/tmp/xdg"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(local_app_data_folder(), fs::path("/tmp/velko-home/.local/share"));
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velko::platform
