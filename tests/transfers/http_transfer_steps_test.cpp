// A download whose file steps fail or stop one at a time. Whatever the first attempt left, a
// retry with fresh objects, as a restarted program would make it from the files on disk, ends
// with one exact file under the task's own name and nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/transfers/checkpoint_files.h"
#include "app/transfers/http_transfer.h"
#include "fake_hop.h"
#include "support/file_steps.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeResponse;
using testing::kind_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using velko::testing::FileStepWatch;
using velko::testing::Spoil;
using platform::FileStep;

const std::string TASK = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
const std::string FINGERPRINT = "441172b5c0178ff9b47cfef36db16fcf110c524e4a8776f941e45bb3596ce9f5";
const std::string ETAG = "\"e1\"";
const std::string STEM = "我的视频";

std::string media_body(std::size_t size) {
  std::string body("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41", 24);
  for (std::size_t i = body.size(); i < size; ++i) body += static_cast<char>('a' + i % 23);
  return body;
}

// Serves one resource the way a real server does: Range and If-Range honoured, 416 for a
// range that starts at the end. `etag` and `ranges` make it a server whose file changed or one
// that serves no ranges; `cut` breaks every body after so many bytes.
class RangeServer final : public HopTransport {
 public:
  explicit RangeServer(std::string body, std::string etag = ETAG, bool ranges = true,
                       std::size_t cut = std::string::npos)
      : _body(std::move(body)), _etag(std::move(etag)), _ranges(ranges), _cut(cut) {}

  std::unique_ptr<HopResponse> send(const HopRequest& request) override {
    std::size_t from = 0;
    std::string if_range;
    for (const auto& [name, value] : request.headers) {
      if (name == "Range") from = std::stoull(value.substr(6));
      if (name == "If-Range") if_range = value;
    }
    if (!_ranges || (!if_range.empty() && if_range != _etag)) from = 0;
    FakeAnswer answer;
    answer.fail_after = _cut;
    const std::string size = std::to_string(_body.size());
    if (from >= _body.size()) {
      answer.status = 416;
      answer.headers = {{"Content-Range", "bytes */" + size}, {"ETag", _etag}};
    } else {
      answer.status = from == 0 ? 200 : 206;
      answer.body = _body.substr(from);
      answer.headers = {{"Content-Type", "video/mp4"},
                        {"Content-Length", std::to_string(answer.body.size())},
                        {"ETag", _etag}};
      if (from > 0) {
        answer.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(from) + "-" + std::to_string(_body.size() - 1) + "/" + size);
      }
    }
    return std::make_unique<FakeResponse>(std::move(answer), nullptr);
  }

 private:
  std::string _body;
  std::string _etag;
  bool _ranges;
  std::size_t _cut;
};

// A download on its own thread, held at its publication's move onto the name it reserved (the
// reservation made, the move not yet) until it is let go.
class HeldDownload {
 public:
  explicit HeldDownload(std::function<TransferResult()> run)
      : _thread([this, run = std::move(run)] {
          platform::ScopedFileStepHook hold([this](FileStep step, const fs::path& path) {
            const std::string name = path.filename().string();
            if (step != FileStep::rename || name.ends_with(".part") || name.ends_with(".meta")) return;
            std::unique_lock lock(_mutex);
            _reserved = path;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _released; });
          });
          std::optional<TransferResult> result;
          try {
            result = run();
          } catch (const TransferFailure&) {
          }
          std::lock_guard lock(_mutex);
          _result = std::move(result);
          _ended = true;
          _changed.notify_all();
        }) {}
  ~HeldDownload() { finish(); }
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;

  // The name it holds, once it holds one; none when it ended before.
  std::optional<fs::path> wait_reserved() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _reserved || _ended; });
    return _reserved;
  }
  // Lets it go and waits for its end; none when it failed.
  std::optional<TransferResult> finish() {
    {
      std::lock_guard lock(_mutex);
      _released = true;
      _changed.notify_all();
    }
    if (_thread.joinable()) _thread.join();
    return _result;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<fs::path> _reserved;
  bool _released = false;
  bool _ended = false;
  std::optional<TransferResult> _result;
  std::thread _thread;
};

