// The engine against a real nginx over TLS on 127.0.0.1, reached only through the engine's
// constructor seams (trust store, resolver, address policy).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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
using velko::testing::write_media_file;

// Splits one access-log line at its bars and keeps empty fields, so that positions stay fixed:
// "a||b" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto bar = line.find('|', start);
    // At the last field bar is npos, so the count bar - start is far larger than what is left, and
    // substr stops at the end of the line.
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

using testing::kind_of;

// One nginx serves the whole suite, while googletest builds a new fixture, with its own output
// folder and engine, for each test. The access log therefore grows from test to test: a test that
// reads it takes log_size() first and finds its own lines from that index on.
class NginxTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new NginxServer();
    // The length is 3145745 bytes, an odd number, so the body does not divide into whole
    // power-of-two blocks.
    write_media_file(server->www() / "clip.mp4", 3 * 1024 * 1024 + 17, 1);
    write_media_file(server->www() / "slow.mp4", 1024 * 1024, 2);
    testing::write_file(server->www() / "page.html", "<html><body>no video</body></html>");
    // The content begins with the PNG signature under an .mp4 name, so name and content disagree;
    // the test of the content checks expects INTEGRITY for it.
    std::string png("\x89PNG\r\n\x1A\n", 8);
    testing::write_file(server->www() / "image.mp4", png + std::string(4000, 'p'));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static HttpTransferOptions loopback_options() {
    return HttpTransferOptions{.timeout_seconds = 5.0,
                               .resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
                               .address_policy = [](const IPAddress&) { return true; },
                               .ca_bundle = server->ca_bundle().string()};
  }

  // The request path is `path` followed by the ticket, as in /files/clip.mp4. The fixed stem and
  // kind name the result clip.mp4 and its partial clip.mp4.part whatever the ticket, so two
  // commands with different paths share one partial.
  TransferCommand command(const std::string& ticket, const std::string& path = "/t",
                          const std::string& host = "downloads.test") {
    return TransferCommand{.ticket = domain::TransferTicket(ticket),
                           .ticket_endpoint = server->origin(host) + path,
                           .output_dir = out.path(),
                           .filename_stem = "clip",
                           .kind = "video"};
  }

  // nginx writes an access-log line only after the client has seen the whole answer, so a
  // read right after a transfer can miss the last line: wait until the log has settled.
  static std::vector<std::string> settled_log(std::size_t at_least = 0) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> log = server->access_log();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      std::vector<std::string> again = server->access_log();
      // Two equal reads 100 ms apart count as settled unless they are below at_least: waiting for
      // 9 lines, two reads of 8 go on. Past the deadline the last read is returned as it is, so a
      // missing line fails the caller's check instead of hanging the test.
      if ((again.size() == log.size() && again.size() >= at_least) ||
          std::chrono::steady_clock::now() > deadline) {
        return again;
      }
      log = std::move(again);
    }
  }
  std::size_t log_size() const { return settled_log().size(); }

  static NginxServer* server;
  TempDir out;
  HttpTransfer engine{loopback_options()};
};

NginxServer* NginxTransfer::server = nullptr;

TEST_F(NginxTransfer, DownloadsThroughARedirectWithNameBasedTls) {
  std::size_t before = log_size();
  TransferResult result = engine.transfer(command("clip.mp4"));
  EXPECT_EQ(result.path, out.path() / "clip.mp4");
  EXPECT_FALSE(result.resumed);
  EXPECT_EQ(result.bytes_written, static_cast<std::int64_t>(fs::file_size(server->www() / "clip.mp4")));
  EXPECT_EQ(file_sha256(result.path), file_sha256(server->www() / "clip.mp4"));
  // A single entry means that the partial and its metadata are gone once the file is published.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

  auto log = settled_log(before + 2);
  // An ASSERT, because the checks below index both lines: the redirect and the file it leads to.
  ASSERT_EQ(log.size(), before + 2);
  const std::string host = "downloads.test:" + std::to_string(server->port());
  for (std::size_t i = before; i < log.size(); ++i) {
    auto f = fields(log[i]);
    ASSERT_EQ(f.size(), 11u) << log[i];
    EXPECT_EQ(f[0], "downloads.test");  // SNI is the name although the socket went to 127.0.0.1
    EXPECT_EQ(f[1], host);
    EXPECT_EQ(f[2], "HTTP/1.1");
    // A fresh download asks for a range too, starting at byte 0, which is why the file comes with
    // 206 and not 200.
    EXPECT_EQ(f[3], "bytes=0-");
    // The validator sent with the range. nginx logs "-" for an empty value, and without a partial
    // there is nothing to validate.
    EXPECT_EQ(f[4], "-");
    // Resume offsets and sizes count the file's own bytes, which a compressed body would not
    // match.
    EXPECT_EQ(f[5], "identity");
    EXPECT_EQ(f[6], "close");
    EXPECT_EQ(f[7], "-");  // the cookie of the redirect is not sent on
    EXPECT_EQ(f[8], "https://" + host + "/");
  }
  EXPECT_EQ(fields(log[before])[9], "302");
  EXPECT_EQ(fields(log[before + 1])[9], "206");
  EXPECT_EQ(fields(log[before + 1])[10], "/files/clip.mp4");
}

