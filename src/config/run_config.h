// The one process-wide record of every setting and run-time counter.
// Every step of the program reads and writes these fields directly.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

inline constexpr int MAXSTREAM = 128;        // data streams at most
inline constexpr int MAXUDPBUFLEN = 65507;   // largest UDP datagram payload
inline constexpr int TCP_DEFAULT_BUFLEN = 65536;  // -l when not given: TCP
inline constexpr int UDP_DEFAULT_BUFLEN = 8192;   // UDP unicast
inline constexpr int MINUDPBUFLEN = 5;       // smallest UDP datagram payload
inline constexpr uint32_t RATE_UNLIMITED = 0xFFFFFFFFu;
inline constexpr uint64_t NBUF_UNLIMITED = 2147483647u;  // "until the time limit"
// Gap histogram of --pacing sleep: nanoseconds, 128 steps per power of two.
inline constexpr int PACE_GAP_BUCKETS = 128 + 57 * 128;
// Largest --udp-batch: UDP_SEGMENT takes at most 64 segments a send.
inline constexpr int MAXUDPBATCH = 64;
// How a transfer's datagrams are batched (run_config.batch_method).
inline constexpr int BATCH_SINGLE = 0;
inline constexpr int BATCH_GSO = 1;
inline constexpr int BATCH_MMSG = 2;

// Bits of run_config.format, set by the -f keywords.
inline constexpr uint32_t FMT_XMITSTATS = 1;
inline constexpr uint32_t FMT_DEBUGINTERVAL = 2;
inline constexpr uint32_t FMT_RUNNINGTOTAL = 4;
inline constexpr uint32_t FMT_NODROPS = 8;        // "-drops"
inline constexpr uint32_t FMT_NOPERCENTLOSS = 16; // "-percentloss"
inline constexpr uint32_t FMT_DEBUGPOLL = 32;
inline constexpr uint32_t FMT_PARSE = 64;
inline constexpr uint32_t FMT_DEBUGMTU = 128;
inline constexpr uint32_t FMT_JSON = 256;      // "json": every line as a JSON object
inline constexpr uint32_t FMT_TCPINFO = 512;   // "tcpinfo": TCP_INFO figures
inline constexpr uint32_t FMT_UDPSTATS = 1024; // "udpstats": datagram figures (its own key)
// Bits that shape only this process's own output: never sent in the
// parameter line's format (a server adopts that for its own lines) and
// never adopted from one.
inline constexpr uint32_t FMT_LOCAL_ONLY = FMT_JSON | FMT_TCPINFO | FMT_UDPSTATS;

// -fudpstats: the reorder window of each stream, in datagrams (a multiple
// of 64), and the log-linear buckets of the one-way delay histogram.
inline constexpr int UDP_WINDOW = 1024;
// With -fudpstats a data datagram carries its count (bytes 24..31) from
// this length on, and its send time (bytes 32..39) from the next.
inline constexpr int UDP_COUNT_MIN_BUFLEN = 32;
inline constexpr int UDP_STAMP_MIN_BUFLEN = 40;
inline constexpr int DELAY_BUCKETS = 32 + 59 * 32;

// One stream's reorder window: bit (n mod UDP_WINDOW) of seen tells whether
// datagram n arrived, for n from next - UDP_WINDOW to next - 1.
struct UdpWindow {
    uint64_t next;                      // one above the highest datagram number seen
    uint64_t seen[UDP_WINDOW / 64];
};

// Datagram figures of a UDP receiver (-fudpstats). The receive loop writes
// them, sigalarm reads them whole for the interval lines.
struct UdpCounts {
    uint64_t received;      // distinct datagrams that arrived
    uint64_t lost;          // left a window without arriving
    uint64_t out_of_order;  // arrived after a datagram sent later, inside the window
    uint64_t duplicates;    // another copy of a datagram inside the window
    uint64_t late;          // arrived after leaving the window (counted lost before)
    uint64_t missing;       // not arrived, still inside a window
};

// The figures of a final UDP line, this side's or scanned from the server's.
struct UdpSummary {
    uint64_t received;
    uint64_t lost;
    uint64_t out_of_order;
    uint64_t duplicates;
    uint64_t late;
    int timed;              // the delay figures below are known
    double jitter_ms;
    double p50_ms;
    double p99_ms;
    double max_ms;
};

