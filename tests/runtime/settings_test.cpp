#include "app/runtime/settings.h"

#include "app/domain/errors.h"
#include "app/domain/service_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velko {
namespace {

namespace fs = std::filesystem;
using domain::ConfigurationError;

const std::string HOST(SERVICE_WEB_HOST);

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velko-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    key = write("key.pem", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
  ApiSettings::Options with_url(std::string url) const {
    ApiSettings::Options o;
    o.base_url = std::move(url);
    o.public_key_path = key;
    return o;
  }

  fs::path dir;
  fs::path key;
};

TEST_F(SettingsTest, DefaultsFindTheShippedKeyBesideTheProgram) {
  const ApiSettings settings;
  EXPECT_EQ(settings.base_url(), "https://" + HOST);
  EXPECT_EQ(settings.api_host(), HOST);
  EXPECT_EQ(settings.origin(), "https://" + HOST);
  EXPECT_TRUE(settings.public_key_path().is_absolute());
  EXPECT_EQ(settings.public_key_path().filename(), "velko_v2_public.pem");
  EXPECT_EQ(settings.timeout_seconds(), 20.0);
  EXPECT_EQ(settings.analysis_timeout_seconds(), 110.0);
  EXPECT_EQ(settings.max_response_bytes(), 2097152);
  EXPECT_EQ(settings.max_clock_skew_ms(), 120000);
  EXPECT_TRUE(settings.trusted_test_hosts().empty());
  const std::string pem = settings.load_public_key_pem();
  EXPECT_NE(pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);

  ApiSettings::Options missing;
  missing.public_key_path = dir / "absent.pem";
  EXPECT_THROW(ApiSettings{missing}, ConfigurationError);
}

// Where the key is found from the executable's folder: the build tree (beside it), the test
// programs (one folder up) and an installed tree (PREFIX/bin finding PREFIX/share/...).
TEST_F(SettingsTest, TheKeyIsFoundInEachLayoutFromTheExecutablesFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // key files to create, relative to the tree's root
    std::string expected;           // relative to the root; "" means the fallback beside the program
  };
  const std::string installed = "share/velkoaidownloader/resources/velko_v2_public.pem";
  const Case cases[] = {
      {"build tree", {"bin/resources/velko_v2_public.pem"}, "bin/resources/velko_v2_public.pem"},
      {"test programs", {"resources/velko_v2_public.pem"}, "resources/velko_v2_public.pem"},
      {"installed", {installed}, installed},
      {"beside the program wins", {"bin/resources/velko_v2_public.pem", installed}, "bin/resources/velko_v2_public.pem"},
      {"one up wins over share", {"resources/velko_v2_public.pem", installed}, "resources/velko_v2_public.pem"},
      {"none", {}, ""},
      {"another program's data folder", {"share/other/resources/velko_v2_public.pem"}, ""},
  };
  for (const Case& c : cases) {
    const fs::path root = dir / "tree";
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    for (const auto& k : c.keys) {
      fs::create_directories((root / k).parent_path());
      std::ofstream(root / k) << "-----BEGIN PUBLIC KEY-----\n";
    }
    const fs::path found = detail::find_public_key(root / "bin");
    const fs::path expected = c.expected.empty() ? root / "bin" / "resources" / "velko_v2_public.pem" : root / c.expected;
    EXPECT_EQ(found.lexically_normal(), fs::weakly_canonical(expected)) << c.name;
  }

  // Links at the key are resolved, so the settings name the file itself.
  const fs::path root = dir / "tree";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "velkoaidownloader" / "resources");
  fs::create_symlink(key, root / installed);
  EXPECT_EQ(detail::find_public_key(root / "bin"), fs::canonical(key));
}

