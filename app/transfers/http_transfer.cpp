/*
 * Carries one download from the ticket to the published file. transfer first looks for what an
 * earlier attempt left, a published file or a partial with its metadata, then asks for the
 * remaining bytes and appends them, or starts over when the server sends the whole file.
 * open_final follows redirects itself, and for each hop the host is resolved, its addresses
 * checked and the connection pinned to one of them. Metadata is written before the body, so an
 * attempt that stops midway can be continued. The preserve flag of a TransferFailure decides
 * whether the partial goes to the clean-up at the end of transfer.
 */
#include "app/transfers/http_transfer.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/domain/text.h"
#include "app/transfers/checkpoint_files.h"
#include "app/transfers/download_transport.h"
#include "app/transfers/file_finalizer.h"
#include "app/transfers/posix_files.h"
#include "app/transfers/response_checks.h"
#include "app/transfers/url.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using Kind = TransferFailureKind;

constexpr std::size_t MEDIA_PREFIX_BYTES = 512;
constexpr auto CONTROL_POLL = std::chrono::milliseconds(50);
const char* const USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// Without preserve, a failure raised inside transfer's try block hands the partial to
// remove_unusable_partial.
[[noreturn]] void fail(Kind kind, bool preserve = false) {
  throw TransferFailure(kind, {.preserve_partial = preserve});
}

// The host as the safety rules compare it: lower case, folded, trailing dots removed.
std::string normalized_host(const UrlParts& parts) {
  std::string host = parts.hostname();
  try {
    host = text::case_fold(host);
  } catch (const std::invalid_argument&) {
    fail(Kind::UNSAFE);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Other 3xx codes are not followed; a 304 comes back as the final answer, which transfer refuses
// as UNAVAILABLE.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string response_validator(const HopResponse& response) {
  // The ETag wins over the date. The result is stored in the checkpoint, sent back as If-Range and
  // compared with later answers.
  std::string etag(trim_header_value(response.header("ETag")));
  if (!etag.empty()) return etag;
  return std::string(trim_header_value(response.header("Last-Modified")));
}

std::string name_suffix(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Needs b to be zero or more, as lengths are; a negative b would overflow the subtraction. A sum
  // that does not fit becomes the largest value, so it cannot wrap below a size limit.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

void set_header(HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& entry : headers) {
    // Replaces the entry in place, whatever the case of its name, so a second Range or Host is not
    // sent beside the first.
    if (text::ascii_lower(entry.first) == text::ascii_lower(name)) {
      entry = {name, value};
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Once the file is published the download has succeeded; metadata that cannot be deleted now
// is found and deleted by a later attempt or by discarding the task's partials.
void remove_leftover_metadata(const fs::path& metadata) noexcept {
  try {
    files::remove_if_exists(metadata);
  } catch (const std::system_error&) {
  }
}

// The byte at `position` of the file, the path itself not followed.
char byte_at(const fs::path& path, std::int64_t position) {
  files::Fd fd = files::open_nofollow(path, O_RDONLY);
  char byte = 0;
  for (;;) {
    ssize_t n = ::pread(fd.get(), &byte, 1, static_cast<off_t>(position));
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::throw_errno(errno);
    // The position lies past the end; returning would pass the initial zero off as file content.
    throw std::system_error(std::make_error_code(std::errc::io_error));
  }
}

std::chrono::milliseconds to_millis(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  // Rounds up, so that 0.0004 seconds becomes 1 ms and not 0.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// A 416 that states no total (Apache and lighttpd send none) does not tell whether the partial
// is the whole file. Its last byte is asked for again, under the same If-Range: a 206 must say
// the file is exactly `size` bytes long and hand back the byte the partial ends with. True when
// it does; false when `response` holds a 200, a file that changed, to be downloaded from its
// first byte. Any other answer publishes nothing and keeps the partial.
bool confirm_whole_partial(const HttpTransfer& engine, HopTransport& client, const std::string& request_url,
                           HeaderList headers, const TransferCommand& command, const fs::path& partial,
                           std::int64_t size, const std::string& validator,
                           std::unique_ptr<HopResponse>& response) {
  // Needs a size of at least 1, which transfer ensures by requiring offset > 0. For 1000 bytes the
  // range is "bytes=999-999".
  const std::string last = std::to_string(size - 1);
  set_header(headers, "Range", "bytes=" + last + "-" + last);
  response = engine.open_final(client, request_url, headers);
  const int status = response->status();
  // The response stays open with its body unread, for transfer to stream.
  if (status == 200) return false;
  if (status == 401 || status == 403) fail(Kind::AUTHORIZATION);
  if (status == 429 || status >= 500) fail(Kind::TRANSIENT);
  if (status != 206) fail(Kind::INTEGRITY, true);
  // These checks raise failures that would cost the partial; they are caught and raised again with
  // it kept, since an odd answer here says nothing against the bytes on disk.
  try {
    if (!content_type_allowed(response->header("Content-Type"), command.kind)) fail(Kind::INTEGRITY);
    const std::int64_t total = content_range_total(
        *response, {.expected_start = size - 1, .declared_length = content_length(*response)});
    if (total != size) fail(Kind::INTEGRITY);
  } catch (const TransferFailure&) {
    fail(Kind::INTEGRITY, true);
  }
  const std::string answer_validator = response_validator(*response);
  if (!validator.empty() && !answer_validator.empty() && validator != answer_validator) {
    fail(Kind::INTEGRITY, true);
  }
  // One byte is expected; room for a second shows a body that is too long. read may return less
  // than asked, hence the loop.
  std::uint8_t body[2] = {};
  std::size_t received = 0;
  while (received < sizeof body) {
    const std::size_t length = response->read(std::span<std::uint8_t>(body + received, sizeof body - received));
    if (length == 0) break;
    received += length;
  }
  if (received != 1 || static_cast<char>(body[0]) != byte_at(partial, size - 1)) fail(Kind::INTEGRITY, true);
  response->close();
  return true;
}

}  // namespace

std::string validate_https_public_url(std::string_view value) {
  UrlParts parts;
  try {
    parts = split_url(value);
  } catch (const std::invalid_argument&) {
    fail(Kind::UNSAFE);
  }
  if (parts.scheme != "https" || parts.hostname().empty() || !parts.username().empty() ||
      !parts.password().empty()) {
    fail(Kind::UNSAFE);
  }
  std::string host = normalized_host(parts);
  // normalized_host has removed trailing dots and upper case, so "LOCALHOST." is caught as well.
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    fail(Kind::UNSAFE);
  }
  // Only literal addresses can be judged here; a name is judged by pin_public_url once it is
  // resolved.
  if (auto literal = IPAddress::parse(host); literal && !is_global(*literal)) fail(Kind::UNSAFE);
  return std::string(value);
}

std::vector<std::string> system_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &answers) != 0) {
    throw std::runtime_error("name resolution failed");
  }
  // The set drops duplicates and puts the texts in order, so the same answers lead to the same
  // first address, the one pin_public_url connects to.
  std::set<std::string> texts;
  for (addrinfo* a = answers; a; a = a->ai_next) {
    char buffer[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buffer, sizeof buffer, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      texts.insert(buffer);
    }
  }
  ::freeaddrinfo(answers);
  return {texts.begin(), texts.end()};
}