// One worker process's counters in the shared mapping made before the
// workers are forked; a cache line each, so two workers never write the
// same line. The worker stores them whole with atomic 64-bit stores; the
// main process (its SIGALRM handler too) reads them with atomic loads.
struct alignas(64) WorkerSlot {
    uint64_t nbytes;    // bytes the worker has moved
    uint64_t numcalls;  // its data read and write calls
    uint64_t error;     // errno of the call that ended its loop, 0 none
    uint64_t omit_nbytes;    // --omit: its nbytes, numCalls and CPU time at the
    uint64_t omit_numcalls;  // end of the omitted seconds (all 0 if it never got there)
    uint64_t omit_utime_us;
    uint64_t omit_stime_us;
};
static_assert(sizeof(WorkerSlot) == 64);

struct RunConfig {
    // Version.
    int vers_major = 5;
    int vers_minor = 5;
    int vers_delta = 5;
    int ivers = 0;          // own version integer, set at start
    int rvers_major = 0;    // the peer's version, once known
    int rvers_minor = 0;
    int rvers_delta = 0;
    int irvers = 0;         // the peer's version integer

    // Role and mode.
    int trans = 1;             // 1 transmit, 0 receive (-t, -r)
    int clientserver = 0;      // a control connection exists
    int client = 0;            // client side of the control connection
    int start_idx = 1;         // first stream the stream loop handles
    int stream_idx = 0;        // stream being set up or served
    int inetd = 0;             // started by inetd: descriptor 0 is the control connection
    int oneshot = 0;           // serve one client, then exit (-1)
    int nofork = 0;            // --nofork
    int single_threaded = 0;   // --single-threaded
    int force_server = 0;      // -Sf
    int pass_ctlport = 0;      // -SP
    int no3rd = 0;             // --no3rdparty
    int thirdparty = 0;        // -3: run started by a server for a third party request
    const char* host3 = nullptr;  // third party host
    int traceroute = 0;        // -xt
    int reverse = 0;           // -F
    int retry_server = 0;      // -a
    int num_connect_tries = 0; // connect calls made so far

    // Addressing and ports.
    char* host = nullptr;      // client: host argument past ctl_addr/; server: hostbuf
    int af = 0;                // address family in use
    int domain = 0;            // socket domain, always equal to af
    int explicitaf = 0;        // -4 or -6 given
    uint16_t port = 0;         // first data port (-p)
    uint16_t ctlport = 0;      // control port (-P)
    addrinfo* stream_addrs[MAXSTREAM + 1] = {};  // resolved addresses per stream
    const addrinfo* ctl_addr = nullptr;  // client: the entry of stream_addrs[0] tried or connected
    in_addr clientaddr = {};   // a server's client (IPv4)
    in6_addr clientaddr6 = {}; // a server's client (IPv6)
    uint32_t clientscope6 = 0; // scope id of clientaddr6
    sockaddr_storage frominet = {};  // peer of the last accept
    int fromlen = 0;
    int nfd = 0;               // descriptor of the last accept
    sockaddr_in sinme[MAXSTREAM + 1] = {};
    sockaddr_in sinhim[MAXSTREAM + 1] = {};
    sockaddr_in6 sinme6[MAXSTREAM + 1] = {};
    sockaddr_in6 sinhim6[MAXSTREAM + 1] = {};
    const char* bind_addr = nullptr;  // local address of a client's or classic side's sockets (--bind)
    in_addr bind_in = {};      // bind_addr as IPv4
    in6_addr bind_in6 = {};    // bind_addr as IPv6
    uint16_t cport = 0;        // first local port of the data streams a client connects, 0 any (--cport)
    int mc_param = 0;          // -m value
    uint8_t multicast = 0;     // multicast TTL, 0 unicast
    ip_mreq mc_group = {};
    sockaddr_in save_mc = {};
    sockaddr_in save_sinhim = {};

