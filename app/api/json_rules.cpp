/*
 * Turns untrusted text into checked JSON values and checked values into one fixed byte form.
 * Reading runs in two stages: a SAX handler builds the document and refuses on structure, then
 * validated_json walks the result and applies the size and range limits. Writing goes the other
 * way: validate, dump, wipe the working copy, and hash if a digest is wanted. The parser side
 * reports a refusal as an empty optional, while the functions above it turn that into
 * ProtocolError.
 */
#include "app/api/json_rules.h"

#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/domain/uuid.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace velko::api {

using domain::ProtocolError;

namespace {

// Lengths are counted in code points, not bytes, so the text must be proven valid UTF-8 before it
// is counted.
std::size_t code_points(const std::string& s) {
  if (!text::is_valid_utf8(s)) throw ProtocolError();
  return text::utf8_length(s);
}

// Builds the document itself so that a repeated member name can be refused; nlohmann's own
// DOM parser would keep the last value silently.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(const StrictReadOptions& options) : _options(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    // Fractions, exponents and integers beyond 64 bits all arrive here.
    if (!_options.allow_non_integers) return false;
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  // The duplicate test has to come before operator[], which would create the member and make every
  // name look repeated. The new member holds null until the next value event fills it through
  // _member.
  bool key(string_t& name) override {
    Json& object = *_stack.back();
    if (object.contains(name)) return false;
    _member = &object[name];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json take() { return std::move(_root); }

 private:
  // The stack holds the containers still open, so its size is the level of the arriving value. In
  // [[1]] the outer array stands at 0, the inner at 1 and the number at 2; with max_depth 20, a
  // value inside 21 open containers is refused. Pointers on the stack stay valid because nothing
  // is appended to a parent array while one of its children is open.
  Json* place(Json&& value) {
    if (static_cast<int>(_stack.size()) > _options.max_depth) return nullptr;
    if (_stack.empty()) {
      _root = std::move(value);
      return &_root;
    }
    Json& parent = *_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *_member = std::move(value);
    return _member;
  }
  bool put(Json&& value) { return place(std::move(value)) != nullptr; }
  bool open(Json&& container) {
    Json* slot = place(std::move(container));
    if (slot == nullptr) return false;
    _stack.push_back(slot);
    return true;
  }
  bool close() {
    _stack.pop_back();
    return true;
  }

  // Held by reference, so the options must outlive the handler; read_strict_json keeps both within
  // one call.
  const StrictReadOptions& _options;
  Json _root;
  std::vector<Json*> _stack;
  Json* _member = nullptr;
};

}  // namespace

bool is_canonical_uuid4(std::string_view v) noexcept { return uuid::is_canonical_uuid4(v); }


// Rebuilds containers element by element, passing depth + 1 down, so the recursion ends at the
// first value on level 21.
Json validated_json(const Json& value, int depth) {
  if (depth > MAX_JSON_DEPTH) throw ProtocolError();
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return value;
    case Json::value_t::string:
      if (code_points(value.get_ref<const std::string&>()) > MAX_CANONICAL_BYTES) throw ProtocolError();
      return value;
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < -MAX_JSON_INTEGER || v > MAX_JSON_INTEGER) throw ProtocolError();
      return value;
    }
    // The parser delivers non-negative integers as unsigned and negative ones as signed, so both
    // cases need the range test. 9007199254740991 passes and 9007199254740992 is refused.
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(MAX_JSON_INTEGER)) throw ProtocolError();
      return value;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(validated_json(element, depth + 1));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [name, member] : value.items()) {
        const std::size_t length = code_points(name);
        if (length == 0 || length > 128) throw ProtocolError();
        out[name] = validated_json(member, depth + 1);
      }
      return out;
    }
    default:  // floating-point numbers, binary values, discarded values
      throw ProtocolError();
  }
}

std::string canonical_json_bytes(const Json& value) {
  Json valid = validated_json(value, 0);
  std::string bytes;
  try {
    // nlohmann keeps object members in byte order of their UTF-8 names, which is code-point
    // order; with ensure_ascii off it escapes exactly the minimal set.
    bytes = valid.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    wipe_strings(valid);
    throw ProtocolError();
  }
  // Bodies hold secrets; the working copy goes as soon as it is written.
  wipe_strings(valid);
  // The earlier string limit counts code points, so the written size still needs its own test:
  // 600,000 two-byte characters pass validation but take 1,200,000 bytes here.
  if (bytes.size() > MAX_CANONICAL_BYTES) throw ProtocolError();
  return bytes;
}

// Recurses through arrays and objects and keeps each string's length, so "abc" becomes three zero
// bytes.
void wipe_strings(Json& value) noexcept {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_strings(element);
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw ProtocolError();
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // The high half of each byte goes first, so 0xAF gives "af" and a 32-byte digest gives 64
  // digits.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

std::string stable_body_digest(const Json& body) {
  if (!body.is_object()) throw ProtocolError();
  std::string bytes = canonical_json_bytes(body);
  std::string digest = sha256_hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return digest;
}

// The handler's root may be half built when parsing stops, so it is taken only after success. In
// the parser call, true demands the end of input after the value and false refuses comments.
std::optional<Json> read_strict_json(std::string_view raw, const StrictReadOptions& options) {
  // nlohmann skips a leading byte-order mark on its own; here it makes the text invalid.
  if (raw.size() >= 3 && static_cast<unsigned char>(raw[0]) == 0xEF && static_cast<unsigned char>(raw[1]) == 0xBB &&
      static_cast<unsigned char>(raw[2]) == 0xBF) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  StrictSax sax(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(raw.begin(), raw.end(), &sax, Json::input_format_t::json, true, false);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return sax.take();
}

// The default options already refuse floating-point numbers and excess depth; the second pass adds
// the integer range, the string limit and the rule of 1 to 128 code points for names.
Json strict_json_loads(std::string_view raw) {
  std::optional<Json> value = read_strict_json(raw, StrictReadOptions{});
  if (!value) throw ProtocolError();
  Json valid = validated_json(*value, 0);
  if (!valid.is_object()) throw ProtocolError();
  return valid;
}

}  // namespace velko::api