// What stands in the output folder before the first attempt, and the name the file must get.
struct Scenario {
  const char* name;
  std::map<std::string, std::string> before;  // file name -> content
  std::string final_name;
};

// Name and size of every entry.
using Sizes = std::map<std::string, std::uintmax_t>;
Sizes folder_sizes(const fs::path& dir) {
  Sizes out;
  for (const auto& entry : fs::directory_iterator(dir)) out[entry.path().filename().string()] = fs::file_size(entry.path());
  return out;
}

// A task of the batch: its id, its candidate and the video it downloads.
struct Task {
  std::string id;
  std::string fingerprint;
  std::string body;
};

class PublicationSteps : public ::testing::Test {
 protected:
  const std::string body = media_body(3000);
  // Another task of the same batch, publishing under the same stem.
  const Task other{"7d2e4b1c-9a8f-4e3d-b2c1-0f9e8d7c6b5a",
                   "9b3c1f0e2d4a6b8c0e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d", media_body(2000)};

  TransferCommand command(const fs::path& dir) const { return command(dir, {TASK, FINGERPRINT, body}); }
  TransferCommand command(const fs::path& dir, const Task& task) const {
    return TransferCommand{.ticket = domain::TransferTicket("ticket"),
                           .ticket_endpoint = "https://transfer.example/api/t",
                           .output_dir = dir,
                           .filename_stem = STEM,
                           .kind = "video",
                           .expected_size = static_cast<std::int64_t>(task.body.size()),
                           .candidate_fingerprint = task.fingerprint,
                           .checkpoint_stem = task.id + "_video_" + task.fingerprint,
                           .legacy_checkpoint_stem = task.id + "_video"};
  }

  // A fresh engine over a fresh server, as a new process would have.
  TransferResult run(const fs::path& dir, std::shared_ptr<HopTransport> server = nullptr,
                     std::shared_ptr<EventFlag> cancel = nullptr) const {
    TransferCommand cmd = command(dir);
    cmd.cancel_event = std::move(cancel);
    return run(cmd, server ? std::move(server) : std::make_shared<RangeServer>(body));
  }
  TransferResult run_other(const fs::path& dir) const {
    return run(command(dir, other), std::make_shared<RangeServer>(other.body, "\"o1\""));
  }
  static TransferResult run(const TransferCommand& cmd, std::shared_ptr<HopTransport> server) {
    HttpTransfer engine({.transport = std::move(server),
                         .chunk_size = 1024,
                         .resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; }});
    return engine.transfer(cmd);
  }

  // The other task's download, held once it reserved a name.
  std::unique_ptr<HeldDownload> hold_other(const fs::path& dir) const {
    return std::make_unique<HeldDownload>([this, dir] { return run_other(dir); });
  }

  std::vector<Scenario> scenarios() const {
    std::string legacy_meta = "{\"version\": 1, \"validator\": \"\\\"e1\\\"\", \"total\": 3000}";
    return {
        {"fresh download", {}, "我的视频.mp4"},
        // An empty file of the user's under the task's name is never taken for a reservation.
        {"name taken by an empty file of the user's", {{"我的视频.mp4", ""}}, "我的视频（1）.mp4"},
        {"resume of a legacy partial",
         {{TASK + "_video.mp4.part", body.substr(0, 1000)}, {TASK + "_video.mp4.part.meta", legacy_meta}},
         "我的视频.mp4"},
    };
  }
};

