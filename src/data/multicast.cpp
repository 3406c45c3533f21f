// IPv4 multicast of a UDP test. Neither side is told the group: both derive
// it from the control connection's addresses (a.b.c.d becomes 231.b.c.d).
// Peers newer than 5.5.4 both take the client's address; older ones differ
// by side, hence the version rules below.
// Writes run_config.sinhim[1], save_sinhim, save_mc, mc_group.
#include "data/multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/messages.h"
#include "config/run_config.h"

namespace {

constexpr char source_plain[] = " receiving from multicast source %s on group %s\n";
constexpr char source_parse[] = " multicast_source=%s multicast_group=%s\n";

// The last version whose peers build the group from their own sides' rule.
constexpr int old_group_rule = 50504;

// The source address with its first octet replaced by 231.
in_addr group_of(in_addr source)
{
    in_addr group;
    group.s_addr = htonl((ntohl(source.s_addr) & 0x00FFFFFFu) | (231u << 24));
    return group;
}

// The control connection's own address, or with peer its peer's.
in_addr control_address(bool peer)
{
    sockaddr_storage a = {};
    socklen_t len = sizeof a;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    int r = peer ? getpeername(run_config.fd[0], sa, &len) : getsockname(run_config.fd[0], sa, &len);
    if (r < 0) err(peer ? "getpeername" : "getsockname");
    in_addr v4 = {};
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr;
    // An IPv4 peer of a dual-stack server's IPv6 control socket.
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) memcpy(&v4.s_addr, &v6.s6_addr[12], sizeof v4.s_addr);
    return v4;
}

}  // namespace

void multicast_transmitter_setup()
{
    RunConfig& c = run_config;
    if (c.af != AF_INET) err("unsupported AF");
    in_addr local = control_address(false);
    c.save_sinhim.sin_addr = c.sinhim[1].sin_addr;
    // A server facing a new client takes the client's address; every other
    // transmitter its own.
    bool server = c.clientserver && !c.client;
    in_addr source = server && c.irvers > old_group_rule ? control_address(true) : local;
    c.sinhim[1].sin_addr = group_of(source);
    // The option is one byte wide.
    if (setsockopt(c.fd[1], IPPROTO_IP, IP_MULTICAST_TTL, &c.multicast, 1) < 0) err("setsockopt");
}

void multicast_to_unicast()
{
    RunConfig& c = run_config;
    c.save_mc.sin_addr = c.sinhim[1].sin_addr;
    c.sinhim[1].sin_addr = c.save_sinhim.sin_addr;
}

void multicast_to_group()
{
    RunConfig& c = run_config;
    c.sinhim[1].sin_addr = c.save_mc.sin_addr;
}

void multicast_join()
{
    RunConfig& c = run_config;
    if (c.af != AF_INET) err("unsupported AF");
    in_addr peer = control_address(true);
    // A client facing a new server takes its own address; every other
    // receiver the peer's.
    in_addr source = c.client && c.irvers > old_group_rule ? control_address(false) : peer;
    c.mc_group.imr_multiaddr = group_of(source);
    c.mc_group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(c.fd[1], IPPROTO_IP, IP_ADD_MEMBERSHIP, &c.mc_group, sizeof c.mc_group) < 0)
        err("setsockopt");
    if (c.brief < 1) {
        char peer_text[INET_ADDRSTRLEN] = "";
        char group_text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer, peer_text, sizeof peer_text);
        inet_ntop(AF_INET, &c.mc_group.imr_multiaddr, group_text, sizeof group_text);
        print_prefix(stdout);
        printf(parse_form() ? source_parse : source_plain, peer_text, group_text);
    }
}

void multicast_leave()
{
    RunConfig& c = run_config;
    // A server receiver that lost its client has closed the data socket
    // already, and the membership went with it: nothing to leave, and no
    // reason to end a server that serves further clients.
    if (c.fd[1] < 0) return;
    if (c.af != AF_INET) err("unsupported AF");
    if (setsockopt(c.fd[1], IPPROTO_IP, IP_DROP_MEMBERSHIP, &c.mc_group, sizeof c.mc_group) < 0) {
        if (errno == EBADF) return;
        err("setsockopt");
    }
}