// _transport stays null when the caller supplied none, while _client always points to a transport;
// validate_connected_peer uses the difference. Connecting gets at most 10 seconds, so with a
// timeout of 30 the reads may wait 30 but the connection only 10.
HttpTransfer::HttpTransfer(HttpTransferOptions options)
    : _transport(options.transport),
      _client(options.transport ? options.transport
                                : std::make_shared<CurlDownloadTransport>(options.ca_bundle)),
      _connect_timeout(std::min(options.timeout_seconds, 10.0)),
      _read_timeout(options.timeout_seconds),
      _max_redirects(options.max_redirects),
      _chunk_size(options.chunk_size),
      _resolver(options.resolver ? options.resolver : Resolver(system_resolver)),
      _address_policy(options.address_policy ? options.address_policy
                                              : AddressPolicy([](const IPAddress& a) { return is_global(a); })) {}

bool HttpTransfer::has_task_checkpoint(const fs::path& output_dir, const std::string& task_id) const {
  // The qualifier is needed: a bare call would find this member again and never return.
  return transfers::has_task_checkpoint(output_dir, task_id);
}

void HttpTransfer::discard_task_checkpoint(const fs::path& output_dir, const std::string& task_id,
                                           const std::string& publication_stem) const {
  transfers::discard_task_checkpoint(output_dir, task_id, publication_stem);
}

