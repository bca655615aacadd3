/*
 * Runs real TLS servers as child processes for tests, and makes and hashes the files they serve.
 * NginxServer creates a temporary folder, has the openssl program make keys and certificates
 * there, writes a configuration around a free port, spawns nginx and waits until the port accepts
 * connections. ScriptedTlsServer borrows that certificate and key, so the NginxServer must exist
 * first, and it learns its port from the line its script prints. Both keep the child's pid to kill
 * and reap it on destruction.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef VELKO_SOURCE_DIR
#define VELKO_SOURCE_DIR "."
#endif

namespace velko::testing {
namespace {

namespace fs = std::filesystem;

// Runs a program found through PATH, waits for it to end and throws unless it exits with status 0,
// so each certificate step can rely on the files of the one before. Death by a signal counts as
// failure too.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// Binds with port 0 so that the kernel picks an unused one, then reads the choice back with
// getsockname. The socket is closed before returning, so the number is a hint and not a
// reservation.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

NginxServer::NginxServer(Options options) {
  std::string pattern = (fs::temp_directory_path() / "velko-nginx-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _root = pattern;
  fs::create_directories(_root / "www");
  fs::create_directories(_root / "temp");
  // nginx loads the certificate and key while starting, so they must exist before start(). They do
  // not depend on the port, so the retries below reuse them.
  write_certificates();
  // Another test may take the chosen port before nginx binds it; then try another one.
  for (int attempt = 0;; ++attempt) {
    _port = free_port();
    // The port is part of the listen lines, so each attempt needs a new configuration.
    write_config(options);
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // Attempts count from 0 to 4, so the fifth failure goes to the caller.
      if (attempt == 4) throw;
    }
  }
}

NginxServer::~NginxServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(_root, ignored);
}

std::string NginxServer::origin(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(_port);
}

// ca.key signs both its own ca.pem and server.pem, while other-ca.key signs just other-ca.pem, so
// a client that trusts only the other CA has to reject the server.
void NginxServer::write_certificates() {
  const std::string dir = _root.string();
  auto key = [&](const std::string& name) {
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir + "/" + name});
  };
  key("ca.key");
  key("other-ca.key");
  key("server.key");
  run({"openssl", "req", "-x509", "-new", "-key", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
       "/CN=Velko Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-x509", "-new", "-key", dir + "/other-ca.key", "-out", dir + "/other-ca.pem", "-days", "2",
       "-subj", "/CN=Velko Other CA", "-addext", "basicConstraints=critical,CA:TRUE"});
  run({"openssl", "req", "-new", "-key", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=downloads.test"});
  // The host names come from an extension file because openssl x509 -req does not by default copy
  // extensions from the request. Clients match subjectAltName, so a new test host must be added
  // here.
  write_text(_root / "server.ext",
             "subjectAltName=DNS:downloads.test,DNS:media.test\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"});
}

void NginxServer::write_config(const Options& options) {
  const std::string dir = _root.string();
  std::ostringstream conf;
  // With daemon and master process off, the spawned process is itself the server, so the pid kept
  // by start() is the one to signal and reap. The rewrites give redirect cases: /t/clip.mp4 sets a
  // cookie and leads to /files/clip.mp4, which the alias maps to www/clip.mp4; /loop/a leads to
  // /loop/ax, then /loop/axx, without end.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  types { video/mp4 mp4; video/webm webm; text/html html; image/png png; }\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format probe '$ssl_server_name|$http_host|$server_protocol|$http_range|$http_if_range|"
          "$http_accept_encoding|$http_connection|$http_cookie|$http_referer|$status|$request_uri';\n"
       << "  access_log " << dir << "/access.log probe;\n"
       << "  client_body_temp_path " << dir << "/temp/body;\n"
       << "  proxy_temp_path " << dir << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/temp/scgi;\n"
       << "  sendfile on;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << _port << " ssl http2;\n"
       << "    listen [::1]:" << _port << " ssl http2;\n"
       << "    server_name downloads.test media.test;\n"
       << "    ssl_certificate " << dir << "/server.pem;\n"
       << "    ssl_certificate_key " << dir << "/server.key;\n"
       << "    root " << dir << "/www;\n"
       << "    gzip on; gzip_types video/mp4;\n"
       << "    location /t/ { add_header Set-Cookie \"hop=1\"; rewrite ^/t/(.*)$ /files/$1 redirect; }\n"
       << "    location /files/ { alias " << dir << "/www/; }\n"
       << "    location /slow/ { alias " << dir << "/www/; limit_rate 512k; }\n"
       << "    location /status/401 { return 401; }\n"
       << "    location /status/404 { return 404; }\n"
       << "    location /status/503 { return 503; }\n"
       << "    location /plain/ { return 302 http://downloads.test/files/clip.mp4; }\n"
       << "    location /loop/ { rewrite ^/loop/(.*)$ /loop/$1x redirect; }\n"
       << options.extra_locations << "\n"
       << "  }\n"
       << "}\n";
  write_text(_root / "nginx.conf", conf.str());
}

void NginxServer::start() {
  std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", _root.string(), "-c", (_root / "nginx.conf").string(),
                                   "-e", (_root / "error.log").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start nginx");
  }
  // 200 polls with 25 ms between them give nginx about 5 seconds.
  for (int i = 0; i < 200; ++i) {
    if (port_open(_port)) return;
    int status = 0;
    // With WNOHANG the call returns 0 while nginx still runs. Once nginx has exited, the call
    // reaps it, and the pid is cleared so that stop() cannot signal an unrelated process that
    // later gets the same number.
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      throw std::runtime_error("nginx exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop(/*abrupt=*/true);
  throw std::runtime_error("nginx did not start");
}

