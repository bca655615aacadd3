/*
 * Runs the transfer engine against a scripted transport and checks the outcome, the recorded
 * requests and the files left on disk. The first tests cover URL validation, address pinning and
 * time-outs without a transport; the rest share a fixture that gives them a temporary directory, a
 * fake transport and an engine built on it. A test queues answers in the order the engine will ask
 * for them, so a redirect chain needs one answer per hop. Partials and their .meta checkpoints in
 * the directory carry state from one transfer call to the next, and resuming is tested by planting
 * them or by breaking an earlier call. Failures are compared by kind, because the kind and the
 * fate of the partial together decide what a later call can do.
 */
#include "app/transfers/http_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "app/transfers/checkpoint_files.h"
#include "fake_hop.h"
#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeTransport;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Two 64-character fingerprints that differ in every position, used as the candidate of the
// command and as the candidate of somebody else's partial.
const std::string FP_A = std::string(64, 'a');
const std::string FP_B = std::string(64, 'b');

// Builds a body that starts like an MP4 file and is padded with 'm' to the wanted size: 3000 gives
// the 24 leading bytes and 2976 times 'm'. A shorter body is a prefix of a longer one, so two
// sizes differ only in where they end.
std::string mp4_bytes(std::size_t size) {
  // The length 24 must be given because the literal contains NUL bytes, at which construction from
  // a plain C string would stop. The literal is split before "ftyp" because 'f' is a hex digit and
  // would otherwise be read as part of the escape \x18.
  std::string body("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41", 24);
  // The body grows to at least the 24 leading bytes first and is cut afterwards, so a size below
  // 24 yields a truncated start instead of reading past the end.
  body.resize(std::max<std::size_t>(size, 24), 'm');
  return body.substr(0, size);
}

// Gives the same answer for whatever host is asked. The lambda holds its own copy of the list, so
// the resolver can outlive the call that made it.
Resolver fixed_resolver(std::vector<std::string> answer) {
  return [answer](const std::string&) { return answer; };
}

using testing::kind_of;

