#include "networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace serve {

namespace {

// Keeps the first BITS bits of the BYTES-long address.
void keep_prefix(unsigned char *raw, size_t bytes, unsigned bits)
{
    // Each byte keeps min(8, bits left) of its high bits. With 20 bits over 4 bytes that is 8, 8,
    // 4 and 0: 0xff00 >> 4 is 0xff0, whose low byte 0xf0 keeps the top four bits; kept 8 gives
    // 0xff and kept 0 gives 0x00.
    for (size_t i = 0; i < bytes; i++) {
        unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * (unsigned)i : 0;
        raw[i] &= (unsigned char)(0xff00u >> kept);
    }
}

bool in_v4(const unsigned char *raw, unsigned a, unsigned b, unsigned bits)
{
    uint32_t value = (uint32_t)raw[0] << 24 | (uint32_t)raw[1] << 16 | (uint32_t)raw[2] << 8 | raw[3];
    uint32_t net = (uint32_t)a << 24 | (uint32_t)b << 16;
    uint32_t mask = bits ? ~0u << (32 - bits) : 0;
    return (value & mask) == net;
}

} // namespace

std::string address_text(const struct sockaddr *address)
{
    // "?" is what comes back for a null address or any family other than IPv4 and IPv6.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in *)address)->sin_addr, text, sizeof text);
    } else if (address && address->sa_family == AF_INET6) {
        const in6_addr &a = ((const sockaddr_in6 *)address)->sin6_addr;
        // The IPv4 address sits in the mapped address's last four bytes.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

std::string canonical_address(const std::string &text)
{
    sockaddr_in v4 = {};
    sockaddr_in6 v6 = {};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return address_text((sockaddr *)&v4);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return address_text((sockaddr *)&v6);
    }
    return "";
}

std::string network_of(const std::string &address, unsigned v4_bits, unsigned v6_bits)
{
    unsigned char raw[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
        keep_prefix(raw, 4, v4_bits);
        inet_ntop(AF_INET, raw, text, sizeof text);
        return std::string(text) + "/" + std::to_string(v4_bits);
    }
    if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
        keep_prefix(raw, 16, v6_bits);
        inet_ntop(AF_INET6, raw, text, sizeof text);
        return std::string(text) + "/" + std::to_string(v6_bits);
    }
    return address;
}

bool private_address(const std::string &address)
{
    unsigned char raw[16];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1)
        return in_v4(raw, 127, 0, 8) || in_v4(raw, 10, 0, 8) || in_v4(raw, 172, 16, 12) || in_v4(raw, 192, 168, 16) ||
               in_v4(raw, 169, 254, 16) || in_v4(raw, 100, 64, 10);
    if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
        in6_addr a;
        memcpy(&a, raw, sizeof a);
        // (raw[0] & 0xfe) == 0xfc matches fc00::/7, the IPv6 unique local range.
        return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || (raw[0] & 0xfe) == 0xfc;
    }
    return false;
}

} // namespace serve