TEST_F(NginxTransfer, PinsToAnIpv6AddressWhileTlsKeepsTheName) {
  HttpTransferOptions options = loopback_options();
  // Changes a copy of the options, so the fixture's engine stays on IPv4. The certificate must
  // match media.test although the socket goes to ::1.
  options.resolver = [](const std::string&) { return std::vector<std::string>{"::1"}; };
  HttpTransfer v6(options);
  std::size_t before = log_size();
  TransferResult result = v6.transfer(command("clip.mp4", "/files", "media.test"));
  EXPECT_EQ(file_sha256(result.path), file_sha256(server->www() / "clip.mp4"));
  auto f = fields(settled_log(before + 1).at(before));
  EXPECT_EQ(f[0], "media.test");
  EXPECT_EQ(f[1], "media.test:" + std::to_string(server->port()));
}

TEST_F(NginxTransfer, ResumesAfterTheServerWentAwayMidBody) {
  std::atomic<bool> stopped{false};
  TransferCommand first = command("slow.mp4", "/slow");
  first.progress = [&](std::int64_t done, std::int64_t) {
    // exchange returns the old value, so the server is stopped at the first report of 256 KiB or
    // more and not again by a later one.
    if (done >= 256 * 1024 && !stopped.exchange(true)) server->stop(/*abrupt=*/true);
  };
  EXPECT_EQ(kind_of([&] { engine.transfer(first); }), TransferFailureKind::TRANSIENT);
  // Started again before the first ASSERT that could leave the test, since the later tests share
  // this server.
  server->start();
  const fs::path partial = out.path() / "clip.mp4.part";
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = static_cast<std::int64_t>(fs::file_size(partial));
  // What was reported as done must be on disk, so the partial holds at least 262144 bytes; the
  // upper bound shows that the body was really cut.
  EXPECT_GE(kept, 256 * 1024);
  EXPECT_LT(kept, 1024 * 1024);
  TransferCheckpoint checkpoint = read_checkpoint(partial);
  EXPECT_EQ(checkpoint.total, 1024 * 1024);
  EXPECT_FALSE(checkpoint.validator.empty());

  std::size_t before = log_size();
  // A different path to the same file: the partial is found by output folder and file name, and
  // the stored validator decides whether it still fits.
  TransferResult result = engine.transfer(command("slow.mp4", "/files"));
  EXPECT_TRUE(result.resumed);
  // bytes_written is the size of the whole file, not just of the part fetched by this attempt.
  EXPECT_EQ(result.bytes_written, 1024 * 1024);
  EXPECT_EQ(file_sha256(result.path), file_sha256(server->www() / "slow.mp4"));
  auto f = fields(settled_log(before + 1).at(before));
  EXPECT_EQ(f[3], "bytes=" + std::to_string(kept) + "-");
  std::string logged_validator;  // the access log writes quotes as \x22
  for (char c : checkpoint.validator) logged_validator += c == '"' ? std::string("\\x22") : std::string(1, c);
  EXPECT_EQ(f[4], logged_validator);
  EXPECT_EQ(f[9], "206");
  EXPECT_FALSE(fs::exists(partial) || fs::exists(validator_path(partial)));
}

