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

// The scripted server's ETag for a file's current contents.
std::string etag_of(const fs::path& path) { return "\"" + file_sha256(path).substr(0, 16) + "\""; }

// The request path tells the scripted server how to misbehave, and the ticket names the file it
// serves. Server and files are shared by the suite; the output folder is new for each test. The
// nginx here supplies the certificates and the CA bundle that the engines load.
class ScriptedServerTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates = new NginxServer();
    files = new TempDir();
    velko::testing::write_media_file(files->path() / "f.mp4", 1'000'000, 9);
    server = new ScriptedTlsServer(files->path(), *certificates);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, since the scripted server was built from the other
    // two.
    delete server;
    delete files;
    delete certificates;
  }

  // Returns a new engine at each call, so a test can drop one and go on from the files on disk
  // alone, as after a restart.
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
  // The bytes received before the drop are kept to the last one, so the retry can ask from offset
  // 300000.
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
  // Leaves a 200000-byte partial, so that the next request asks for a range the server can lie
  // about.
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/drop/200000")); }), TransferFailureKind::TRANSIENT);
  ASSERT_TRUE(fs::exists(partial()));
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/lie")); }), TransferFailureKind::INTEGRITY);
  // An INTEGRITY failure here removes the partial and its metadata, since bytes at a wrong offset
  // can't be joined to it; a TRANSIENT one, as above, leaves them.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ScriptedServerTransfer, ABodyCutShortIsKeptForResumeAndNeverPublished) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/short")); }), TransferFailureKind::TRANSIENT);
  EXPECT_FALSE(fs::exists(out.path() / "clip.mp4"));
  // The full 1,000,000 bytes arrived, but 1,000,100 were announced. The missing 100 make the body
  // count as cut, so it stays a partial.
  EXPECT_EQ(fs::file_size(partial()), 1'000'000u);
  // The checkpoint holds the announced total; the next answer proves it wrong.
  EXPECT_EQ(read_checkpoint(partial()).total, 1'000'100);
}

TEST_F(ScriptedServerTransfer, LengthsThatDisagreeFailIntegrity) {
  HttpTransfer transfer = engine();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/mismatch")); }), TransferFailureKind::INTEGRITY);
  // Not even a partial stays: with two lengths that contradict each other there is no total to
  // resume towards.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ScriptedServerTransfer, AChunkedBodyWithoutLengthIsPublished) {
  HttpTransfer transfer = engine();
  // No total is known in advance, so the end of the chunked framing is what marks the body as
  // whole.
  TransferResult result = transfer.transfer(command("/chunked"));
  EXPECT_FALSE(result.resumed);
  EXPECT_EQ(file_sha256(result.path), file_sha256(files->path() / "f.mp4"));
}

