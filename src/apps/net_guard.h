#pragma once
// Which peer addresses an app's outgoing request may reach without the
// `net.local` permission: globally routable unicast only. Loopback,
// private, shared (carrier-grade NAT, where cloud metadata services live),
// link-local, documentation, benchmarking, reserved, multicast and broadcast
// ranges are refused, in IPv4 and in IPv6; an IPv6 address that carries an
// IPv4 one (IPv4-mapped, NAT64, 6to4) is judged by the IPv4 address inside.
// Pure functions, safe from any thread.
#include <string>
#include <string_view>

struct sockaddr;

namespace mq::apps {

bool globalUnicast(const sockaddr* addr);
// The same for an address in text form ("127.0.0.1", "::ffff:10.0.0.1",
// with or without IPv6 brackets); false for text that is no address.
bool globalUnicastText(std::string_view ip);
// Whether the text is a literal IPv4 or IPv6 address (brackets allowed).
bool isIPLiteral(std::string_view host);
// The numeric text of a socket address ("10.0.0.1", "::1"); empty when the
// family is neither IPv4 nor IPv6.
std::string addressText(const sockaddr* addr);

}  // namespace mq::apps