TEST_F(PublicationSteps, EveryFailedOrStoppedStepEndsInOneExactFileAfterARetry) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    std::size_t step_count = 0;
    {
      TempDir dir;
      for (const auto& [name, content] : scenario.before) write_file(dir.path() / name, content);
      FileStepWatch watch;
      EXPECT_EQ(run(dir.path()).path, dir.path() / scenario.final_name);
      step_count = watch.steps().size();
    }
    ASSERT_GE(step_count, 15u);

    for (Spoil spoil : {Spoil::fail_eio, Spoil::fail_enospc, Spoil::crash}) {
      for (std::size_t step = 1; step <= step_count; ++step) {
        TempDir dir;
        for (const auto& [name, content] : scenario.before) write_file(dir.path() / name, content);
        std::optional<TransferResult> result;
        std::string spoiled;
        {
          FileStepWatch watch(step, spoil);
          try {
            result = run(dir.path());
          } catch (const TransferFailure&) {
          }
          spoiled = watch.describe(step);
        }
        SCOPED_TRACE(std::string(velko::testing::spoil_name(spoil)) + " at " + spoiled);
        if (spoil == Spoil::crash || !result) {
          // A stopped process never reported its result: the task runs again.
          try {
            result = run(dir.path());
          } catch (const TransferFailure& failure) {
            ADD_FAILURE() << "retry failed: " << to_string(failure.kind());
            continue;
          }
        } else {
          // A finished download is a success; what it could not delete goes with the task's
          // partials later.
          discard_task_checkpoint(dir.path(), TASK, STEM);
        }
        EXPECT_EQ(result->path, dir.path() / scenario.final_name);
        std::map<std::string, std::uintmax_t> expected;
        for (const auto& [name, content] : scenario.before) {
          if (name.find(".part") == std::string::npos) expected[name] = content.size();
        }
        expected[scenario.final_name] = body.size();
        EXPECT_EQ(folder_sizes(dir.path()), expected);
        EXPECT_EQ(read_file(dir.path() / scenario.final_name), body);
      }
    }

    // The publication's move onto its reservation fails once, and then each step of the clean-up
    // after it fails or stops in turn (or none does). Another task's download of the same stem
    // reserves a name and is held there while the retry runs: each video ends in its own file.
    // Only a reservation whose removal stopped (or failed, and noting it again did too) stays, an
    // empty file that nothing notes, so that nothing takes it.
    Sizes users;
    for (const auto& [name, content] : scenario.before) {
      if (name.find(".part") == std::string::npos) users[name] = content.size();
    }
    auto prepare = [&](const fs::path& dir) {
      for (const auto& [name, content] : scenario.before) write_file(dir / name, content);
    };
    using Spoils = std::vector<std::pair<std::size_t, Spoil>>;
    // The steps a first attempt takes with these spoiled.
    auto steps_with = [&](const Spoils& spoils) {
      TempDir dir;
      prepare(dir.path());
      FileStepWatch watch(spoils);
      try {
        run(dir.path());
      } catch (const TransferFailure&) {
      }
      return watch.steps();
    };
    auto index_of = [&](const std::vector<velko::testing::FileStepRecord>& steps, FileStep step, std::size_t after) {
      for (std::size_t i = after; i < steps.size(); ++i) {
        if (steps[i].step == step && steps[i].path.filename() == scenario.final_name) return i + 1;
      }
      return std::size_t{0};
    };
    const std::size_t move = index_of(steps_with({}), FileStep::rename, 0);
    ASSERT_GT(move, 0u);
    const auto cleanup = steps_with({{move, Spoil::fail_eio}});
    const std::size_t removal = index_of(cleanup, FileStep::remove, move);
    ASSERT_GT(removal, move);
    // When the empty reservation cannot be removed it is noted again; those steps too.
    const std::size_t renoted = steps_with({{move, Spoil::fail_eio}, {removal, Spoil::fail_eio}}).size();
    std::vector<Spoils> rows = {{{move, Spoil::fail_eio}}};
    for (Spoil spoil : {Spoil::fail_eio, Spoil::fail_enospc, Spoil::crash}) {
      for (std::size_t step = move + 1; step <= cleanup.size(); ++step) rows.push_back({{move, Spoil::fail_eio}, {step, spoil}});
      for (std::size_t step = removal + 1; step <= renoted; ++step) {
        rows.push_back({{move, Spoil::fail_eio}, {removal, Spoil::fail_eio}, {step, spoil}});
      }
    }
    for (const Spoils& spoils : rows) {
      TempDir dir;
      prepare(dir.path());
      std::string spoiled;
      {
        FileStepWatch watch(spoils);
        EXPECT_EQ(kind_of([&] { run(dir.path()); }), TransferFailureKind::LOCAL);
        for (const auto& [step, spoil] : spoils) {
          spoiled += std::string(" ") + velko::testing::spoil_name(spoil) + " at " + watch.describe(step);
        }
      }
      // The reservation stays, noted by nothing, when its removal stopped, or failed and noting it
      // again failed or stopped as well.
      const bool left_unnoted = spoils.size() > 1 && spoils[1].first == removal &&
                                (spoils[1].second == Spoil::crash || spoils.size() > 2);
      SCOPED_TRACE("spoiled:" + spoiled);
      auto held = hold_other(dir.path());
      EXPECT_TRUE(held->wait_reserved());
      std::optional<TransferResult> mine;
      try {
        mine = run(dir.path());
      } catch (const TransferFailure& failure) {
        ADD_FAILURE() << "retry failed: " << to_string(failure.kind());
      }
      const std::optional<TransferResult> theirs = held->finish();
      ASSERT_TRUE(mine && theirs);
      EXPECT_NE(mine->path, theirs->path);
      EXPECT_EQ(read_file(mine->path), body);
      EXPECT_EQ(read_file(theirs->path), other.body);
      Sizes expected = users;
      if (left_unnoted) expected[scenario.final_name] = 0;
      expected[mine->path.filename().string()] = body.size();
      expected[theirs->path.filename().string()] = other.body.size();
      EXPECT_EQ(folder_sizes(dir.path()), expected);
    }
  }
}