// The server declares no length and ends the body by closing the connection cleanly.
TEST_F(ScriptedServerTransfer, ABodyEndedByACloseMustHaveTheAnnouncedSize) {
  struct Case {
    const char* path;
    // Empty when the first request already delivers the whole file; the block for the cut attempt
    // is then skipped.
    std::optional<TransferFailureKind> failure;
    const char* served = "f.mp4";
    std::string validator = "";  // the one the cut body's checkpoint records
    std::size_t grows_to = 0;    // the served file changes size before the retry
  };
  velko::testing::write_media_file(files->path() / "bare.mp4", 1'000'000, 11);
  // A file of its own, because the last case rewrites it and the other cases compare against
  // theirs.
  velko::testing::write_media_file(files->path() / "grows.mp4", 1'000'000, 12);
  const std::vector<Case> cases = {
      {"/close/400000", TransferFailureKind::TRANSIENT, "f.mp4", etag_of(files->path() / "f.mp4")},
      {"/close/1000000", std::nullopt},
      // No ETag and no Last-Modified: the announced size alone lets the retry continue.
      {"/as/cut-400000+noetag", TransferFailureKind::TRANSIENT, "bare.mp4"},
      {"/as/cut-400000+noetag", TransferFailureKind::TRANSIENT, "grows.mp4", "", 1'200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "/" + c.served);
    TempDir folder;
    TransferCommand cmd = command(c.path);
    cmd.ticket = domain::TransferTicket(c.served);
    cmd.output_dir = folder.path();
    // The server declares no length, so this size is the one measure that tells a cut body from a
    // whole one: 400,000 bytes are TRANSIENT, 1,000,000 are published.
    cmd.expected_size = 1'000'000;
    const fs::path served = files->path() / c.served;
    HttpTransfer transfer = engine();
    if (c.failure) {
      EXPECT_EQ(kind_of([&] { transfer.transfer(cmd); }), *c.failure);
      EXPECT_EQ(fs::file_size(folder.path() / "clip.mp4.part"), 400000u);
      // The total comes from expected_size, and the validator stays empty when the server sent
      // none.
      EXPECT_EQ(read_checkpoint(folder.path() / "clip.mp4.part"), (TransferCheckpoint{c.validator, 1'000'000, ""}));
      EXPECT_FALSE(fs::exists(folder.path() / "clip.mp4"));
    }
    // Grown between the two attempts. Without a validator the server can't notice the change and
    // still honours the range, so the differing total, 1,200,000 against 1,000,000, is what gives
    // it away.
    if (c.grows_to > 0) velko::testing::write_media_file(served, c.grows_to, 13);
    // A fresh engine, as after a restart, continues the cut body (the server now sends ranges).
    const std::size_t before = server->requests().size();
    if (c.grows_to > 0) {
      // The server's total is not the one recorded: nothing is appended to the partial.
      EXPECT_EQ(kind_of([&] { engine().transfer(cmd); }), TransferFailureKind::INTEGRITY);
      EXPECT_TRUE(fs::is_empty(folder.path()));
    } else {
      TransferResult result = engine().transfer(cmd);
      // In the case without a failure this is the first transfer into the folder, so there is
      // nothing to resume.
      EXPECT_EQ(result.resumed, c.failure.has_value());
      EXPECT_EQ(result.bytes_written, 1'000'000);
      EXPECT_EQ(file_sha256(result.path), file_sha256(served));
      EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    }
    const std::vector<std::string> seen = server->requests();
    ASSERT_EQ(seen.size(), before + 1);
    // The server records target, range and validator, parted by bars. The cut f.mp4 gives
    // "/close/400000/f.mp4|bytes=400000-|" and its ETag; the uncut one asks for "bytes=0-" with no
    // validator.
    EXPECT_EQ(seen.back(), std::string(c.path) + "/" + c.served + "|bytes=" + (c.failure ? "400000" : "0") +
                               "-|" + (c.failure ? c.validator : ""));
  }
}

// A whole partial that a stop kept before its publication, asked for from its size: Apache
// answers 416 without Content-Range, lighttpd also without an ETag. The partial's last byte,
// asked for again, confirms the length; a file that changed comes again from its first byte.
TEST_F(ScriptedServerTransfer, AWholePartialIsPublishedAfterA416WithoutATotal) {
  const fs::path whole = files->path() / "whole.mp4";
  const fs::path changed = files->path() / "changed.mp4";
  velko::testing::write_media_file(whole, 300'000, 21);
  velko::testing::write_media_file(changed, 350'000, 22);
  const std::string etag = etag_of(whole);
  const std::string last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    const char* path;
    std::string validator;
    bool last_byte_differs = false;
    std::optional<fs::path> published{};  // none: nothing is published and the partial stays
  };
  // With a validator, a changed file is noticed by the server, which sends all 350,000 bytes of
  // it. Without one, the answer for the last byte reveals the other total and the download fails.
  // A differing last byte fails as well, even though the validator matches.
  const std::vector<Case> cases = {
      {"Apache: an ETag", "/as/bare416", etag, false, whole},
      {"lighttpd: Last-Modified only", "/as/bare416+noetag+lastmod", last_modified, false, whole},
      {"no validator at all", "/as/bare416+noetag", "", false, whole},
      {"the file changed", "/as/bare416+then-changed.mp4", etag, false, changed},
      {"the last byte differs", "/as/bare416+lastmod", etag, true},
      {"the total differs", "/as/bare416+noetag+then-changed.mp4", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    std::string bytes = testing::read_file(whole);
    // XOR with a non-zero value is sure to change the byte, while the length stays 300,000, so
    // just the comparison of that byte can tell.
    if (c.last_byte_differs) bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
    const fs::path kept = folder.path() / "clip.mp4.part";
    testing::write_file(kept, bytes);
    write_checkpoint(kept, TransferCheckpoint{c.validator, 300'000, ""});
    TransferCommand cmd = command(c.path);
    cmd.ticket = domain::TransferTicket("whole.mp4");
    cmd.output_dir = folder.path();
    cmd.expected_size = 300'000;
    const std::size_t before = server->requests().size();
    if (c.published) {
      TransferResult result = engine().transfer(cmd);
      EXPECT_EQ(result.path, folder.path() / "clip.mp4");
      // The kept bytes were used when the old file is published; the changed file replaces them
      // from byte 0.
      EXPECT_EQ(result.resumed, *c.published == whole);
      EXPECT_EQ(result.bytes_written, static_cast<std::int64_t>(fs::file_size(*c.published)));
      EXPECT_EQ(file_sha256(result.path), file_sha256(*c.published));
      EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    } else {
      bool preserve = false;
      EXPECT_EQ(kind_of([&] { engine().transfer(cmd); }, &preserve), TransferFailureKind::INTEGRITY);
      // This INTEGRITY failure asks for the partial to be kept, unlike the one after a false
      // range, and the bytes on disk must stay as they were.
      EXPECT_TRUE(preserve);
      EXPECT_FALSE(fs::exists(folder.path() / "clip.mp4"));
      EXPECT_EQ(testing::read_file(kept), bytes);
    }
    const std::vector<std::string> seen = server->requests();
    const std::string target = std::string(c.path) + "/whole.mp4|";
    // Two requests in each case: from offset 300000, which gets the 416, then for byte 299999, the
    // last one held. A changed file arrives as the answer to the second, without a third.
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before], target + "bytes=300000-|" + c.validator);
    EXPECT_EQ(seen[before + 1], target + "bytes=299999-299999|" + c.validator);
  }
}

TEST_F(ScriptedServerTransfer, AStalledBodyTimesOutAsTransient) {
  HttpTransfer transfer = engine(1.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { transfer.transfer(command("/stall")); }), TransferFailureKind::TRANSIENT);
  // Far above the timeout of one second, so a slow machine passes, yet a transfer that waits on
  // the stalled body for long does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // What came before the stall is kept for a resume.
  EXPECT_EQ(fs::file_size(partial()), 1000u);
}

}  // namespace
}  // namespace velko::transfers