// Validation hands the URL back exactly as written, upper case included. It judges the text of the
// host alone: localhost.example passes because only the last label counts, not a "localhost" at
// the front.
TEST(UrlSafety, AcceptsOnlyHttpsToPublicHosts) {
  EXPECT_EQ(validate_https_public_url("HTTPS://Example.com/x"), "HTTPS://Example.com/x");
  EXPECT_EQ(validate_https_public_url("https://1.2.3.4/x"), "https://1.2.3.4/x");
  EXPECT_EQ(validate_https_public_url("https://127.1/"), "https://127.1/");
  EXPECT_EQ(validate_https_public_url("https://localhost.example/"), "https://localhost.example/");
  for (const char* url :
       {"http://example.com/", "ftp://example.com/", "https:///x", "https://u@example.com/",
        "https://:pw@example.com/", "https://LOCALHOST./", "https://a.localhost/", "https://b.local/",
        "https://10.0.0.1/", "https://127.0.0.1/", "https://169.254.1.1/", "https://100.64.0.1/",
        "https://[::1]/", "https://[fe80::1]/", "https://[::ffff:1.2.3.4]/", "https://192.168.1.1:443/",
        "https://224.0.0.1/", "https://[2001:db8::1]/", "https://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(kind_of([&] { validate_https_public_url(url); }), TransferFailureKind::UNSAFE);
  }
}

// Pinning replaces the host in the URL by a resolved address while the Host header keeps the name,
// so the connection goes to the address that was checked and the server still learns which site is
// meant.
TEST(AddressPinning, PinsTheFirstVettedAddress) {
  int calls = 0;
  // The check inside the resolver shows that the name arrives in lower case and without its final
  // dot: "Media.Example." is looked up as "media.example".
  HttpTransfer engine({.resolver = [&](const std::string& host) {
    ++calls;
    EXPECT_EQ(host, "media.example");
    return std::vector<std::string>{"2606:4700::1111", "1.1.1.1"};
  }});
  PinnedUrl pin = engine.pin_public_url("https://Media.Example./v?x=1");
  // An IPv6 address needs brackets inside a URL, but its own text form has none, as the address
  // check two lines further down shows.
  EXPECT_EQ(pin.pinned_url, "https://[2606:4700::1111]/v?x=1");
  EXPECT_EQ(pin.host_header, "media.example");
  EXPECT_EQ(pin.address.to_string(), "2606:4700::1111");

  // The default port 443 disappears from both the pinned URL and the Host header, while query and
  // fragment are carried over unchanged.
  PinnedUrl literal = engine.pin_public_url("https://1.2.3.4:443/x?y#z");
  EXPECT_EQ(literal.pinned_url, "https://1.2.3.4/x?y#z");
  EXPECT_EQ(literal.host_header, "1.2.3.4");
  // A port other than 443 must stay in both places, since the Host header names the port when it
  // is not the default one.
  PinnedUrl other_port = engine.pin_public_url("https://1.2.3.4:8443/x?y#z");
  EXPECT_EQ(other_port.pinned_url, "https://1.2.3.4:8443/x?y#z");
  EXPECT_EQ(other_port.host_header, "1.2.3.4:8443");
  // A port is a decimal number, leading zeros and all.
  EXPECT_EQ(engine.pin_public_url("https://1.2.3.4:000443/x").pinned_url, "https://1.2.3.4/x");
  PinnedUrl padded = engine.pin_public_url("https://1.2.3.4:0000008443/x");
  EXPECT_EQ(padded.pinned_url, "https://1.2.3.4:8443/x");
  EXPECT_EQ(padded.host_header, "1.2.3.4:8443");
  EXPECT_EQ(calls, 1);  // literals never reach the resolver

  // A port that is no number, or one above 65535, is reported as std::invalid_argument and not as
  // a transfer failure, so a caller that handles only transfer failures would not catch it.
  EXPECT_THROW(engine.pin_public_url("https://media.example:abc/"), std::invalid_argument);
  EXPECT_THROW(engine.pin_public_url("https://media.example:99999/"), std::invalid_argument);
  EXPECT_EQ(calls, 3);  // the bad port is found after resolution
}

// One non-public address spoils the whole answer even when a public one precedes it, as in the
// first list. An empty answer and a text that is no address are refused in the same way.
TEST(AddressPinning, RefusesAnyNonPublicAnswer) {
  const std::vector<std::vector<std::string>> answers = {
      {"5.6.7.8", "10.0.0.9"}, {}, {"not-an-address"}, {"127.0.0.1"}, {"::1"}, {"192.168.0.4"},
      {"fd00::1"}, {"100.64.1.1"}, {"0.0.0.0"}};
  for (const auto& answer : answers) {
    HttpTransfer engine({.resolver = fixed_resolver(answer)});
    EXPECT_EQ(kind_of([&] { engine.pin_public_url("https://media.example/"); }), TransferFailureKind::UNSAFE);
  }
  // An exception from the resolver must not escape as it is: a failed lookup is turned into the
  // same UNSAFE kind as a forbidden address.
  HttpTransfer failing({.resolver = [](const std::string&) -> std::vector<std::string> {
    throw std::runtime_error("no such host");
  }});
  EXPECT_EQ(kind_of([&] { failing.pin_public_url("https://media.example/"); }), TransferFailureKind::UNSAFE);
  // 127.1 is a name to the safety test, but its loopback answer is refused at the pin.
  HttpTransfer loopback({.resolver = fixed_resolver({"127.0.0.1"})});
  EXPECT_EQ(kind_of([&] { loopback.pin_public_url("https://127.1/"); }), TransferFailureKind::UNSAFE);
  EXPECT_EQ(kind_of([&] { loopback.pin_public_url("https://名字.example/"); }), TransferFailureKind::UNSAFE);
}

TEST(AddressPinning, SystemResolverSortsDistinctTexts) {
  // Numeric names only: nothing here may ask a name server.
  EXPECT_EQ(system_resolver("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  // The short form comes back as the full address. This is what lets the pin recognise as loopback
  // a host that URL validation accepted as a name.
  EXPECT_EQ(system_resolver("127.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(system_resolver("::1"), std::vector<std::string>{"::1"});
}

// The connect time-out is the smaller of the setting and ten seconds, whereas the read time-out
// follows the setting. With 5 both are 5; with 60 the connect time-out stays at 10; with no
// setting the read time-out is 30.
TEST(HttpTransferSettings, TimeoutsFollowTheSetting) {
  HttpTransfer standard;
  EXPECT_DOUBLE_EQ(standard.connect_timeout_seconds(), 10.0);
  EXPECT_DOUBLE_EQ(standard.read_timeout_seconds(), 30.0);
  EXPECT_EQ(standard.max_redirects(), 4);
  EXPECT_EQ(standard.chunk_size(), 262144u);
  HttpTransfer quick({.timeout_seconds = 5.0});
  EXPECT_DOUBLE_EQ(quick.connect_timeout_seconds(), 5.0);
  EXPECT_DOUBLE_EQ(quick.read_timeout_seconds(), 5.0);
  HttpTransfer slow({.timeout_seconds = 60.0});
  EXPECT_DOUBLE_EQ(slow.connect_timeout_seconds(), 10.0);
}

// Fixture for the tests that run whole transfers. GoogleTest builds a new one for each test, so
// directory, queue and request log start out empty. The transport is shared with the engine, which
// lets a test queue answers and read the recorded requests after the engine was built.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() { reset_engine(); }

  // Replaces transport and engine together, so queued answers and recorded requests are gone and
  // request indexes start again at 0. The directory is left alone: files of earlier transfers in
  // the same test stay. A small chunk makes the points at which progress is reported predictable.
  void reset_engine(int max_redirects = 4, std::size_t chunk = 262144) {
    transport = std::make_shared<FakeTransport>();
    engine = std::make_unique<HttpTransfer>(HttpTransferOptions{.transport = transport,
                                                                .max_redirects = max_redirects,
                                                                .chunk_size = chunk,
                                                                .resolver = fixed_resolver({"93.184.216.34"})});
  }

  // The ticket contains a slash and a space and the endpoint ends in three slashes, so the request
  // path shows both joining and escaping: it becomes /api/t/tic%2Fket%201. No destination is set,
  // which leaves the file name to the stem and an extension, "clip.mp4" for a video/mp4 answer.
  TransferCommand command(const std::string& stem = "clip") {
    return TransferCommand{.ticket = domain::TransferTicket("tic/ket 1"),
                           .ticket_endpoint = "https://transfer.example/api/t///",
                           .output_dir = dir.path(),
                           .filename_stem = stem,
                           .kind = "video"};
  }

  // A complete 200 answer. Tests edit its headers by position: 0 is Content-Type, 1 is
  // Content-Length, and extra headers follow. The length is computed here, so changing the body
  // afterwards leaves the old length in place.
  static FakeAnswer ok(const std::string& body, Headers extra = {}) {
    FakeAnswer answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(body.size())}};
    for (auto& h : extra) answer.headers.push_back(h);
    answer.body = body;
    return answer;
  }

  // A 206 answer with the rest of the file from a given offset: for 1000 bytes and offset 400 it
  // declares a length of 600 and "bytes 400-999/1000". Content-Range sits at position 2, where
  // tests overwrite it. The offset must lie below the size, and one beyond it makes substr throw.
  static FakeAnswer partial_content(const std::string& whole, std::size_t from, Headers extra = {}) {
    FakeAnswer answer;
    answer.status = 206;
    answer.body = whole.substr(from);
    answer.headers = {{"Content-Type", "video/mp4"},
                      {"Content-Length", std::to_string(whole.size() - from)},
                      {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size())}};
    for (auto& h : extra) answer.headers.push_back(h);
    return answer;
  }

  static FakeAnswer status(int code, Headers headers = {}) {
    FakeAnswer answer;
    answer.status = code;
    answer.headers = std::move(headers);
    return answer;
  }

  // Plants the remains of an earlier transfer. The checkpoint holds, in order, the validator, the
  // total size and the candidate fingerprint. An empty checkpoint writes no .meta file and does
  // not remove one that is already there.
  void leave_partial(const std::string& bytes, const TransferCheckpoint& checkpoint, const std::string& name = "clip.mp4") {
    write_file(dir.path() / (name + ".part"), bytes);
    if (checkpoint != TransferCheckpoint{}) write_checkpoint(dir.path() / (name + ".part"), checkpoint);
  }

  // Members are destroyed in reverse order, so the engine goes before the fixture's hold on the
  // transport, and the directory goes last.
  TempDir dir;
  std::shared_ptr<FakeTransport> transport;
  std::unique_ptr<HttpTransfer> engine;
};

// Even a download from the start asks for "bytes=0-", and a plain 200 is a valid reply to it. The
// last field of the result tells whether kept bytes were reused, hence false here.
TEST_F(TransferTest, FreshDownloadSendsExactlyTheHeadersAndPublishes) {
  const std::string body = mp4_bytes(3000);
  transport->answers.push_back(ok(body, {{"ETag", "\"v1\""}}));
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  TransferCommand cmd = command();
  cmd.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  TransferResult result = engine->transfer(cmd);

  EXPECT_EQ(result, (TransferResult{dir.path() / "clip.mp4", 3000, false}));
  EXPECT_EQ(read_file(result.path), body);
  EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4.part") || fs::exists(dir.path() / "clip.mp4.part.meta"));
  ASSERT_EQ(transport->requests.size(), 1u);
  const HopRequest& request = transport->requests[0];
  EXPECT_EQ(request.server_name, "transfer.example");
  EXPECT_EQ(request.port, 443);
  EXPECT_EQ(request.target, "/api/t/tic%2Fket%201");
  EXPECT_EQ(request.address.to_string(), "93.184.216.34");
  // The whole list is compared, order included, so an added, missing or moved header fails the
  // test. Host and Referer carry the name, although the request itself goes to the pinned address.
  const Headers expected = {
      {"Accept", "*/*"},
      {"Accept-Encoding", "identity"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
      {"Range", "bytes=0-"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36"},
      {"Connection", "close"},
      {"Host", "transfer.example"},
      {"Referer", "https://transfer.example/"},
  };
  EXPECT_EQ(request.headers, expected);
  // This must be an ASSERT: calling back() on an empty vector is undefined, so the test has to
  // stop here if nothing was reported.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{3000, 3000}));
}

// With 400 of 1000 bytes kept, the request asks for the rest and sends the stored validator in
// If-Range, by which a server sends the whole file instead if it has changed.
TEST_F(TransferTest, ResumesFromTheCheckpointWithIfRange) {
  const std::string body = mp4_bytes(1000);
  leave_partial(body.substr(0, 400), {"\"v1\"", 1000, ""});
  transport->answers.push_back(partial_content(body, 400, {{"ETag", "\"v1\""}}));
  std::vector<std::int64_t> seen;
  TransferCommand cmd = command();
  cmd.progress = [&](std::int64_t done, std::int64_t) { seen.push_back(done); };
  TransferResult result = engine->transfer(cmd);
  // The size in the result is that of the finished file, 1000, not the 600 bytes received in this
  // call.
  EXPECT_EQ(result, (TransferResult{dir.path() / "clip.mp4", 1000, true}));
  EXPECT_EQ(read_file(result.path), body);
  EXPECT_EQ(transport->header_of(0, "Range"), "bytes=400-");
  EXPECT_EQ(transport->header_of(0, "If-Range"), "\"v1\"");
  EXPECT_GT(seen.front(), 400);  // the first report already counts the kept bytes
}

TEST_F(TransferTest, A200AnswerToARangeRestartsFromTheFirstByte) {
  const std::string body = mp4_bytes(800);
  // The kept bytes are 'z', which the real body does not contain, so a single one surviving the
  // restart would show in the comparison. The old total equals the new one, 800, so size alone
  // could not reveal the mistake.
  leave_partial(std::string(300, 'z'), {"\"old\"", 800, ""});
  transport->answers.push_back(ok(body, {{"ETag", "\"new\""}}));
  TransferResult result = engine->transfer(command());
  EXPECT_FALSE(result.resumed);
  EXPECT_EQ(result.bytes_written, 800);
  EXPECT_EQ(read_file(result.path), body);
}

TEST_F(TransferTest, AnUnverifiablePartialIsDeletedBeforeTheRequest) {
  const std::string body = mp4_bytes(500);
  // The empty checkpoint makes the helper write no metadata, so the garbage on the next line is
  // the only .meta file. Without a readable checkpoint nothing vouches for the 100 bytes, and the
  // request starts at 0 with no If-Range.
  leave_partial(std::string(100, 'z'), {});
  write_file(dir.path() / "clip.mp4.part.meta", "garbage");
  transport->answers.push_back(ok(body));
  TransferResult result = engine->transfer(command());
  EXPECT_EQ(transport->header_of(0, "Range"), "bytes=0-");
  EXPECT_EQ(transport->header_of(0, "If-Range"), "<missing>");
  EXPECT_EQ(read_file(result.path), body);
}

TEST_F(TransferTest, A416CompletesOnlyATrustedWholePartial) {
  const std::string body = mp4_bytes(600);
  // The partial already has all 600 bytes, so the request begins one past the last byte and the
  // server can only answer 416. That completes the file when total, validator and partial size
  // agree.
  leave_partial(body, {"\"v\"", 600, ""});
  transport->answers.push_back(status(416, {{"Content-Range", "bytes */600"}}));
  bool progressed = false;
  TransferCommand cmd = command();
  cmd.progress = [&](std::int64_t, std::int64_t) { progressed = true; };
  cmd.cancel_event = std::make_shared<EventFlag>();
  cmd.cancel_event->set();  // the completion ignores the flags
  TransferResult result = engine->transfer(cmd);
  EXPECT_EQ(result, (TransferResult{dir.path() / "clip.mp4", 600, true}));
  EXPECT_FALSE(progressed);
  EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4.part.meta"));

  struct Case {
    Headers headers;
    TransferCheckpoint checkpoint;
  };
  // Each case breaks one piece of the evidence: the total is off by one, the validator differs,
  // Content-Range has the form of a delivered range, or the checkpoint promises 700 bytes while
  // the partial has 600.
  const std::vector<Case> untrusted = {
      {{{"Content-Range", "bytes */601"}}, {"\"v\"", 600, ""}},
      {{{"Content-Range", "bytes */600"}, {"ETag", "\"other\""}}, {"\"v\"", 600, ""}},
      {{{"Content-Range", "bytes 0-599/600"}}, {"\"v\"", 600, ""}},
      {{{"Content-Range", "bytes */600"}}, {"\"v\"", 700, ""}},
  };
  for (const auto& c : untrusted) {
    // The success above published clip.mp4, which would make the last check of the first case
    // fail.
    fs::remove(dir.path() / "clip.mp4");
    leave_partial(body, c.checkpoint);
    transport->answers.push_back(status(416, c.headers));
    bool preserve = false;
    // Besides the kind, the failure carries a flag that tells the caller to keep the partial; the
    // helper copies it into preserve.
    EXPECT_EQ(kind_of([&] { engine->transfer(command()); }, &preserve), TransferFailureKind::INTEGRITY);
    EXPECT_TRUE(preserve);
    EXPECT_TRUE(fs::exists(dir.path() / "clip.mp4.part"));
    EXPECT_TRUE(fs::exists(dir.path() / "clip.mp4.part.meta"));
    EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4"));
  }
}

TEST_F(TransferTest, StatusesDecideKindAndTheFateOfThePartial) {
  struct Case {
    int status;
    TransferFailureKind kind;
    bool kept;
  };
  // Refused authorization, 429 and server errors may pass, so the partial stays for a later
  // attempt. With 404, 410, 204 and redirect-class codes that lead nowhere, partial and checkpoint
  // are removed together.
  const std::vector<Case> cases = {
      {401, TransferFailureKind::AUTHORIZATION, true}, {403, TransferFailureKind::AUTHORIZATION, true},
      {404, TransferFailureKind::UNAVAILABLE, false},  {410, TransferFailureKind::UNAVAILABLE, false},
      {300, TransferFailureKind::UNAVAILABLE, false},  {304, TransferFailureKind::UNAVAILABLE, false},
      {204, TransferFailureKind::UNAVAILABLE, false},  {429, TransferFailureKind::TRANSIENT, true},
      {500, TransferFailureKind::TRANSIENT, true},     {503, TransferFailureKind::TRANSIENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Some codes delete the partial, so it is planted again for each case.
    leave_partial(std::string(50, 'p'), {"\"v\"", 100, ""});
    transport->answers.push_back(status(c.status));
    EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), c.kind);
    EXPECT_EQ(fs::exists(dir.path() / "clip.mp4.part"), c.kept);
    EXPECT_EQ(fs::exists(dir.path() / "clip.mp4.part.meta"), c.kept);
  }
}

TEST_F(TransferTest, BadAnswersFailIntegrityAndPublishNothing) {
  struct Case {
    std::string name;
    FakeAnswer answer;
  };
  const std::string body = mp4_bytes(400);
  // The declared length fits the body in this case, so a length check cannot be what refuses it.
  FakeAnswer html = ok("<html>hi</html>");
  html.headers[0].second = "text/html";
  // The header claims video/mp4 here, so the refusal must come from looking at the first bytes of
  // the body.
  FakeAnswer png = ok(std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, 'x'));
  FakeAnswer bad_length = ok(body);
  bad_length.headers[1].second = "12a";
  // The request asked for byte 0, and a range that begins at 10 would leave the first ten bytes
  // missing from the file.
  FakeAnswer lying_range = partial_content(body, 0);
  lying_range.headers[2].second = "bytes 10-399/400";
  FakeAnswer short_body = ok(body);
  short_body.body = body.substr(0, 300);  // Content-Length 400, body ends early: size mismatch
  const std::vector<Case> cases = {{"content type", html}, {"image bytes", png}, {"length", bad_length},
                                   {"range", lying_range}, {"short body", short_body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->answers.push_back(c.answer);
    EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::INTEGRITY);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "left files behind";
  }
}

TEST_F(TransferTest, MaxBytesBoundsDeclaredAndStreamedSizes) {
  const std::string body = mp4_bytes(1000);
  transport->answers.push_back(ok(body));
  TransferCommand exact = command();
  // The limit is inclusive: 1000 bytes pass under a limit of 1000 and fail under 999.
  exact.max_bytes = 1000;
  EXPECT_EQ(engine->transfer(exact).bytes_written, 1000);

  transport->answers.push_back(ok(body));
  TransferCommand small = command("small");
  small.max_bytes = 999;
  EXPECT_EQ(kind_of([&] { engine->transfer(small); }), TransferFailureKind::INTEGRITY);

  // Pieces of 256 bytes bring the count to 256, 512 and 768. The remaining 232 would make 1000 and
  // pass the limit of 999, so 768 is the last progress reported.
  reset_engine(4, 256);
  FakeAnswer undeclared = ok(body);
  // This works because the answer was built without extra headers, which leaves Content-Length in
  // last place. With no declared size the limit can only be enforced while streaming.
  undeclared.headers.pop_back();  // no Content-Length
  transport->answers.push_back(undeclared);
  std::int64_t last = 0;
  small.progress = [&](std::int64_t done, std::int64_t) { last = done; };
  EXPECT_EQ(kind_of([&] { engine->transfer(small); }), TransferFailureKind::INTEGRITY);
  EXPECT_EQ(last, 768);  // the piece that would pass the limit is not written
  EXPECT_FALSE(fs::exists(dir.path() / "small.mp4.part"));

  transport->answers.push_back(ok(body));
  TransferCommand none = command("none");
  // Zero is a real limit that refuses a non-empty body; it does not mean that no limit is set.
  none.max_bytes = 0;
  EXPECT_EQ(kind_of([&] { engine->transfer(none); }), TransferFailureKind::INTEGRITY);
  EXPECT_FALSE(fs::exists(dir.path() / "none.mp4.part"));
}

TEST_F(TransferTest, RedirectsAreFollowedByHandAndBounded) {
  const std::string body = mp4_bytes(300);
  // Four redirects are exactly what the default limit allows. They cover a path on the same host,
  // a full URL with a port, a relative path ("../other" seen from /files/clip gives /other) and a
  // host without a scheme.
  transport->answers.push_back(status(302, {{"Location", "/next?a=1"}, {"Set-Cookie", "s=1"}}));
  transport->answers.push_back(status(303, {{"Location", "https://cdn.example:8443/files/clip"}}));
  transport->answers.push_back(status(307, {{"Location", "../other"}}));
  transport->answers.push_back(status(308, {{"Location", "//cdn2.example/final"}}));
  transport->answers.push_back(ok(body));
  TransferResult result = engine->transfer(command());
  EXPECT_EQ(read_file(result.path), body);
  ASSERT_EQ(transport->requests.size(), 5u);
  EXPECT_EQ(transport->requests[1].target, "/next?a=1");
  EXPECT_EQ(transport->requests[2].server_name, "cdn.example");
  EXPECT_EQ(transport->requests[2].port, 8443);
  EXPECT_EQ(transport->header_of(2, "Host"), "cdn.example:8443");
  EXPECT_EQ(transport->header_of(2, "Referer"), "https://cdn.example:8443/");
  EXPECT_EQ(transport->requests[3].target, "/other");
  EXPECT_EQ(transport->requests[4].server_name, "cdn2.example");
  // Each hop repeats the Range header, and the cookie set by the first answer is not sent back.
  // The connections of the redirecting hops must be closed; the last one, which delivered the
  // body, is exempt from that check.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(transport->header_of(i, "Range"), "bytes=0-");
    EXPECT_EQ(transport->header_of(i, "Cookie"), "<missing>");
    EXPECT_TRUE(*transport->closed[i] || i == 4);
  }

  // Five redirects against a limit of four: the fifth answer is read and then refused, which gives
  // five requests and not six.
  for (int i = 0; i < 5; ++i) transport->answers.push_back(status(302, {{"Location", "/again"}}));
  transport->requests.clear();
  EXPECT_EQ(kind_of([&] { engine->transfer(command("loop")); }), TransferFailureKind::UNSAFE);
  EXPECT_EQ(transport->requests.size(), 5u);

  // A redirect without Location has no target to judge, so it counts as UNAVAILABLE. The two after
  // it do name a target, one without TLS and one private, and are UNSAFE.
  transport->answers.push_back(status(301));
  EXPECT_EQ(kind_of([&] { engine->transfer(command("x")); }), TransferFailureKind::UNAVAILABLE);
  transport->answers.push_back(status(302, {{"Location", "http://cdn.example/plain"}}));
  EXPECT_EQ(kind_of([&] { engine->transfer(command("x")); }), TransferFailureKind::UNSAFE);
  transport->answers.push_back(status(302, {{"Location", "https://10.1.2.3/private"}}));
  EXPECT_EQ(kind_of([&] { engine->transfer(command("x")); }), TransferFailureKind::UNSAFE);
  // A scheme without "//" names no host: refused, never sent to "cdn3.example".
  transport->requests.clear();
  transport->answers.push_back(status(302, {{"Location", "https:cdn3.example/path"}}));
  // This answer must stay unused. If the malformed target were followed, the transfer would
  // succeed with it, and the request count would be 2.
  transport->answers.push_back(ok(body));
  EXPECT_EQ(kind_of([&] { engine->transfer(command("x")); }), TransferFailureKind::UNSAFE);
  EXPECT_EQ(transport->requests.size(), 1u);
  transport->answers.clear();

  // A limit of 0 forbids redirects altogether, so even the first one is refused.
  reset_engine(0);
  transport->answers.push_back(status(302, {{"Location", "/next"}}));
  EXPECT_EQ(kind_of([&] { engine->transfer(command("x")); }), TransferFailureKind::UNSAFE);
  EXPECT_EQ(transport->requests.size(), 1u);
}

