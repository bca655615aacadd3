#pragma once

// A real nginx serving files over TLS on 127.0.0.1 for the download tests, with a test CA
// and a certificate for "downloads.test" and "media.test" made at start. Everything it
// writes (configuration, pid, logs, temporary files) stays in its own temporary folder.
// Tests reach it through the engine's seams: the CA bundle, a resolver that answers
// 127.0.0.1, and an address policy that admits loopback.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velko::testing {

class NginxServer {
 public:
  struct Options {
    // Extra directives for the TLS server block.
    std::string extra_locations;
  };

  explicit NginxServer(Options options);
  NginxServer() : NginxServer(Options{}) {}
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return _port; }
  // Served files live here ("/files/<name>" maps to www/<name>).
  std::filesystem::path www() const { return _root / "www"; }
  std::filesystem::path ca_bundle() const { return _root / "ca.pem"; }
  // A CA that signed nothing this server presents.
  std::filesystem::path other_ca_bundle() const { return _root / "other-ca.pem"; }
  std::filesystem::path server_certificate() const { return _root / "server.pem"; }
  std::filesystem::path server_key() const { return _root / "server.key"; }
  std::string origin(const std::string& host = "downloads.test") const;
  // Access-log lines (one per request, fields separated by "|").
  std::vector<std::string> access_log() const;

  // Stops the server (abruptly with SIGKILL when `abrupt`) and starts it again on the same
  // port with the same files.
  void stop(bool abrupt = false);
  void start();

 private:
  void write_certificates();
  void write_config(const Options& options);

  std::filesystem::path _root;
  int _port = 0;
  pid_t _pid = -1;
};

// The scripted TLS server of tests/support/transfer_tls_server.py, serving `root` with the
// certificate of an NginxServer; stopped when destroyed.
class ScriptedTlsServer {
 public:
  ScriptedTlsServer(const std::filesystem::path& root, const NginxServer& certificates);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;
  int port() const { return _port; }
  std::string origin(const std::string& host = "downloads.test") const;
  // The requests it has read, oldest first: "<target>|<Range>|<If-Range>" (empty when absent).
  // A request is logged before it is answered.
  std::vector<std::string> requests() const;

 private:
  pid_t _pid = -1;
  int _port = 0;
  std::filesystem::path _log;
};

// Creates a file of `size` pseudo-random bytes that starts like an MP4 file.
void write_media_file(const std::filesystem::path& path, std::size_t size, unsigned seed = 1);

// Hex SHA-256 of a file's contents.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace velko::testing