TEST_F(NginxTransfer, AChangedFileRestartsAndAWholePartialCompletesOn416) {
  const fs::path source = server->www() / "clip.mp4";
  const auto size = static_cast<std::int64_t>(fs::file_size(source));
  const fs::path partial = out.path() / "clip.mp4.part";
  // The kept bytes are a true prefix of the file, so the stale validator alone is what forces the
  // restart from byte 0.
  testing::write_file(partial, testing::read_file(source).substr(0, 1000));
  write_checkpoint(partial, {"\"stale-etag\"", size, ""});
  TransferResult restarted = engine.transfer(command("clip.mp4", "/files"));
  EXPECT_FALSE(restarted.resumed);
  EXPECT_EQ(file_sha256(restarted.path), file_sha256(source));
  // Clears the published file, so that the second half starts with nothing but the partial it
  // writes.
  fs::remove(restarted.path);

  fs::copy_file(source, partial);
  // With the partial as long as the file, the range starts at 3145745, one past the last byte, and
  // nginx answers 416. The recorded total equals the partial's size, so the download can be
  // completed without a body.
  write_checkpoint(partial, {"", size, ""});
  std::size_t before = log_size();
  bool progressed = false;
  TransferCommand whole = command("clip.mp4", "/files");
  whole.progress = [&](std::int64_t, std::int64_t) { progressed = true; };
  TransferResult completed = engine.transfer(whole);
  EXPECT_TRUE(completed.resumed);
  EXPECT_EQ(completed.bytes_written, size);
  // No body byte arrived, so there was no progress to report.
  EXPECT_FALSE(progressed);
  EXPECT_EQ(fields(settled_log(before + 1).at(before))[9], "416");
  EXPECT_EQ(file_sha256(completed.path), file_sha256(source));
}

TEST_F(NginxTransfer, StatusesAndContentChecksEndAsTheirKinds) {
  struct Case {
    std::string path;
    std::string ticket;
    TransferFailureKind kind;
  };
  const std::vector<Case> cases = {
      {"/status", "401", TransferFailureKind::AUTHORIZATION},
      {"/status", "404", TransferFailureKind::UNAVAILABLE},
      {"/status", "503", TransferFailureKind::TRANSIENT},
      {"/files", "missing.mp4", TransferFailureKind::UNAVAILABLE},
      {"/files", "page.html", TransferFailureKind::INTEGRITY},
      {"/files", "image.mp4", TransferFailureKind::INTEGRITY},
      {"/plain", "x", TransferFailureKind::UNSAFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "/" + c.ticket);
    EXPECT_EQ(kind_of([&] { engine.transfer(command(c.ticket, c.path)); }), c.kind);
    // The extension of clip.mp4.part is .part, so a partial left by a failed case passes here and
    // a published file does not.
    for (const auto& entry : fs::directory_iterator(out.path())) {
      EXPECT_NE(entry.path().extension(), ".mp4") << "published " << entry.path();
    }
  }
  std::size_t before = log_size();
  EXPECT_EQ(kind_of([&] { engine.transfer(command("a", "/loop")); }), TransferFailureKind::UNSAFE);
  // The log must grow by exactly five lines, so following redirects for longer, or giving up
  // sooner, fails the test.
  EXPECT_EQ(settled_log(before + 5).size(), before + 5);
}

TEST_F(NginxTransfer, CertificateChecksStayOn) {
  std::size_t before = log_size();
  HttpTransferOptions other_ca = loopback_options();
  // A bundle of another authority, so the server's certificate has no known issuer. The handshake
  // fails, which counts as TRANSIENT like a broken connection.
  other_ca.ca_bundle = server->other_ca_bundle().string();
  HttpTransfer untrusting(other_ca);
  EXPECT_EQ(kind_of([&] { untrusting.transfer(command("clip.mp4", "/files")); }), TransferFailureKind::TRANSIENT);
  // The certificate names downloads.test and media.test, not other.test.
  EXPECT_EQ(kind_of([&] { engine.transfer(command("clip.mp4", "/files", "other.test")); }),
            TransferFailureKind::TRANSIENT);
  // Both handshakes fail before a request is sent, so nginx has nothing to log.
  EXPECT_EQ(log_size(), before);
  EXPECT_TRUE(fs::is_empty(out.path()) ||
              std::none_of(fs::directory_iterator(out.path()), fs::directory_iterator(),
                           [](const auto& e) { return e.path().extension() == ".mp4"; }));
}