// The address actually connected to is compared with the pinned one, so a connection that ended up
// elsewhere is refused even if its answer looks right. The wrong peer differs in the last number
// only.
TEST_F(TransferTest, PeerMustBeThePinnedAddress) {
  FakeAnswer wrong = ok(mp4_bytes(100));
  wrong.network = true;
  wrong.peer = "93.184.216.35";
  transport->answers.push_back(wrong);
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::UNSAFE);
  EXPECT_TRUE(*transport->closed[0]);
  // The peer is left unset here: an address that cannot be read counts as a wrong one.
  FakeAnswer unreadable = ok(mp4_bytes(100));
  unreadable.network = true;
  transport->answers.push_back(unreadable);
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::UNSAFE);
  FakeAnswer right = ok(mp4_bytes(100));
  right.network = true;
  right.peer = "93.184.216.34";
  transport->answers.push_back(right);
  EXPECT_EQ(engine->transfer(command()).bytes_written, 100);
}

TEST_F(TransferTest, PartialsOfOtherCandidatesAreKeptAndForeignOnesAdopted) {
  const std::string body = mp4_bytes(900);
  TransferCommand cmd = command();
  cmd.candidate_fingerprint = FP_A;
  // The partial carries another candidate's fingerprint. The call fails before any request and
  // leaves the file alone, because resuming would mix bytes of two different videos.
  leave_partial(body.substr(0, 300), {"\"v\"", 900, FP_B});
  bool preserve = false;
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }, &preserve), TransferFailureKind::INTEGRITY);
  EXPECT_TRUE(preserve);
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "clip.mp4.part"));

  // A partial without a candidate whose total disagrees with the expected size stays.
  leave_partial(body.substr(0, 300), {"\"v\"", 900, ""});
  cmd.expected_size = 901;
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), TransferFailureKind::INTEGRITY);
  cmd.expected_size = 900;
  // The 503 brings no body, so the checkpoint read afterwards shows that the partial is marked
  // with the command's fingerprint before new bytes arrive. Validator and total are kept as they
  // were.
  transport->answers.push_back(status(503));
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), TransferFailureKind::TRANSIENT);
  EXPECT_EQ(read_checkpoint(dir.path() / "clip.mp4.part"), (TransferCheckpoint{"\"v\"", 900, FP_A}));
  transport->answers.push_back(partial_content(body, 300, {{"ETag", "\"v\""}}));
  EXPECT_EQ(engine->transfer(cmd).bytes_written, 900);
}