    // Transfer settings.
    int buflen = TCP_DEFAULT_BUFLEN;  // bytes per network read or write (-l)
    int buflenopt = 0;         // -l given
    uint64_t nbuf = 0;         // buffers to send (bytes while nbuf_bytes, before checks)
    int nbuf_bytes = 0;        // -n value was a byte count
    int nstream = 1;           // data streams (-N)
    uint32_t rate = RATE_UNLIMITED;  // rate limit in Kbps (-R); packets per second while rate_pps, until the unit conversion
    int rate_pps = 0;          // -R value in packets per second
    int irate = 0;             // -Ri
    int haverateopt = 0;       // a rate was given
    double timeout = 0.0;      // transmit time limit in seconds (-T)
    itimerval itimer = {};     // value part holds the time limit
    double interval = 0.0;     // interval report period (-i)
    double omit = 0.0;         // --omit: seconds at the start of a timed test not counted (a server: the omit key)
    int sendwin = 0;           // requested send window (-w)
    int rcvwin = 0;            // requested receive window (-w)
    int srvrwin = -1;          // window asked of the server (-ws)
    int braindead = 0;         // -wb
    int origsendwin = 0;       // windows of the first socket read back
    int origrcvwin = 0;
    int sendwinval = 0;        // windows read back from the last socket
    int rcvwinval = 0;
    int datamss = 0;           // -M
    int tos = 0;               // -c
    int nodelay = 0;           // -D
    int options = 0;           // -d: SO_DEBUG
    int udp = 0;               // -u
    int udplossinfo = 0;       // datagrams carry byte counts for interval loss
    int udpstats = 0;          // -fudpstats (client, classic) or the udpstats key (server)
    int sinkmode = 1;          // 0 with -s
    int b_flag = 0;            // -B, or more than one stream
    int one = 1;               // value of switched-on socket options
    int stdin_fd = 0;          // data source of a -s transmitter (kept apart from the control connection)
    char congestion[16] = {};  // TCP congestion control of the data streams, "" the system's (--congestion)
    uint32_t fq_rate = 0;      // kernel pacing of each TCP stream in Kbps, 0 none (--fq-rate)
    char congestion_used[16] = {};  // congestion control read back from the last data socket
    uint64_t fq_rate_used = 0; // pacing rate read back from the last data socket, bytes per second
    int srvr_tuning_seen = 0;  // client: a server line showed the congestion control or pacing it used
    int workers = 1;           // processes running the data streams (--workers; a server: the client's ask, capped)
    int max_workers = 0;       // most workers a server runs for a client (--max-workers; 0: its CPUs)
    int asked_workers = 0;     // a server: the workers its client asked for (0: the key was absent)
    int affinity[MAXSTREAM] = {};  // CPUs of --affinity; worker k runs on affinity[k % naffinity]
    int naffinity = 0;         // CPUs in affinity, 0 without --affinity
    // Both directions at once: a supervising client runs a transmitting and
    // a receiving client process (control/bidir.h).
    int bidir = 0;             // --bidir (client)
    int bidir_sync = -1;       // a --bidir child: its end of the start barrier, -1 otherwise

    // Output settings.
    uint32_t format = 0;       // -f bits
    uint32_t srvr_format = 0;  // client: the format bits sent to the server (its lines' form)
    int brief = 1;             // output level (-b, -v)
    int brief3 = 1;            // output level passed to a third party run
    int verbose = 0;           // -vv
    char ident[44] = {};       // "" or "-" followed by the -I text
    int timestamps = 0;        // stamp every output line with the local time (--timestamps)
    long utc_offset = 0;       // seconds east of UTC, taken once for the stamps
    const char* logfile = nullptr;  // standard output and error appended to this file (--logfile)
    const char* pidfile = nullptr;  // a server writes its pid here (--pidfile)
    int request_state = 0;     // server: 0 no request read, 1 refused, 2 accepted (for the log line)

    // Idle-data limits of a server receiver (--idle-data-timeout).
    double idle_data_min = 5.0;
    double idle_data_default = 30.0;
    double idle_data_max = 60.0;

    // Public-server limits, all off unless their option is given.
    double handshake_timeout = 30.0;  // --handshake-timeout: seconds for greeting and request (0 off)
    int max_clients = 0;       // --max-clients: concurrent tests of a forking server (0 any)
    double max_time = 0.0;     // --max-time: longest time limit a client may ask (0 any)
    uint32_t max_rate = 0;     // --max-rate: highest rate in Kbps a client may ask (0 any)
    int refuse_busy = 0;       // per-client process: every test slot is taken ("too many clients")
    int slot_fd = -1;          // per-client process of a forking server: its --max-clients slot
    int listen_fd = -1;        // forking server: the control port's one listening socket
    int server_domain = 0;     // a server's own socket domain (-4/-6), back in af and domain after each client

