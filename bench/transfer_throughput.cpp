// Downloads one large file from a local nginx over HTTPS, once through the transfer engine
// and once through the curl command-line tool, and prints both throughputs and their ratio.
//
//   transfer_throughput [size in MiB, default 1024] [rounds, default 3]
//
// Needs /usr/sbin/nginx, openssl and curl on the machine. Build it in a Release tree: the
// sanitizer build of the tests is several times slower.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/net/curl_common.h"
#include "app/transfers/http_transfer.h"
#include "tests/support/nginx_server.h"
// The bench reuses the test fixture's nginx set-up as it is.
#include "tests/support/nginx_server.cpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [size in MiB] [rounds]\n", argv[0]);
    return 2;
  }
  ::unsetenv("SSLKEYLOGFILE");
  velko::net::curl::global_init();

  velko::testing::NginxServer server;
  const std::uint64_t size = static_cast<std::uint64_t>(mib) * 1024 * 1024;
  std::printf("preparing a %ld MiB file ...\n", mib);
  velko::testing::write_media_file(server.www() / "big.mp4", size, 42);
  const std::string digest = velko::testing::file_sha256(server.www() / "big.mp4");

  const fs::path out = server.www().parent_path() / "out";
  fs::create_directories(out);
  velko::transfers::HttpTransfer engine({
      .resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
      .address_policy = [](const velko::transfers::IPAddress&) { return true; },
      .ca_bundle = server.ca_bundle().string(),
  });
  const std::string url = server.origin() + "/files/big.mp4";
  const std::string resolve = "downloads.test:" + std::to_string(server.port()) + ":127.0.0.1";

  double best_engine = 1e30, best_curl = 1e30;
  auto run_engine = [&]() -> bool {
    auto start = Clock::now();
    velko::transfers::TransferResult result = engine.transfer({
        .ticket = velko::domain::TransferTicket("big.mp4"),
        .ticket_endpoint = server.origin() + "/files",
        .output_dir = out,
        .filename_stem = "engine",
        .kind = "video",
    });
    best_engine = std::min(best_engine, seconds_since(start));
    bool same = static_cast<std::uint64_t>(result.bytes_written) == size &&
                velko::testing::file_sha256(result.path) == digest;
    fs::remove(result.path);
    if (!same) std::fprintf(stderr, "engine download differs from the source\n");
    return same;
  };
  auto run_curl = [&]() -> bool {
    const fs::path curl_out = out / "curl.mp4";
    auto start = Clock::now();
    int rc = run({"curl", "--silent", "--show-error", "--http1.1", "--cacert", server.ca_bundle().string(),
                  "--resolve", resolve, "--output", curl_out.string(), url});
    best_curl = std::min(best_curl, seconds_since(start));
    bool ok = rc == 0 && fs::file_size(curl_out) == size;
    fs::remove(curl_out);
    if (!ok) std::fprintf(stderr, "curl download failed\n");
    return ok;
  };
  // Alternate who goes first, and keep each side's best round: the machine's other load
  // and the page cache should not decide the ratio.
  for (int round = 0; round < rounds; ++round) {
    bool ok = round % 2 == 0 ? (run_engine() && run_curl()) : (run_curl() && run_engine());
    if (!ok) return 1;
  }

  const double mib_total = static_cast<double>(size) / (1024.0 * 1024.0);
  const double engine_rate = mib_total / best_engine;
  const double curl_rate = mib_total / best_curl;
  std::printf("transfer engine: %.1f MiB/s (%.2f s)\n", engine_rate, best_engine);
  std::printf("curl command:    %.1f MiB/s (%.2f s)\n", curl_rate, best_curl);
  std::printf("ratio engine/curl: %.3f (target >= 0.9)\n", engine_rate / curl_rate);
  return 0;
}