// The partial lies under the older stem without a fingerprint. It must be found there, resumed at
// byte 200 and published under the title given in filename_stem, with the .webm extension it
// already had.
TEST_F(TransferTest, ALegacyPartialMovesToTheCandidateNameAndResumes) {
  const std::string body = mp4_bytes(700);
  const std::string task = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
  leave_partial(body.substr(0, 200), {"\"v\"", 700, ""}, task + "_video.webm");
  TransferCommand cmd = command("我的视频");
  cmd.candidate_fingerprint = FP_A;
  cmd.legacy_checkpoint_stem = task + "_video";
  cmd.checkpoint_stem = task + "_video_" + FP_A;
  FakeAnswer answer = partial_content(body, 200, {{"ETag", "\"v\""}});
  answer.headers[0].second = "video/webm";
  transport->answers.push_back(answer);
  TransferResult result = engine->transfer(cmd);
  EXPECT_EQ(result, (TransferResult{dir.path() / "我的视频.webm", 700, true}));
  EXPECT_EQ(transport->header_of(0, "Range"), "bytes=200-");
  EXPECT_EQ(read_file(result.path), body);
  // A single directory entry proves that no partial or checkpoint is left behind under the old or
  // the new name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(TransferTest, AChangedValidatorOnResumeKeepsThePartial) {
  const std::string body = mp4_bytes(500);
  leave_partial(body.substr(0, 100), {"\"v1\"", 500, ""});
  // The 206 carries a validator other than the stored one, so its bytes belong to a different
  // version and must not be appended. The partial may still be good and is kept.
  transport->answers.push_back(partial_content(body, 100, {{"ETag", "\"v2\""}}));
  bool preserve = false;
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }, &preserve), TransferFailureKind::INTEGRITY);
  EXPECT_TRUE(preserve);
  EXPECT_TRUE(fs::exists(dir.path() / "clip.mp4.part"));
  // A resumed total that differs from the stored one is not kept.
  leave_partial(body.substr(0, 100), {"\"v1\"", 400, ""});
  transport->answers.push_back(partial_content(body, 100, {{"ETag", "\"v1\""}}));
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::INTEGRITY);
  EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4.part"));
}