    // Rate-limit waits (--pacing): 0 spins on the clock, 1 sleeps until
    // shortly before each release and spins the last stretch. A server option,
    // kept across clients.
    int pacing_sleep = 0;
    double pace_late = 0.0;     // average wake-up lateness of the sleeps, seconds
    timespec pace_last = {};    // release of the last data write (monotonic clock)
    uint64_t pace_gaps[PACE_GAP_BUCKETS] = {};  // histogram of release-to-release gaps

    // Calls that move more per system call, local choices of each side
    // (kept across a server's clients; never sent to the peer).
    int udp_batch = 1;         // --udp-batch: UDP datagrams per send or receive call (1-64)
    int no_gso = 0;            // --no-gso: batches by sendmmsg/recvmmsg, never UDP_SEGMENT/UDP_GRO
    int zerocopy = 0;          // --zerocopy: a TCP transmitter sends the pattern with sendfile
    int skip_rx_copy = 0;      // --skip-rx-copy: a TCP receiver discards data in the kernel (MSG_TRUNC)
    int batch_n = 1;           // datagrams per call in this transfer (1: one by one)
    int batch_method = 0;      // BATCH_SINGLE, BATCH_GSO or BATCH_MMSG in this transfer
    char* batch_buf = nullptr; // batch_n datagram slots (transmit) or the receive area
    int batch_size = 0;        // bytes of batch_buf
    int batch_filled = 0;      // transmit slots hold copies of buf
    int batch_counts = 0;      // transmit slots carry their datagram counts (decided once a transfer)
    int batch_have = 0;        // receive: datagrams (recvmmsg) or bytes (UDP_GRO) in batch_buf
    int batch_next = 0;        // receive: the next datagram (recvmmsg) or its offset (UDP_GRO)
    int batch_seg = 0;         // receive: datagram size of a UDP_GRO batch
    int batch_lens[MAXUDPBATCH] = {};  // receive: lengths of a recvmmsg batch
    const char* batch_why = nullptr;   // why batch_n is 1 although --udp-batch asked more
    int zc_fd = -1;            // memory file holding the pattern for --zerocopy

    // Buffers, descriptors and processes.
    char* buf = nullptr;       // data buffer of mallocsize bytes
    int mallocsize = 0;
    int fd[MAXSTREAM + 1] = {};  // fd[0] control connection, fd[i] data stream i (sigalarm too, below)
    uint8_t pre_bound[MAXSTREAM + 1] = {};  // fd[i] bound (and listening) before the request was agreed
    FILE* ctlconn = nullptr;   // control connection as a buffered stream
    int savestdout = 0;        // server's own standard output while serving
    int realstdout = 0;        // where a -s receiver writes data
    int pid = 0;               // last child created
    int wait_pid = 0;
    int pidstat = 0;
    int firsttime = 1;         // windows not yet recorded in origsendwin/origrcvwin
    int srvr_helo = 1;         // greet the server with HELO
    int ctlconnmss = 0;        // MSS of the control connection

