// The checks after the command line and the settings derived from them:
// host arguments and their resolution, defaults, cross-option checks, mode
// choice, unit conversions.
#pragma once

// The checks, up to the server's preparation. args: the nargs arguments
// left after the options. Refusals print their message and exit 1.
void check_arguments(int nargs, char** args);

// After the server's preparation: client mode (nargs as for
// check_arguments), the options that need a control connection, the
// interval raised to 1 ms, the UDP buffer length held to its range, unit
// conversions, interval loss information, the own version integer.
void derive_settings(int nargs);

// A character a third party host may hold: ASCII letters and digits, '-',
// '.', ':' and '/' (checked on the command line and in a client's request).
bool host3_char(char ch);

// The verdict on a third party host, the same for the command line and a
// client's request: at most 80 characters, each one host3_char, the first
// not '-' (the host is the run's last argument, where "-S" would start a
// server). The checks are made in this order.
enum class Host3 { ok, too_long, bad_char, leading_dash };
Host3 host3_verdict(const char* h);

// Raises an interval below 1 ms to 1 ms; true when it did.
bool raise_interval();

// The steps of check_arguments that can be run on their own.

// Resolves the host argument "[ctl_addr/]host[/host...]" into stream_addrs
// 0 .. nstream, sets host to the text past an optional control address, and
// af and domain to the family found. Refusals print their message and exit 1.
void resolve_host_argument(char* arg);

// Fills port and ctlport when they are 0: the services database for the
// family af ("zarvel-data", "zarvel", and "zarvel6-data", "zarvel6" first
// for IPv6), else 5001 and 5000.
void default_ports();

// Byte counts to buffer counts and packets per second to Kbps, both skipped
// for third party and traceroute runs.
void convert_units();
