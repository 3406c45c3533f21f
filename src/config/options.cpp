// Command-line options: the cursor over argv, every option and its checks,
// the -V version line and the usage text. Writes the option fields of
// run_config (trans, buflen, nbuf, nstream, rate, format, ident, ...).
#include "config/options.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"

// Written as a format: "%%" stands for one "%" (see usage_exit).
constexpr char usage_text[] =
    "Usage: zarvel or zarvel -h\tprints this usage info\n"
    "Usage: zarvel -V\t\tprints version info\n"
    "Usage: zarvel -xt [-m] host\tforward and reverse traceroute to/from server\n"
    "Usage (transmitter): zarvel [-t] [-options] [ctl_addr/]host [3rd-party] [<in]\n"
    "      |(receiver):   zarvel -r [-options] [host] [3rd-party] [>out]\n"
    "\t-4\tUse IPv4\n"
    "\t-6\tUse IPv6\n"
    "\t-c##\tcos dscp value on data streams (t|T suffix for full TOS field)\n"
    "\t-l##\tlength of network write|read buf (default 1K|8K/udp, 64K/tcp)\n"
    "\t-s\tuse stdin|stdout for data input|output instead of pattern data\n"
    "\t-n##\tnumber of source bufs written to network (default unlimited)\n"
    "\t-w##\ttransmitter|receiver window size in KB (or (m|M)B or (g|G)B)\n"
    "\t-ws##\tserver receive|transmit window size in KB (or (m|M)B or (g|G)B)\n"
    "\t-wb\tbraindead Solaris 2.8 (sets both xmit and rcv windows)\n"
    "\t-p##\tport number to send to|listen at (default 5001)\n"
    "\t-P##\tport number for control connection (default 5000)\n"
    "\t-u\tuse UDP instead of TCP\n"
    "\t-m##\tuse multicast with specified TTL instead of unicast (UDP)\n"
    "\t-M##\tMSS for data connection (TCP)\n"
    "\t-N##\tnumber of streams (starting at port number), implies -B\n"
    "\t-R##\ttransmit rate limit in Kbps (or (m|M)bps or (g|G)bps or (p)ps)\n"
    "\t-T##\ttransmit timeout in seconds (or (m|M)inutes or (h|H)ours)\n"
    "\t-i##\treceiver interval reporting in seconds (or (m|M)inutes)\n"
    "\t-Ixxx\tidentifier for zarvel output (max of 40 characters)\n"
    "\t-F\tflip option to reverse direction of data connection open\n"
    "\t-a\tretry failed server connection \"again\" for transient errors\n"
    "\t-d\tset TCP SO_DEBUG option on data socket\n"
    "\t-v[v]\tverbose [or very verbose] output\n"
    "\t-b\tbrief output (default)\n"
    "\t-D\txmit only: don't buffer TCP writes (sets TCP_NODELAY sockopt)\n"
    "\t-B\trecv only: only output full blocks of size from -l## (for TAR)\n"
    "Usage (server): zarvel -S[f][P] [-options]\n"
    "\t\tnote server mode excludes use of -s\n"
    "\t\t'f' suboption forces server mode (useful with rsh/ssh)\n"
    "\t\t'P' suboption makes 3rd party {in,out}bound control ports same\n"
    "\t-4\tUse IPv4 (default)\n"
    "\t-6\tUse IPv6\n"
    "\t-1\toneshot server mode (implied with inetd/xinetd), implies -S\n"
    "\t-P##\tport number for server connection (default 5000)\n"
    "\t\tnote don't use with inetd/xinetd (use services file instead)\n"
    "\t--idle-data-timeout <value|minimum/default/maximum>  (default: 5/30/60)\n"
    "\t\t     server timeout in seconds for idle data connection\n"
    "\t--no3rdparty don't allow 3rd party capability\n"
    "\t--nofork     don't fork server\n"
    "\t--single-threaded  make manually started server be single threaded\n"
    "Format options:\n"
    "\t-fxmitstats\talso give transmitter stats (MB) with -i (UDP only)\n"
    "\t-frunningtotal\talso give cumulative stats on interval reports\n"
    "\t-f-drops\tdon't give packet drop info on brief output (UDP)\n"
    "\t-f-percentloss\tdon't give %%loss info on brief output (UDP)\n"
    "\t-fparse\t\tgenerate key=value parsable output\n";

