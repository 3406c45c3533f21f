// Option values: every value conversion on the input text, and getoptvalp on
// up to three arguments cut from the input at its NUL bytes. A refused value
// carries its one-line message; an accepted one lies in its field's range.
#include <cmath>
#include <cstring>
#include <vector>

#include "config/option_values.h"
#include "config/run_config.h"
#include "fuzz_check.h"

namespace {

void check_message(const std::string& error)
{
    fuzz_check(!error.empty() && error.back() == '\n', "a refusal is a line with its newline");
}

// Shared by the time limit and the interval. A NaN fails the range check too, since each
// comparison with it is false, and because fuzz_check aborts, split_time below gets only values in
// range.
void check_seconds(const Converted<double>& r, const char* what)
{
    if (!r.error.empty()) {
        check_message(r.error);
        return;
    }
    fuzz_check(r.value > 0 && r.value <= MAX_SECONDS, what);
    timeval tv = split_time(r.value);
    fuzz_check(tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000,
               "split_time gives whole seconds and microseconds below a million");
}

void convert(const char* t)
{
    Converted<int> b = buflen_value(t);
    if (b.error.empty()) fuzz_check(b.value >= 1, "a buffer length is at least 1");
    else check_message(b.error);

    Converted<int> w = window_value(t, "sendwin");
    if (w.error.empty()) fuzz_check(w.value >= 0, "a window is not negative");
    else check_message(w.error);

    CountValue n = count_value(t);
    if (n.error.empty()) fuzz_check(n.nbuf > 0 && (n.bytes == 0 || n.bytes == 1), "a count is above 0");
    else check_message(n.error);

    RateValue r = rate_value(t);
    if (r.error.empty()) {
        fuzz_check(r.rate != 0 && (r.pps == 0 || r.pps == 1), "a rate of 0 is unlimited");
    } else {
        // Checked on the refusal path as well, so a rate that is turned down cannot leave the
        // packet rate flag set.
        fuzz_check(r.pps == 0, "a refused rate sets no packet rate");
        check_message(r.error);
    }

    // The second argument is tried both as zero and as a nonzero time, and the same range must
    // hold for either.
    for (double previous : {0.0, 2.5}) {
        check_seconds(timeout_value(t, previous), "a time limit lies in 0 .. MAX_SECONDS, 0 excluded");
        check_seconds(interval_value(t, previous), "an interval lies in 0 .. MAX_SECONDS, 0 excluded");
    }

    Converted<int> tos = tos_value(t);
    if (tos.error.empty()) fuzz_check(tos.value >= 0 && tos.value <= 255, "a tos byte is 0 .. 255");
    else check_message(tos.error);

    (void)plain_value(t);

    IdleDataValue idle = idle_data_value(t, 5.0);
    if (idle.error.empty()) {
        // max needs no check of its own against 0: it follows from min > 0 and min <= max.
        fuzz_check(idle.min > 0 && idle.def > 0 && idle.min <= idle.max && idle.max <= MAX_SECONDS &&
                       idle.def <= MAX_SECONDS,
                   "idle-data periods are positive, usable and ordered");
    } else {
        check_message(idle.error);
    }
}

// argv[0] is "-" and the first piece, argv[1] and argv[2] the next pieces
// when there are any.
void retrieve(const std::string& text, int index, int reqval)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // A piece is pushed before the end is tested, so even empty input gives one and pieces[0]
    // exists. Input "a\0b\0c\0d" gives a, b and c; the d is dropped.
    while (pieces.size() < 3) {
        size_t nul = text.find('\0', start);
        pieces.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    pieces[0] = "-" + pieces[0];
    // argv points into the strings of pieces, so the "-" goes in before this and pieces must stay
    // unchanged from here on.
    std::vector<char*> argv;
    for (std::string& p : pieces) argv.push_back(p.data());
    argv.push_back(nullptr);
    argv.push_back(nullptr);
    // Neither 0 nor 1, so a call that leaves skiparg unset fails the checks below.
    int skiparg = -1;
    const char* v = getoptvalp(argv.data(), index, reqval, &skiparg);
    fuzz_check(v != nullptr, "getoptvalp never returns null");
    if (skiparg == 1) {
        fuzz_check(argv[1] != nullptr && v == argv[1], "a skipped argument is the value");
    } else {
        fuzz_check(skiparg == 0, "skiparg is 0 or 1");
        // The end is included: a pointer to the terminating NUL is an empty value.
        fuzz_check(v >= argv[0] && v <= argv[0] + strlen(argv[0]), "a glued value lies in the option");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run_config = RunConfig{};
    std::string text = fuzz_text(data, size);
    convert(text.c_str());
    // The first byte is also part of the text. For 'b' (98, binary 1100010) the low bit gives
    // index 2 and the next one reqval 1.
    int mode = size > 0 ? data[0] : 0;
    retrieve(text, 2 + (mode & 1), (mode >> 1) & 1);
    return 0;
}
