#include "app/services/download_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "app/domain/resource.h"
#include "app/ports/transfer_engine.h"
#include "app/transfers/http_transfer.h"
#include "support/nginx_server.h"

namespace velko::services {
namespace {

namespace fs = std::filesystem;
using transfers::TransferCommand;
using transfers::TransferFailure;
using transfers::TransferFailureKind;
using transfers::TransferResult;
using Kind = TransferFailureKind;

const std::string TASK = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
const std::string REQUEST = "7d3c0a52-9b8e-4f6a-8c1d-2e3f4a5b6c7d";

domain::VideoCandidate video(const std::string& id, std::int64_t height, const std::string& ticket = "",
                             std::int64_t size = 100) {
  return domain::VideoCandidate({.candidate_id = id,
                                 .ticket = domain::TransferTicket(ticket.empty() ? "ticket-" + id : ticket),
                                 .quality_label = std::to_string(height) + "p",
                                 .width = height * 16 / 9,
                                 .height = height,
                                 .size_bytes = size});
}

domain::AnalysisResult analysis(std::vector<domain::VideoCandidate> videos, const std::string& request = REQUEST) {
  domain::AnalysisResult::Fields fields{.request_id = request,
                                        .analysis_receipt = domain::AnalysisReceipt("receipt"),
                                        .videos = std::move(videos)};
  if (fields.videos.empty()) {
    fields.kind = domain::MediaKind::IMAGE;
    fields.images.push_back(domain::ImageCandidate({.candidate_id = "i", .ticket = domain::TransferTicket("t")}));
  }
  return domain::AnalysisResult(fields);
}

// Answers each transfer from a script keyed by ticket text: a kind to fail with, or success.
class ScriptedEngine : public TransferEngine {
 public:
  TransferResult transfer(const TransferCommand& command) override {
    commands.push_back(command);
    tickets.push_back(command.ticket.reveal());
    auto& queue = script[command.ticket.reveal()];
    std::optional<Kind> outcome;
    if (!queue.empty()) {
      outcome = queue.front();
      if (queue.size() > 1) queue.pop_front();
    }
    if (outcome) throw TransferFailure(*outcome);
    fs::path path = command.output_dir / (command.filename_stem + ".mp4");
    return TransferResult{path, 100, false};
  }
  std::map<std::string, std::deque<std::optional<Kind>>> script;
  std::vector<TransferCommand> commands;
  std::vector<std::string> tickets;
};

class CheckpointingEngine final : public ScriptedEngine, public transfers::TaskCheckpointOps {
 public:
  bool has_task_checkpoint(const fs::path&, const std::string& task_id) const override {
    return task_id == TASK;
  }
  void discard_task_checkpoint(const fs::path& dir, const std::string& task_id,
                               const std::string& publication_stem) const override {
    discarded.push_back({dir, task_id, publication_stem});
  }
  struct Discard {
    fs::path dir;
    std::string task_id;
    std::string stem;
  };
  mutable std::vector<Discard> discarded;
};

class DownloadManagerTest : public ::testing::Test {
 protected:
  DownloadManager manager(DownloadManagerOptions options = {}) {
    options.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    return DownloadManager(engine, options);
  }
  DownloadManager::DownloadOptions request() {
    return {.ticket_endpoint = "https://velko.example/api/downloader/v1/transfers",
            .output_dir = "/downloads",
            .task_id = TASK,
            .filename_stem = "  我的视频  "};
  }
  static Kind failure_kind(const std::function<void()>& call, DownloadBatchFailure* copy = nullptr) {
    try {
      call();
    } catch (const DownloadBatchFailure& failure) {
      if (copy) *copy = failure;
      return failure.kind();
    }
    ADD_FAILURE() << "no batch failure";
    return Kind::LOCAL;
  }

