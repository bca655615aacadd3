/*
 * Checks, against real files in a temporary folder, how a resumable download's partial and the
 * JSON metadata beside it are written, read, found, moved, published and discarded. The tests set
 * up a folder state through write_file, call one of the functions and then look at what is left on
 * disk, not only at what was returned. Much of the coverage is of states left by a stopped or
 * failed step, such as metadata without its partial or an empty reserved file. The order of steps
 * inside a test matters, because later checks build on the files earlier ones left.
 */
#include "app/transfers/checkpoint_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/platform/file_ops.h"
#include "app/transfers/file_finalizer.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 64 lowercase hex characters, the form the reader accepts. The cases below cut it to 63
// characters or use 64 uppercase letters to get a refusal.
const std::string FINGERPRINT = "441172b5c0178ff9b47cfef36db16fcf110c524e4a8776f941e45bb3596ce9f5";
// The foreign task in the later tests differs from this id only in its first group, so a match on
// the rest of the id would show up as a failure.
const std::string TASK = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and no
// files from another test.
class CheckpointFiles : public ::testing::Test {
 protected:
  fs::path partial() const { return dir.path() / "clip.mp4.part"; }
  // The checkpoint stem differs from the display stem here. Publishing therefore has to choose and
  // reserve a display name instead of dropping the ".part" suffix from the download's own name.
  TransferCommand publish_command() const {
    return TransferCommand{.ticket = domain::TransferTicket("t"),
                           .ticket_endpoint = "https://velko.example/t",
                           .output_dir = dir.path(),
                           .filename_stem = "我的视频",
                           .kind = "video",
                           .checkpoint_stem = TASK + "_video_" + FINGERPRINT};
  }
  // Builds the destination from the same stem as publish_command's checkpoint_stem. Keep the two
  // in step, or the partials written here no longer belong to that command.
  fs::path candidate_destination(const std::string& extension = ".webm") const {
    return dir.path() / safe_filename(TASK + "_video_" + FINGERPRINT, extension);
  }
  // Writes the partial first, because read_checkpoint reports nothing for metadata that has no
  // partial. A refusal in a table of contents then comes from the content itself. Both files are
  // overwritten on each call, so it can be used in a loop.
  TransferCheckpoint read_meta(const std::string& content) {
    write_file(partial(), "abc");
    write_file(validator_path(partial()), content);
    return read_checkpoint(partial());
  }
  TempDir dir;
};

TEST_F(CheckpointFiles, WritesOnePureAsciiLineAndReadsItBack) {
  write_file(partial(), "abc");
  // The validator includes its own double quotes and a non-ASCII letter, so both kinds of JSON
  // escaping are needed to keep the file ASCII.
  write_checkpoint(partial(), {"\"\u00e9\"", 5, ""});
  // Compares the whole text, which fixes the member order, the space after each colon and comma,
  // and that an empty fingerprint is still written out. The reserved name, empty here, is left
  // out.
  EXPECT_EQ(read_file(validator_path(partial())),
            "{\"version\": 2, \"validator\": \"\\\"\\u00e9\\\"\", \"total\": 5, \"candidate_fingerprint\": \"\"}");
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"\"\u00e9\"", 5, ""}));

  // A second write replaces the first one completely; this value is also the one the skipped
  // writes below must leave in place.
  write_checkpoint(partial(), {"W/\"x\"", 9, FINGERPRINT});
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"W/\"x\"", 9, FINGERPRINT}));
  // The staging file next to the metadata must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(validator_path(partial()).string() + ".tmp"));

  // Values that cannot be stored write nothing and keep the previous file.
  for (const TransferCheckpoint& skipped :
       {TransferCheckpoint{"", 0, ""}, TransferCheckpoint{"a\nb", 3, ""},
        TransferCheckpoint{std::string(513, 'v'), 3, ""}, TransferCheckpoint{"v", -1, ""},
        TransferCheckpoint{"v", 3, "ABC"}}) {
    // The five values fail for different reasons: nothing worth storing, a line break in the
    // validator, 513 bytes where 512 is the longest accepted, a negative total, and a fingerprint
    // that is not 64 lowercase hex characters.
    write_checkpoint(partial(), skipped);
    EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"W/\"x\"", 9, FINGERPRINT}));
  }
}

