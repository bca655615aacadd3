#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::transfers {

// One IPv4 or IPv6 address. Addresses of different versions never compare equal, so an
// IPv4 address is not equal to its IPv4-mapped IPv6 form.
class IPAddress {
 public:
  // Accepts dotted-decimal IPv4 or standard IPv6 text only; anything else is no address.
  static std::optional<IPAddress> parse(std::string_view text);
  static IPAddress v4(std::array<std::uint8_t, 4> bytes);
  static IPAddress v6(std::array<std::uint8_t, 16> bytes);

  int version() const { return _version; }
  // Four meaningful bytes for IPv4, sixteen for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return _bytes; }
  // Canonical text: dotted decimal, or the compressed lower-case IPv6 form.
  std::string to_string() const;

  bool operator==(const IPAddress&) const = default;

 private:
  IPAddress() = default;
  int _version = 4;
  std::array<std::uint8_t, 16> _bytes{};
};

// True when the address lies outside every special-purpose range that is not globally
// reachable (private, loopback, link-local, shared, documentation, reserved, multicast ...).
bool is_global(const IPAddress& address);

}  // namespace velko::transfers