  std::shared_ptr<CheckpointingEngine> engine = std::make_shared<CheckpointingEngine>();
  std::vector<double> sleeps;
};

TEST_F(DownloadManagerTest, BuildsOneCommandPerAttemptForTheBestCandidate) {
  auto pause = std::make_shared<EventFlag>();
  DownloadManager::DownloadOptions options = request();
  options.pause_event = pause;
  std::vector<std::pair<int, int>> completed_calls;
  options.resource_completed = [&](int done, int total) { completed_calls.emplace_back(done, total); };
  DownloadOutcome outcome = manager().download(analysis({video("v-720p", 720), video("v-1080p", 1080, "", 5000)}), options);

  ASSERT_EQ(engine->commands.size(), 1u);
  const TransferCommand& command = engine->commands[0];
  const std::string fingerprint = "441172b5c0178ff9b47cfef36db16fcf110c524e4a8776f941e45bb3596ce9f5";
  EXPECT_EQ(command.ticket.reveal(), "ticket-v-1080p");
  EXPECT_EQ(command.ticket_endpoint, "https://velko.example/api/downloader/v1/transfers");
  EXPECT_EQ(command.output_dir, fs::path("/downloads"));
  EXPECT_EQ(command.filename_stem, "我的视频");
  EXPECT_EQ(command.kind, "video");
  EXPECT_EQ(command.expected_size, 5000);
  EXPECT_EQ(command.candidate_fingerprint, fingerprint);
  EXPECT_EQ(command.legacy_checkpoint_stem, TASK + "_video");
  EXPECT_EQ(command.checkpoint_stem, TASK + "_video_" + fingerprint);
  EXPECT_EQ(command.pause_event, pause);
  EXPECT_FALSE(command.destination);
  EXPECT_TRUE(command.validator.empty());
  EXPECT_EQ(command.max_bytes, transfers::DEFAULT_MAX_BYTES);

  EXPECT_EQ(outcome.selected_video_id(), "v-1080p");
  EXPECT_EQ(outcome.paths(), std::vector<fs::path>{"/downloads/我的视频.mp4"});
  EXPECT_EQ(outcome.completed_resources(), (CompletedResources{{"v-1080p", "/downloads/我的视频.mp4"}}));
  EXPECT_EQ(completed_calls, (std::vector<std::pair<int, int>>{{1, 1}}));
  ASSERT_EQ(engine->discarded.size(), 1u);
  // The clean-up checks noted reservations against the stem the download published under.
  EXPECT_EQ(engine->discarded.back().stem, "我的视频");

  options.filename_stem = " \u3000 ";
  manager().download(analysis({video("a", 720)}), options);
  EXPECT_EQ(engine->commands.back().filename_stem, TASK + "_video");
  EXPECT_EQ(engine->discarded.back().stem, TASK + "_video");
}

TEST_F(DownloadManagerTest, FallsBackDownTheRankingOnUnavailableAndIntegrity) {
  engine->script["ticket-best"] = {Kind::UNAVAILABLE};
  engine->script["ticket-second"] = {Kind::INTEGRITY};
  int completions = 0;
  DownloadManager::DownloadOptions options = request();
  options.resource_completed = [&](int, int) { ++completions; };
  DownloadOutcome outcome =
      manager().download(analysis({video("third", 480), video("best", 2160), video("second", 1080)}), options);
  EXPECT_EQ(engine->tickets, (std::vector<std::string>{"ticket-best", "ticket-second", "ticket-third"}));
  EXPECT_EQ(outcome.selected_video_id(), "third");
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(engine->discarded.size(), 1u);

  engine->script["ticket-third"] = {Kind::INTEGRITY};
  engine->script["ticket-best"] = {Kind::INTEGRITY};
  engine->script["ticket-second"] = {Kind::UNAVAILABLE};
  DownloadBatchFailure copy(Kind::LOCAL, {});
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("third", 480), video("best", 2160), video("second", 1080)}), options); }, &copy),
            Kind::INTEGRITY);  // the last candidate's kind
  EXPECT_EQ(copy.completed_count(), 0);
  EXPECT_EQ(copy.failed_count(), 1);
  EXPECT_TRUE(copy.completed_resources().empty());
  EXPECT_STREQ(copy.what(), "integrity");
  EXPECT_EQ(engine->discarded.size(), 1u);  // no clean-up after a failure
}

