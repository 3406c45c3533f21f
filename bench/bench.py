#!/usr/bin/env python3
"""Loopback benchmark of zarvel against a bare system-call loop and, when they
are installed, the peer tools iperf3 and iperf (version 2).

Every case runs each tool once per repetition, tools interleaved
(A B C A B C ...), sender and receiver pinned to cores taken from this
process's affinity mask. CPU time and peak RSS of each side come from wait4
on the process that moved the data (the zarvel server runs as -1 --nofork).
Prints one Markdown table per section (medians, [min-max], ratios paired per
repetition) and writes the raw figures and the tables to a results folder.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

TCP_BUFLEN = 65536
UDP_SIZES = (64, 1472, 8192)
BATCH_SIZES = (64, 1472)  # UDP sizes also run with --udp-batch 64
PACED_BUFLEN = 8192
PACED_RATES = (("100m", 100e6), ("1g", 1e9))
FQ_RATE = ("200m", 200e6)  # TCP paced by the kernel (--fq-rate) against -R


# ---- processes ---------------------------------------------------------------

def listening(port, udp):
    """True once a socket is bound (UDP) or listening (TCP) on the port."""
    hexport = ":%04X" % port
    names = ("udp", "udp6") if udp else ("tcp", "tcp6")
    for name in names:
        try:
            with open("/proc/net/" + name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(hexport) and (udp or fields[3] == "0A"):
                        return True
        except OSError:
            pass
    return False


class Side:
    """A started process, pinned to a core, whose output goes to files. It
    runs under the raw loop's spawn, which forks it from a small process and
    takes its CPU time and peak RSS with wait4 (a child forked from this
    Python process would carry the interpreter's memory in its peak RSS)."""

    spawner = None  # the zarvel_rawloop binary

    def __init__(self, argv, core, folder, name):
        self.argv = argv
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self.usage_path = os.path.join(folder, name + ".usage")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([Side.spawner, "spawn", self.usage_path, str(core)] + argv,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True)
        self.status = None
        self.usage = None

    def poll(self):
        if self.status is None and self.proc.poll() is not None:
            self.status = self.proc.returncode
            try:
                with open(self.usage_path) as f:
                    self.usage = dict(kv.split("=") for kv in f.read().split())
            except (OSError, ValueError):
                self.usage = None
        return self.status is not None

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.poll():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def end(self, sig=signal.SIGINT, grace=3.0):
        """Asks the process to end with sig (twice, passed on by spawn), then
        kills it and spawn: spawn leads a process group of its own."""
        for s in (sig, sig):
            if self.poll():
                return
            try:
                os.kill(self.proc.pid, s)
            except ProcessLookupError:
                pass
            self.wait(grace)
        if not self.poll():
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait(grace)

    def ok(self):
        return self.status == 0 and self.usage is not None

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def cpu(self):
        return float(self.usage["cpu"])

    def rss_kib(self):
        return int(self.usage["maxrss_kib"])


def run_pair(rx_argv, tx_argv, rx_core, tx_core, port, udp, seconds, folder, label,
             rx_ends_itself=True):
    """Starts the receiver, waits for its socket, runs the sender to its end,
    then waits for (or ends) the receiver. Returns (tx, rx) or raises."""
    rx = Side(rx_argv, rx_core, folder, label + ".rx")
    try:
        deadline = time.monotonic() + 10
        while not listening(port, udp):
            if rx.poll() or time.monotonic() > deadline:
                raise RuntimeError("receiver did not start: " + " ".join(rx_argv))
            time.sleep(0.01)
        tx = Side(tx_argv, tx_core, folder, label + ".tx")
        if not tx.wait(seconds + 30):
            tx.end()
            raise RuntimeError("sender did not end: " + " ".join(tx_argv))
        if rx_ends_itself:
            if not rx.wait(15):
                raise RuntimeError("receiver did not end: " + " ".join(rx_argv))
        else:
            time.sleep(0.5)  # let it write its report
        return tx, rx
    finally:
        rx.end()


# ---- the tools ----------------------------------------------------------------

def figures(tx, rx, tx_mbps, rx_mbps, **extra):
    d = {"tx_mbps": tx_mbps, "rx_mbps": rx_mbps, "tx_cpu": tx.cpu(), "rx_cpu": rx.cpu(),
         "tx_rss_kib": tx.rss_kib(), "rx_rss_kib": rx.rss_kib()}
    d.update(extra)
    return d


def check(side, what):
    if not side.ok():
        raise RuntimeError("%s failed (%s): %s" % (what, side.status, " ".join(side.argv)))


def raw_trial(env, case, rep_folder, label):
    port = env.port
    if case["proto"] == "tcp":
        n = str(case["streams"])
        rx_argv = [env.rawloop, "tcp-recv", str(port), str(case["buflen"]), n]
        tx_argv = [env.rawloop, "tcp-send", str(port), str(case["buflen"]), n, str(env.seconds)]
    else:
        rx_argv = [env.rawloop, "udp-recv", str(port), str(case["buflen"])]
        tx_argv = [env.rawloop, "udp-send", str(port), str(case["buflen"]), str(env.seconds)]
    tx, rx = run_pair(rx_argv, tx_argv, case["rx_core"], case["tx_core"], port,
                      case["proto"] == "udp", env.seconds, rep_folder, label)
    check(tx, "raw sender")
    check(rx, "raw receiver")

    def mbps(text):
        m = re.search(r"bytes=(\d+) packets=(\d+) seconds=([\d.]+)", text)
        if not m or float(m.group(3)) <= 0:
            raise RuntimeError("raw loop gave no figures: " + text)
        return int(m.group(1)) * 8 / float(m.group(3)) / 1e6

    return figures(tx, rx, mbps(tx.out()), mbps(rx.out()))


ZARVEL_RESULT = re.compile(r"^zarvel-([tr]): megabytes=[\d.]+ real_seconds=[\d.]+ "
                           r"rate_KBps=[\d.]+ rate_Mbps=([\d.]+)", re.M)
ZARVEL_GAPS = re.compile(r"gaps=(\d+) gap_p50_usec=([\d.]+) gap_p99_usec=([\d.]+)")
ZARVEL_UDPSTATS = re.compile(r"zarvel-r: udp_rcvd=(\d+) udp_lost=(\d+) .* udp_jitter_ms=([\d.]+) "
                             r"udp_delay_p50_ms=([\d.]+) udp_delay_p99_ms=([\d.]+)")


# Tools that are zarvel with options: (server options, client options).
ZARVEL_VARIANTS = {
    "zarvel spin": ([], ["--pacing", "spin"]),
    "zarvel sleep": ([], ["--pacing", "sleep"]),
    # 4 MiB socket buffers hold the bursts of whole batches.
    "zarvel batch64": (["--udp-batch", "64"], ["--udp-batch", "64", "-w", "4m"]),
    "zarvel zerocopy": ([], ["--zerocopy"]),
    "zarvel skip-rx-copy": (["--skip-rx-copy"], []),
    # The opt-in output: TCP figures read per interval, every line as JSON.
    "zarvel tcpinfo": ([], ["-ftcpinfo", "-i", "1"]),
    "zarvel json": ([], ["-fjson", "-i", "1"]),
    # The last -N wins: one stream on the same cores as the 4-stream rows.
    "zarvel 1 stream": ([], ["-N", "1"]),
    "zarvel udpstats": ([], ["-fudpstats"]),
    # One TCP stream at FQ_RATE: kernel pacing, then zarvel's own pacing.
    "zarvel fq-rate": ([], ["--fq-rate", FQ_RATE[0]]),
    "zarvel -R": ([], ["-R", FQ_RATE[0]]),
}

WORKERS = 4  # the workers rows: 4 streams, 4 workers a side, a core each


def workers_options(case):
    """Server and client options of "zarvel workers": each worker pinned to
    its own core of the side's list."""
    return (["--affinity", case["rx_core"]],
            ["--workers", str(WORKERS), "--affinity", case["tx_core"]])


def zarvel_trial(env, case, rep_folder, label, variant=None):
    ctl, data = env.port, env.port + 1
    if variant == "zarvel workers":
        server_extra, client_extra = workers_options(case)
    else:
        server_extra, client_extra = ZARVEL_VARIANTS[variant] if variant else ([], [])
    rx_argv = [env.zarvel, "-1", "--nofork", "-P", str(ctl), "-p", str(data)] + server_extra
    tx_argv = [env.zarvel, "-P", str(ctl), "-p", str(data), "-l", str(case["buflen"]),
               "-T", str(env.seconds), "-v", "-fparse"]
    if case["proto"] == "udp":
        tx_argv += ["-u"] + (["-R", case["rate"]] if "rate" in case else ["-Ru"])
    if case.get("streams", 1) > 1:
        tx_argv += ["-N", str(case["streams"])]
    tx_argv += client_extra
    tx_argv.append("127.0.0.1")
    tx, rx = run_pair(rx_argv, tx_argv, case["rx_core"], case["tx_core"], ctl, False,
                      env.seconds, rep_folder, label)
    check(tx, "zarvel client")
    check(rx, "zarvel server")
    text = tx.out()
    rates = {}
    for role, mbps in ZARVEL_RESULT.findall(text):
        rates.setdefault(role, float(mbps))
    for line in text.splitlines():
        if line.startswith("{"):
            o = json.loads(line)
            if o.get("type") == "result":
                rates.setdefault(o["role"], float(o["rate_Mbps"]))
    if "t" not in rates or "r" not in rates:
        raise RuntimeError("zarvel gave no result lines: " + text)
    extra = {}
    m = ZARVEL_GAPS.search(text)
    if m:
        extra = {"gaps": int(m.group(1)), "gap_p50_us": float(m.group(2)),
                 "gap_p99_us": float(m.group(3))}
    if variant == "zarvel udpstats":
        m = ZARVEL_UDPSTATS.search(text)
        if not m:
            raise RuntimeError("zarvel gave no -fudpstats line: " + text)
        extra.update({"udp_rcvd": int(m.group(1)), "udp_lost": int(m.group(2)),
                      "jitter_ms": float(m.group(3)), "delay_p50_ms": float(m.group(4)),
                      "delay_p99_ms": float(m.group(5))})
    return figures(tx, rx, rates["t"], rates["r"], **extra)


def iperf3_trial(env, case, rep_folder, label, zerocopy=False, fq_rate=False):
    port = env.port
    rx_argv = ["iperf3", "-s", "-1", "-p", str(port)]
    tx_argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-l", str(case["buflen"]),
               "-t", str(env.seconds), "-J"] + (["-Z"] if zerocopy else [])
    if fq_rate:
        tx_argv += ["--fq-rate", case["iperf_rate"]]
    if case["proto"] == "udp":
        tx_argv += ["-u", "-b", case.get("iperf_rate", "0")]
    if case.get("streams", 1) > 1:
        tx_argv += ["-P", str(case["streams"])]
    tx, rx = run_pair(rx_argv, tx_argv, case["rx_core"], case["tx_core"], port, False,
                      env.seconds, rep_folder, label)
    check(tx, "iperf3 client")
    end = json.loads(tx.out())["end"]
    return figures(tx, rx, end["sum_sent"]["bits_per_second"] / 1e6,
                   end["sum_received"]["bits_per_second"] / 1e6)