TEST_F(TransferTest, ABrokenBodyKeepsPartialAndCheckpointForTheNextCall) {
  // With pieces of 100 bytes, the break after 400 falls between two pieces, so exactly four of
  // them are on disk.
  reset_engine(4, 100);
  const std::string body = mp4_bytes(1000);
  FakeAnswer broken = ok(body, {{"ETag", "\"e\""}});
  broken.fail_after = 400;
  transport->answers.push_back(broken);
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::TRANSIENT);
  EXPECT_EQ(fs::file_size(dir.path() / "clip.mp4.part"), 400u);
  // The total comes from the declared length and was stored although the body never finished; the
  // second call needs it to check the range it gets back.
  EXPECT_EQ(read_checkpoint(dir.path() / "clip.mp4.part"), (TransferCheckpoint{"\"e\"", 1000, ""}));
  transport->answers.push_back(partial_content(body, 400, {{"ETag", "\"e\""}}));
  TransferResult result = engine->transfer(command());
  EXPECT_EQ(result, (TransferResult{dir.path() / "clip.mp4", 1000, true}));
  EXPECT_EQ(read_file(result.path), body);
}

// A body without a declared length ends when the server closes the connection; only the
// announced size tells a whole body from one cut short, and it is the total a retry continues to.
TEST_F(TransferTest, ABodyWithoutALengthMustHaveTheAnnouncedSize) {
  reset_engine(4, 100);
  const std::string body = mp4_bytes(1000);
  struct Case {
    const char* name;
    std::size_t sent;
    Headers validators;
    bool stop_after_last_byte;  // a stop that keeps the task (shut-down, sign-out)
    std::optional<TransferFailureKind> failure;
    // Expected directory contents as name and size. Metadata files are entered with size 0,
    // because their presence matters here and not their length.
    std::map<std::string, std::uintmax_t> left;
  };
  const std::map<std::string, std::uintmax_t> kept = {{"clip.mp4.part", 500}, {"clip.mp4.part.meta", 0}};
  // A body that ends at 500 may still be continued, so it is TRANSIENT and kept. One of 1300 bytes
  // can never become the announced 1000, so it fails INTEGRITY and leaves nothing.
  const std::vector<Case> cases = {
      {"cut halfway", 500, {{"ETag", "\"e\""}}, false, TransferFailureKind::TRANSIENT, kept},
      {"cut halfway without a validator", 500, {}, false, TransferFailureKind::TRANSIENT, kept},
      {"stopped after the last byte", 1000, {{"ETag", "\"e1\""}}, true, TransferFailureKind::CANCELLED,
       {{"clip.mp4.part", 1000}, {"clip.mp4.part.meta", 0}}},
      {"exact", 1000, {{"ETag", "\"e\""}}, false, std::nullopt, {{"clip.mp4", 1000}}},
      {"longer", 1300, {{"ETag", "\"e\""}}, false, TransferFailureKind::INTEGRITY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferCommand cmd = command();
    // Each case has a directory of its own, which the transfer has to create. The retries further
    // down go back to these directories by the same names.
    cmd.output_dir = dir.path() / c.name;
    cmd.expected_size = 1000;
    if (c.stop_after_last_byte) {
      cmd.cancel_event = std::make_shared<EventFlag>();
      cmd.keep_partial_event = std::make_shared<EventFlag>();
      cmd.progress = [&cmd](std::int64_t done, std::int64_t) {
        if (done < 1000) return;
        // The wish to keep the partial is set before the cancel, so that a cancel already seen
        // cannot lack it. The callback refers to cmd, which lives until the end of the loop pass.
        cmd.keep_partial_event->set();
        cmd.cancel_event->set();
      };
    }
    FakeAnswer answer = ok(mp4_bytes(c.sent), c.validators);
    // Content-Length is removed by position here because an ETag may follow it, and pop_back would
    // take that instead.
    answer.headers.erase(answer.headers.begin() + 1);  // no Content-Length
    transport->answers.push_back(answer);
    if (c.failure) {
      EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), *c.failure);
    } else {
      EXPECT_EQ(engine->transfer(cmd), (TransferResult{cmd.output_dir / "clip.mp4", 1000, false}));
    }
    std::map<std::string, std::uintmax_t> left;
    for (const auto& entry : fs::directory_iterator(cmd.output_dir)) {
      left[entry.path().filename().string()] = entry.path().extension() == ".meta" ? 0 : entry.file_size();
    }
    EXPECT_EQ(left, c.left);
    if (left.contains("clip.mp4.part")) {
      // A body without a validator still gets a checkpoint: its validator is empty, but the total
      // of 1000 is stored from the expected size.
      const std::string validator = c.validators.empty() ? "" : c.validators[0].second;
      EXPECT_EQ(read_checkpoint(cmd.output_dir / "clip.mp4.part"), (TransferCheckpoint{validator, 1000, ""}));
    }
  }

  // The cut ones continue where they stopped, with or without a validator to send back; the
  // whole one kept by the stop is published on the 416. Each ends as one exact file.
  struct Retry {
    const char* name;
    FakeAnswer answer;
    std::string range;
    std::string if_range;
  };
  const std::vector<Retry> retries = {
      {"cut halfway", partial_content(body, 500, {{"ETag", "\"e\""}}), "bytes=500-", "\"e\""},
      {"cut halfway without a validator", partial_content(body, 500), "bytes=500-", "<missing>"},
      {"stopped after the last byte", status(416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"e1\""}}),
       "bytes=1000-", "\"e1\""},
  };
  for (const Retry& r : retries) {
    SCOPED_TRACE(r.name);
    TransferCommand cmd = command();
    cmd.output_dir = dir.path() / r.name;
    cmd.expected_size = 1000;
    transport->answers.push_back(r.answer);
    EXPECT_EQ(engine->transfer(cmd), (TransferResult{cmd.output_dir / "clip.mp4", 1000, true}));
    // The transport keeps the requests of the first loop too, so the one just made is found at the
    // end of the list.
    EXPECT_EQ(transport->header_of(transport->requests.size() - 1, "Range"), r.range);
    EXPECT_EQ(transport->header_of(transport->requests.size() - 1, "If-Range"), r.if_range);
    EXPECT_EQ(read_file(cmd.output_dir / "clip.mp4"), body);
    EXPECT_EQ(std::distance(fs::directory_iterator(cmd.output_dir), fs::directory_iterator()), 1);
  }
}

