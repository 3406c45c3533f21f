// The two sides of the control connection as the checks leave them, for
// the parameter line and handshake unit tests: a client for
// "zarvel -p5001 host", a server serving its first client, the line such a
// client sends, and a key of it changed.
#pragma once

#include <cstdlib>
#include <string>

#include "../support/param_keys.h"
#include "config/run_config.h"

// The peer's version as its greeting (or line) gave it.
inline void set_peer_version(int major, int minor, int delta)
{
    RunConfig& c = run_config;
    c.rvers_major = major;
    c.rvers_minor = minor;
    c.rvers_delta = delta;
    c.irvers = major * 10000 + minor * 100 + delta;
}

// A client as the checks leave it for "zarvel -p5001 host".
inline void default_client()
{
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.clientserver = 1;
    c.client = 1;
    c.port = 5001;
    c.ctlport = 5000;
    c.timeout = 10.0;
    c.itimer.it_value.tv_sec = 10;
    c.nbuf = 2147483647;
    c.srvrwin = 0;
    c.ivers = 50505;
    set_peer_version(5, 5, 5);
}

// A server as the checks leave it, serving its first client.
inline void default_server()
{
    free(run_config.buf);
    run_config = RunConfig{};
    RunConfig& c = run_config;
    c.clientserver = 1;
    c.client = 0;
    c.trans = 0;
    c.brief = 0;
    c.verbose = 1;
    c.ctlport = 5000;
    c.port = 5001;
    c.ivers = 50505;
    c.mallocsize = 65536;
    c.buf = static_cast<char*>(malloc(static_cast<size_t>(c.mallocsize)));
}

// The line of the default client.
inline constexpr char default_line[] =
    "buflen = 65536, nbuf = 2147483647, win = 0, nstream = 1, rate = 4294967295, port = 5001, trans = 1, "
    "braindead = 0, timeout = 10.000000, udp = 0, vers = 5.5.5, interval = 0.000000, reverse = 0, format = 0, "
    "traceroute = 0, irate = 0, thirdparty = _NULL_ , multicast = 0 , datamss = 0 , tos = 0 , nbuf_bytes = 0 , "
    "rate_pps = 0 , nodelay = 0\n";

// line with the value of key replaced.
using zt::with;