def iperf2_trial(env, case, rep_folder, label):
    port = env.port
    udp = case["proto"] == "udp"
    rx_argv = ["iperf", "-s", "-p", str(port), "-l", str(case["buflen"]), "-y", "C"]
    tx_argv = ["iperf", "-c", "127.0.0.1", "-p", str(port), "-l", str(case["buflen"]),
               "-t", str(env.seconds), "-y", "C"]
    if udp:
        rx_argv.insert(2, "-u")
        tx_argv += ["-u", "-b", case.get("iperf_rate", "100G")]
    if case.get("streams", 1) > 1:
        tx_argv += ["-P", str(case["streams"])]
    tx, rx = run_pair(rx_argv, tx_argv, case["rx_core"], case["tx_core"], port, udp,
                      env.seconds, rep_folder, label, rx_ends_itself=False)
    check(tx, "iperf client")

    def rows(text, own):
        # CSV reports: ..., id, interval, bytes, bits/s[, UDP fields]. A UDP
        # sender's own line has -1 for the datagram total; the server's has
        # the real count. A SUM line (id -1) stands for all streams.
        found = []
        for line in text.splitlines():
            f = line.split(",")
            if len(f) < 9:
                continue
            if udp and len(f) >= 12 and (f[11] == "-1") != own:
                continue
            found.append(f)
        sums = [f for f in found if f[5] == "-1"]
        chosen = sums or found
        if not chosen:
            return None
        return sum(float(f[8]) for f in chosen) / 1e6

    tx_mbps = rows(tx.out(), True)
    rx_mbps = rows(rx.out(), False)
    if tx_mbps is None or rx_mbps is None:
        raise RuntimeError("iperf gave no reports: " + tx.out() + rx.out())
    return figures(tx, rx, tx_mbps, rx_mbps)