// Two tasks of one batch publish under one stem. The first download's move onto the name it
// reserved fails, or its note outlived the file it named (as an earlier build left it); the other
// download then reserves that name and is held there. Neither the first one's retry nor a discard
// of its task takes or removes the other's reservation, and each video ends in its own file.
TEST_F(PublicationSteps, ANameAnotherDownloadReservedIsNeverTakenNorRemoved) {
  const std::string partial = TASK + "_video_" + FINGERPRINT + ".mp4.part";
  const std::string name = "我的视频.mp4";
  for (bool failed_move : {true, false}) {
    for (bool discard : {false, true}) {
      SCOPED_TRACE(std::string(failed_move ? "the move failed" : "a note outlived its file") +
                   (discard ? ", the task discarded" : ", retried"));
      TempDir dir;
      if (failed_move) {
        platform::ScopedFileStepHook fail_once([&, failed = false](FileStep step, const fs::path& path) mutable {
          if (step != FileStep::rename || path != dir.path() / name || failed) return;
          failed = true;
          throw std::system_error(EIO, std::generic_category());
        });
        EXPECT_EQ(kind_of([&] { run(dir.path()); }), TransferFailureKind::LOCAL);
      } else {
        write_file(dir.path() / partial, body);
        write_file(dir.path() / (partial + ".meta"),
                   nlohmann::ordered_json{{"version", 2}, {"validator", ETAG}, {"total", 3000},
                                          {"candidate_fingerprint", FINGERPRINT}, {"reserved_name", name}}
                       .dump());
      }
      ASSERT_FALSE(fs::exists(dir.path() / name));

      auto held = hold_other(dir.path());
      ASSERT_EQ(held->wait_reserved(), dir.path() / name);
      Sizes expected;
      std::optional<fs::path> mine;
      if (discard) {
        discard_task_checkpoint(dir.path(), TASK, STEM);
        EXPECT_TRUE(fs::exists(dir.path() / name)) << "the held reservation was removed";
        EXPECT_FALSE(fs::exists(dir.path() / partial));
        EXPECT_FALSE(fs::exists(dir.path() / (partial + ".meta")));
      } else {
        mine = run(dir.path()).path;
        EXPECT_NE(*mine, dir.path() / name);
        expected[mine->filename().string()] = body.size();
      }
      const std::optional<TransferResult> theirs = held->finish();
      ASSERT_TRUE(theirs);
      EXPECT_EQ(theirs->path, dir.path() / name);
      EXPECT_EQ(read_file(dir.path() / name), other.body);
      if (mine) EXPECT_EQ(read_file(*mine), body);
      expected[name] = other.body.size();
      EXPECT_EQ(folder_sizes(dir.path()), expected);
    }
  }
}