    // Per-transfer state.
    uint64_t nbytes = 0;       // bytes moved by this side
    uint64_t ntbytesc = 0;     // transmitter count of the last datagram counted
    int numCalls = 0;          // data read and write calls
    double cput = 0.000001;    // CPU time of the transfer
    timeval time0 = {};        // start of the measurement
    timeval timepk = {};       // start of the current rate-limit slot
    rusage ru0 = {};           // resource usage at the start
    char stats[128] = {};      // rendered resource-usage text
    double pkt_time = 0.0;     // instantaneous rate limit: seconds per buffer
    uint64_t irate_pk_usec = 0;
    double irate_pk_nsec = 0.0;
    double irate_cum_nsec = 0.0;
    int got_eod0 = 0;          // "EOD0" seen
    int handle_urg = 0;        // peer signals a stop with urgent "A"
    int two_bod = 0;           // two begin markers
    int got_begin = 0;         // UDP measurement started
    int need_swap = 0;         // peer counts arrive byte-reversed
    double eod_gap = 0.0;      // "EOD0" to the ending marker, seconds
    timeval timeend = {};      // UDP receiver with -i: arrival of "EOD0" or of the last data datagram
    int eod_number = 0;        // digit of the ending marker
    int got_done = 0;          // "DONE" read during the transfer
    // --omit (report/omit.cpp): the counted part starts omit_at seconds
    // after time0; at that edge the loop takes the figures below.
    double omit_at = 0.0;
    uint64_t omit_nbytes = 0;  // nbytes at the edge
    int omit_calls = 0;        // numCalls at the edge
    uint64_t omit_ntbytes = 0; // UDP receiver: the transmitter's count of the last datagram before it
    rusage omit_ru = {};       // resource usage at the edge (the workers' CPU added)
    int omit_short = 0;        // the transfer ended before the edge: nothing was omitted
    int got_srvr_omit = 0;     // client: the server's omit line was read
    double srvr_omit = 0.0;    // the seconds the server says it omitted
    double srvr_omit_tx_MB = -1.0;  // a UDP receiving server: transmitter MB after its edge, from counts (-1 none)
    WorkerSlot* worker_slots = nullptr;  // main process: the workers' shared counters (null without workers)
    WorkerSlot* worker_slot = nullptr;   // in a worker: its own slot (null elsewhere)
    int worker_pids[MAXSTREAM] = {};     // main process: pid of worker k, 0 once reaped
    rusage worker_ru = {};     // summed resource usage of the reaped workers
    int server_workers = 0;    // client: workers the server says it used (0: it said none)
    // -fudpstats: the datagram tracking of a UDP receiver (report/udp_stats.cpp).
    int send_stamps = 0;       // transmitter: Nwrite stamps the send time into each data datagram
    int udp_counts = 0;        // receiver: the datagrams carry counts (0 before the first, -1 none)
    int udp_stamps = 0;        // receiver: the datagrams carry send times
    UdpWindow udp_window[MAXSTREAM + 1] = {};  // index stream_idx + 1
    UdpCounts udp_total = {};
    double jitter_ns = 0.0;    // RFC 3550 interarrival jitter
    int64_t last_transit = 0;  // arrival minus send time of the last stamped datagram, ns
    int64_t base_transit = 0;  // the first one: the delay histogram's zero
    int64_t min_transit = 0;
    int64_t max_transit = 0;
    uint64_t stamped = 0;      // stamped datagrams taken into the delay figures
    uint64_t delay_above[DELAY_BUCKETS] = {};  // transit - base_transit >= 0, ns
    uint64_t delay_below[DELAY_BUCKETS] = {};  // base_transit - transit > 0, ns
    int do_poll = 0;           // relay server lines during the transfer
    int abortconn = 0;         // abandon the test after the parameter exchange
    int skip_data = 0;         // open no data streams
    long timeout_sec = 0;      // whole-second time limit for old servers
    int nbuflen = 0;           // buffer length from the parameter line
    double chk_idle_data = 0.0;  // idle-data check period
    int got_srvr_output = 0;   // srvrbuf holds the server's final lines
    char srvrbuf[4096] = {};
    double srvr_MB = 0.0;
    double srvr_realt = 0.0;
    double srvr_KBps = 0.0;
    double srvr_Mbps = 0.0;
    int srvr_cpu_util = 0;
    int got_srvr_udp = 0;      // the server's final UDP line was read into srvr_udp
    UdpSummary srvr_udp = {};
    uint64_t srvr_sent = 0;    // datagrams a transmitting server says it sent (0: not said)
    char intervalbuf[258] = {};
    char linebuf[258] = {};
    char host3buf[81] = {};
    char hostbuf[46] = {};
    struct sigaction sigact = {};
    struct sigaction savesigact = {};

