/*
 * Decides whether a peer address is globally reachable unicast. IPv4 addresses, kept in host byte
 * order, are tested against a table of prefixes. IPv6 addresses that embed an IPv4 host are
 * unwrapped and tested the same way; all others must fall in 2000::/3, outside a few refused
 * blocks. Text forms drop IPv6 brackets and go through inet_pton.
 */
#include "apps/net_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace mq::apps {
namespace {

// A prefix in host byte order with its host bits zero, and its length in bits.
struct V4Range {
  uint32_t net;
  int bits;
};

constexpr uint32_t v4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// Every IPv4 block that is not globally reachable unicast.
constexpr V4Range kV4Blocked[] = {
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
};

bool globalV4(uint32_t a) {
  for (auto& r : kV4Blocked) {
    uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.net) return false;
  }
  return true;
}

uint32_t v4At(const uint8_t* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

bool globalV6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // These are the prefixes ::ffff:0:0/96 and 64:ff9b::/96; the IPv4 host is the last four bytes.
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return globalV4(v4At(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return globalV4(v4At(b + 2));  // 6to4 carries its IPv4 host
  // Global unicast is 2000::/3; everything else (loopback, unspecified,
  // IPv4-compatible, unique-local, link-local, multicast) is refused.
  if ((b[0] & 0xe0) != 0x20) return false;
  // A third byte of 0x00 or 0x01 covers 2001:0000 through 2001:01ff.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;                  // 2001::/23 protocol assignments, Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32 documentation
  if (b[0] == 0x3f && (b[1] & 0xf0) == 0xf0) return false;                         // 3fff::/20 documentation
  return true;
}

// Brackets are stripped only when both are present; "[::1" stays as it is and then fails to parse.
std::string_view unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

bool globalUnicast(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // ntohl puts the address in the host order that the table uses.
    return globalV4(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return globalV6(in6->sin6_addr.s6_addr);
  }
  return false;
}

bool globalUnicastText(std::string_view ip) {
  // The text is copied into a std::string because inet_pton needs NUL-terminated text.
  std::string text(unbracket(ip));
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return globalV4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return globalV6(a6.s6_addr);
  return false;
}

bool isIPLiteral(std::string_view host) {
  std::string text(unbracket(host));
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

std::string addressText(const sockaddr* addr) {
  // The buffer is sized for the longest IPv6 text; an inet_ntop failure also yields the empty
  // result.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr && addr->sa_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf))
    return buf;
  if (addr && addr->sa_family == AF_INET6 &&
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf))
    return buf;
  return {};
}

}  // namespace mq::apps