// A discard of the task's partials that fails or stops at any step: the metadata goes before the
// empty reservation it notes, so what stays never notes a name that is free for the next download.
// Another task's download of the stem then gets its own file, and a later discard leaves it alone.
TEST_F(PublicationSteps, ADiscardStoppedAtAnyStepLeavesNoNoteWithoutItsReservation) {
  const std::string partial = TASK + "_video_" + FINGERPRINT + ".mp4.part";
  const std::string name = "我的视频.mp4";
  auto prepare = [&](const fs::path& dir) {
    write_file(dir / partial, body.substr(0, 1000));
    write_file(dir / (partial + ".meta"),
               nlohmann::ordered_json{{"version", 2}, {"validator", ETAG}, {"total", 3000},
                                      {"candidate_fingerprint", FINGERPRINT}, {"reserved_name", name}}
                   .dump());
    write_file(dir / name, "");
  };
  std::size_t step_count = 0;
  {
    TempDir dir;
    prepare(dir.path());
    FileStepWatch watch;
    discard_task_checkpoint(dir.path(), TASK, STEM);
    step_count = watch.steps().size();
    EXPECT_EQ(folder_sizes(dir.path()), Sizes{});
  }
  ASSERT_GE(step_count, 3u);
  for (Spoil spoil : {Spoil::fail_eio, Spoil::fail_enospc, Spoil::crash}) {
    for (std::size_t step = 1; step <= step_count; ++step) {
      TempDir dir;
      prepare(dir.path());
      std::string spoiled;
      bool left_unnoted = false;
      {
        FileStepWatch watch(step, spoil);
        discard_task_checkpoint(dir.path(), TASK, STEM);
        spoiled = watch.describe(step);
        left_unnoted = watch.steps()[step - 1].path == dir.path() / name;
      }
      SCOPED_TRACE(std::string(velko::testing::spoil_name(spoil)) + " at " + spoiled);
      if (fs::exists(dir.path() / (partial + ".meta"))) {
        EXPECT_TRUE(fs::exists(dir.path() / name)) << "a note outlived its reservation";
      }
      const TransferResult theirs = run_other(dir.path());
      EXPECT_EQ(read_file(theirs.path), other.body);
      discard_task_checkpoint(dir.path(), TASK, STEM);
      Sizes expected = {{theirs.path.filename().string(), other.body.size()}};
      // An empty file that nothing notes stays when its removal was the step spoiled.
      if (left_unnoted) expected[name] = 0;
      EXPECT_EQ(folder_sizes(dir.path()), expected);
    }
  }
}

// A retry that gets the whole body again (the file's validator changed, or the server serves no
// ranges) after an attempt stopped at any step: the name noted as reserved outlives the
// metadata's rewrite, so the file lands there, and a discard after a further break removes it.
TEST_F(PublicationSteps, ARetryAnsweredWithTheWholeBodyKeepsTheReservation) {
  struct Server {
    const char* name;
    std::string etag;
    bool ranges;
  };
  const std::vector<Server> servers = {{"changed validator", "\"e2\"", true}, {"no ranges", ETAG, false}};
  for (const Scenario& scenario : scenarios()) {
    std::size_t step_count = 0;
    {
      TempDir dir;
      for (const auto& [name, content] : scenario.before) write_file(dir.path() / name, content);
      FileStepWatch watch;
      run(dir.path());
      step_count = watch.steps().size();
    }
    Sizes users;
    for (const auto& [name, content] : scenario.before) {
      if (name.find(".part") == std::string::npos) users[name] = content.size();
    }
    for (const Server& server : servers) {
      for (std::size_t step = 1; step <= step_count; ++step) {
        for (bool broken : {false, true}) {
          TempDir dir;
          for (const auto& [name, content] : scenario.before) write_file(dir.path() / name, content);
          std::string stopped;
          {
            FileStepWatch watch(step, Spoil::crash);
            try {
              run(dir.path());
            } catch (const TransferFailure&) {
            }
            stopped = watch.describe(step);
          }
          SCOPED_TRACE(std::string(scenario.name) + ", " + server.name + ", stopped at " + stopped +
                       (broken ? ", retry broken" : ""));
          auto again = std::make_shared<RangeServer>(body, server.etag, server.ranges,
                                                     broken ? body.size() / 2 : std::string::npos);
          Sizes expected = users;
          std::optional<TransferResult> result;
          try {
            result = run(dir.path(), again);
          } catch (const TransferFailure& failure) {
            // Only a break of the retry's own body may fail it.
            EXPECT_TRUE(broken && failure.kind() == TransferFailureKind::TRANSIENT) << to_string(failure.kind());
          }
          if (result) {
            EXPECT_EQ(result->path, dir.path() / scenario.final_name);
            EXPECT_TRUE(read_file(dir.path() / scenario.final_name) == body);
            expected[scenario.final_name] = body.size();
          } else {
            discard_task_checkpoint(dir.path(), TASK, STEM);
          }
          EXPECT_EQ(folder_sizes(dir.path()), expected);
        }
      }
    }
  }
}

