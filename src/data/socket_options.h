// Socket options of the streams: the options in their fixed order, the
// maximum segment size of -M, socket timeouts and the window read-back.
#pragma once

#include <sys/socket.h>

// The socket address length of the family in use (err "unsupported AF").
socklen_t addr_len();

// Binds stream i's socket to its local address, with SO_REUSEADDR first,
// except on a unicast UDP data socket: two such sockets on one port would
// each get a share of the datagrams. Multicast receivers still share their
// group's port. Returns bind's result.
int bind_stream(int i);

// The bind of stream i (err "bind"), unless a data socket was bound before
// the request was agreed (pre_bound); on a data stream then the windows of
// -w, IP_TOS of -c and, on a transmitter, TCP_NODELAY of -D (with the
// "nodelay" reason line on the last stream when not brief).
void set_stream_options(int i);

// SO_DEBUG of -d (the value of options) on data stream i; a failure is
// reported and the set-up goes on.
void set_debug_option(int i);

// -M on transmitting data stream i: the warning, then TCP_MAXSEG. True when
// the kernel refused the size with EINVAL: it is tried again on the socket
// once listening or connected.
bool start_mss(int i);

// TCP_MAXSEG on socket s: true when set, false when refused with EINVAL;
// with last, that refusal is fatal too. Any other failure is fatal.
bool try_mss(int s, bool last);

// The socket timeouts of data stream i: a server transmitter's TCP writes
// are bounded by the idle-data maximum, a receiving client's reads (TCP or
// UDP) by the handshake deadline plus a rate limit's gap (not with -i).
void set_stream_timeouts(int i);

// Reads the windows of stream i back into sendwinval and rcvwinval, warns
// on a data stream when one is below 0.98 of the request, prints the
// windows line on the last stream when not brief, and keeps the first
// socket's windows in origsendwin and origrcvwin.
void read_back_windows(int i);