// The last build stored no total for a body of no declared length: its whole partials, kept by a
// stop, are published on the 416 when the announced size vouches for them, as new ones are.
TEST_F(TransferTest, AWholePartialCheckpointedWithoutATotalIsPublishedWhenTheAnnouncedSizeMatches) {
  const std::string body = mp4_bytes(1000);
  struct Case {
    const char* name;
    std::int64_t announced;
    std::optional<TransferFailureKind> failure;
  };
  const Case cases[] = {
      {"announced as the partial's size", 1000, std::nullopt},
      {"announced otherwise", 1200, TransferFailureKind::INTEGRITY},
      {"nothing announced", 0, TransferFailureKind::INTEGRITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    // The total 0 stands for no stored total. The 416 reports 1000 and the partial has 1000 bytes,
    // but only an announced size of 1000 lets it be published; 1200 or nothing announced leaves it
    // where it is.
    leave_partial(body, {"\"e1\"", 0, ""});
    transport->answers.push_back(status(416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"e1\""}}));
    TransferCommand cmd = command();
    cmd.expected_size = c.announced;
    if (c.failure) {
      EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), *c.failure);
      EXPECT_EQ(read_file(dir.path() / "clip.mp4.part"), body);
      EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4"));
    } else {
      EXPECT_EQ(engine->transfer(cmd), (TransferResult{dir.path() / "clip.mp4", 1000, true}));
      EXPECT_EQ(read_file(dir.path() / "clip.mp4"), body);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
}