PinnedUrl HttpTransfer::pin_public_url(std::string_view value) const {
  validate_https_public_url(value);
  UrlParts parts = split_url(value);
  std::string host = normalized_host(parts);
  std::vector<IPAddress> addresses;
  // An address in the URL needs no lookup but still meets the address policy below.
  if (auto literal = IPAddress::parse(host)) {
    addresses.push_back(*literal);
  } else {
    // Names go to the resolver, the TLS name and the Host header in one spelling; a name
    // outside ASCII would be spelled three ways, so it is not followed.
    for (unsigned char c : host) {
      if (c >= 0x80) fail(Kind::UNSAFE);
    }
    std::vector<std::string> texts;
    try {
      texts = _resolver(host);
    } catch (...) {
      fail(Kind::UNSAFE);
    }
    for (const auto& text_value : texts) {
      auto address = IPAddress::parse(text_value);
      if (!address) fail(Kind::UNSAFE);
      addresses.push_back(*address);
    }
  }
  if (addresses.empty()) fail(Kind::UNSAFE);
  // One refused address rejects the name, even though only the first is used, so the verdict on a
  // host that mixes public and private answers does not depend on their order.
  for (const auto& address : addresses) {
    if (!_address_policy(address)) fail(Kind::UNSAFE);
  }
  const IPAddress& pinned = addresses.front();
  std::string pinned_host = pinned.version() == 6 ? "[" + pinned.to_string() + "]" : pinned.to_string();
  std::optional<int> port = parts.port();
  std::string port_suffix = port && *port != 443 ? ":" + std::to_string(*port) : "";
  // A colon in the host means an IPv6 literal, which needs brackets before a port can follow.
  std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // An empty query or fragment adds nothing to the pinned URL.
  auto unless_empty = [](const std::optional<std::string>& part) {
    return part && !part->empty() ? part : std::nullopt;
  };
  UrlParts pinned_parts{.scheme = parts.scheme,
                        .netloc = pinned_host + port_suffix,
                        .path = parts.path,
                        .query = unless_empty(parts.query),
                        .fragment = unless_empty(parts.fragment),
                        .has_authority = true};
  return PinnedUrl{compose_url(pinned_parts), host_header + port_suffix, pinned};
}

void HttpTransfer::validate_connected_peer(HopResponse& response, const IPAddress& expected_peer) const {
  if (!response.has_network_stream()) {
    // A transport supplied by the caller may answer without a network connection; from the default
    // one such an answer is refused.
    if (_transport) return;
    response.close();
    fail(Kind::UNSAFE);
  }
  std::optional<std::string> text_value = response.peer_address();
  std::optional<IPAddress> peer = text_value ? IPAddress::parse(*text_value) : std::nullopt;
  // Passing the policy is not enough: the peer must be the very address pinned for this hop. An
  // unreadable peer fails too.
  if (!peer || !_address_policy(*peer) || !(*peer == expected_peer)) {
    response.close();
    fail(Kind::UNSAFE);
  }
}

std::unique_ptr<HopResponse> HttpTransfer::open_final(HopTransport& client,
                                                      const std::string& request_url,
                                                      const HeaderList& headers) const {
  std::string current = request_url;
  // With 5 redirects allowed this makes up to 6 requests: the first and one per redirect.
  for (int hop = 0; hop <= _max_redirects; ++hop) {
    // Each hop is resolved and checked anew, so a redirect to a private address is refused before
    // connecting.
    PinnedUrl pin = pin_public_url(current);
    UrlParts parts = split_url(current);
    HeaderList request_headers = headers;
    set_header(request_headers, "Connection", "close");
    set_header(request_headers, "Host", pin.host_header);
    set_header(request_headers, "Referer", parts.scheme + "://" + parts.netloc + "/");

    HopRequest request;
    request.server_name = parts.hostname();
    request.port = parts.port().value_or(443);
    request.target = (parts.path.empty() ? "/" : parts.path) +
                     (parts.query && !parts.query->empty() ? "?" + *parts.query : "");
    request.address = pin.address;
    request.headers = std::move(request_headers);
    request.connect_timeout = to_millis(_connect_timeout);
    request.read_timeout = to_millis(_read_timeout);
    request.chunk_size = _chunk_size;

    std::unique_ptr<HopResponse> response = client.send(request);
    validate_connected_peer(*response, pin.address);
    if (!is_redirect(response->status())) return response;
    std::string location(trim_header_value(response->header("Location")));
    response->close();
    if (location.empty()) fail(Kind::UNAVAILABLE);
    // A relative Location is resolved against the URL that sent it, then held to the same rules as
    // the first.
    current = validate_https_public_url(resolve_reference(current, location));
  }
  fail(Kind::UNSAFE);
}

