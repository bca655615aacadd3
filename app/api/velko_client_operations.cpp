/*
 * Turns each account and analysis call into a JSON body, posts it to the named operation and hands
 * the answer to the matching parser. Arguments that are checked here are checked before any body
 * is built, so a bad one raises ProtocolError without a request being sent. Request and answer
 * both live in wiping holders, and the parsers build the returned records before those holders are
 * destroyed. Whether a credential was given is passed on to most parsers, so they can read the
 * answer in that light.
 */
#include "app/api/velko_client.h"

#include "app/api/contracts.h"
#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/domain/uuid.h"

namespace velko::api {

using domain::ProtocolError;

namespace {

// A text of `min`..`max` characters without U+0000.
bool text_within(const std::string& s, std::size_t min, std::size_t max) {
  // UTF-8 validity comes first, since the character count below has a meaning only for well-formed
  // text. The bounds are in characters, so 128 two-byte letters still fit a maximum of 128.
  if (!text::is_valid_utf8(s) || s.find('\0') != std::string::npos) return false;
  const std::size_t n = text::utf8_length(s);
  return n >= min && n <= max;
}

// Without a credential the key is left out altogether rather than sent as null or as an empty
// string.
void add_token(Json& body, const std::optional<domain::SessionCredential>& credential) {
  if (credential) body["session_token"] = credential->reveal();
}

// Request and answer bodies carry passwords, tokens, tickets and receipts in the clear; their
// bytes are wiped once the call is over, whichever way it ends.
struct WipedJson {
  // Callers fill this through a reference named body. It has to stay a reference: a copy would
  // hold its own strings, which the destructor here does not reach.
  Json value = Json::object();
  ~WipedJson() { wipe_strings(value); }
};

}  // namespace

void VelkoApiClient::_validate_version(const std::string& client_version) {
  // Shared by the calls that send client_version; logout and release send none and skip it.
  if (!is_client_version(client_version)) throw ProtocolError();
}

domain::LoginSession VelkoApiClient::login(const std::string& email, const std::string& password,
                                           const std::string& client_version) {
  // Only a rough shape test: 3 to 255 characters with an '@' somewhere, so "a@b" passes and "ab"
  // does not.
  if (!text_within(email, 3, 255) || email.find('@') == std::string::npos) throw ProtocolError();
  if (!text_within(password, 1, 128)) throw ProtocolError();
  _validate_version(client_version);
  WipedJson request;
  Json& body = request.value;
  body["email"] = email;
  body["password"] = password;
  body["client_version"] = client_version;
  // The answer is put straight into a holder, so it is wiped even when the parser on the next line
  // throws.
  WipedJson answer{_post("login", body)};
  return parse_login(answer.value);
}

void VelkoApiClient::logout(const domain::SessionCredential& credential) {
  WipedJson request;
  Json& body = request.value;
  body["session_token"] = credential.reveal();
  WipedJson answer{_post("logout", body)};
  parse_logout(answer.value);
}

domain::AccountSnapshot VelkoApiClient::bootstrap(const domain::MachineDigest& machine_digest,
                                                  const std::string& client_version,
                                                  const std::optional<domain::SessionCredential>& credential) {
  _validate_version(client_version);
  WipedJson request;
  Json& body = request.value;
  body["machine_digest"] = machine_digest.reveal();
  body["client_version"] = client_version;
  body["platform"] = "windows";
  add_token(body, credential);
  WipedJson answer{_post("bootstrap", body)};
  // The flag tells the parser whether this request carried a session token.
  return parse_bootstrap(answer.value, credential.has_value());
}

domain::AnalysisResult VelkoApiClient::analyze(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                               const std::string& material, const std::string& client_version,
                                               const std::optional<domain::SessionCredential>& credential) {
  _validate_version(client_version);
  if (!text_within(material, 1, 20000)) throw ProtocolError();
  WipedJson request;
  Json& body = request.value;
  body["request_id"] = request_id;
  body["machine_digest"] = machine_digest.reveal();
  body["material"] = material;
  body["client_version"] = client_version;
  add_token(body, credential);
  // The id goes into the body and also to _post as a separate argument; the parser receives it
  // once more, together with the answer.
  WipedJson answer{_post("analyze", body, request_id)};
  return parse_analysis(answer.value, request_id, credential.has_value());
}

domain::AnalysisRelease VelkoApiClient::release(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                                const domain::AnalysisReceipt& analysis_receipt,
                                                const std::optional<domain::SessionCredential>& credential) {
  // Here the id only has to be 1 to 64 characters long; the UUID form is demanded by resume alone.
  if (!text_within(request_id, 1, 64)) throw ProtocolError();
  WipedJson request;
  Json& body = request.value;
  body["machine_digest"] = machine_digest.reveal();
  body["request_id"] = request_id;
  body["analysis_receipt"] = analysis_receipt.reveal();
  add_token(body, credential);
  WipedJson answer{_post("release", body, request_id)};
  return parse_release(answer.value, credential.has_value());
}

domain::AnalysisResult VelkoApiClient::resume(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                              const domain::TransferTicket& recovery_ticket,
                                              const std::string& client_version,
                                              const std::optional<domain::SessionCredential>& credential) {
  _validate_version(client_version);
  // Reads as a UUID and is written exactly in its canonical form; the version is not tested.
  const auto canonical = uuid::parse_uuid(request_id);
  // Comparing with the canonical form refuses other spellings of the same UUID, such as one
  // wrapped in braces, so the id sent is the very text the caller holds.
  if (!canonical || *canonical != request_id) throw ProtocolError();
  const std::string& ticket_value = recovery_ticket.reveal();
  if (!text_within(ticket_value, 1, 8192)) throw ProtocolError();
  WipedJson request;
  Json& body = request.value;
  // This operation names the id analysis_request_id, where analyze and release use request_id. It
  // is also not handed to _post separately, though parse_analysis still gets it.
  body["analysis_request_id"] = request_id;
  body["machine_digest"] = machine_digest.reveal();
  body["recovery_ticket"] = ticket_value;
  body["client_version"] = client_version;
  add_token(body, credential);
  WipedJson answer{_post("resume", body)};
  return parse_analysis(answer.value, request_id, credential.has_value());
}

}  // namespace velko::api
