/*
 * Fetches the service's announcement with a GET request and returns its text with runs of
 * whitespace collapsed. The answer streams into a sink that stops the transfer on a bad status, a
 * wrong media type or too many bytes, and its flags then choose the error the caller sees. A
 * complete body goes through a strict JSON read and field checks before its text is used. An
 * answer that breaks the contract raises ProtocolError; a closed client, a failed transfer or a
 * status other than 200 raises NETWORK_UNSTABLE.
 */
#include "app/api/velko_client.h"

#include "app/domain/errors.h"
#include "app/domain/text.h"

#include <cmath>

namespace velko::api {

using domain::ClientError;
using domain::ErrorCode;
using domain::ProtocolError;

namespace {

// Returning false from either callback stops the transfer, and StoppedBySink alone does not say
// why, so the two flags keep the reason for announcement() to read.
class AnnouncementSink final : public net::HttpResponseSink {
 public:
  bool on_head(const net::HttpResponseHead& head) override {
    if (head.status != 200) {
      bad_status = true;
      return false;
    }
    if (head.media_type() != "application/json") {
      refused = true;
      return false;
    }
    return true;
  }
  bool on_body(std::string_view chunk) override {
    // The size is tested before appending, so body stays within the limit even when a single chunk
    // is larger than all of it.
    if (body.size() + chunk.size() > MAX_ANNOUNCEMENT_BYTES) {
      refused = true;
      return false;
    }
    body.append(chunk);
    return true;
  }

  bool bad_status = false;
  bool refused = false;
  std::string body;
};

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Json VelkoApiClient::_strict_announcement_json(std::string_view raw) {
  std::optional<Json> value = read_strict_json(raw, StrictReadOptions{.max_depth = 32, .allow_non_integers = true});
  // Exactly three members together with the three names leaves no room for an extra key.
  if (!value || !value->is_object() || value->size() != 3 || !value->contains("id") || !value->contains("content") ||
      !value->contains("updated_at")) {
    throw ProtocolError();
  }
  return std::move(*value);
}

std::string VelkoApiClient::announcement() {
  if (_closed.load()) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
  net::HttpRequest request;
  request.method = "GET";
  request.url = _settings.origin() + std::string(ANNOUNCEMENT_PATH);
  request.headers.emplace_back("Accept", "application/json");
  // Rounding up keeps a tiny positive timeout from becoming zero: 0.0004 s is 0.4 ms and is sent
  // as 1 ms.
  request.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(_settings.timeout_seconds() * 1000.0)));
  request.write_timeout = request.connect_timeout;
  request.read_timeout = request.connect_timeout;

  AnnouncementSink sink;
  const net::HttpResult result = _transport->send(request, sink);
  if (result == net::HttpResult::StoppedBySink && sink.bad_status) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
  if (result == net::HttpResult::StoppedBySink && sink.refused) throw ProtocolError();
  if (result != net::HttpResult::Completed) throw ClientError(ErrorCode::NETWORK_UNSTABLE);

  const Json payload = _strict_announcement_json(sink.body);
  const Json& content = payload.at("content");
  const Json& id = payload.at("id");
  const Json& updated_at = payload.at("updated_at");
  if (!content.is_string()) throw ProtocolError();
  const auto& text = content.get_ref<const std::string&>();
  // The limit counts characters, not bytes. The local variable does not hide the namespace,
  // because a name before :: is looked up only among namespaces and types.
  if (text::utf8_length(text) > MAX_ANNOUNCEMENT_CHARS || holds_nul(text)) throw ProtocolError();
  // is_number_integer is false for booleans and for 1.0; a negative id is number_integer.
  if (!id.is_number_integer() || (id.is_number_unsigned() ? false : id.get<std::int64_t>() < 0)) throw ProtocolError();
  if (!updated_at.is_null()) {
    if (!updated_at.is_string()) throw ProtocolError();
    const auto& stamp = updated_at.get_ref<const std::string&>();
    if (text::utf8_length(stamp) > 64 || holds_nul(stamp)) throw ProtocolError();
  }

  // Words are joined by single spaces with none at the ends, so " a \n b " gives "a b" and a text
  // of whitespace alone gives an empty string.
  std::string collapsed;
  for (const auto& word : text::split_whitespace(text)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed.append(word);
  }
  return collapsed;
}

}  // namespace velko::api
