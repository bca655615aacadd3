/*
 * Parses and prints IP addresses and decides whether one is globally reachable. Both versions
 * share one 16-byte array in network byte order; an IPv4 address fills the first four bytes and
 * leaves the rest zero. The version picks the pair of range tables in is_global, and classify then
 * compares leading bits against them. An address that matches no range counts as global, so a
 * range missing from the tables is let through.
 */
#include "app/transfers/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace velko::transfers {
namespace {

// A block of addresses: the first `bits` bits of prefix, in network byte order. Prefix bytes not
// written in a table entry are zero.
struct Range {
  std::array<std::uint8_t, 16> prefix;
  int bits;
};

bool in_range(const std::array<std::uint8_t, 16>& bytes, const Range& range) {
  int full = range.bits / 8;
  if (std::memcmp(bytes.data(), range.prefix.data(), full) != 0) return false;
  int rest = range.bits % 8;
  // Needed before bytes[full] is read: a /128 range makes full 16, one past the end of the array.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (bytes[full] & mask) == (range.prefix[full] & mask);
}

// Ranges marked "not globally reachable" in the special-purpose registries, plus
// multicast and the limited broadcast address, which a download never needs.
const Range IPV4_NOT_GLOBAL[] = {
    {{0, 0, 0, 0}, 8},          {{10, 0, 0, 0}, 8},       {{100, 64, 0, 0}, 10},
    {{127, 0, 0, 0}, 8},        {{169, 254, 0, 0}, 16},   {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},       {{192, 0, 2, 0}, 24},     {{192, 88, 99, 0}, 24},
    {{192, 168, 0, 0}, 16},     {{198, 18, 0, 0}, 15},    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},     {{224, 0, 0, 0}, 4},      {{240, 0, 0, 0}, 4},
    {{255, 255, 255, 255}, 32},
};
// Inside 192.0.0.0/24 these two are globally reachable.
const Range IPV4_GLOBAL_EXCEPTIONS[] = {{{192, 0, 0, 9}, 32}, {{192, 0, 0, 10}, 32}};

// The ::ffff:0:0/96 entry covers every IPv4-mapped address, so even the mapped form of a global
// IPv4 address is not global.
const Range IPV6_NOT_GLOBAL[] = {
    {{}, 128},                                                   // ::/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},     // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},            // ::ffff:0:0/96
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},                           // 64:ff9b:1::/48
    {{0x01, 0x00}, 64},                                          // 100::/64
    {{0x20, 0x01, 0x00, 0x00}, 23},                              // 2001::/23
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                              // 2001:db8::/32
    {{0x20, 0x02}, 16},                                          // 2002::/16
    {{0x3f, 0xff, 0x00}, 20},                                    // 3fff::/20
    {{0x5f, 0x00}, 16},                                          // 5f00::/16
    {{0xfc}, 7},                                                 // fc00::/7
    {{0xfe, 0x80}, 10},                                          // fe80::/10
    {{0xfe, 0xc0}, 10},                                          // fec0::/10 (old site-local)
    {{0xff}, 8},                                                 // multicast
};
// All of these lie inside the blocked 2001::/23. The /28 entries end in the middle of a byte:
// 2001:20::/28 spans 2001:20 to 2001:2f.
const Range IPV6_GLOBAL_EXCEPTIONS[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // 2001:1::1
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},  // 2001:1::2
    {{0x20, 0x01, 0x00, 0x03}, 32},                                       // 2001:3::/32
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                           // 2001:4:112::/48
    {{0x20, 0x01, 0x00, 0x20}, 28},                                       // 2001:20::/28
    {{0x20, 0x01, 0x00, 0x30}, 28},                                       // 2001:30::/28
};

template <std::size_t N, std::size_t M>
bool classify(const std::array<std::uint8_t, 16>& bytes, const Range (&blocked)[N],
              const Range (&exceptions)[M]) {
  for (const auto& range : exceptions) {
    if (in_range(bytes, range)) return true;
  }
  for (const auto& range : blocked) {
    if (in_range(bytes, range)) return false;
  }
  return true;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  IPAddress address;
  // A colon occurs in every IPv6 text and in no dotted-decimal one, so it settles the family.
  if (copy.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
    address._version = 4;
    // in_addr already holds network byte order, so no swap is needed. The other twelve bytes stay
    // zero, which the defaulted operator== relies on because it compares all sixteen.
    std::memcpy(address._bytes.data(), &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  address._version = 6;
  std::memcpy(address._bytes.data(), &v6, 16);
  return address;
}

IPAddress IPAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IPAddress address;
  address._version = 4;
  std::memcpy(address._bytes.data(), bytes.data(), 4);
  return address;
}

IPAddress IPAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IPAddress address;
  address._version = 6;
  address._bytes = bytes;
  return address;
}

std::string IPAddress::to_string() const {
  // INET6_ADDRSTRLEN is sized for the longest IPv6 text, so dotted decimal fits too.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(_version == 4 ? AF_INET : AF_INET6, _bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_global(const IPAddress& address) {
  if (address.version() == 4) {
    return classify(address.bytes(), IPV4_NOT_GLOBAL, IPV4_GLOBAL_EXCEPTIONS);
  }
  return classify(address.bytes(), IPV6_NOT_GLOBAL, IPV6_GLOBAL_EXCEPTIONS);
}

}  // namespace velko::transfers