TEST_F(SettingsTest, BaseUrlRules) {
  struct Case {
    std::string url;
    std::set<std::string> trusted;
    const char* stored;  // nullptr: refused
  };
  const std::string https = "https://" + HOST;
  const std::vector<Case> cases = {
      {https + "/", {}, nullptr},
      {https + "//", {}, nullptr},
      {https + "/api", {}, nullptr},
      {"http://" + HOST, {}, nullptr},
      {https + ":443", {}, nullptr},
      {https + ":8443", {}, nullptr},
      {https + ":99999", {}, nullptr},
      {https + ":x", {}, nullptr},
      {"https://user@" + HOST, {}, nullptr},
      {"https://@" + HOST, {}, nullptr},
      {"https://u:p@" + HOST, {}, nullptr},
      {https + "?q=1", {}, nullptr},
      {https + "#f", {}, nullptr},
      {"https://sub." + HOST, {}, nullptr},
      {"https://other.example", {}, nullptr},
      {"https://" + HOST + " ", {}, nullptr},
      {" https://" + HOST, {}, nullptr},
      {"https://" + HOST + "/ ", {}, nullptr},
      {"https://" + HOST + "/\n", {}, nullptr},
      {"https://" + HOST + "\t", {}, nullptr},
      {"HTTPS://" + HOST, {}, nullptr},
      {"https://API.test.example:8443", {"Api.Test.Example"}, nullptr},
      {"https://127.0.0.1:9", {"127.0.0.1"}, nullptr},
      {"https://localhost:9", {"localhost"}, nullptr},
      {"https://a_b.example", {"a_b.example"}, nullptr},
      {"https://ok.example", {"ok.example", "bad.example."}, nullptr},
      {"https://ok.example", {"ok.example", "-bad.example"}, nullptr},
  };
  // The accepted ones and what they store.
  const std::vector<std::pair<Case, std::string>> accepted = {
      {{https + "/", {}, ""}, https},
      {{https + ":443", {}, ""}, https + ":443"},
      {{"HTTPS://" + HOST, {}, ""}, "HTTPS://" + HOST},
      {{"https://API.test.example:8443", {"Api.Test.Example"}, ""}, "https://API.test.example:8443"},
      {{"https://127.0.0.1:9", {"127.0.0.1"}, ""}, "https://127.0.0.1:9"},
  };
  for (const auto& [c, stored] : accepted) {
    auto o = with_url(c.url);
    o.trusted_test_hosts = c.trusted;
    const ApiSettings s(o);
    EXPECT_EQ(s.base_url(), stored) << c.url;
  }
  for (const auto& c : cases) {
    if (std::find_if(accepted.begin(), accepted.end(), [&](const auto& a) {
          return a.first.url == c.url && a.first.trusted == c.trusted;
        }) != accepted.end()) {
      continue;
    }
    auto o = with_url(c.url);
    o.trusted_test_hosts = c.trusted;
    EXPECT_THROW(ApiSettings{o}, ConfigurationError) << c.url;
  }

  auto o = with_url("https://API.test.example:8443");
  o.trusted_test_hosts = {"Api.Test.Example"};
  const ApiSettings trusted(o);
  EXPECT_EQ(trusted.trusted_test_hosts(), std::set<std::string>{"api.test.example"});
  EXPECT_EQ(trusted.api_host(), "api.test.example");
  EXPECT_EQ(trusted.origin(), "https://api.test.example:8443");
}

TEST_F(SettingsTest, RequestsAreFormedFromTheOriginNotTheText) {
  // A bare "?" or "#" passes the checks (nothing follows it); it must not reach request URLs.
  for (const std::string tail : {"?", "#", "/?", "/#"}) {
    const ApiSettings s(with_url("https://" + HOST + tail));
    EXPECT_EQ(s.origin(), "https://" + HOST) << tail;
  }
}

TEST_F(SettingsTest, NumericLimits) {
  struct Case {
    double timeout;
    double analysis;
    std::int64_t max_response;
    std::int64_t skew;
    bool ok;
  };
  const std::vector<Case> cases = {
      {20.0, 110.0, 2097152, 120000, true}, {0.0, 110.0, 2097152, 120000, false},
      {-1.0, 110.0, 2097152, 120000, false}, {20.0, 19.9, 2097152, 120000, false},
      {20.0, 300.0, 2097152, 120000, true}, {20.0, 300.5, 2097152, 120000, false},
      {20.0, 20.0, 1024, 1, true},          {20.0, 110.0, 1023, 120000, false},
      {20.0, 110.0, 2097152, 0, false},     {std::nan(""), 110.0, 2097152, 120000, false},
      {20.0, std::nan(""), 2097152, 120000, false},
  };
  for (const auto& c : cases) {
    auto o = with_url("https://" + HOST);
    o.timeout_seconds = c.timeout;
    o.analysis_timeout_seconds = c.analysis;
    o.max_response_bytes = c.max_response;
    o.max_clock_skew_ms = c.skew;
    if (c.ok) {
      EXPECT_NO_THROW(ApiSettings{o}) << c.timeout << " " << c.analysis;
    } else {
      EXPECT_THROW(ApiSettings{o}, ConfigurationError) << c.timeout << " " << c.analysis;
    }
  }
}

TEST_F(SettingsTest, KeyFileChecks) {
  const std::string block = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string content;
    bool ok;
  };
  const std::vector<Case> cases = {
      {block, true},
      {"comment line\n" + block, true},
      {block + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", false},
      {block + "PRIVATE", false},
      {"", false},
      {"-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n", false},
  };
  for (const auto& c : cases) {
    auto o = with_url("https://" + HOST);
    o.public_key_path = write("k.pem", c.content);
    const ApiSettings s(o);  // only existence is checked on construction
    if (c.ok) {
      EXPECT_EQ(s.load_public_key_pem(), c.content);
    } else {
      EXPECT_THROW(s.load_public_key_pem(), ConfigurationError) << c.content;
    }
  }
  auto o = with_url("https://" + HOST);
  o.public_key_path = dir;  // a folder is no key file
  EXPECT_THROW(ApiSettings{o}, ConfigurationError);
  o.public_key_path = "";
  EXPECT_THROW(ApiSettings{o}, ConfigurationError);
  fs::create_symlink(key, dir / "link.pem");
  o.public_key_path = dir / "link.pem";
  EXPECT_NO_THROW(ApiSettings{o});
}

}  // namespace
}  // namespace velko
