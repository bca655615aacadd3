#include "app/transfers/checkpoint_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/transfers/file_finalizer.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string FINGERPRINT = "441172b5c0178ff9b47cfef36db16fcf110c524e4a8776f941e45bb3596ce9f5";
const std::string TASK = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";

class CheckpointFiles : public ::testing::Test {
 protected:
  fs::path partial() const { return dir.path() / "clip.mp4.part"; }
  TransferCheckpoint read_meta(const std::string& content) {
    write_file(partial(), "abc");
    write_file(validator_path(partial()), content);
    return read_checkpoint(partial());
  }
  TempDir dir;
};

TEST_F(CheckpointFiles, WritesOnePureAsciiLineAndReadsItBack) {
  write_file(partial(), "abc");
  write_checkpoint(partial(), {"\"\u00e9\"", 5, ""});
  EXPECT_EQ(read_file(validator_path(partial())),
            "{\"version\": 2, \"validator\": \"\\\"\\u00e9\\\"\", \"total\": 5, \"candidate_fingerprint\": \"\"}");
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"\"\u00e9\"", 5, ""}));

  write_checkpoint(partial(), {"W/\"x\"", 9, FINGERPRINT});
  EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"W/\"x\"", 9, FINGERPRINT}));
  EXPECT_FALSE(fs::exists(validator_path(partial()).string() + ".tmp"));

  // Values that cannot be stored write nothing and keep the previous file.
  for (const TransferCheckpoint& skipped :
       {TransferCheckpoint{"", 0, ""}, TransferCheckpoint{"a\nb", 3, ""},
        TransferCheckpoint{std::string(513, 'v'), 3, ""}, TransferCheckpoint{"v", -1, ""},
        TransferCheckpoint{"v", 3, "ABC"}}) {
    write_checkpoint(partial(), skipped);
    EXPECT_EQ(read_checkpoint(partial()), (TransferCheckpoint{"W/\"x\"", 9, FINGERPRINT}));
  }
}

TEST_F(CheckpointFiles, ReadsOnlyTheThreeKnownShapes) {
  struct Case {
    std::string content;
    TransferCheckpoint expected;
  };
  const std::string fp = FINGERPRINT;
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
    SCOPED_TRACE(cases[i].content.substr(0, 80));
    EXPECT_EQ(read_meta(cases[i].content), cases[i].expected);
  }
  // Metadata without a partial, or a partial without metadata: nothing is known.
  fs::remove(partial());
  EXPECT_EQ(read_checkpoint(partial()), TransferCheckpoint{});
  write_file(partial(), "abc");
  fs::remove(validator_path(partial()));
  EXPECT_EQ(read_checkpoint(partial()), TransferCheckpoint{});
  EXPECT_EQ(read_checkpoint(std::nullopt), TransferCheckpoint{});
}

TEST_F(CheckpointFiles, FindsOnlyRealPartialsOfFreeDestinations) {
  EXPECT_FALSE(find_checkpoint(dir.path(), "clip"));
  write_file(dir.path() / "clip.mp4.part", "a");
  write_file(dir.path() / "clip.mp4", "done");  // destination taken: passed over
  fs::create_directory(dir.path() / "clip.webm.part");  // a folder is no partial
  write_file(dir.path() / "target", "not mine");
  fs::create_symlink(dir.path() / "target", dir.path() / "clip.mov.part");  // never resumed
  EXPECT_FALSE(find_checkpoint(dir.path(), "clip"));
  write_file(dir.path() / "clip.png.part", "a");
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
  EXPECT_THROW(move_checkpoint(source, target), std::system_error);  // target partial exists
  EXPECT_TRUE(fs::exists(validator_path(partial_path(source))));
  fs::remove(partial_path(target));
  move_checkpoint(source, target);
  EXPECT_EQ(read_file(validator_path(partial_path(target))), "meta");
  EXPECT_FALSE(fs::exists(partial_path(source)));

  fs::create_symlink(dir.path() / "x", partial_path(source));
  fs::remove(partial_path(target));
  fs::remove(validator_path(partial_path(target)));
  EXPECT_THROW(move_checkpoint(source, target), std::system_error);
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
  EXPECT_THROW(publish_partial(command, plain, partial_path(plain), 0), std::invalid_argument);
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(CheckpointFiles, RemovesUnusablePartialsOnlyForFinalKinds) {
  write_file(partial(), "a");
  write_file(validator_path(partial()), "m");
  for (auto kind : {TransferFailureKind::AUTHORIZATION, TransferFailureKind::TRANSIENT, TransferFailureKind::LOCAL}) {
    remove_unusable_partial(kind, partial());
    EXPECT_TRUE(fs::exists(partial()));
  }
  remove_unusable_partial(TransferFailureKind::INTEGRITY, partial());
  EXPECT_FALSE(fs::exists(partial()) || fs::exists(validator_path(partial())));
  remove_unusable_partial(TransferFailureKind::CANCELLED, partial());  // missing is fine
  remove_unusable_partial(TransferFailureKind::UNSAFE, std::nullopt);
}

TEST_F(CheckpointFiles, TaskOperationsSeeOnlyTheTasksPartials) {
  EXPECT_FALSE(has_task_checkpoint(dir.path() / "missing", TASK));
  discard_task_checkpoint(dir.path() / "missing", TASK);

  const fs::path legacy = dir.path() / (TASK + "_video.mp4.part");
  const fs::path candidate = dir.path() / (TASK + "_video_" + FINGERPRINT + ".webm.part");
  const fs::path text_file = dir.path() / (TASK + "_video_" + FINGERPRINT + ".txt.part");
  const fs::path linked = dir.path() / (TASK + "_video_" + FINGERPRINT + ".mp4.part");
  const fs::path other_task = dir.path() / ("11111111-3b4d-4c5e-8f90-a1b2c3d4e5f6_video.mp4.part");
  write_file(text_file, "t");
  write_file(other_task, "o");
  EXPECT_FALSE(has_task_checkpoint(dir.path(), TASK));
  write_file(candidate, "c");
  EXPECT_TRUE(has_task_checkpoint(dir.path(), TASK));
  write_file(legacy, "l");
  write_file(validator_path(legacy), "m");
  write_file(validator_path(candidate), "m");
  write_file(dir.path() / "victim", "keep me");
  fs::create_symlink(dir.path() / "victim", linked);
  write_file(validator_path(linked), "m");

  discard_task_checkpoint(dir.path(), TASK);
  EXPECT_FALSE(fs::exists(legacy) || fs::exists(validator_path(legacy)));
  EXPECT_FALSE(fs::exists(candidate) || fs::exists(validator_path(candidate)));
  EXPECT_TRUE(fs::exists(text_file));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_FALSE(fs::exists(validator_path(linked)));
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep me");
  EXPECT_TRUE(fs::exists(other_task));
  EXPECT_FALSE(has_task_checkpoint(dir.path(), TASK));
}

}  // namespace
}  // namespace velko::transfers
