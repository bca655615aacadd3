// The engine against a scripted TLS server that drops connections, lies about ranges, cuts
// bodies short and stalls: what nginx will not do on purpose.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/transfers/checkpoint_files.h"
#include "app/transfers/http_transfer.h"
#include "support/nginx_server.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using velko::testing::file_sha256;
using velko::testing::NginxServer;
using velko::testing::ScriptedTlsServer;

using testing::kind_of;

class ScriptedServerTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates = new NginxServer();
    files = new TempDir();
    velko::testing::write_media_file(files->path() / "f.mp4", 1'000'000, 9);
    server = new ScriptedTlsServer(files->path(), *certificates);
  }
  static void TearDownTestSuite() {
    delete server;
    delete files;
    delete certificates;
  }

  HttpTransfer engine(double timeout = 5.0) {
    return HttpTransfer({.timeout_seconds = timeout,
                         .resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
                         .address_policy = [](const IPAddress&) { return true; },
                         .ca_bundle = certificates->ca_bundle().string()});
  }

  TransferCommand command(const std::string& path) {
    return TransferCommand{.ticket = domain::TransferTicket("f.mp4"),
                           .ticket_endpoint = server->origin() + path,
                           .output_dir = out.path(),
                           .filename_stem = "clip",
                           .kind = "video"};
  }

  fs::path partial() const { return out.path() / "clip.mp4.part"; }

  static NginxServer* certificates;
  static TempDir* files;
  static ScriptedTlsServer* server;
  TempDir out;
};

NginxServer* ScriptedServerTransfer::certificates = nullptr;
TempDir* ScriptedServerTransfer::files = nullptr;
ScriptedTlsServer* ScriptedServerTransfer::server = nullptr;

TEST_F(ScriptedServerTransfer, ADroppedConnectionResumesToAnIdenticalFile) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/drop/300000")); }), TransferFailureKind::TRANSIENT);
  ASSERT_EQ(fs::file_size(partial()), 300000u);
  TransferCheckpoint checkpoint = read_checkpoint(partial());
  EXPECT_EQ(checkpoint.total, 1'000'000);
  EXPECT_FALSE(checkpoint.validator.empty());

  TransferResult result = transfer.transfer(command("/drop/300000"));  // the second request is not cut
  EXPECT_TRUE(result.resumed);
  EXPECT_EQ(result.bytes_written, 1'000'000);
  EXPECT_EQ(file_sha256(result.path), file_sha256(files->path() / "f.mp4"));
}

TEST_F(ScriptedServerTransfer, AServerThatLiesAboutTheRangeLosesThePartial) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/drop/200000")); }), TransferFailureKind::TRANSIENT);
  ASSERT_TRUE(fs::exists(partial()));
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/lie")); }), TransferFailureKind::INTEGRITY);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ScriptedServerTransfer, ABodyCutShortIsKeptForResumeAndNeverPublished) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/short")); }), TransferFailureKind::TRANSIENT);
  EXPECT_FALSE(fs::exists(out.path() / "clip.mp4"));
  EXPECT_EQ(fs::file_size(partial()), 1'000'000u);
  // The checkpoint holds the announced total; the next answer proves it wrong.
  EXPECT_EQ(read_checkpoint(partial()).total, 1'000'100);
}

TEST_F(ScriptedServerTransfer, LengthsThatDisagreeFailIntegrity) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/mismatch")); }), TransferFailureKind::INTEGRITY);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ScriptedServerTransfer, AChunkedBodyWithoutLengthIsPublished) {
  HttpTransfer transfer = engine();
  TransferResult result = transfer.transfer(command("/chunked"));
  EXPECT_FALSE(result.resumed);
  EXPECT_EQ(file_sha256(result.path), file_sha256(files->path() / "f.mp4"));
}

// The server declares no length and ends the body by closing the connection cleanly.
TEST_F(ScriptedServerTransfer, ABodyEndedByACloseMustHaveTheAnnouncedSize) {
  struct Case {
    const char* path;
    std::optional<TransferFailureKind> failure;
  };
  for (const Case& c : {Case{"/close/400000", TransferFailureKind::TRANSIENT}, Case{"/close/1000000", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    TempDir folder;
    TransferCommand cmd = command(c.path);
    cmd.output_dir = folder.path();
    cmd.expected_size = 1'000'000;
    HttpTransfer transfer = engine();
    if (c.failure) {
      EXPECT_EQ(kind_of([&] { transfer.transfer(cmd); }), *c.failure);
      EXPECT_EQ(fs::file_size(folder.path() / "clip.mp4.part"), 400000u);
      EXPECT_FALSE(fs::exists(folder.path() / "clip.mp4"));
    }
    // A fresh engine, as after a restart, continues the cut body (the server now sends ranges).
    TransferResult result = engine().transfer(cmd);
    EXPECT_EQ(result.resumed, c.failure.has_value());
    EXPECT_EQ(result.bytes_written, 1'000'000);
    EXPECT_EQ(file_sha256(result.path), file_sha256(files->path() / "f.mp4"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(ScriptedServerTransfer, AStalledBodyTimesOutAsTransient) {
  HttpTransfer transfer = engine(1.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/stall")); }), TransferFailureKind::TRANSIENT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(fs::file_size(partial()), 1000u);
}

}  // namespace
}  // namespace velko::transfers