TEST_F(NginxTransfer, ADefaultBuiltEngineRefusesLocalAndPlainAddresses) {
  std::size_t before = log_size();
  HttpTransfer production;
  const std::string port = std::to_string(server->port());
  // Loopback as a number, a name, IPv6 and the short form 127.1, then two private addresses and
  // plain http. The local ones carry the server's real port, so a request that got through would
  // show in the log.
  for (const std::string& endpoint : std::vector<std::string>{"https://127.0.0.1:" + port + "/t", "https://localhost:" + port + "/t", "https://[::1]:" + port + "/t",
        "https://10.0.0.1/t", "https://192.168.1.10/t", "https://127.1:" + port + "/t",
        "http://downloads.test:" + port + "/t"}) {
    SCOPED_TRACE(endpoint);
    TransferCommand cmd = command("clip.mp4");
    cmd.ticket_endpoint = endpoint;
    EXPECT_EQ(kind_of([&] { production.transfer(cmd); }), TransferFailureKind::UNSAFE);
  }
  // Even with the test resolver, the production address policy refuses the loopback answer.
  for (const std::vector<std::string>& answer : std::vector<std::vector<std::string>>{
           {"127.0.0.1"}, {"10.1.2.3"}, {"172.16.0.5"}, {"169.254.0.1"}, {"::1"}, {"fd12::1"}}) {
    // No address_policy is given, so the default one judges what the resolver returns. The host
    // name itself is harmless, which shows that the check covers resolved addresses and not just
    // the URL's text.
    HttpTransfer strict({.resolver = [answer](const std::string&) { return answer; },
                         .ca_bundle = server->ca_bundle().string()});
    EXPECT_EQ(kind_of([&] { strict.transfer(command("clip.mp4")); }), TransferFailureKind::UNSAFE);
  }
  EXPECT_EQ(log_size(), before);
}

TEST_F(NginxTransfer, ProxiesFromTheEnvironmentAreIgnored) {
  // A listener that stands in for the proxy. It binds port 0, so the kernel picks a free port,
  // which getsockname then reads back for the proxy URL.
  int trap = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(trap, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(trap, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(trap, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, proxy.c_str(), 1);
  TransferResult result = engine.transfer(command("clip.mp4", "/files"));
  // Unset before the checks, so that later tests in this process do not inherit the proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(file_sha256(result.path), file_sha256(server->www() / "clip.mp4"));
  ::fcntl(trap, F_SETFL, O_NONBLOCK);
  // A connection would wait in the listen queue even after its client left, so accept would find
  // it. The socket is non-blocking by now; otherwise an empty queue would block here.
  EXPECT_LT(::accept(trap, nullptr, nullptr), 0);  // nobody knocked
  ::close(trap);
}

TEST_F(NginxTransfer, PauseAndCancelOnALiveStream) {
  auto pause = std::make_shared<EventFlag>();
  auto cancel = std::make_shared<EventFlag>();
  std::atomic<int> reports{0};
  TransferCommand cmd = command("slow.mp4", "/slow");
  cmd.pause_event = pause;
  cmd.cancel_event = cancel;
  cmd.progress = [&](std::int64_t, std::int64_t) {
    // Only the first report sets the pause, so the count stays at 1 for as long as the engine
    // holds still.
    if (++reports == 1) pause->set();
  };
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread controller([&] {
    while (!pause->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the engine time to reach the pause before the partial is measured; the 400 ms after
    // that show that it does not grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto held = fs::file_size(out.path() / "clip.mp4.part");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(fs::file_size(out.path() / "clip.mp4.part"), held);
    cancelled_at = std::chrono::steady_clock::now();
    cancel->set();
  });
  EXPECT_EQ(kind_of([&] { engine.transfer(cmd); }), TransferFailureKind::CANCELLED);
  auto latency = std::chrono::steady_clock::now() - cancelled_at;
  // Joined after the latency is taken, so the join does not count, and before the locals that the
  // thread captured by reference go away.
  controller.join();
  EXPECT_LT(latency, std::chrono::seconds(2));  // noticed during the pause, not at the end
  // A cancel deletes the partial and its metadata, whereas a TRANSIENT failure keeps them for a
  // resume.
  EXPECT_FALSE(fs::exists(out.path() / "clip.mp4.part") || fs::exists(out.path() / "clip.mp4.part.meta"));
}

}  // namespace
}  // namespace velko::transfers
