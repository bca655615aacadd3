/*
 * Runs a Python service as a child process and talks to it in lines of JSON over two pipes, one
 * command and one reply at a time. The constructor makes a temporary folder, spawns the child and
 * waits for a first line that gives the port. After that, the scripting methods all go through
 * command(), which writes to the child and takes its answer from read_line(). Clients reach the
 * same child over HTTPS, using the port and the files in the folder. stop() ends the child and
 * removes the folder, both on destruction and when startup fails after the spawn attempt.
 */
#include "api_test_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velko::test {

namespace fs = std::filesystem;

ApiTestService::ApiTestService(std::chrono::seconds lifetime) {
  std::string pattern = (fs::temp_directory_path() / "velko-api-service-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _dir = pattern;
  _ca = _dir / "ca.pem";
  _key = _dir / "envelope_public.pem";

  int in_pipe[2];
  int out_pipe[2];
  // With O_CLOEXEC the child keeps only the copies that dup2 puts on its stdin and stdout. If it
  // also inherited the write end of its own stdin pipe, closing ours would never give it end of
  // file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

  const std::string script = std::string(VELKO_SOURCE_DIR) + "/tests/support/api_test_service.py";
  const std::string dir = _dir.string();
  const std::string life = std::to_string(lifetime.count());
  // argv holds bare pointers into script and dir and life, so those strings must stay alive until
  // the spawn returns.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--dir"), const_cast<char*>(dir.c_str()),
                             const_cast<char*>("--lifetime"), const_cast<char*>(life.c_str()), nullptr};
  const int rc = ::posix_spawn(&_pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed here so that read() reports end of file once the child exits,
  // instead of waiting on a write end we still hold.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  _to_child = in_pipe[1];
  _from_child = out_pipe[0];
  if (rc != 0) {
    // After a failed spawn the pid has no defined value; -1 keeps stop() from signalling or
    // waiting for an unrelated process. stop() is called by hand because a throwing constructor
    // never runs the destructor.
    _pid = -1;
    stop();
    throw std::runtime_error("cannot start the test service");
  }
  try {
    const auto ready = nlohmann::json::parse(read_line(std::chrono::seconds(30)));
    _port = ready.at("port").get<int>();
  } catch (...) {
    stop();
    throw std::runtime_error("the test service did not start");
  }
}

ApiTestService::~ApiTestService() { stop(); }

// Can be called again: descriptors and pid go back to -1 once handled, and removing a missing
// folder is harmless. The child is asked to quit first, and the folder goes last, when the child
// no longer uses it.
void ApiTestService::stop() {
  if (_to_child >= 0) {
    static const char quit[] = "{\"cmd\": \"quit\"}\n";
    [[maybe_unused]] auto n = ::write(_to_child, quit, sizeof(quit) - 1);
    ::close(_to_child);
    _to_child = -1;
  }
  if (_pid > 0) {
    int status = 0;
    bool reaped = false;
    // Polls for up to 50 times 100 ms, about 5 seconds, before SIGKILL. The blocking waitpid after
    // the kill collects the child so that no zombie remains.
    for (int i = 0; i < 50 && !reaped; ++i) {
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!reaped) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
    }
    _pid = -1;
  }
  if (_from_child >= 0) {
    ::close(_from_child);
    _from_child = -1;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!_dir.empty()) fs::remove_all(_dir, ec);
}

// Bytes after the newline stay in _pending for the next call: reading "a\nb" returns "a" and keeps
// "b". The deadline is fixed once, so output arriving in pieces can't extend the wait.
std::string ApiTestService::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto newline = _pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = _pending.substr(0, newline);
      _pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the test service did not answer");
    pollfd p{_from_child, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout returns to the top of the loop, where the expired deadline throws.
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(_from_child, buffer, sizeof(buffer));
    if (n <= 0) throw std::runtime_error("the test service ended");
    _pending.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json ApiTestService::command(const nlohmann::json& cmd) {
  // dump() without indentation escapes newlines inside strings, so the one added here is the only
  // one and marks the end of the command.
  const std::string line = cmd.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // A pipe may accept only part of a long line, so the rest is sent from where the last write
    // stopped.
    const ssize_t n = ::write(_to_child, line.data() + sent, line.size() - sent);
    if (n <= 0) throw std::runtime_error("the test service is gone");
    sent += static_cast<std::size_t>(n);
  }
  auto reply = nlohmann::json::parse(read_line(std::chrono::seconds(30)));
  // A reply without "ok" counts as a failure too.
  if (!reply.value("ok", false)) throw std::runtime_error("test service command failed: " + reply.dump());
  return reply;
}

std::string ApiTestService::base_url() const { return "https://127.0.0.1:" + std::to_string(_port); }

ApiSettings::Options ApiTestService::settings_options() const {
  ApiSettings::Options options;
  options.base_url = base_url();
  options.public_key_path = _key;
  options.trusted_test_hosts = {"127.0.0.1"};
  return options;
}

std::shared_ptr<net::CurlTransport> ApiTestService::transport() const {
  return std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.ca_bundle = _ca.string()});
}

std::unique_ptr<api::VelkoApiClient> ApiTestService::make_client(api::VelkoApiClientOptions options) const {
  return make_client(settings(), std::move(options));
}

std::unique_ptr<api::VelkoApiClient> ApiTestService::make_client(const ApiSettings& settings,
                                                                 api::VelkoApiClientOptions options) const {
  // A transport supplied by the caller is kept; otherwise one that uses this service's CA file is
  // filled in.
  if (!options.transport) options.transport = transport();
  return std::make_unique<api::VelkoApiClient>(settings, std::move(options));
}

void ApiTestService::script(const std::string& operation, const std::vector<nlohmann::json>& answers) {
  // nlohmann::json turns a braced list of pairs with string first members into an object, so this
  // sends {"cmd": "script", ...} with answers as an array.
  command({{"cmd", "script"}, {"operation", operation}, {"answers", answers}});
}

void ApiTestService::set_default(const std::string& operation, const nlohmann::json& answer) {
  command({{"cmd", "default"}, {"operation", operation}, {"answer", answer}});
}

void ApiTestService::configure_schema(int schema) { command({{"cmd", "configure"}, {"schema", schema}}); }

std::vector<nlohmann::json> ApiTestService::requests() {
  const auto reply = command({{"cmd", "requests"}});
  return reply.at("requests").get<std::vector<nlohmann::json>>();
}

void ApiTestService::reset() { command({{"cmd", "reset"}}); }

}  // namespace velko::test