# ---- the cases -----------------------------------------------------------------

def workers_case(mask, peers):
    """TCP 4 streams with 4 workers a side, each on a core of its own, against
    one stream and 4 streams in one process on the same cores, and the peers
    with -P 4. None (with a note) when the mask has too few cores."""
    need = 2 * WORKERS
    if len(mask) < need:
        print("workers rows skipped: they need %d cores, the affinity mask has %d"
              % (need, len(mask)), flush=True)
        return None
    tx, rx = mask[-need:-WORKERS], mask[-WORKERS:]
    return {"section": "workers", "name": "TCP 4 streams, 4+4 cores", "proto": "tcp",
            "buflen": TCP_BUFLEN, "streams": WORKERS,
            "tx_core": ",".join(map(str, tx)), "rx_core": ",".join(map(str, rx)),
            "tools": ["zarvel 1 stream", "zarvel", "zarvel workers"] + peers}


def cases(cores, smoke, peers):
    a, b = cores
    tools_plain = ["raw", "zarvel"] + peers
    tcp = [
        {"section": "tcp", "name": "TCP 1 stream, 2 cores", "proto": "tcp", "buflen": TCP_BUFLEN,
         "streams": 1, "tx_core": a, "rx_core": b},
        {"section": "tcp", "name": "TCP 1 stream, 1 core", "proto": "tcp", "buflen": TCP_BUFLEN,
         "streams": 1, "tx_core": a, "rx_core": a},
        {"section": "tcp", "name": "TCP 4 streams, 2 cores", "proto": "tcp", "buflen": TCP_BUFLEN,
         "streams": 4, "tx_core": a, "rx_core": b},
    ]
    udp = [{"section": "udp", "name": "UDP %d B" % size, "proto": "udp", "buflen": size,
            "tx_core": a, "rx_core": b} for size in UDP_SIZES]
    for c in tcp + udp:
        c["tools"] = list(tools_plain)
    # The calls that move more at once, against the same raw loop.
    tcp[0]["tools"] += ["zarvel zerocopy", "zarvel skip-rx-copy", "zarvel tcpinfo", "zarvel json"]
    if "iperf3" in peers:
        tcp[0]["tools"].append("iperf3 -Z")
    for c in udp:
        if c["buflen"] in BATCH_SIZES:
            c["tools"].append("zarvel batch64")
    # -fudpstats must cost nothing measurable on the smallest datagrams.
    udp[0]["tools"].insert(2, "zarvel udpstats")
    paced = []
    for rate, bps in PACED_RATES:
        paced.append({"section": "paced", "name": "UDP -R %s" % rate, "proto": "udp",
                      "buflen": PACED_BUFLEN, "rate": rate, "bps": bps,
                      "iperf_rate": "%dM" % (bps / 1e6), "tx_core": a, "rx_core": b,
                      "tools": ["zarvel spin", "zarvel sleep"] + peers})
    # The loopback jitter and delay at a rate the receiver keeps up with.
    paced[0]["tools"].append("zarvel udpstats")
    fq_peers = ["iperf3 --fq-rate"] if "iperf3" in peers else []
    fq = [{"section": "fq", "name": "TCP --fq-rate %s" % FQ_RATE[0], "proto": "tcp",
           "buflen": TCP_BUFLEN, "streams": 1, "bps": FQ_RATE[1],
           "iperf_rate": "%dM" % (FQ_RATE[1] / 1e6), "tx_core": a, "rx_core": b,
           "tools": ["zarvel fq-rate", "zarvel -R"] + fq_peers}]
    return tcp + udp + paced + fq