// The metadata names the file that publication reserved. Only a name that publication could
// have made for this download (the safe name of its stem with the partial's extension, or a
// numbered form) is taken; any other is ignored, and the file it names is never filled nor
// deleted.
TEST_F(PublicationSteps, ANotedNameIsTakenOnlyWhenPublicationCouldHaveMadeIt) {
  struct Case {
    const char* name;
    std::string noted;
    bool taken;
    // The stem an earlier build would have noted beside the name: the one it was made from.
    std::string noted_stem = STEM;
  };
  const std::vector<Case> cases = {
      {"the download's own name", "我的视频.mp4", true},
      {"a numbered form", "我的视频（2）.mp4", true},
      {"a file of the user's", "notes.txt", false, "notes"},
      {"the stem with another extension", "我的视频.txt", false},
      {"the stem with another media extension", "我的视频.webm", false},
      {"another stem", "别的视频.mp4", false, "别的视频"},
      {"another stem, numbered", "别的视频（1）.mp4", false, "别的视频"},
      {"a counter never made", "我的视频（0）.mp4", false},
      {"ASCII brackets", "我的视频(1).mp4", false},
  };
  const std::string partial = TASK + "_video_" + FINGERPRINT + ".mp4.part";
  // As this build notes it, and as an earlier one did, with a stem beside the name.
  auto meta = [&](const Case& c, bool with_stem) {
    nlohmann::ordered_json line = {{"version", 2}, {"validator", ETAG}, {"total", 3000},
                                   {"candidate_fingerprint", FINGERPRINT}, {"reserved_name", c.noted}};
    if (with_stem) line["reserved_stem"] = c.noted_stem;
    return line.dump();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sizes untouched = {{c.noted, 0}};
    auto prepare = [&](const fs::path& dir, std::size_t held, bool with_stem) {
      write_file(dir / partial, body.substr(0, held));
      write_file(dir / (partial + ".meta"), meta(c, with_stem));
      write_file(dir / c.noted, "");
    };
    for (bool whole_body : {false, true}) {
      SCOPED_TRACE(whole_body ? "published from a whole body" : "published on 416");
      TempDir dir;
      prepare(dir.path(), body.size(), false);
      auto server = whole_body ? std::make_shared<RangeServer>(body, "\"e2\"") : std::make_shared<RangeServer>(body);
      const std::string final_name = c.taken ? c.noted : "我的视频.mp4";
      EXPECT_EQ(run(dir.path(), server).path, dir.path() / final_name);
      Sizes expected = c.taken ? Sizes{} : untouched;
      expected[final_name] = body.size();
      EXPECT_EQ(folder_sizes(dir.path()), expected);
    }
    {
      SCOPED_TRACE("cancelled");
      TempDir dir;
      prepare(dir.path(), 1000, false);
      auto cancel = std::make_shared<EventFlag>();
      cancel->set();
      EXPECT_EQ(kind_of([&] { run(dir.path(), nullptr, cancel); }), TransferFailureKind::CANCELLED);
      EXPECT_EQ(folder_sizes(dir.path()), c.taken ? Sizes{} : untouched);
    }
    for (bool with_stem : {false, true}) {
      SCOPED_TRACE(with_stem ? "discarded, a stem noted by an earlier build" : "discarded");
      TempDir dir;
      prepare(dir.path(), 1000, with_stem);
      // The name is checked against the task's own stem, never one the metadata claims.
      discard_task_checkpoint(dir.path(), TASK, STEM);
      EXPECT_EQ(folder_sizes(dir.path()), c.taken ? Sizes{} : untouched);
    }
  }
}

}  // namespace
}  // namespace velko::transfers
