// A download whose file steps fail or stop one at a time. Whatever the first attempt left, a
// retry with fresh objects, as a restarted program would make it from the files on disk, ends
// with one exact file under the task's own name and nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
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

class PublicationSteps : public ::testing::Test {
 protected:
  const std::string body = media_body(3000);

  TransferCommand command(const fs::path& dir) const {
    return TransferCommand{.ticket = domain::TransferTicket("ticket"),
                           .ticket_endpoint = "https://transfer.example/api/t",
                           .output_dir = dir,
                           .filename_stem = STEM,
                           .kind = "video",
                           .expected_size = static_cast<std::int64_t>(body.size()),
                           .candidate_fingerprint = FINGERPRINT,
                           .checkpoint_stem = TASK + "_video_" + FINGERPRINT,
                           .legacy_checkpoint_stem = TASK + "_video"};
  }

  // A fresh engine over a fresh server, as a new process would have.
  TransferResult run(const fs::path& dir, std::shared_ptr<HopTransport> server = nullptr,
                     std::shared_ptr<EventFlag> cancel = nullptr) const {
    TransferCommand cmd = command(dir);
    cmd.cancel_event = std::move(cancel);
    HttpTransfer engine({.transport = server ? std::move(server) : std::make_shared<RangeServer>(body),
                         .chunk_size = 1024,
                         .resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; }});
    return engine.transfer(cmd);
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