// The shapes are a lone validator, version 1 with a total, and version 2 with a total and a
// candidate fingerprint. Metadata that fits none of them yields a default checkpoint, not one
// filled with the members that happened to be valid.
TEST_F(CheckpointFiles, ReadsOnlyTheThreeKnownShapes) {
  struct Case {
    std::string content;
    TransferCheckpoint expected;
  };
  const std::string fp = FINGERPRINT;
  // Version and members must agree: version 1 with a fingerprint is refused, and so is version 2
  // without one. The total must be a non-negative JSON integer that fits 64 signed bits, so
  // 9223372036854775807 loads while one more, 1.0 and true do not. In the raw strings \r is a JSON
  // escape, so the validator is judged after decoding. A byte order mark and invalid UTF-8 are
  // refused too.
  const std::vector<Case> cases = {
      {R"({"validator": "v"})", {"v", 0, ""}},
      {"{\"validator\": \"" + std::string(600, 'v') + "\"}", {}},
      {R"({"validator": 5})", {}},
      {R"({"version": 1, "validator": "v", "total": 7})", {"v", 7, ""}},
      {R"({"version": 1, "validator": "v", "total": 7, "candidate_fingerprint": ""})", {}},
      {R"({"version": 2, "validator": "v", "total": 7})", {}},
      {R"({"version": 3, "validator": "v", "total": 7, "candidate_fingerprint": ""})", {}},
      {R"({"version": 2, "validator": "", "total": 9223372036854775807, "candidate_fingerprint": ""})",
       {"", 9223372036854775807, ""}},
      {R"({"version": 2, "validator": "", "total": 9223372036854775808, "candidate_fingerprint": ""})", {}},
      {R"({"version": 2, "validator": "", "total": 1.0, "candidate_fingerprint": ""})", {}},
      {R"({"version": 2, "validator": "", "total": true, "candidate_fingerprint": ""})", {}},
      {R"({"version": 2, "validator": "", "total": -1, "candidate_fingerprint": ""})", {}},
      {"{\"version\": 2, \"validator\": \"" + std::string(512, 'v') + "\", \"total\": 1, \"candidate_fingerprint\": \"\"}",
       {std::string(512, 'v'), 1, ""}},
      {"{\"version\": 2, \"validator\": \"" + std::string(513, 'v') + "\", \"total\": 1, \"candidate_fingerprint\": \"\"}", {}},
      {R"({"version": 2, "validator": "a\rb", "total": 1, "candidate_fingerprint": ""})", {}},
      {"{\"version\": 2, \"validator\": \"\", \"total\": 1, \"candidate_fingerprint\": \"" + fp + "\"}", {"", 1, fp}},
      {"{\"version\": 2, \"validator\": \"\", \"total\": 1, \"candidate_fingerprint\": \"" + fp.substr(1) + "\"}", {}},
      {"{\"version\": 2, \"validator\": \"\", \"total\": 1, \"candidate_fingerprint\": \"" +
           std::string(64, 'A') + "\"}", {}},
      {"[1, 2]", {}}, {"\"text\"", {}}, {"5", {}}, {"true", {}}, {"null", {}}, {"", {}},
      {R"({"version": 2, "vali)", {}},
      {"\xEF\xBB\xBF{\"validator\": \"v\"}", {}},
      {"{\"validator\": \"\xff\"}", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Some contents run past 500 characters, so the trace shows just the first 80.
    SCOPED_TRACE(cases[i].content.substr(0, 80));
    EXPECT_EQ(read_meta(cases[i].content), cases[i].expected);
  }
  // Metadata without a partial, or a partial without metadata: nothing is known.
  fs::remove(partial());
  EXPECT_EQ(read_checkpoint(partial()), TransferCheckpoint{});
  write_file(partial(), "abc");
  fs::remove(validator_path(partial()));
  EXPECT_EQ(read_checkpoint(partial()), TransferCheckpoint{});
  // A caller with no partial path at all gets the same default checkpoint as one whose files are
  // missing.
  EXPECT_EQ(read_checkpoint(std::nullopt), TransferCheckpoint{});
}

TEST_F(CheckpointFiles, FindsOnlyRealPartialsOfFreeDestinations) {
  EXPECT_FALSE(find_checkpoint(dir.path(), "clip"));
  write_file(dir.path() / "clip.mp4.part", "a");
  write_file(dir.path() / "clip.mp4", "done");  // destination taken: passed over
  fs::create_directory(dir.path() / "clip.webm.part");  // a folder is no partial
  // The link below points at an existing regular file, so it is passed over for being a link and
  // not because its target is missing.
  write_file(dir.path() / "target", "not mine");
  fs::create_symlink(dir.path() / "target", dir.path() / "clip.mov.part");  // never resumed
  // Three partial names exist by now, and each is ruled out for its own reason: a taken
  // destination, a folder and a link.
  EXPECT_FALSE(find_checkpoint(dir.path(), "clip"));
  write_file(dir.path() / "clip.png.part", "a");
  // The result is the destination, without ".part"; callers derive the partial's path from it
  // again.
  EXPECT_EQ(find_checkpoint(dir.path(), "clip"), dir.path() / "clip.png");
}

TEST_F(CheckpointFiles, MovesPartialAndMetadataTogether) {
  fs::path source = dir.path() / "old.mp4";
  fs::path target = dir.path() / "new.mp4";
  write_file(partial_path(source), "bytes");
  move_checkpoint(source, target);  // no metadata: only the partial moves
  EXPECT_EQ(read_file(partial_path(target)), "bytes");
  EXPECT_FALSE(fs::exists(validator_path(partial_path(target))));

  write_file(partial_path(source), "more");
  write_file(validator_path(partial_path(source)), "meta");
  // The partial moved by the first call still occupies the target. A move must refuse to overwrite
  // it, since those bytes may belong to another download.
  EXPECT_THROW(move_checkpoint(source, target), std::system_error);  // target partial exists
  // The refusal leaves the metadata at the source as well. If it had gone ahead alone, the source
  // partial would have lost its validator.
  EXPECT_TRUE(fs::exists(validator_path(partial_path(source))));
  fs::remove(partial_path(target));
  move_checkpoint(source, target);
  EXPECT_EQ(read_file(validator_path(partial_path(target))), "meta");
  EXPECT_FALSE(fs::exists(partial_path(source)));

  // The target's partial and metadata are cleared next, so the link in place of the source partial
  // is the one thing left that can make the move fail.
  fs::create_symlink(dir.path() / "x", partial_path(source));
  fs::remove(partial_path(target));
  fs::remove(validator_path(partial_path(target)));
  EXPECT_THROW(move_checkpoint(source, target), std::system_error);
}

TEST_F(CheckpointFiles, CompletesAMoveThatStoppedBetweenMetadataAndPartial) {
  fs::path source = dir.path() / "old.mp4";
  fs::path target = dir.path() / "new.mp4";
  // The metadata already went; the partial did not.
  write_file(partial_path(source), "bytes");
  // A move takes the metadata first and the partial second, so metadata at the target with a bare
  // partial at the source marks an interrupted move. Calling move_checkpoint again finishes it and
  // keeps the metadata that already arrived.
  write_file(validator_path(partial_path(target)), "meta");
  move_checkpoint(source, target);
  EXPECT_EQ(read_file(partial_path(target)), "bytes");
  EXPECT_EQ(read_file(validator_path(partial_path(target))), "meta");
  EXPECT_FALSE(fs::exists(partial_path(source)));

  // Metadata on both sides is a real conflict: nothing moves.
  write_file(partial_path(source), "other");
  write_file(validator_path(partial_path(source)), "source meta");
  // With the target partial out of the way, the two metadata files are the only conflict, which
  // shows that they are enough to stop the move before the partial is touched.
  fs::remove(partial_path(target));
  EXPECT_THROW(move_checkpoint(source, target), std::system_error);
  EXPECT_EQ(read_file(partial_path(source)), "other");
  EXPECT_EQ(read_file(validator_path(partial_path(target))), "meta");
}

TEST_F(CheckpointFiles, NotesTheReservedNameAsAnOptionalMember) {
  write_file(partial(), "abc");
  write_checkpoint(partial(), {"v", 5, "", "我.mp4"});
  EXPECT_EQ(read_file(validator_path(partial())),
            "{\"version\": 2, \"validator\": \"v\", \"total\": 5, \"candidate_fingerprint\": \"\", "
            "\"reserved_name\": \"\\u6211.mp4\"}");
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"v", 5, "", "我.mp4"}));
  // An earlier build noted the name's stem beside it: such a file still loads, and the stem is
  // neither kept nor written again.
  const std::string earlier = R"({"version": 2, "validator": "v", "total": 5, "candidate_fingerprint": "", )"
                              R"("reserved_name": "我.mp4", "reserved_stem": "我"})";
  EXPECT_EQ(read_meta(earlier), (TransferCheckpoint{"v", 5, "", "我.mp4"}));
  // Passing the loaded value straight back to the writer shows that the old member disappears at
  // the next write.
  write_checkpoint(partial(), read_checkpoint(partial()));
  EXPECT_EQ(read_file(validator_path(partial())).find("reserved_stem"), std::string::npos);
  // A name alone is worth keeping: it is the only trace of the reservation.
  write_checkpoint(partial(), {"", 0, "", "x.mp4"});
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"", 0, "", "x.mp4"}));
  // A separator or ".." would let the noted name lead out of the download folder. Such a
  // checkpoint is not written at all, so the name stored before it survives.
  for (const TransferCheckpoint& skipped : {TransferCheckpoint{"v", 5, "", "a/b"}, TransferCheckpoint{"v", 5, "", ".."}}) {
    write_checkpoint(partial(), skipped);
    EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"", 0, "", "x.mp4"}));
  }

  // Unfinished JSON on purpose: each entry below adds the value of reserved_name and the closing
  // brace.
  const std::string head = R"({"version": 2, "validator": "v", "total": 5, "candidate_fingerprint": "", "reserved_name": )";
  // One bad member voids the whole checkpoint, even with a valid validator and total. The old stem
  // is checked although it is dropped afterwards: empty, a number, 513 bytes or without a reserved
  // name beside it are all refused. The two older shapes do not admit a reserved name.
  for (const std::string& refused : {head + "\"\"}", head + "\"a/b.mp4\"}", head + "\"..\"}", head + "5}",
                                     head + "\"x.mp4\", \"reserved_stem\": \"\"}", head + "\"x.mp4\", \"reserved_stem\": 5}",
                                     head + "\"x.mp4\", \"reserved_stem\": \"" + std::string(513, 's') + "\"}",
                                     std::string(R"({"version": 2, "validator": "v", "total": 5, "candidate_fingerprint": "", "reserved_stem": "x"})"),
                                     std::string(R"({"version": 1, "validator": "v", "total": 5, "reserved_name": "x.mp4"})"),
                                     std::string(R"({"validator": "v", "reserved_name": "x.mp4"})")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(read_meta(refused), TransferCheckpoint{});
  }
}

