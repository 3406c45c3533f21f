// The bottleneck verdict (-ftcpinfo with -v): one line at the end naming
// what limited the run, with the figures the rule used.
#pragma once

// What limited a run, by the first rule that holds (see verdict_of).
struct BottleneckFigures {
    bool rate_limited = false;  // a -R limit was set
    double limit_Mbps = 0;      // the limit
    double rate_Mbps = 0;       // the rate achieved (the transmitter's)
    int tx_cpu = -1;            // CPU shares in percent; -1 unknown
    int rx_cpu = -1;
    bool has_tcp = false;       // the transmitter's TCP figures are known
    bool has_shares = false;
    double rwnd_pct = 0;
    double sndbuf_pct = 0;
    unsigned long long retrans = 0;
    unsigned long long segs = 0;
};

// The rule, in this order: "rate_limit" when a limit was set and the rate
// is within 1 % of it; "sender_cpu" / "receiver_cpu" when that side used
// at least 90 % of a core (the busier side first); "receive_window" /
// "send_buffer" when the transmitter was limited by it at least 25 % of the
// transfer time; "loss" when more than 0.1 % of the segments sent were
// retransmitted; else "network_path".
const char* verdict_of(const BottleneckFigures& f);

// Prints the verdict line when -ftcpinfo and -v were given (after every
// result line of the run).
void print_bottleneck();