void NginxServer::stop(bool abrupt) {
  // Makes a repeated call do nothing, and keeps kill() from getting 0 or -1, which address whole
  // sets of processes.
  if (_pid <= 0) return;
  ::kill(_pid, abrupt ? SIGKILL : SIGTERM);
  int status = 0;
  // Waiting for the exit avoids a zombie and means the listening socket is closed before start()
  // binds the port again.
  waitpid(_pid, &status, 0);
  _pid = -1;
}

std::vector<std::string> NginxServer::access_log() const {
  std::vector<std::string> lines;
  std::ifstream in(_root / "access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScriptedTlsServer::ScriptedTlsServer(const fs::path& root, const NginxServer& certificates) {
  const std::string script = std::string(VELKO_SOURCE_DIR) + "/tests/support/transfer_tls_server.py";
  std::string log_pattern = (fs::temp_directory_path() / "velko-scripted-log-XXXXXX").string();
  int log_fd = ::mkstemp(log_pattern.data());
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(log_fd);
  _log = log_pattern;
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv = {"/usr/bin/python3", script, root.string(), certificates.server_certificate().string(),
                                   certificates.server_key().string(), _log.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the scripted server");
  }
  // The port arrives as one text line, such as "40123". If the script ends without printing, read
  // sees end of file, which needs the parent's own write end closed as above; atoi then gives 0
  // and the constructor throws.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  _port = std::atoi(line.c_str());
  if (_port <= 0) throw std::runtime_error("the scripted server did not start");
}

ScriptedTlsServer::~ScriptedTlsServer() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  std::error_code ignored;
  fs::remove(_log, ignored);
}

std::string ScriptedTlsServer::origin(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(_port);
}

std::vector<std::string> ScriptedTlsServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(_log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_media_file(const fs::path& path, std::size_t size, unsigned seed) {
  // The length 24 is passed because the text holds zero bytes, which would otherwise end it. The
  // literal is split before ftyp so that its f is not read as another hex digit.
  std::string data("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41", 24);
  std::mt19937 random(seed);
  data.reserve(size);
  while (data.size() < size) data.push_back(static_cast<char>(random() & 0xFF));
  // Cuts the header when size is below 24: 10 keeps its first 10 bytes, while 100 gets 76 random
  // bytes after it.
  data.resize(size);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A short last read puts the stream in a failed state, yet its bytes still count: 2.5 MiB is
    // hashed as 1, 1 and 0.5 MiB before the loop ends.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

}  // namespace velko::testing
