/*
 * Settings are either wholly valid or never come into being: the constructor splits the base URL,
 * tests host, port, limits and key path, and throws ConfigurationError before the first member is
 * assigned. The default key path comes from a search around the running executable, done once per
 * process. Construction checks only that the key file exists; its contents are examined when
 * load_public_key_pem reads it.
 */
#include "app/runtime/settings.h"

#include "app/api/url.h"
#include "app/domain/errors.h"
#include "app/domain/service_host.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace velko {

using domain::ConfigurationError;

namespace fs = std::filesystem;

namespace {

const char* const KEY_FILE_NAME = "velko_v2_public.pem";

// Linux keeps /proc/self/exe pointing at the running binary, so the answer does not depend on the
// directory the program was started from. If the link cannot be read, the current directory stands
// in, and if that fails too the path is empty.
fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace detail {

// Works on the path text alone: /usr/bin gives /usr/bin, /usr and /usr/share/velkoaidownloader.
std::vector<fs::path> key_folders(const fs::path& executable_dir) {
  return {executable_dir, executable_dir.parent_path(), (executable_dir / INSTALLED_DATA_FROM_BIN).lexically_normal()};
}

fs::path find_public_key(const fs::path& executable_dir) {
  for (const fs::path& folder : key_folders(executable_dir)) {
    const fs::path candidate = folder / "resources" / KEY_FILE_NAME;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      const fs::path resolved = fs::canonical(candidate, ec);
      // A failure to resolve links is not fatal, because the candidate was just seen to be a
      // regular file.
      return ec ? candidate : resolved;
    }
  }
  return executable_dir / "resources" / KEY_FILE_NAME;
}

}  // namespace detail

const fs::path& default_public_key_path() {
  static const fs::path path = detail::find_public_key(executable_dir());
  return path;
}

// Upper case is refused rather than folded, so names must be lowered before they get here.
bool is_valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    // For "ab.c" the first pass takes "ab" and moves start to 3, the second finds no dot and takes
    // "c". A trailing dot leaves an empty last label, which is refused.
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::string ApiSettings::default_base_url() { return "https://" + std::string(SERVICE_WEB_HOST); }

ApiSettings::ApiSettings() : ApiSettings(Options{}) {}

ApiSettings::ApiSettings(Options o) {
  const auto split = api::split_url(o.base_url);
  if (!split) throw ConfigurationError();

  std::set<std::string> trusted;
  for (const auto& name : o.trusted_test_hosts) trusted.insert(ascii_lower(name));

  const std::string& host = split->host;
  const bool is_web_host = host == SERVICE_WEB_HOST;
  const bool allowed = is_web_host || trusted.count(host) > 0;
  // The service host accepts no port or 443; a trusted test host may use any port.
  const bool default_port_ok = !is_web_host || !split->port || *split->port == 443;

  bool bad = split->scheme != "https" || !split->has_authority || !allowed || !default_port_ok ||
             split->has_userinfo || !(split->path.empty() || split->path == "/") || !split->query.empty() ||
             !split->fragment.empty() || split->bracketed || !is_valid_host_name(host);
  // One malformed trusted name rejects the settings, even when the base URL does not use it.
  for (const auto& name : trusted) bad = bad || !is_valid_host_name(name);
  // NaN slips through every ordered comparison, so finiteness is tested on its own.
  bad = bad || !std::isfinite(o.timeout_seconds) || !std::isfinite(o.analysis_timeout_seconds) ||
        o.timeout_seconds <= 0 || o.analysis_timeout_seconds < o.timeout_seconds ||
        o.analysis_timeout_seconds > 300 || o.max_response_bytes < 1024 || o.max_clock_skew_ms <= 0;
  if (bad) throw ConfigurationError();

  std::error_code ec;
  if (o.public_key_path.empty() || !fs::is_regular_file(o.public_key_path, ec) || ec) throw ConfigurationError();

  // Without its closing slash, a base URL compares equal to the same one written without it.
  std::string base = o.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  _base_url = std::move(base);
  _public_key_path = std::move(o.public_key_path);
  _trusted_test_hosts = std::move(trusted);
  _timeout_seconds = o.timeout_seconds;
  _analysis_timeout_seconds = o.analysis_timeout_seconds;
  _max_response_bytes = o.max_response_bytes;
  _max_clock_skew_ms = o.max_clock_skew_ms;
  _api_host = host;
  _origin = "https://" + host;
  if (split->port) _origin += ":" + std::to_string(*split->port);
}

std::string ApiSettings::load_public_key_pem() const {
  std::ifstream in(_public_key_path, std::ios::binary);
  if (!in) throw ConfigurationError();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ConfigurationError();
  if (bytes.find("-----BEGIN PUBLIC KEY-----") == std::string::npos) throw ConfigurationError();
  // Refuses a file that holds a private key next to the public one.
  if (bytes.find("PRIVATE") != std::string::npos) throw ConfigurationError();
  return bytes;
}

}  // namespace velko