def trial(env, case, tool, rep_folder, label):
    if tool == "raw":
        return raw_trial(env, case, rep_folder, label)
    if tool == "zarvel":
        return zarvel_trial(env, case, rep_folder, label)
    if tool.startswith("zarvel "):
        return zarvel_trial(env, case, rep_folder, label, variant=tool)
    if tool == "iperf3":
        return iperf3_trial(env, case, rep_folder, label)
    if tool == "iperf3 -Z":
        return iperf3_trial(env, case, rep_folder, label, zerocopy=True)
    if tool == "iperf3 --fq-rate":
        return iperf3_trial(env, case, rep_folder, label, fq_rate=True)
    if tool == "iperf":
        return iperf2_trial(env, case, rep_folder, label)
    raise ValueError(tool)


# ---- tables -------------------------------------------------------------------

def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    return ("%s [%s-%s]" % (fmt, fmt, fmt)) % (med, min(values), max(values))


def paired(results, case, tool, base, key):
    """Per-repetition ratios of tool to base for one figure."""
    mine = results.get((case["name"], tool), {})
    theirs = results.get((case["name"], base), {})
    out = []
    for rep, d in mine.items():
        o = theirs.get(rep)
        if o and key(o):
            out.append(key(d) / key(o))
    return out


def cpu_pct(d, side, seconds):
    return d[side + "_cpu"] / seconds * 100