// A 416 without Content-Range (Apache, lighttpd) is confirmed by asking for the partial's last
// byte again; that request takes the same road as any other: pinning, redirects, checks.
TEST_F(TransferTest, A416WithoutATotalIsConfirmedThroughTheSameRequestRoad) {
  const std::string body = mp4_bytes(600);
  // The answer to a request for byte 599 alone: one byte long, with "bytes 599-599/600". The
  // variants below each spoil one detail of it.
  FakeAnswer last_byte = partial_content(body, 599, {{"ETag", "\"v\""}});
  FakeAnswer html = last_byte;
  html.headers[0].second = "text/html";
  FakeAnswer two_bytes = last_byte;
  // Without a declared length, only the body itself shows that two bytes came instead of one.
  two_bytes.headers.erase(two_bytes.headers.begin() + 1);  // no Content-Length
  two_bytes.body = body.substr(598);
  FakeAnswer wrong_byte = last_byte;
  wrong_byte.body = "x";
  FakeAnswer other_total = last_byte;
  other_total.headers[2].second = "bytes 599-599/700";
  // The file was replaced by a longer one. A 200 here is no confirmation but the whole new body,
  // and it takes the place of the old partial.
  FakeAnswer changed = ok(mp4_bytes(650), {{"ETag", "\"w\""}});
  struct Case {
    const char* name;
    // The answers that follow the first 416, in order; a redirect adds one.
    std::vector<FakeAnswer> confirmation;
    std::optional<TransferFailureKind> failure;
    bool kept;
  };
  // A 404 during confirmation is treated differently from one on an ordinary request: it fails
  // INTEGRITY and keeps the partial instead of failing UNAVAILABLE and deleting it. Only a
  // redirect to a forbidden address costs the partial here.
  const std::vector<Case> cases = {
      {"redirected, then confirmed", {status(302, {{"Location", "https://cdn.example/last"}}), last_byte}, std::nullopt, false},
      {"redirected to a private address", {status(302, {{"Location", "https://10.0.0.1/last"}})}, TransferFailureKind::UNSAFE, false},
      {"changed: a 200", {changed}, std::nullopt, false},
      {"not a video", {html}, TransferFailureKind::INTEGRITY, true},
      {"more than the byte", {two_bytes}, TransferFailureKind::INTEGRITY, true},
      {"another byte", {wrong_byte}, TransferFailureKind::INTEGRITY, true},
      {"another total", {other_total}, TransferFailureKind::INTEGRITY, true},
      {"another validator", {partial_content(body, 599, {{"ETag", "\"w\""}})}, TransferFailureKind::INTEGRITY, true},
      {"416 again", {status(416)}, TransferFailureKind::INTEGRITY, true},
      {"gone", {status(404)}, TransferFailureKind::INTEGRITY, true},
      {"busy", {status(503)}, TransferFailureKind::TRANSIENT, true},
      {"ticket refused", {status(403)}, TransferFailureKind::AUTHORIZATION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    leave_partial(body, {"\"v\"", 600, ""});
    transport->requests.clear();
    transport->answers.push_back(status(416, {{"ETag", "\"v\""}}));
    for (const FakeAnswer& answer : c.confirmation) transport->answers.push_back(answer);
    bool preserve = false;
    if (c.failure) {
      EXPECT_EQ(kind_of([&] { engine->transfer(command()); }, &preserve), *c.failure);
      EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4"));
      EXPECT_EQ(fs::exists(dir.path() / "clip.mp4.part"), c.kept);
      EXPECT_EQ(fs::exists(dir.path() / "clip.mp4.part.meta"), c.kept);
    } else {
      TransferResult result = engine->transfer(command());
      // After a 200 the result is the new 650-byte body and does not count as resumed; otherwise
      // it is the old partial of 600 bytes and does.
      const std::string expected = c.confirmation.back().status == 200 ? c.confirmation.back().body : body;
      EXPECT_EQ(result, (TransferResult{dir.path() / "clip.mp4", static_cast<std::int64_t>(expected.size()),
                                        c.confirmation.back().status != 200}));
      EXPECT_EQ(read_file(result.path), expected);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    EXPECT_TRUE(transport->answers.empty());
    ASSERT_GE(transport->requests.size(), 2u);
    EXPECT_EQ(transport->header_of(0, "Range"), "bytes=600-");
    // The first request asked for "bytes=600-". Those after it ask for the last byte only, with
    // the stored validator, and the hop after a redirect must repeat both headers.
    for (std::size_t i = 1; i < transport->requests.size(); ++i) {
      EXPECT_EQ(transport->header_of(i, "Range"), "bytes=599-599");
      EXPECT_EQ(transport->header_of(i, "If-Range"), "\"v\"");
      EXPECT_EQ(transport->requests[i].address.to_string(), "93.184.216.34");
    }
    if (c.confirmation.size() == 2) EXPECT_EQ(transport->requests[2].server_name, "cdn.example");
  }
}

// Two threads take part: the transfer runs in the test's own thread and pauses itself from its
// second progress report, while the controller watches the pause and then cancels.
TEST_F(TransferTest, PauseHoldsTheStreamAndCancelEndsItQuickly) {
  reset_engine(4, 100);
  auto pause = std::make_shared<EventFlag>();
  auto cancel = std::make_shared<EventFlag>();
  TransferCommand cmd = command();
  cmd.pause_event = pause;
  cmd.cancel_event = cancel;
  // Atomic because the progress callback increments it while the controller thread reads it.
  std::atomic<int> reports{0};
  cmd.progress = [&](std::int64_t done, std::int64_t) {
    // Pieces are 100 bytes, so the second report leaves 200 on disk, the size the controller
    // checks during the pause.
    if (++reports == 2) pause->set();
    (void)done;
  };
  transport->answers.push_back(ok(mp4_bytes(1000)));
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread controller([&] {
    while (!pause->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports.load(), 2);  // nothing written while paused
    EXPECT_EQ(fs::file_size(dir.path() / "clip.mp4.part"), 200u);
    // The time is taken before the flag is set, so the measured delay covers the whole reaction.
    // The main thread reads it only after the transfer has ended through that cancel.
    cancelled_at = std::chrono::steady_clock::now();
    cancel->set();
  });
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), TransferFailureKind::CANCELLED);
  // Measured before join(), so waiting for the controller does not count towards the delay.
  auto latency = std::chrono::steady_clock::now() - cancelled_at;
  controller.join();
  EXPECT_LT(latency, std::chrono::seconds(2));  // noticed during the pause, not at the end
  // A cancel without keep_partial_event removes partial and checkpoint, unlike the stop that keeps
  // the task in the test further up.
  EXPECT_FALSE(fs::exists(dir.path() / "clip.mp4.part") || fs::exists(dir.path() / "clip.mp4.part.meta"));
}

