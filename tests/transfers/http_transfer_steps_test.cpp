// A download whose file steps fail or stop one at a time. Whatever the first attempt left, a
// retry with fresh objects, as a restarted program would make it from the files on disk, ends
// with one exact file under the task's own name and nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using velko::testing::FileStepWatch;
using velko::testing::Spoil;

const std::string TASK = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
const std::string FINGERPRINT = "441172b5c0178ff9b47cfef36db16fcf110c524e4a8776f941e45bb3596ce9f5";
const std::string ETAG = "\"e1\"";

std::string media_body(std::size_t size) {
  std::string body("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41", 24);
  for (std::size_t i = body.size(); i < size; ++i) body += static_cast<char>('a' + i % 23);
  return body;
}

// Serves one resource the way a real server does: Range and If-Range honoured, 416 for a
// range that starts at the end.
class RangeServer final : public HopTransport {
 public:
  explicit RangeServer(std::string body) : _body(std::move(body)) {}

  std::unique_ptr<HopResponse> send(const HopRequest& request) override {
    std::size_t from = 0;
    std::string if_range;
    for (const auto& [name, value] : request.headers) {
      if (name == "Range") from = std::stoull(value.substr(6));
      if (name == "If-Range") if_range = value;
    }
    if (!if_range.empty() && if_range != ETAG) from = 0;
    FakeAnswer answer;
    const std::string size = std::to_string(_body.size());
    if (from >= _body.size()) {
      answer.status = 416;
      answer.headers = {{"Content-Range", "bytes */" + size}, {"ETag", ETAG}};
    } else {
      answer.status = from == 0 ? 200 : 206;
      answer.body = _body.substr(from);
      answer.headers = {{"Content-Type", "video/mp4"},
                        {"Content-Length", std::to_string(answer.body.size())},
                        {"ETag", ETAG}};
      if (from > 0) {
        answer.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(from) + "-" + std::to_string(_body.size() - 1) + "/" + size);
      }
    }
    return std::make_unique<FakeResponse>(std::move(answer), nullptr);
  }

 private:
  std::string _body;
};

// What stands in the output folder before the first attempt, and the name the file must get.
struct Scenario {
  const char* name;
  std::map<std::string, std::string> before;  // file name -> content
  std::string final_name;
};

// Name and size of every entry.
std::map<std::string, std::uintmax_t> folder_sizes(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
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
                           .filename_stem = "我的视频",
                           .kind = "video",
                           .expected_size = static_cast<std::int64_t>(body.size()),
                           .candidate_fingerprint = FINGERPRINT,
                           .checkpoint_stem = TASK + "_video_" + FINGERPRINT,
                           .legacy_checkpoint_stem = TASK + "_video"};
  }

  // A fresh engine over a fresh server, as a new process would have.
  TransferResult run(const fs::path& dir) const {
    HttpTransfer engine({.transport = std::make_shared<RangeServer>(body),
                         .chunk_size = 1024,
                         .resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; }});
    return engine.transfer(command(dir));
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
          discard_task_checkpoint(dir.path(), TASK);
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

}  // namespace
}  // namespace velko::transfers