// A reserved file is reused only when the metadata names it and it is still empty. Either
// condition alone could describe a file that belongs to the user, and publishing over that would
// destroy it.
TEST_F(CheckpointFiles, PublishesUnderTheEmptyReservationAnEarlierAttemptNoted) {
  struct Case {
    const char* name;
    std::string noted;          // the reserved name in the metadata
    std::string existing;       // the content of 我的视频.webm, when it exists
    bool exists;
    std::string expected_name;
  };
  // With no noted name an empty 我的视频.webm counts as the user's, so the result is numbered （1）. A
  // noted name that now holds "theirs" is treated the same way. If the noted file was never
  // created, the plain name is simply free.
  const std::vector<Case> cases = {
      {"own empty reservation", "我的视频.webm", "", true, "我的视频.webm"},
      {"an empty file of the user's", "", "", true, "我的视频（1）.webm"},
      {"noted name filled by someone else", "我的视频.webm", "theirs", true, "我的视频（1）.webm"},
      {"noted name never created", "我的视频.webm", "", false, "我的视频.webm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the names published by one case from being taken in the next.
    TempDir folder;
    TransferCommand command = publish_command();
    command.output_dir = folder.path();
    fs::path destination = folder.path() / candidate_destination().filename();
    write_file(partial_path(destination), "12345");
    write_checkpoint(partial_path(destination), {"v", 5, FINGERPRINT, c.noted});
    if (c.exists) write_file(folder.path() / "我的视频.webm", c.existing);
    // The last argument is the expected size, 5 for the five bytes of "12345".
    EXPECT_EQ(publish_partial(command, destination, partial_path(destination), 5), folder.path() / c.expected_name);
    EXPECT_EQ(read_file(folder.path() / c.expected_name), "12345");
    // When publishing moved on to a numbered name, the file that held the plain name must keep its
    // content, empty or not.
    if (c.exists && c.expected_name != "我的视频.webm") {
      EXPECT_EQ(read_file(folder.path() / "我的视频.webm"), c.existing);
    }
  }
}

TEST_F(CheckpointFiles, AReservationWhoseCloseFailsIsRemoved) {
  fs::path destination = candidate_destination();
  write_file(partial_path(destination), "12345");
  {
    // Arms the failure only after the display name has been created, so files closed before that
    // point are not affected.
    bool reserved = false;
    // The inner block limits the hook's lifetime. It captures a local by reference and would also
    // break the retry at the end of the test, so it has to be gone by then.
    platform::ScopedFileStepHook hook([&](platform::FileStep step, const fs::path& path) {
      if (step == platform::FileStep::create && path.filename() == "我的视频.webm") reserved = true;
      if (step == platform::FileStep::close && reserved) throw std::system_error(EIO, std::generic_category());
    });
    EXPECT_THROW(publish_partial(publish_command(), destination, partial_path(destination), 5), std::system_error);
  }
  // The failed attempt must leave no empty file under the display name and must keep the
  // downloaded bytes. The retry below can then publish them without downloading again.
  EXPECT_FALSE(fs::exists(dir.path() / "我的视频.webm"));
  EXPECT_EQ(read_file(partial_path(destination)), "12345");
  EXPECT_EQ(publish_partial(publish_command(), destination, partial_path(destination), 5), dir.path() / "我的视频.webm");
}

TEST_F(CheckpointFiles, PublishesUnderTheDisplayNameAndCleansAFailedReservation) {
  TransferCommand command{.ticket = domain::TransferTicket("t"),
                          .ticket_endpoint = "https://velko.example/t",
                          .output_dir = dir.path(),
                          .filename_stem = "我的视频",
                          .kind = "video",
                          .checkpoint_stem = TASK + "_video_" + FINGERPRINT};
  fs::path destination = dir.path() / safe_filename(command.checkpoint_stem, ".webm");
  write_file(partial_path(destination), "12345");
  // The partial holds 5 bytes and 4 are expected, so the size check fails after the display name
  // was reserved. The partial has to survive this, since the next call publishes it with the right
  // size.
  EXPECT_THROW(publish_partial(command, destination, partial_path(destination), 4), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir.path() / "我的视频.webm"));  // the empty reservation went
  EXPECT_EQ(publish_partial(command, destination, partial_path(destination), 5), dir.path() / "我的视频.webm");
  EXPECT_EQ(read_file(dir.path() / "我的视频.webm"), "12345");

  // Without a checkpoint stem the checkpoint destination is the final name, and a failure
  // deletes nothing.
  command.checkpoint_stem.clear();
  fs::path plain = dir.path() / "plain.mp4";
  write_file(plain, "");
  write_file(partial_path(plain), "");
  // The expected size 0 matches the partial, but an empty download is refused whatever size was
  // announced.
  EXPECT_THROW(publish_partial(command, plain, partial_path(plain), 0), std::invalid_argument);
  // This file stood at the destination before the call, so the cleanup of reservations must not
  // reach it.
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(CheckpointFiles, RemovesUnusablePartialsOnlyForFinalKinds) {
  write_file(partial(), "a");
  write_file(validator_path(partial()), "m");
  // After these failures a later attempt may still resume, so the partial has to stay.
  for (auto kind : {TransferFailureKind::AUTHORIZATION, TransferFailureKind::TRANSIENT, TransferFailureKind::LOCAL}) {
    remove_unusable_partial(publish_command(), kind, partial());
    EXPECT_TRUE(fs::exists(partial()));
  }
  // A partial that failed its integrity check cannot be continued. Its metadata goes with it, as
  // it describes bytes that no longer exist.
  remove_unusable_partial(publish_command(), TransferFailureKind::INTEGRITY, partial());
  EXPECT_FALSE(fs::exists(partial()) || fs::exists(validator_path(partial())));
  remove_unusable_partial(publish_command(), TransferFailureKind::CANCELLED, partial());  // missing is fine
  // Having no partial path is accepted as well, so a caller need not check whether the transfer
  // got as far as creating one.
  remove_unusable_partial(publish_command(), TransferFailureKind::UNSAFE, std::nullopt);
}

TEST_F(CheckpointFiles, AnUnusablePartialTakesItsEmptyReservationAlong) {
  write_file(partial(), "a");
  write_checkpoint(partial(), {"v", 1, "", "clip final.mp4"});
  write_file(dir.path() / "clip final.mp4", "");
  TransferCommand command = publish_command();
  // With the extension .mp4 this stem gives exactly the name noted above, so the reservation is
  // one the command could have made.
  command.filename_stem = "clip final";
  remove_unusable_partial(command, TransferFailureKind::INTEGRITY, partial());
  // An empty folder proves three removals at once: the partial, its metadata and the empty
  // reserved file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(CheckpointFiles, TaskOperationsSeeOnlyTheTasksPartials) {
  // A folder that does not exist means no checkpoint, and discarding in it is a no-op, not an
  // error.
  EXPECT_FALSE(has_task_checkpoint(dir.path() / "missing", TASK));
  discard_task_checkpoint(dir.path() / "missing", TASK, "我的视频");

  // Two names count as the task's: kind alone, and kind plus fingerprint. The others each differ
  // in one respect: an extension that is not accepted, a symbolic link, or another task's id.
  const fs::path legacy = dir.path() / (TASK + "_video.mp4.part");
  const fs::path candidate = dir.path() / (TASK + "_video_" + FINGERPRINT + ".webm.part");
  const fs::path text_file = dir.path() / (TASK + "_video_" + FINGERPRINT + ".txt.part");
  const fs::path linked = dir.path() / (TASK + "_video_" + FINGERPRINT + ".mp4.part");
  const fs::path other_task = dir.path() / ("11111111-3b4d-4c5e-8f90-a1b2c3d4e5f6_video.mp4.part");
  write_file(text_file, "t");
  write_file(other_task, "o");
  // Only the .txt partial and the other task's partial exist at this point, and neither may be
  // reported.
  EXPECT_FALSE(has_task_checkpoint(dir.path(), TASK));
  write_file(candidate, "c");
  EXPECT_TRUE(has_task_checkpoint(dir.path(), TASK));
  write_file(legacy, "l");
  write_file(validator_path(legacy), "m");
  write_file(validator_path(candidate), "m");
  write_file(dir.path() / "victim", "keep me");
  // The link carries a name that would otherwise match, and its target has content whose loss
  // would be noticed.
  fs::create_symlink(dir.path() / "victim", linked);
  write_file(validator_path(linked), "m");

  discard_task_checkpoint(dir.path(), TASK, "我的视频");
  EXPECT_FALSE(fs::exists(legacy) || fs::exists(validator_path(legacy)));
  EXPECT_FALSE(fs::exists(candidate) || fs::exists(validator_path(candidate)));
  EXPECT_TRUE(fs::exists(text_file));
  // The link is neither removed nor followed, while the metadata beside it, a regular file with a
  // matching name, is cleared.
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_FALSE(fs::exists(validator_path(linked)));
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep me");
  EXPECT_TRUE(fs::exists(other_task));
  // The remaining link still has a matching name but does not count as a partial to resume.
  EXPECT_FALSE(has_task_checkpoint(dir.path(), TASK));
}

TEST_F(CheckpointFiles, DiscardFindsMetadataWhosePartialIsGone) {
  const std::string stem = TASK + "_video_";
  // Published, but the metadata stayed: the metadata goes, the file stays.
  write_file(dir.path() / "我的视频.mp4", "video");
  write_file(dir.path() / (stem + FINGERPRINT + ".mp4.part"), "x");
  write_checkpoint(dir.path() / (stem + FINGERPRINT + ".mp4.part"), {"v", 5, FINGERPRINT, "我的视频.mp4"});
  // The partial exists just long enough for the checkpoint to be written. Removing it leaves what
  // a stop right after publishing would leave: the finished file and its metadata.
  fs::remove(dir.path() / (stem + FINGERPRINT + ".mp4.part"));
  // Stopped after reserving: the empty reservation goes with its metadata.
  const std::string other(64, 'c');
  write_file(dir.path() / (stem + other + ".webm.part"), "x");
  // The numbered name is one that the display stem 我的视频 can give with .webm, and the file is
  // empty, so both conditions for removing the reservation hold.
  write_checkpoint(dir.path() / (stem + other + ".webm.part"), {"v", 5, other, "我的视频（1）.webm"});
  fs::remove(dir.path() / (stem + other + ".webm.part"));
  write_file(dir.path() / "我的视频（1）.webm", "");
  // A noted name the task's publication could not have made stays, empty or not, whatever stem
  // the metadata claims beside it.
  const std::string third(64, 'd');
  // Written by hand because write_checkpoint no longer emits reserved_stem.
  write_file(dir.path() / (stem + third + ".mp4.part.meta"),
             R"({"version": 2, "validator": "v", "total": 5, "candidate_fingerprint": "", )"
             R"("reserved_name": "别的视频.mp4", "reserved_stem": "别的视频"})");
  write_file(dir.path() / "别的视频.mp4", "");
  // A staging file left by a stopped write, and files that are not the task's.
  write_file(dir.path() / (stem + other + ".mov.part.meta.tmp"), "{");
  write_file(dir.path() / (stem + other + ".txt.part.meta"), "m");
  write_file(dir.path() / ("11111111-3b4d-4c5e-8f90-a1b2c3d4e5f6_video_" + other + ".mp4.part.meta"), "m");
  // No partial is left, so this reports nothing although there is still metadata to clear.
  // Discarding must therefore not be made to depend on it.
  ASSERT_FALSE(has_task_checkpoint(dir.path(), TASK));

  discard_task_checkpoint(dir.path(), TASK, "我的视频");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorting compares bytes, which puts the two ids first and then
  // 别 before 我 in UTF-8.
  std::sort(left.begin(), left.end());
  // Four files stay: metadata with an extension that is not accepted, the other task's metadata,
  // the empty file under a foreign name, and the published video, which is noted in the metadata
  // but not empty.
  EXPECT_EQ(left, (std::vector<std::string>{stem + other + ".txt.part.meta",
                                            "11111111-3b4d-4c5e-8f90-a1b2c3d4e5f6_video_" + other + ".mp4.part.meta",
                                            "别的视频.mp4", "我的视频.mp4"}));
  EXPECT_EQ(read_file(dir.path() / "我的视频.mp4"), "video");
}

}  // namespace
}  // namespace velko::transfers