TEST_F(TransferTest, ALinkInPlaceOfThePartialIsNeverWrittenThrough) {
  write_file(dir.path() / "victim", "precious");
  // The link sits at the name the partial gets from the explicit destination. Opening it in the
  // usual way would write the video into the victim file, so the transfer must fail LOCAL instead.
  fs::create_symlink(dir.path() / "victim", dir.path() / "given.mp4.part");
  TransferCommand cmd = command();
  cmd.destination = dir.path() / "given.mp4";
  transport->answers.push_back(ok(mp4_bytes(100)));
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), TransferFailureKind::LOCAL);
  EXPECT_EQ(read_file(dir.path() / "victim"), "precious");

  // A planted staging link for the metadata is not followed either.
  fs::create_symlink(dir.path() / "victim", dir.path() / "clip.mp4.part.meta.tmp");
  // The answer carries an ETag, so there is a validator to record and the metadata has to be
  // staged under the name where the link lies.
  transport->answers.push_back(ok(mp4_bytes(100), {{"ETag", "\"x\""}}));
  EXPECT_EQ(kind_of([&] { engine->transfer(command()); }), TransferFailureKind::LOCAL);
  EXPECT_EQ(read_file(dir.path() / "victim"), "precious");
}

TEST_F(TransferTest, AnUnsafeEndpointIsRefusedBeforeAnything) {
  // A leftover from an earlier transfer lies ready, and it must survive: the endpoint is refused
  // before the partial is touched or a request is made.
  leave_partial("abc", {"\"v\"", 10, ""});
  TransferCommand cmd = command();
  cmd.ticket_endpoint = "http://transfer.example/api/t";
  EXPECT_EQ(kind_of([&] { engine->transfer(cmd); }), TransferFailureKind::UNSAFE);
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "clip.mp4.part"));
}

}  // namespace
}  // namespace velko::transfers
