// The strict reader of the brief result line; the verbose result line.
#include "brief_line.h"

#include <cstdarg>
#include <cstdio>

namespace zt {

namespace {

// Result lines are read in two steps: sscanf picks out the numbers loosely, accepting any run of
// spaces, and printed() rebuilds the text that parse_brief compares with its input. An offset
// moves past each part found while the rebuilt text grows beside it. The verbose line is only
// scanned, not printed back.
std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

}  // namespace

Brief parse_brief(const std::string& line)
{
    Brief b;
    const char* s = line.c_str();
    int n = 0;
    // %n is not counted in sscanf's result, so n staying 0 is the sign that the text after the
    // third number did not match.
    if (std::sscanf(s, "%lf MB / %lf sec = %lf Mbps%n", &b.mb, &b.sec, &b.mbps, &n) != 3 || n == 0) return {};
    std::string again = printed("%10.4f MB / %6.2f sec = %9.4f Mbps", b.mb, b.sec, b.mbps);
    size_t at = static_cast<size_t>(n);

    int cpu1 = 0, cpu2 = 0;
    char tag1[3] = {}, tag2[3] = {};
    int used = 0;
    int got = std::sscanf(s + at, " %d %%%2[TXR] %d %%%2[TXR]%n", &cpu1, tag1, &cpu2, tag2, &used);
    if (got == 4 && used > 0 && std::string(tag1) == "TX" && std::string(tag2) == "RX") {
        b.tx = cpu1;
        b.rx = cpu2;
        again += printed(" %d %%TX %d %%RX", cpu1, cpu2);
    } else {
        // Scans again from the same offset for a single CPU part. With RX before TX this takes the
        // RX part alone, and the leftover TX part fails the end-of-line check.
        used = 0;
        got = std::sscanf(s + at, " %d %%%2[TXR]%n", &cpu1, tag1, &used);
        std::string tag = tag1;
        if (got != 2 || used == 0 || (tag != "TX" && tag != "RX")) return {};
        (tag == "TX" ? b.tx : b.rx) = cpu1;
        again += printed(" %d %%%s", cpu1, tag1);
    }
    at += static_cast<size_t>(used);

    used = 0;
    // A failing scan can still set drop: 1.25 %loss stores 1 before stopping at the dot. Only
    // drops tells whether drop and pkt count.
    if (std::sscanf(s + at, " %lld / %lld drop/pkt%n", &b.drop, &b.pkt, &used) == 2 && used > 0) {
        b.drops = true;
        again += printed(" %lld / %lld drop/pkt", b.drop, b.pkt);
        at += static_cast<size_t>(used);
    }
    used = 0;
    if (std::sscanf(s + at, " %lf %%loss%n", &b.loss, &used) == 1 && used > 0) {
        b.has_loss = true;
        at += static_cast<size_t>(used);
    }
    if (at != line.size()) return {};
    // For example 0.12 matches the first form, 0.00123 the second, and 0.123 neither.
    if (b.has_loss) {
        // Small losses print with five decimals, the rest with two.
        std::string two = again + printed(" %.2f %%loss", b.loss);
        std::string five = again + printed(" %.5f %%loss", b.loss);
        if (line != two && line != five) return {};
    } else if (line != again) {
        return {};
    }
    b.found = true;
    return b;
}

Brief find_classic_brief(const std::string& out, const char* role)
{
    bool tx = std::string(role) == "TX";
    return find_brief(out, "", [tx](const Brief& b) {
        return (tx ? b.tx >= 0 && b.rx < 0 : b.rx >= 0 && b.tx < 0) && !b.drops && !b.has_loss;
    });
}

bool read_result(const char* text, double* mb, double* sec)
{
    double kbs = 0, mbps = 0;
    return std::sscanf(text, "%lf MB in %lf real seconds = %lf KB/sec = %lf Mbps", mb, sec, &kbs, &mbps) == 4;
}

// A prefixed line that does not parse is passed over, though its scan may already have written mb
// or sec.
bool result_line(const std::string& out, const std::string& prefix, double* mb, double* sec)
{
    for (const std::string& l : lines(out)) {
        if (l.compare(0, prefix.size(), prefix) != 0) continue;
        if (read_result(l.c_str() + prefix.size(), mb, sec)) return true;
    }
    return false;
}

}  // namespace zt
