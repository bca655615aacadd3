#pragma once

// The immutable settings of the service API client. Production builds them with every field at
// its default; tests point them at a local service on a trusted test host.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velko {

// The program's data folder of an installed tree, relative to the folder of the executable
// (PREFIX/bin to PREFIX/share/velkoaidownloader), so that any prefix works.
inline constexpr char INSTALLED_DATA_FROM_BIN[] = "../share/velkoaidownloader";

// The envelope key: resources/velko_v2_public.pem beside the program, one folder up (where the
// test programs live) or in the installed data folder, first found, resolved once.
const std::filesystem::path& default_public_key_path();

namespace detail {
// The folders that may hold resources/, in the order they are tried.
std::vector<std::filesystem::path> key_folders(const std::filesystem::path& executable_dir);
// The first key found under key_folders, links resolved; resources/<key> beside the program when
// none is there (then the settings refuse it).
std::filesystem::path find_public_key(const std::filesystem::path& executable_dir);
}  // namespace detail

class ApiSettings {
 public:
  struct Options {
    std::string base_url = default_base_url();
    std::filesystem::path public_key_path = default_public_key_path();
    std::set<std::string> trusted_test_hosts = {};
    double timeout_seconds = 20.0;
    double analysis_timeout_seconds = 110.0;
    std::int64_t max_response_bytes = 2097152;
    std::int64_t max_clock_skew_ms = 120000;
  };

  static std::string default_base_url();

  // Every field at its default.
  ApiSettings();
  // Validates and normalises; throws ConfigurationError.
  explicit ApiSettings(Options options);

  const std::string& base_url() const { return _base_url; }
  const std::filesystem::path& public_key_path() const { return _public_key_path; }
  const std::set<std::string>& trusted_test_hosts() const { return _trusted_test_hosts; }
  double timeout_seconds() const { return _timeout_seconds; }
  double analysis_timeout_seconds() const { return _analysis_timeout_seconds; }
  std::int64_t max_response_bytes() const { return _max_response_bytes; }
  std::int64_t max_clock_skew_ms() const { return _max_clock_skew_ms; }

  // Lower-case host of base_url, without port, user information or brackets.
  const std::string& api_host() const { return _api_host; }
  // "https://" + host + (":" + port when one is written): requests are formed from this, never
  // by appending to the base URL text.
  const std::string& origin() const { return _origin; }

  // The key file's bytes, read anew on each call; throws ConfigurationError.
  std::string load_public_key_pem() const;

  bool operator==(const ApiSettings&) const = default;

 private:
  std::string _base_url;
  std::filesystem::path _public_key_path;
  std::set<std::string> _trusted_test_hosts;
  double _timeout_seconds = 0;
  double _analysis_timeout_seconds = 0;
  std::int64_t _max_response_bytes = 0;
  std::int64_t _max_clock_skew_ms = 0;
  std::string _api_host;
  std::string _origin;
};

// The host-name rule of base URLs and trusted test hosts: two or more dot-joined labels of
// [a-z0-9-], 1..63 characters each, no hyphen at either end, 253 characters at most.
bool is_valid_host_name(std::string_view host);

}  // namespace velko