namespace {

constexpr char version_fmt[] = "zarvel-%d.%d.%d\n";
// Printed through "%s", so a percent sign in this text would appear as it stands. The texts that
// hold a directive are passed as the format itself, and their arguments must match it in number
// and type.
constexpr char null_x[] = "invalid null x option\n";
constexpr char bad_x[] = "invalid x option \"%s\"\n";
constexpr char no_nb[] = "option \"-nb\" no longer supported, use \"-n###[k|m|g|t|p]\" instead\n";
// The number is printed as the long that plain_value returned, before any narrowing, so the user
// sees the value that was read.
constexpr char bad_nstream[] = "invalid nstream = %ld\n";
constexpr char nstream_cap[] = "nstream = %ld > MAXSTREAM, set to %d\n";
constexpr char bad_port[] = "invalid port = %ld\n";
constexpr char bad_ctlport[] = "invalid ctlport = %ld\n";
constexpr char bad_ttl[] = "invalid multicast ttl = %ld\n";
constexpr char bad_datamss[] = "invalid datamss = %ld\n";
constexpr char null_format[] =
    "invalid null format option\n"
    "perhaps the \"-F\" flip option was intended\n";
constexpr char bad_format[] = "invalid format option \"%s\"\n";
constexpr char bad_pacing[] = "invalid pacing = %s\n";
constexpr char bad_cport[] = "invalid cport = %s\n";
constexpr char bad_congestion[] =
    "invalid congestion control name \"%s\" (1 to 15 letters, digits, '_' or '-')\n";

// Ties the text behind "-f" to what it switches on. bit may combine several flags, as for json,
// but must not be 0, because format_bit returns 0 for an unknown keyword.
struct FormatKeyword {
    const char* name;
    uint32_t bit;
};

// Some names start with a dash because only "-f" is cut off before the lookup: "-f-drops" arrives
// here as "-drops".
constexpr FormatKeyword format_keywords[] = {
    {"xmitstats", FMT_XMITSTATS},   {"debuginterval", FMT_DEBUGINTERVAL},
    {"runningtotal", FMT_RUNNINGTOTAL}, {"-drops", FMT_NODROPS},
    {"-percentloss", FMT_NOPERCENTLOSS}, {"debugpoll", FMT_DEBUGPOLL},
    {"parse", FMT_PARSE},           {"debugmtu", FMT_DEBUGMTU},
    // JSON objects are built from the key=value forms.
    {"json", FMT_JSON | FMT_PARSE}, {"tcpinfo", FMT_TCPINFO},
    {"udpstats", FMT_UDPSTATS},
};

// The run_config.format bit of a -f keyword; 0 for an unknown or empty one.
uint32_t format_bit(const char* keyword)
{
    // The whole keyword has to match; a shortened one such as "xmit" is unknown.
    for (const FormatKeyword& k : format_keywords)
        if (std::strcmp(keyword, k.name) == 0) return k.bit;
    return 0;
}

// Ends the process with the error text of a value reader, if it has one.
void exit_if_refused(const std::string& error)
{
    // The message may quote what the user typed, so it is passed as an argument and not as the
    // format. "-n%d" gives "invalid nbuf = %d", and used as a format that would read an argument
    // that does not exist.
    if (!error.empty()) cmdline_error("%s", error.c_str());
}

// Narrows without wrapping, for options that have no upper check of their own. With a 64-bit long,
// a plain cast would typically turn 4294967297 into 1; here it becomes 2147483647.
int clamp_int(long v)
{
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

// Sets the send and receive windows together. The server's window follows only while it is still
// -1, so a value from -ws survives on either side of -w: "-ws64 -w128" leaves 65536 for the server
// and 131072 for the other two.
void set_window(const char* text)
{
    RunConfig& c = run_config;
    Converted<int> w = window_value(text, "sendwin");
    // Has to come before the assignments, since a refused result carries no usable window.
    exit_if_refused(w.error);
    c.sendwin = w.value;
    c.rcvwin = w.value;
    if (c.srvrwin == -1) c.srvrwin = w.value;
}

void set_format(const char* keyword)
{
    // Tested first to give the hint about "-F". An empty keyword would otherwise be reported as an
    // unknown one with nothing between the quotes.
    if (!*keyword) cmdline_error("%s", null_format);
    uint32_t bit = format_bit(keyword);
    if (bit == 0) cmdline_error(bad_format, keyword);
    // The bits add up over several -f options, and no keyword clears a bit that an earlier one
    // set.
    run_config.format |= bit;
}

// The long options; returns 1 when the value argument was consumed too.
int long_option(char** a, int left)
{
    RunConfig& c = run_config;
    // Names are compared whole and a value must be the next word, so "--omit=3" matches nothing
    // and ends in the usage text. left counts the words from a[0] on, which means that a[1] exists
    // only when left is at least 2.
    if (std::strcmp(a[0], "--nofork") == 0) {
        c.nofork = 1;
    } else if (std::strcmp(a[0], "--no3rdparty") == 0) {
        c.no3rd = 1;
    } else if (std::strcmp(a[0], "--single-threaded") == 0) {
        c.single_threaded = 1;
    } else if (std::strcmp(a[0], "--idle-data-timeout") == 0) {
        if (left < 2) usage_exit();  // the value is missing
        // The present minimum goes in as the fallback for a text without a number. As the single
        // form fills all three values, such a text sets the default and maximum to that minimum as
        // well.
        IdleDataValue v = idle_data_value(a[1], c.idle_data_min);
        exit_if_refused(v.error);
        c.idle_data_min = v.min;
        c.idle_data_default = v.def;
        c.idle_data_max = v.max;
        return 1;
    } else if (std::strcmp(a[0], "--handshake-timeout") == 0) {
        if (left < 2) usage_exit();
        // The same reader also serves --max-time and --omit; the first argument tells it which
        // option is being read.
        Converted<double> v = limit_seconds_value("handshake-timeout", a[1]);
        exit_if_refused(v.error);
        c.handshake_timeout = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--max-time") == 0) {
        if (left < 2) usage_exit();
        Converted<double> v = limit_seconds_value("max-time", a[1]);
        exit_if_refused(v.error);
        c.max_time = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--max-clients") == 0) {
        if (left < 2) usage_exit();
        Converted<int> v = max_clients_value(a[1]);
        exit_if_refused(v.error);
        c.max_clients = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--max-rate") == 0) {
        if (left < 2) usage_exit();
        Converted<uint32_t> v = kbps_value("max-rate", a[1], true);
        exit_if_refused(v.error);
        c.max_rate = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--congestion") == 0) {
        if (left < 2) usage_exit();
        // The check comes before the copy, so an overlong or empty name is refused instead of
        // being cut to fit.
        if (!congestion_name_valid(a[1])) cmdline_error(bad_congestion, a[1]);
        // At most one byte less than the array is written, so the last byte is left as it was and
        // must already be zero. strncpy pads with zeros, so a shorter name given later leaves
        // nothing of a longer one behind.
        std::strncpy(c.congestion, a[1], sizeof c.congestion - 1);
        return 1;
    } else if (std::strcmp(a[0], "--fq-rate") == 0) {
        if (left < 2) usage_exit();
        Converted<uint32_t> v = kbps_value("fq-rate", a[1], false);
        exit_if_refused(v.error);
        c.fq_rate = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--timestamps") == 0) {
        c.timestamps = 1;
    } else if (std::strcmp(a[0], "--logfile") == 0) {
        if (left < 2) usage_exit();
        c.logfile = a[1];
        return 1;
    } else if (std::strcmp(a[0], "--pidfile") == 0) {
        if (left < 2) usage_exit();
        c.pidfile = a[1];
        return 1;
    } else if (std::strcmp(a[0], "--bind") == 0) {
        if (left < 2) usage_exit();
        c.bind_addr = a[1];  // checked once the address family is known
        return 1;
    } else if (std::strcmp(a[0], "--cport") == 0) {
        if (left < 2) usage_exit();
        long n = plain_value(a[1]);
        // Text without a number reads as 0 and is refused here too, which is why the message
        // quotes the text and not the number. The range also makes the cast to 16 bits lossless.
        if (n < 1 || n > 65535) cmdline_error(bad_cport, a[1]);
        c.cport = static_cast<uint16_t>(n);
        return 1;
    } else if (std::strcmp(a[0], "--omit") == 0) {
        if (left < 2) usage_exit();
        Converted<double> v = limit_seconds_value("omit", a[1]);
        exit_if_refused(v.error);
        c.omit = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--workers") == 0) {
        if (left < 2) usage_exit();
        Converted<int> v = process_count_value("workers", a[1]);
        exit_if_refused(v.error);
        c.workers = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--max-workers") == 0) {
        if (left < 2) usage_exit();
        Converted<int> v = process_count_value("max-workers", a[1]);
        exit_if_refused(v.error);
        c.max_workers = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--affinity") == 0) {
        if (left < 2) usage_exit();
        // The reader is handed c.affinity itself, while the converted number is stored in
        // naffinity only after the check.
        Converted<int> v = cpu_list_value(a[1], c.affinity);
        exit_if_refused(v.error);
        c.naffinity = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--udp-batch") == 0) {
        if (left < 2) usage_exit();
        Converted<int> v = udp_batch_value(a[1]);
        exit_if_refused(v.error);
        c.udp_batch = v.value;
        return 1;
    } else if (std::strcmp(a[0], "--bidir") == 0) {
        c.bidir = 1;
    } else if (std::strcmp(a[0], "--no-gso") == 0) {
        c.no_gso = 1;
    } else if (std::strcmp(a[0], "--zerocopy") == 0) {
        c.zerocopy = 1;
    } else if (std::strcmp(a[0], "--skip-rx-copy") == 0) {
        c.skip_rx_copy = 1;
    } else if (std::strcmp(a[0], "--pacing") == 0) {
        if (left < 2) usage_exit();  // the value is missing
        if (std::strcmp(a[1], "spin") == 0)
            c.pacing_sleep = 0;
        else if (std::strcmp(a[1], "sleep") == 0)
            c.pacing_sleep = 1;
        else
            cmdline_error(bad_pacing, a[1]);
        return 1;
    } else {
        // Reached for any unknown name, including a bare "--", which therefore does not mark the
        // end of the options. The call does not return.
        usage_exit();
    }
    // Only the plain switches get here; each branch that used a[1] has already returned 1.
    return 0;
}

// Handles the option at a[0]; returns the skip flag (1: a[1] was its value).
int one_option(char** a, int left)
{
    RunConfig& c = run_config;
    const char* opt = a[0];
    // Stays 0 for the options that take no value. getoptvalp sets it to 1 when the value was a
    // separate word.
    int skip = 0;
    const char* v = nullptr;
    // Only the character behind the dash selects the option, and letters cannot be bundled: "-tu"
    // selects -t, and the u is not looked at. Options run in the order given, so of two that write
    // the same field the later one wins.
    switch (opt[1]) {
    case 't':
        c.trans = 1;
        break;
    case 'r':
        c.trans = 0;
        break;
    case 'S':
        c.trans = 0;
        c.clientserver = 1;
        c.brief = 0;
        c.verbose = 1;
        // The suboptions are searched for anywhere behind the S, so "-SfP" and "-SPf" mean the
        // same.
        if (std::strchr(opt + 2, 'f')) c.force_server = 1;
        if (std::strchr(opt + 2, 'P')) c.pass_ctlport = 1;
        break;
    // Makes the same settings as a plain -S besides oneshot, so -S need not be given as well.
    case '1':
        c.oneshot = 1;
        c.trans = 0;
        c.clientserver = 1;
        c.brief = 0;
        c.verbose = 1;
        break;
    case '3':
        c.thirdparty = 1;
        break;
    case '4':
        // Both family fields change together, and explicitaf records that the user chose the
        // family.
        c.af = c.domain = AF_INET;
        c.explicitaf = 1;
        break;
    case '6':
        c.af = c.domain = AF_INET6;
        c.explicitaf = 1;
        break;
    case 'F':
        c.reverse = 1;
        break;
    case 'a':
        c.retry_server = 1;
        break;
    case 'x':
        // Has to precede the next test, which would also catch the empty case but report an empty
        // name.
        if (opt[2] == '\0') cmdline_error("%s", null_x);
        if (opt[2] != 't') cmdline_error(bad_x, opt + 2);
        c.traceroute = 1;
        c.brief = 1;
        break;
    case 'V':
        // Ends the run at once with status 0. A mistake in an earlier option has been reported by
        // then, and later options are never read.
        printf(version_fmt, c.vers_major, c.vers_minor, c.vers_delta);
        fflush(stdout);
        exit(0);
    // The braces give the converted value its own scope; without them the later case labels would
    // jump over its initialisation, which C++ does not allow.
    case 'l': {
        v = getoptvalp(a, 2, 0, &skip);
        Converted<int> b = buflen_value(v);
        exit_if_refused(b.error);
        c.buflen = b.value;
        // Remembers that the length was chosen, so that a -u further on does not replace it.
        c.buflenopt = 1;
        break;
    }
    case 'n': {
        // Tested before the value is read; otherwise the "b" would be taken as a count and refused
        // with a less helpful message.
        if (opt[2] == 'b') cmdline_error("%s", no_nb);
        v = getoptvalp(a, 2, 0, &skip);
        CountValue n = count_value(v);
        exit_if_refused(n.error);
        c.nbuf = n.nbuf;
        // nbuf holds either bytes or buffers, and this flag says which. "-n10k" stores 10240 and
        // 1. An -l may still follow, so the buffer length is not final at this point.
        c.nbuf_bytes = n.bytes;
        break;
    }
    case 'N': {
        v = getoptvalp(a, 2, 0, &skip);
        long n = plain_value(v);
        if (n < 1) cmdline_error(bad_nstream, n);
        // Too many streams are only cut to MAXSTREAM with a notice, whereas fewer than one ends
        // the process. The notice comes before the assignment so that it shows the number asked
        // for.
        if (n > MAXSTREAM) {
            cmdline_notice(nstream_cap, n, MAXSTREAM);
            n = MAXSTREAM;
        }
        c.nstream = static_cast<int>(n);
        // A single stream leaves b_flag alone, so an earlier -B keeps its effect.
        if (c.nstream > 1) c.b_flag = 1;
        break;
    }
    case 'p': {
        v = getoptvalp(a, 2, 0, &skip);
        long n = plain_value(v);
        // A missing or unreadable number arrives as 0 and fails the lower limit, so no separate
        // test for it is needed.
        if (n < 5001 || n > 65535) cmdline_error(bad_port, n);
        c.port = static_cast<uint16_t>(n);
        break;
    }
    case 'P': {
        v = getoptvalp(a, 2, 0, &skip);
        long n = plain_value(v);
        if (n < 5000 || n > 65535) cmdline_error(bad_ctlport, n);
        c.ctlport = static_cast<uint16_t>(n);
        break;
    }
    case 'u':
        c.udp = 1;
        // Together with buflenopt this makes the order of -l and -u irrelevant: "-l1024 -u" and
        // "-u -l1024" both end with 1024.
        if (!c.buflenopt) c.buflen = UDP_DEFAULT_BUFLEN;
        // "-uu" also lifts the rate limit, with the same three settings as "-Ru". An -R given
        // later replaces them.
        if (opt[2] == 'u') {
            c.haverateopt = 1;
            c.rate = RATE_UNLIMITED;
            c.rate_pps = 0;
        }
        break;
    case 'm': {
        v = getoptvalp(a, 2, 0, &skip);
        // A missing value means a TTL of 1, as in "-m somehost", where the name is left as the
        // host. A typed 0 or a text without a number gives 0 and is refused.
        long n = *v ? plain_value(v) : 1;
        if (n < 1 || n > 255) cmdline_error(bad_ttl, n);
        c.mc_param = static_cast<int>(n);
        // The limit of 255 above makes the cast to 8 bits lossless.
        c.multicast = static_cast<uint8_t>(n);
        break;
    }
    case 'M': {
        // With 1 as the third argument the next word is taken even if it is the last one, unless
        // it is itself an option.
        v = getoptvalp(a, 2, 1, &skip);
        long n = plain_value(v);
        if (n < 0) cmdline_error(bad_datamss, n);
        // There is no upper limit here, so the narrowing has to be clamped.
        c.datamss = clamp_int(n);
        break;
    }
    case 'R': {
        // Has to be caught before a value is read, as "u" would be refused as a rate.
        if (opt[2] == 'u') {
            c.haverateopt = 1;
            c.rate = RATE_UNLIMITED;
            c.rate_pps = 0;
            break;
        }
        int index = 2;
        if (opt[2] == 'i') {
            c.irate = 1;
            // The glued value now starts one character later: "-Ri5m" yields "5m", a rate of 5000
            // Kbps, and "-Ri 5m" yields the same from the next word.
            index = 3;
        }
        v = getoptvalp(a, index, 0, &skip);
        RateValue r = rate_value(v);
        exit_if_refused(r.error);
        c.haverateopt = 1;
        c.rate = r.rate;
        c.rate_pps = r.pps;
        break;
    }
    case 'T': {
        v = getoptvalp(a, 2, 0, &skip);
        // The present timeout goes in as the fallback, so a text without a number keeps it unless
        // it is 0, which becomes 10.
        Converted<double> t = timeout_value(v, c.timeout);
        exit_if_refused(t.error);
        c.timeout = t.value;
        // Only the first expiry is set here, and it_interval is not touched. 2.5 seconds become 2
        // s and 500000 microseconds.
        c.itimer.it_value = split_time(c.timeout);
        // With a time limit and no count, the count must not end the transfer first. count_value
        // turns a typed 0 into 2048, so a count from -n is not overwritten here, and an -n after
        // -T replaces the unlimited one.
        if (c.nbuf == 0) c.nbuf = NBUF_UNLIMITED;
        break;
    }
    case 'i': {
        v = getoptvalp(a, 2, 0, &skip);
        Converted<double> t = interval_value(v, c.interval);
        exit_if_refused(t.error);
        c.interval = t.value;
        break;
    }
    case 'w':
        if (opt[2] == 's') {
            v = getoptvalp(a, 3, 0, &skip);
            Converted<int> w = window_value(v, "srvrwin");
            exit_if_refused(w.error);
            c.srvrwin = w.value;
        } else if (opt[2] == 'b') {
            c.braindead = 1;
            v = getoptvalp(a, 3, 0, &skip);
            // A bare "-wb" only sets the flag. An empty text would be read as a window of 0 and
            // would overwrite the windows.
            if (*v) set_window(v);
        } else {
            v = getoptvalp(a, 2, 0, &skip);
            set_window(v);
        }
        break;
    case 'c': {
        v = getoptvalp(a, 2, 1, &skip);
        Converted<int> t = tos_value(v);
        exit_if_refused(t.error);
        c.tos = t.value;
        break;
    }
    case 'D':
        c.nodelay = 1;
        break;
    case 'B':
        c.b_flag = 1;
        break;
    case 'd':
        // Added to the mask with OR, so bits that are already set stay.
        c.options |= SO_DEBUG;
        break;
    case 's':
        c.sinkmode = 0;
        break;
    case 'b':
        v = getoptvalp(a, 2, 0, &skip);
        // Without a value the level is 1, while a given number is used as it is: "-b3" gives 3 and
        // "-b0" gives 0.
        c.brief = *v ? clamp_int(plain_value(v)) : 1;
        break;
    case 'v':
        c.brief = 0;
        // A single -v leaves verbose as it is, so it does not undo the setting of an earlier -S.
        if (opt[2] == 'v') c.verbose = 1;
        break;
    case 'I': {
        v = getoptvalp(a, 2, 1, &skip);
        c.ident[0] = '-';
        // The name takes bytes 1 to 40 behind the dash. strncpy writes no terminator when 40 or
        // more characters are given, so byte 41 is set by hand, and ident needs at least 42 bytes.
        std::strncpy(c.ident + 1, v, 40);
        c.ident[41] = '\0';
        break;
    }
    case 'f':
        // The keyword must be glued on: in "-f parse" it is empty and is refused.
        set_format(opt + 2);
        break;
    case '-':
        // Only the long options need left, as they take a[1] directly instead of going through
        // getoptvalp.
        skip = long_option(a, left);
        break;
    default:
        // A lone "-" lands here as well, because its second character is the terminator.
        usage_exit();
    }
    return skip;
}

}  // namespace

// Reads options up to the first word without a dash and returns its index, which is argc when
// nothing follows the options. i + left stays equal to argc throughout. For "zarvel -l 8192 -u
// host" i goes from 1 to 3 to 4, and 4 is the index of the host.
int parse_options(int argc, char** argv)
{
    if (argc < 2) usage_exit();
    int i = 1;
    int left = argc - 1;
    // left is tested first so that the null behind the last argument is not dereferenced. An empty
    // argument also ends the loop.
    while (left > 0 && argv[i][0] == '-') {
        int skip = one_option(argv + i, left);
        ++i;
        --left;
        // The value was a separate word and is stepped over too, so that it is not taken for the
        // host. An option reports this only when that word exists, so left does not drop below 0.
        if (skip) {
            ++i;
            --left;
        }
    }
    return i;
}

// Does not return, and callers rely on that: long_option reads a[1] right after its check for a
// missing value. The text goes to stdout and the exit status is 1, even when the user ran the
// program without arguments.
void usage_exit()
{
    // The text is a format whose only directive is "%%".
    for (const char* p = usage_text; *p; ++p) {
        // Moves on to the second sign of the pair, which is then printed once: "%%loss" comes out
        // as "%loss".
        if (p[0] == '%' && p[1] == '%') ++p;
        fputc(*p, stdout);
    }
    fflush(stdout);
    exit(1);
}
