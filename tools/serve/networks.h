// Where a connection comes from, as the per-network bounds count it.
#pragma once
#include <sys/socket.h>

#include <string>

namespace serve {

// The address as text; an IPv4 address that reaches an IPv6 socket (::ffff:a.b.c.d) as IPv4.
std::string address_text(const struct sockaddr *address);

// TEXT as address_text writes it when it is a numeric IPv4 or IPv6 address, else "".
std::string canonical_address(const std::string &text);

// The network of a canonical ADDRESS: its first V4_BITS (IPv4) or V6_BITS (IPv6) bits, as
// "198.51.100.0/24" or "2001:db8:1:2::/64".
std::string network_of(const std::string &address, unsigned v4_bits, unsigned v6_bits);

// True for an address of a private network, where each address is one machine: loopback, the
// private and shared IPv4 ranges, link-local, IPv6 unique local.
bool private_address(const std::string &address);

} // namespace serve