void HttpTransfer::wait_for_control(const TransferCommand& command) {
  // The keep flag is read after the cancel was seen: a stop that keeps the task sets it first.
  const auto stop_if_cancelled = [&command] {
    if (!command.cancel_event || !command.cancel_event->is_set()) return;
    fail(Kind::CANCELLED, command.keep_partial_event && command.keep_partial_event->is_set());
  };
  stop_if_cancelled();
  // Polls every 50 ms while paused and looks at the cancel each time, so a paused download can
  // still be cancelled. The wait blocks the calling thread.
  while (command.pause_event && command.pause_event->is_set()) {
    stop_if_cancelled();
    std::this_thread::sleep_for(CONTROL_POLL);
  }
}

TransferResult HttpTransfer::transfer(const TransferCommand& command) {
  // Request address.
  std::string endpoint = command.ticket_endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint = validate_https_public_url(endpoint);
  // Trailing slashes are gone, so exactly one joins the ticket, and the percent-encoding keeps a
  // "/" or "?" in it from changing the path.
  const std::string request_url = endpoint + "/" + percent_encode_unreserved(command.ticket.reveal());

  // Clean-ups of this download take along only a reservation its publication could have made.
  auto remove_unusable_partial = [&command](Kind kind, const std::optional<fs::path>& partial) {
    transfers::remove_unusable_partial(command, kind, partial);
  };

  // Destination and checkpoint.
  const std::string checkpoint_stem =
      command.checkpoint_stem.empty() ? command.filename_stem : command.checkpoint_stem;
  // A destination given by the caller is final; the searches for earlier attempts run only without
  // one.
  std::optional<fs::path> destination =
      command.destination ? command.destination : find_checkpoint(command.output_dir, checkpoint_stem);
  if (!destination && !command.destination && !command.checkpoint_stem.empty()) {
    // An earlier attempt published the file and stopped before its metadata went: done.
    std::optional<PublishedCheckpoint> published;
    try {
      published = find_published(command);
      if (published &&
          !validate_media_prefix(files::read_prefix(published->path, MEDIA_PREFIX_BYTES), command.kind)) {
        // A file whose first bytes do not match the kind is not taken as done, and the search goes
        // on.
        published.reset();
      }
    } catch (const std::system_error&) {
      fail(Kind::LOCAL, true);
    }
    if (published) {
      remove_leftover_metadata(published->metadata);
      return TransferResult{published->path, published->size, true};
    }
  }
  if (!destination && !command.checkpoint_stem.empty() && !command.legacy_checkpoint_stem.empty()) {
    if (auto legacy = find_checkpoint(command.output_dir, command.legacy_checkpoint_stem)) {
      try {
        // Moves the older checkpoint to the current stem with its extension kept, so that the
        // search below and later attempts can find it.
        move_checkpoint(*legacy, command.output_dir / safe_filename(checkpoint_stem, name_suffix(*legacy)));
      } catch (const std::system_error&) {
        fail(Kind::LOCAL, true);
      }
      destination = find_checkpoint(command.output_dir, checkpoint_stem);
    }
  }
  std::optional<fs::path> partial;
  std::int64_t offset = 0;
  if (destination) {
    partial = partial_path(*destination);
    // A link standing in for the partial counts as no partial; it is never opened.
    if (files::entry_kind(*partial) == files::EntryKind::regular) offset = files::size_nofollow(*partial);
  }
  TransferCheckpoint checkpoint = read_checkpoint(command, partial);
  // The last build stored no total for a body of no declared length; the announced size stands
  // in for it there, as it does in the checkpoints written now.
  if (checkpoint.total == 0 && !checkpoint.validator.empty() && command.expected_size > 0) {
    checkpoint.total = command.expected_size;
  }
  const std::string validator = command.validator.empty() ? checkpoint.validator : command.validator;
  // Every rewrite of the metadata keeps the reservation it noted: publication fills that name,
  // and a discard finds it while it is empty.
  TransferCheckpoint reservation{.reserved_name = checkpoint.reserved_name};
  auto record = [&](const std::string& validator_value, std::int64_t total) {
    return TransferCheckpoint{validator_value, total, command.candidate_fingerprint, reservation.reserved_name};
  };

  // Existing partial.
  if (offset > 0) {
    // Two known fingerprints that differ mean the partial holds bytes of another candidate;
    // appending would mix two files.
    if (!checkpoint.candidate_fingerprint.empty() && !command.candidate_fingerprint.empty() &&
        checkpoint.candidate_fingerprint != command.candidate_fingerprint) {
      fail(Kind::INTEGRITY, true);
    }
    // A partial without a fingerprint is claimed for this candidate unless the known totals
    // disagree.
    if (checkpoint.candidate_fingerprint.empty() && !command.candidate_fingerprint.empty()) {
      if (checkpoint.total > 0 && command.expected_size > 0 && checkpoint.total != command.expected_size) {
        fail(Kind::INTEGRITY, true);
      }
      try {
        write_checkpoint(*partial, record(validator, checkpoint.total));
      } catch (const std::system_error&) {
        fail(Kind::LOCAL, true);
      }
    }
    // With no validator the server cannot be asked whether the file changed, so the partial is
    // kept only if a recorded total covers it: 500 bytes with total 0 are dropped, with total 1000
    // they stay.
    if (validator.empty() && checkpoint.total < offset) {
      files::remove_if_exists(*partial);
      remove_metadata(command, validator_path(*partial));
      // The reservation is forgotten together with the metadata that noted it, and the download
      // starts at byte 0.
      reservation = {};
      offset = 0;
    }
  }

  // Request.
  HeaderList headers = {
      {"Accept", "*/*"},
      {"Accept-Encoding", "identity"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
      {"Range", "bytes=" + std::to_string(offset) + "-"},
      {"User-Agent", USER_AGENT},
  };
  // With If-Range an unchanged file gives a 206 from offset; a changed one comes whole as a 200,
  // which starts the partial over.
  if (offset > 0 && !validator.empty()) headers.emplace_back("If-Range", validator);

  std::unique_ptr<HopResponse> response;
  try {
    response = open_final(*_client, request_url, headers);
    int status = response->status();
    if (status == 401 || status == 403) fail(Kind::AUTHORIZATION);
    if (status == 404 || status == 410) fail(Kind::UNAVAILABLE);
    if (status == 429 || status >= 500) fail(Kind::TRANSIENT);

    if (status == 416) {
      // Without a stated total the partial's size stands in until the confirmation below.
      const bool total_stated = !trim_header_value(response->header("Content-Range")).empty();
      const std::int64_t server_total = total_stated ? unsatisfied_content_range_total(*response) : offset;
      const std::string answer_validator = response_validator(*response);
      // The partial is whole only if the recorded total, the server's total and its own size
      // agree, for example 1000 each, and the size limit allows it. Validators are compared when
      // both sides have one.
      const bool trusted = partial && destination && offset > 0 && checkpoint.total == offset &&
                           server_total == offset && server_total <= command.max_bytes &&
                           !(!validator.empty() && !answer_validator.empty() && validator != answer_validator);
      if (!trusted) fail(Kind::INTEGRITY, true);
      response->close();
      if (!total_stated && !confirm_whole_partial(*this, *_client, request_url, headers, command, *partial,
                                                  offset, validator, response)) {
        status = response->status();  // a 200: the file changed and comes again from its first byte
      }
    }
    // A status that is still 416 means the partial passed as whole, so no body is read and only
    // the signature is left to check.
    if (status == 416) {
      if (!validate_media_prefix(files::read_prefix(*partial, MEDIA_PREFIX_BYTES), command.kind)) {
        fail(Kind::INTEGRITY, true);
      }
      fs::path final_path = publish_partial(command, *destination, *partial, offset);
      remove_leftover_metadata(validator_path(*partial));
      return TransferResult{final_path, offset, true};
    }
    if (status != 200 && status != 206) fail(Kind::UNAVAILABLE);

    // Accepted answer.
    const std::string content_type = response->header("Content-Type");
    if (!content_type_allowed(content_type, command.kind)) fail(Kind::INTEGRITY);
    const std::string extension = extension_for_content_type(content_type, command.kind);
    // The type picks the extension only for a new download; a continued one keeps the name it has.
    if (!destination) {
      destination = allocate_destination(command.output_dir, checkpoint_stem, extension,
                                         {.reserve_partial = true});
      partial = partial_path(*destination);
      offset = 0;
    }
    // A 200 to a range request carries the file from its first byte, so offset returns to 0 and
    // the open below truncates the partial.
    const bool resumed = offset > 0 && status == 206;
    if (!resumed) offset = 0;
    const std::int64_t declared_length = content_length(*response);
    const std::int64_t range_total =
        status == 206 ? content_range_total(*response, {.expected_start = offset,
                                                        .declared_length = declared_length})
                      : 0;
    if (resumed && checkpoint.total > 0 && range_total != checkpoint.total) fail(Kind::INTEGRITY);
    // The total from Content-Range comes first, then offset plus the body's length: a fresh body
    // of 700 gives 0 + 700. 0 stands for unknown.
    const std::int64_t declared_total =
        range_total > 0 ? range_total : declared_length > 0 ? saturating_add(offset, declared_length) : 0;
    // A limit of 0 or less admits nothing. A declared size over the limit fails before any byte of
    // the body is written.
    if (command.max_bytes <= 0 || declared_total > command.max_bytes) fail(Kind::INTEGRITY);
    const std::string answer_validator = response_validator(*response);
    if (resumed && !validator.empty() && !answer_validator.empty() && validator != answer_validator) {
      fail(Kind::INTEGRITY, true);
    }
    // The old validator is carried on only when resuming; beside a body started afresh it would
    // vouch for a file that may have changed.
    const std::string checkpoint_validator =
        !answer_validator.empty() ? answer_validator : resumed ? validator : std::string();
    // A body of no declared length ends when the server closes the connection, whole or cut
    // short: then only the announced size tells which, and a retry continues a cut one up to it.
    const std::int64_t announced = declared_total > 0 ? 0 : std::max<std::int64_t>(command.expected_size, 0);
    const std::int64_t whole_size = declared_total > 0 ? declared_total : announced;
    // Written when it holds anything: a validator, a total or a reservation.
    write_checkpoint(*partial, record(checkpoint_validator, whole_size));

    // Streaming.
    files::Fd file = files::open_nofollow(
        *partial, resumed ? (O_WRONLY | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC));
    std::int64_t downloaded = offset;
    const std::int64_t progress_total = declared_total > 0 ? declared_total : command.expected_size;
    // The smaller limit rules: 800 announced under a maximum of 1000 stops the body at 800.
    const std::int64_t body_limit = announced > 0 ? std::min(announced, command.max_bytes) : command.max_bytes;
    // At least one byte, since a read into an empty buffer would return 0 and look like the end.
    std::vector<std::uint8_t> piece(std::max<std::size_t>(_chunk_size, 1));
    while (std::size_t length = response->read(piece)) {
      wait_for_control(command);
      // Checked before writing, so this loop does not grow the partial past the limit.
      if (saturating_add(downloaded, static_cast<std::int64_t>(length)) > body_limit) {
        fail(Kind::INTEGRITY);
      }
      files::write_all(file, piece.data(), length);
      downloaded += static_cast<std::int64_t>(length);
      if (command.progress) command.progress(downloaded, progress_total);
      wait_for_control(command);
    }
    file.close();
    response->close();

    // Finishing.
    wait_for_control(command);
    // A body cut short stays for the retry, which continues it.
    if (downloaded < announced) fail(Kind::TRANSIENT);
    if (!validate_media_prefix(files::read_prefix(*partial, MEDIA_PREFIX_BYTES), command.kind)) {
      fail(Kind::INTEGRITY);
    }
    fs::path final_path = publish_partial(command, *destination, *partial, whole_size);
    remove_leftover_metadata(validator_path(*partial));
    return TransferResult{final_path, downloaded, resumed};
  } catch (const TransferFailure& failure) {
    if (response) response->close();
    // Passing the kind lets the clean-up tell a body cut short, which stays for the retry, from a
    // bad one.
    if (!failure.preserve_partial()) remove_unusable_partial(failure.kind(), partial);
    throw;
  } catch (const TransportError&) {
    if (response) response->close();
    // A throw inside a handler leaves the function; the sibling handlers do not see it. The
    // partial is untouched, so a retry can continue it.
    fail(Kind::TRANSIENT);
  } catch (const std::invalid_argument&) {
    if (response) response->close();
    remove_unusable_partial(Kind::INTEGRITY, partial);
    fail(Kind::INTEGRITY);
  } catch (const std::system_error&) {
    if (response) response->close();
    // A file error says nothing against the bytes already written, so the partial is left in
    // place.
    fail(Kind::LOCAL);
  }
}

}  // namespace velko::transfers
