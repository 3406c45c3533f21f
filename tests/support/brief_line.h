// The brief result line, read strictly: the one parser every end-to-end test
// uses for it; and the one reader of the verbose result line. The line is
//   "%10.4f MB / %6.2f sec = %9.4f Mbps" + CPU part + UDP part
// with CPU part " %d %%TX %d %%RX" (client/server), " %d %%TX" or " %d %%RX"
// (classic), and UDP part nothing, " %lld / %lld drop/pkt", a loss
// " %.2f %%loss" or " %.5f %%loss", or both in that order. A line counts only
// when printing its values back gives the same text, so every fixed piece,
// width and decimal is checked.
#pragma once

#include <string>

#include "lines.h"

namespace zt {

struct Brief {
    bool found = false;
    double mb = 0, sec = 0, mbps = 0;
    int tx = -1, rx = -1;        // CPU percentages; -1 when the line has no such part
    bool drops = false;          // " drop/pkt" part present
    long long drop = 0, pkt = 0;
    bool has_loss = false;       // " %loss" part present
    double loss = 0;
};

// Parses one line (without its newline); found tells whether it is a brief line.
Brief parse_brief(const std::string& line);

// The first newline-ended line of out that starts with prefix and, past the
// prefix, is a brief line accepted by want. found is false when none is.
template <typename Want>
Brief find_brief(const std::string& out, const std::string& prefix, Want want)
{
    for (const std::string& line : ended_lines(out)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        Brief b = parse_brief(line.substr(prefix.size()));
        if (b.found && want(b)) return b;
    }
    return {};
}

// The classic brief line of a transmitter ("TX") or receiver ("RX"): one
// CPU part of that role and no UDP part.
Brief find_classic_brief(const std::string& out, const char* role);

// The megabytes and real seconds of a verbose result line
// "X MB in Y real seconds = Z KB/sec = W Mbps", text being where its X
// starts (past its prefix); false when the text does not read so.
bool read_result(const char* text, double* mb, double* sec);

// The same for the first line of out that starts with prefix and past it
// reads as a verbose result line.
bool result_line(const std::string& out, const std::string& prefix, double* mb, double* sec);

}  // namespace zt