    // Written by the signal handlers: sigint (config/signals.cpp), sigalarm
    // (report/interval.cpp) and handshake_alarm (report/timers.cpp); the
    // main flow re-reads them between calls. Flags are volatile sig_atomic_t.
    // The volatile doubles and 64-bit counters are not: they are safe since
    // an aligned 8-byte field is one load or one store here (the static
    // asserts below) and each has one writer at a time, sigalarm while the
    // timer runs, the main flow only before it is armed or after it stopped
    // (realt is written during a transfer only by a paced transmitter, whose
    // sigalarm never writes it). Handlers also write fd[] (above): sigalarm
    // closes a lost client's data streams through close_data_streams, which
    // marks them -1 with single int stores that the receive loop, holding
    // nothing across its read calls, sees at its next read.
    volatile std::sig_atomic_t intr = 0;  // sigint, sigalarm: stop the transfer
    volatile std::sig_atomic_t done = 0;  // sigint counts; the loops set it at the end
    volatile std::sig_atomic_t test_expired = 0;  // test_deadline (server/test_deadline.cpp): --max-time and its grace passed
    volatile std::sig_atomic_t server_silent = 0;  // sigalarm, receive loops: a receiving client's server sent nothing for the bound
    volatile std::sig_atomic_t handshake_expired = 0;  // handshake_alarm: the deadline passed
    // Written by the main flow at the omit edge, read by sigalarm: the omit_
    // figures above are taken (their writes come first).
    volatile std::sig_atomic_t omit_passed = 0;
    volatile double realt = 0.000001;     // sigalarm: elapsed real time
    volatile double realtd = 0.000001;    // sigalarm: length of the last interval
    volatile double chk_interval = 0.0;   // sigalarm: time towards the next idle check (a receiving client: time without data)
    volatile uint64_t chk_nbytes = 0;     // sigalarm: nbytes at the last idle check
    volatile uint64_t pbytes = 0;         // sigalarm: byte figure of the previous report
    volatile uint64_t ptbytes = 0;        // sigalarm: transmitter count at the previous report
    volatile uint64_t ntbytes = 0;        // sigalarm: transmitter count at this report
    UdpCounts udp_reported = {};          // sigalarm: udp_total at the previous report
    // Plain, written by sigalarm and by the main flow (prep_timer, the last
    // report) only while the timer is stopped; the main flow reads it after
    // system calls, across which no compiler keeps a global in a register.
    timeval timep = {};                   // sigalarm: start of the current interval
    // Entry 0: sigalarm's poll of a server receiver's control connection
    // (set and put back within the handler); the main flow uses the entries
    // only on a transmitting client, whose sigalarm never polls.
    pollfd pollfds[MAXSTREAM + 1] = {};   // sigalarm, transmit loop: entry 0 polls the control connection
};

static_assert(sizeof(std::sig_atomic_t) == sizeof(int));
static_assert(sizeof(double) == 8 && sizeof(uint64_t) == 8);
static_assert(__atomic_always_lock_free(8, 0), "an aligned 8-byte field is one load or store");
static_assert(std::is_trivially_destructible_v<RunConfig>);

extern RunConfig run_config;

// Puts a server's per-client settings back to their neutral values after a
// client has been served (the control connection is closed at that point).
void reset_per_client();

// The sum of the workers' byte counts, read with atomic loads.
// Async-signal-safe.
uint64_t worker_bytes_sum();

// Asks every running worker to stop (SIGUSR1). Async-signal-safe.
void signal_workers();

// A worker's count, published for the main process after each change
// (one branch and one plain 64-bit store outside a worker).
inline void publish_worker_count()
{
    RunConfig& c = run_config;
    if (c.worker_slot != nullptr) __atomic_store_n(&c.worker_slot->nbytes, c.nbytes, __ATOMIC_RELAXED);
}

// Closes data streams 1 to upto and marks them closed (-1), so a second
// call or a later use of the descriptor touches nothing another open may
// have reused. Async-signal-safe: the lost-client path of sigalarm closes
// the streams through it too. It leaves no multicast group: a multicast
// receiver's end of transfer does that before (data/multicast.cpp).
void close_data_streams(int upto);

// Records a server's peer as its client: clientaddr for IPv4, clientaddr6
// and clientscope6 for IPv6. False, recording nothing, for another family.
bool take_client_address(const sockaddr_storage& peer);

// A server's client that came as an IPv4-mapped IPv6 address (an IPv4
// client of a dual-stack -6 server): true, with its IPv4 address in *v4
// unless v4 is null.
bool mapped_ipv4_client(in_addr* v4);

// Normal end of the process for every role: closes realstdout, releases
// stream_addrs, exit 0.
[[noreturn]] void end_process();