def per_gbit(d, side):
    mbps = d["rx_mbps"] if d["rx_mbps"] > 0 else d["tx_mbps"]
    return d[side + "_cpu"] / (mbps / 1000) if mbps > 0 else None


def tables(all_cases, results, seconds, runs):
    lines = []
    col = lambda *cells: lines.append("| " + " | ".join(cells) + " |")

    def sec(title, head):
        lines.append("")
        lines.append("### " + title)
        lines.append("")
        col(*head)
        col(*(["---"] * len(head)))

    def vals(case, tool, f):
        return [f(d) for d in results.get((case["name"], tool), {}).values()]

    sec("TCP, %d-byte buffers" % TCP_BUFLEN,
        ["case", "tool", "Gbit/s", "x raw", "tx CPU %", "rx CPU %",
         "tx CPU/Gbit x raw", "rx CPU/Gbit x raw"])
    for case in (c for c in all_cases if c["section"] == "tcp"):
        for tool in case["tools"]:
            col(case["name"], tool,
                spread(vals(case, tool, lambda d: d["rx_mbps"] / 1000), "%.2f"),
                spread(paired(results, case, tool, "raw", lambda d: d["rx_mbps"]), "%.3f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "tx", seconds)), "%.0f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "rx", seconds)), "%.0f"),
                spread(paired(results, case, tool, "raw", lambda d: per_gbit(d, "tx")), "%.3f"),
                spread(paired(results, case, tool, "raw", lambda d: per_gbit(d, "rx")), "%.3f"))

    workers = [c for c in all_cases if c["section"] == "workers"]
    if workers:
        sec("TCP over worker processes (--workers %d), %d-byte buffers" % (WORKERS, TCP_BUFLEN),
            ["case", "tool", "Gbit/s", "x zarvel 1 stream", "x zarvel 4 streams", "tx CPU %",
             "rx CPU %"])
    for case in workers:
        for tool in case["tools"]:
            col(case["name"], tool,
                spread(vals(case, tool, lambda d: d["rx_mbps"] / 1000), "%.2f"),
                spread(paired(results, case, tool, "zarvel 1 stream", lambda d: d["rx_mbps"]), "%.3f"),
                spread(paired(results, case, tool, "zarvel", lambda d: d["rx_mbps"]), "%.3f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "tx", seconds)), "%.0f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "rx", seconds)), "%.0f"))

    sec("UDP without a rate limit",
        ["case", "tool", "tx kpps", "x raw", "rx kpps", "x raw", "tx CPU %", "rx CPU %"])
    for case in (c for c in all_cases if c["section"] == "udp"):
        kpps = lambda mbps: mbps * 1e6 / 8 / case["buflen"] / 1000
        for tool in case["tools"]:
            col(case["name"], tool,
                spread(vals(case, tool, lambda d: kpps(d["tx_mbps"])), "%.1f"),
                spread(paired(results, case, tool, "raw", lambda d: d["tx_mbps"]), "%.3f"),
                spread(vals(case, tool, lambda d: kpps(d["rx_mbps"])), "%.1f"),
                spread(paired(results, case, tool, "raw", lambda d: d["rx_mbps"]), "%.3f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "tx", seconds)), "%.0f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "rx", seconds)), "%.0f"))

    sec("UDP with a rate limit, %d-byte datagrams" % PACED_BUFLEN,
        ["case", "tool", "rx achieved/requested", "tx achieved/requested", "tx CPU %",
         "tx CPU x iperf3", "rx CPU %", "gap p50 / p99 (us)"])
    for case in (c for c in all_cases if c["section"] == "paced"):
        req = case["bps"] / 1e6
        for tool in case["tools"]:
            gaps = vals(case, tool, lambda d: d.get("gap_p50_us"))
            gap_text = "-"
            if any(g is not None for g in gaps):
                gap_text = "%s / %s" % (spread(gaps, "%.1f"),
                                        spread(vals(case, tool, lambda d: d.get("gap_p99_us")), "%.1f"))
            col(case["name"], tool,
                spread(vals(case, tool, lambda d: d["rx_mbps"] / req), "%.4f"),
                spread(vals(case, tool, lambda d: d["tx_mbps"] / req), "%.4f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "tx", seconds)), "%.1f"),
                spread(paired(results, case, tool, "iperf3", lambda d: d["tx_cpu"]), "%.2f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "rx", seconds)), "%.1f"),
                gap_text)

    sec("TCP paced at a rate, %d-byte buffers" % TCP_BUFLEN,
        ["case", "tool", "rx achieved/requested", "tx achieved/requested", "tx CPU %",
         "rx CPU %"])
    for case in (c for c in all_cases if c["section"] == "fq"):
        req = case["bps"] / 1e6
        for tool in case["tools"]:
            col(case["name"], tool,
                spread(vals(case, tool, lambda d: d["rx_mbps"] / req), "%.4f"),
                spread(vals(case, tool, lambda d: d["tx_mbps"] / req), "%.4f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "tx", seconds)), "%.1f"),
                spread(vals(case, tool, lambda d: cpu_pct(d, "rx", seconds)), "%.1f"))

    sec("-fudpstats: cost and loopback figures",
        ["case", "tx kpps x zarvel", "rx kpps x zarvel", "lost %", "jitter ms",
         "delay p50 ms", "delay p99 ms"])
    for case in (c for c in all_cases if "zarvel udpstats" in c["tools"]):
        t = "zarvel udpstats"
        # Against the same run without the keyword (spinning, as it does).
        base = "zarvel" if "zarvel" in case["tools"] else "zarvel spin"
        col(case["name"],
            spread(paired(results, case, t, base, lambda d: d["tx_mbps"]), "%.3f"),
            spread(paired(results, case, t, base, lambda d: d["rx_mbps"]), "%.3f"),
            spread(vals(case, t, lambda d: 100.0 * d["udp_lost"] /
                        max(1, d["udp_lost"] + d["udp_rcvd"])), "%.2f"),
            spread(vals(case, t, lambda d: d["jitter_ms"]), "%.4f"),
            spread(vals(case, t, lambda d: d["delay_p50_ms"]), "%.4f"),
            spread(vals(case, t, lambda d: d["delay_p99_ms"]), "%.4f"))

    sec("Peak RSS of zarvel (KiB)",
        ["case", "buffer", "sender", "receiver", "limit (buffer + 4 MiB)"])
    for case in all_cases:
        for tool in case["tools"]:
            if not tool.startswith("zarvel"):
                continue
            col(case["name"] + ("" if tool == "zarvel" else " (%s)" % tool.split(" ", 1)[1]),
                "%d B" % case["buflen"],
                spread(vals(case, tool, lambda d: d["tx_rss_kib"]), "%.0f"),
                spread(vals(case, tool, lambda d: d["rx_rss_kib"]), "%.0f"),
                "%d" % (case["buflen"] // 1024 + 4096))
    lines.append("")
    lines.append("%d runs of %g s per tool and case, interleaved; medians with [min-max]; "
                 "ratios paired per repetition. CPU %% is the process's CPU time over the "
                 "test time (wait4)." % (runs, seconds))
    return "\n".join(lines) + "\n"


# ---- main -----------------------------------------------------------------------

def machine_text(cores):
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()
    return ("%s, %d cores online, kernel %s, load average %.1f at the start; "
            "sender on core %d, receiver on core %d" %
            (model, os.cpu_count() or 0, os.uname().release, load[0], cores[0], cores[1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zarvel", required=True, help="zarvel binary")
    ap.add_argument("--rawloop", required=True, help="zarvel_rawloop binary")
    ap.add_argument("--runs", type=int, default=5, help="repetitions (default 5)")
    ap.add_argument("--seconds", type=float, default=3, help="length of each run (default 3)")
    ap.add_argument("--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "results"),
                    help="folder for the raw figures (a subfolder per run)")
    ap.add_argument("--port", type=int, default=15700,
                    help="first of the 6 loopback ports used (default 15700)")
    ap.add_argument("--cores", help="sender,receiver cores (default: the last two of the affinity mask)")
    ap.add_argument("--smoke", action="store_true", help="raw loop and zarvel only")
    ap.add_argument("--only", help="run only the cases whose name matches this regular expression")
    args = ap.parse_args()

    mask = sorted(os.sched_getaffinity(0))
    if args.cores:
        cores = tuple(int(x) for x in args.cores.split(","))
    elif len(mask) >= 2:
        cores = (mask[-2], mask[-1])
    else:
        cores = (mask[0], mask[0])
    peers = []
    if not args.smoke:
        peers = [t for t in ("iperf3", "iperf") if shutil.which(t)]
    all_cases = cases(cores, args.smoke, peers)
    if not args.smoke:
        extra = workers_case(mask, peers)
        if extra:
            all_cases.append(extra)
    if args.only:
        all_cases = [c for c in all_cases if re.search(args.only, c["name"])]

    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    folder = os.path.join(args.results, stamp)
    os.makedirs(folder, exist_ok=True)
    Side.spawner = os.path.abspath(args.rawloop)
    env = argparse.Namespace(zarvel=os.path.abspath(args.zarvel), rawloop=os.path.abspath(args.rawloop),
                             seconds=args.seconds, port=args.port)
    machine = machine_text(cores)
    print("zarvel benchmark: %s" % machine, flush=True)
    if not peers and not args.smoke:
        print("iperf3 and iperf are not installed: their rows are left out", flush=True)

    results = {}
    failures = 0
    with open(os.path.join(folder, "trials.jsonl"), "w") as raw_out:
        # Interleaved: each repetition runs every tool of a case once.
        for case in all_cases:
            for rep in range(args.runs):
                for tool in case["tools"]:
                    label = "%s-%s-%d" % (re.sub(r"\W+", "_", case["name"]),
                                          tool.replace(" ", "_"), rep)
                    try:
                        d = trial(env, case, tool, folder, label)
                    except Exception as e:  # one failed trial must not end the run
                        failures += 1
                        print("FAILED %s / %s / run %d: %s" % (case["name"], tool, rep + 1, e),
                              flush=True)
                        continue
                    results.setdefault((case["name"], tool), {})[rep] = d
                    record = {"case": case["name"], "tool": tool, "run": rep + 1}
                    record.update(d)
                    raw_out.write(json.dumps(record) + "\n")
                    raw_out.flush()
            print("done: %s" % case["name"], flush=True)

    text = tables(all_cases, results, args.seconds, args.runs)
    header = ("Machine: %s\n\nCommand: %s\n" % (machine, " ".join(
        [os.path.basename(sys.argv[0])] + sys.argv[1:])))
    with open(os.path.join(folder, "tables.md"), "w") as f:
        f.write(header + text)
    print(text, flush=True)
    print("raw figures: %s" % folder, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
