// The checks after the command line: host arguments and their resolution,
// defaults, cross-option checks, mode choice, server preparation, buffer.
#pragma once

// args: the nargs arguments left after the options.
void check_arguments(int nargs, char** args);

// A character a third party host may hold: ASCII letters and digits, '-',
// '.', ':' and '/' (checked on the command line and in a client's request).
bool host3_char(char ch);

// The command line's verdict on a third party host: at most 80 characters,
// each one host3_char.
enum class Host3 { ok, too_long, bad_char };
Host3 host3_verdict(const char* h);

// SIGPIPE handler: re-installs itself so writes on closed connections fail.
void sigpipe(int signum);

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