TEST_F(DownloadManagerTest, RetriesTransientFailuresWithTheWaitTable) {
  engine->script["ticket-a"] = {Kind::TRANSIENT};
  std::vector<std::tuple<int, int, double>> scheduled;
  DownloadManager::DownloadOptions options = request();
  options.retry_scheduled = [&](int attempt, int total, double wait) { scheduled.emplace_back(attempt, total, wait); };
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080), video("b", 720)}), options); }),
            Kind::TRANSIENT);
  EXPECT_EQ(engine->tickets, std::vector<std::string>(6, "ticket-a"));
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 15}));
  EXPECT_EQ(scheduled, (std::vector<std::tuple<int, int, double>>{
                           {2, 6, 1.0}, {3, 6, 2.0}, {4, 6, 4.0}, {5, 6, 8.0}, {6, 6, 15.0}}));

  sleeps.clear();
  engine->tickets.clear();
  EXPECT_EQ(failure_kind([&] { manager({.transient_attempts = 8}).download(analysis({video("a", 1080)}), request()); }),
            Kind::TRANSIENT);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 15, 15, 15}));
  for (int attempts : {0, -3}) {
    sleeps.clear();
    engine->tickets.clear();
    failure_kind([&] { manager({.transient_attempts = attempts}).download(analysis({video("a", 1080)}), request()); });
    EXPECT_EQ(engine->tickets.size(), 1u);
    EXPECT_TRUE(sleeps.empty());
  }

  // A transient failure that clears is retried into a success.
  engine->script["ticket-a"] = {Kind::TRANSIENT, std::nullopt};
  sleeps.clear();
  EXPECT_EQ(manager().download(analysis({video("a", 1080)}), request()).selected_video_id(), "a");
  EXPECT_EQ(sleeps, std::vector<double>{1});

  // An exception from the retry callback ends the call before the wait.
  engine->script["ticket-a"] = {Kind::TRANSIENT};
  sleeps.clear();
  options.retry_scheduled = [](int, int, double) { throw std::runtime_error("cancelled by the task"); };
  EXPECT_THROW(manager().download(analysis({video("a", 1080)}), options), std::runtime_error);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_THROW(manager({.retry_delays = {}}), std::invalid_argument);
}

TEST_F(DownloadManagerTest, RefreshesAnExpiredTicketAtMostTwice) {
  engine->script["old-a"] = {Kind::AUTHORIZATION};
  engine->script["new-a"] = {Kind::AUTHORIZATION};
  int refreshes = 0;
  DownloadManager::DownloadOptions options = request();
  options.refresh_analysis = [&] {
    ++refreshes;
    return analysis({video("a", 1080, "new-a", 777)});
  };
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080, "old-a")}), options); }),
            Kind::AUTHORIZATION);
  EXPECT_EQ(engine->tickets, (std::vector<std::string>{"old-a", "new-a", "new-a"}));
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(engine->commands[1].expected_size, 777);
  EXPECT_EQ(engine->commands[1].candidate_fingerprint, engine->commands[0].candidate_fingerprint);

  // Without a refresh callback the refusal ends the call.
  engine->tickets.clear();
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080, "old-a")}), request()); }),
            Kind::AUTHORIZATION);
  EXPECT_EQ(engine->tickets.size(), 1u);

  // A refreshed analysis of another request is unsafe, even with candidates left.
  options.refresh_analysis = [&] { return analysis({video("a", 1080, "new-a")}, "another-request"); };
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080, "old-a"), video("b", 720)}), options); }),
            Kind::UNSAFE);

  // A refreshed analysis without the candidate gives it up; the next keeps its first ticket
  // and only the refreshes left over.
  engine->tickets.clear();
  engine->script["ticket-b"] = {Kind::AUTHORIZATION};
  refreshes = 0;
  options.refresh_analysis = [&] {
    ++refreshes;
    return analysis({video("b", 720, "ticket-b")});
  };
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080, "old-a"), video("b", 720)}), options); }),
            Kind::AUTHORIZATION);
  EXPECT_EQ(engine->tickets, (std::vector<std::string>{"old-a", "ticket-b", "ticket-b"}));
  EXPECT_EQ(refreshes, 2);

  // A transfer failure from the refresh acts as that kind.
  options.refresh_analysis = []() -> domain::AnalysisResult { throw TransferFailure(Kind::UNAVAILABLE); };
  engine->script["ticket-b"] = {std::nullopt};
  EXPECT_EQ(manager().download(analysis({video("a", 1080, "old-a"), video("b", 720)}), options).selected_video_id(), "b");
}

TEST_F(DownloadManagerTest, StopsAtOnceOnFinalKinds) {
  for (Kind kind : {Kind::CANCELLED, Kind::LOCAL, Kind::UNSAFE}) {
    engine->tickets.clear();
    engine->script["ticket-a"] = {kind};
    int refreshes = 0;
    DownloadManager::DownloadOptions options = request();
    options.refresh_analysis = [&] {
      ++refreshes;
      return analysis({video("a", 1080)});
    };
    EXPECT_EQ(failure_kind([&] { manager().download(analysis({video("a", 1080), video("b", 720)}), options); }), kind);
    EXPECT_EQ(engine->tickets.size(), 1u);
    EXPECT_EQ(refreshes, 0);
  }
  EXPECT_TRUE(engine->discarded.empty());
  DownloadBatchFailure copy(Kind::LOCAL, {});
  EXPECT_EQ(failure_kind([&] { manager().download(analysis({}), request()); }, &copy), Kind::UNAVAILABLE);
  EXPECT_EQ(copy.completed_count(), 0);
  EXPECT_EQ(copy.failed_count(), 1);
  EXPECT_EQ(engine->tickets.size(), 1u);  // no call for an analysis without videos
}

TEST_F(DownloadManagerTest, TakesOverVideosCompletedByAnEarlierRun) {
  auto dir = fs::temp_directory_path() / ("velko-dm-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "b.mp4") << "video";
  std::ofstream(dir / "a.mp4") << "video";
  DownloadManager::DownloadOptions options = request();
  options.output_dir = dir;
  options.resource_completed = [](int, int) { ADD_FAILURE() << "nothing was downloaded now"; };
  options.completed_resources = {{"b", dir / "b.mp4"}, {"gone", dir / "gone.mp4"}, {"a", dir / "a.mp4"},
                                 {"stranger", dir / "a.mp4"}};
  DownloadOutcome outcome = manager().download(analysis({video("a", 720), video("b", 1080)}), options);
  EXPECT_TRUE(engine->commands.empty());
  EXPECT_EQ(outcome.selected_video_id(), "a");  // first in the analysis's own order
  EXPECT_EQ(outcome.paths(), (std::vector<fs::path>{dir / "b.mp4", dir / "a.mp4"}));
  EXPECT_EQ(outcome.completed_resources(), (CompletedResources{{"b", dir / "b.mp4"}, {"a", dir / "a.mp4"}}));
  EXPECT_EQ(engine->discarded.size(), 1u);

  // A carried-over entry whose file is gone is downloaded again.
  options.completed_resources = {{"b", dir / "missing.mp4"}};
  options.resource_completed = nullptr;
  EXPECT_EQ(manager().download(analysis({video("b", 1080)}), options).selected_video_id(), "b");
  EXPECT_EQ(engine->commands.size(), 1u);
  fs::remove_all(dir);
}

TEST_F(DownloadManagerTest, PartialOperationsNeedAnEngineThatOffersThem) {
  EXPECT_TRUE(manager().has_partial("/downloads", TASK));
  EXPECT_FALSE(manager().has_partial("/downloads", "other"));
  // The task's stem becomes the one its download publishes under, exactly as in download().
  for (const auto& [given, used] : std::vector<std::pair<std::string, std::string>>{
           {"  我的视频  ", "我的视频"}, {" \u3000 ", TASK + "_video"}, {"", TASK + "_video"}}) {
    manager().discard_partial("/downloads", TASK, given);
    ASSERT_FALSE(engine->discarded.empty());
    EXPECT_EQ(engine->discarded.back().dir, fs::path("/downloads"));
    EXPECT_EQ(engine->discarded.back().task_id, TASK);
    EXPECT_EQ(engine->discarded.back().stem, used) << given;
  }
  EXPECT_EQ(engine->discarded.size(), 3u);

  auto plain = std::make_shared<ScriptedEngine>();
  DownloadManager bare(plain, {.sleep = [](double) {}});
  EXPECT_THROW(bare.has_partial("/downloads", TASK), std::logic_error);
  EXPECT_THROW(bare.discard_partial("/downloads", TASK, "我的视频"), std::logic_error);
  EXPECT_EQ(bare.download(analysis({video("a", 720)}), request()).selected_video_id(), "a");
}

TEST(DownloadManagerOverNginx, PublishesTheBestAvailableCandidateAndCleansUp) {
  velko::testing::NginxServer server;
  velko::testing::write_media_file(server.www() / "720.mp4", 200000, 7);
  auto engine = std::make_shared<transfers::HttpTransfer>(transfers::HttpTransferOptions{
      .timeout_seconds = 5.0,
      .resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
      .address_policy = [](const transfers::IPAddress&) { return true; },
      .ca_bundle = server.ca_bundle().string()});
  auto dir = fs::temp_directory_path() / ("velko-dm-nginx-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  DownloadManager manager(engine);
  DownloadOutcome outcome = manager.download(
      analysis({video("v720", 720, "720.mp4", 200000), video("v1080", 1080, "1080.mp4", 300000)}),
      {.ticket_endpoint = server.origin() + "/t", .output_dir = dir, .task_id = TASK, .filename_stem = "标题"});
  EXPECT_EQ(outcome.selected_video_id(), "v720");
  EXPECT_EQ(outcome.paths(), std::vector<fs::path>{dir / "标题.mp4"});
  EXPECT_EQ(velko::testing::file_sha256(dir / "标题.mp4"), velko::testing::file_sha256(server.www() / "720.mp4"));
  EXPECT_FALSE(manager.has_partial(dir, TASK));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velko::services
