// The client's reading of the server's lines: the relay during and after
// the transfer and the collection of the final lines into srvrbuf, with the
// identifier inserted and a UDP transmitter's drop line added. The first
// two input bytes choose the client's settings, the rest is what the server
// sends; it is cut into lines as the client's line reader cuts it.
#include <cstring>
#include <string_view>

#include "config/run_config.h"
#include "control/relay.h"
#include "fuzz_check.h"
#include "control/server_results.h"

namespace {

void configure(uint8_t a, uint8_t b)
{
    RunConfig& c = run_config;
    static const char* const idents[] = {"", "-lab1", "-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "-a"};
    strcpy(c.ident, idents[a & 3]);
    static const int briefs[] = {1, 0, -1, 1};
    c.brief = briefs[(a >> 2) & 3];
    c.verbose = (a >> 4) & 1;
    if ((a >> 5) & 1) c.format |= FMT_PARSE;
    c.udp = (a >> 6) & 1;
    c.trans = (a >> 7) & 1;
    static const int buflens[] = {65536, 8192, 5, 1024};
    c.buflen = buflens[b & 3];
    c.nbytes = static_cast<uint64_t>(b >> 2) * 1000003;
}

// The next line as the line reader delivers it into a buffer of size bytes:
// up to and including a newline, at most size - 1 characters.
std::string_view next_line(std::string_view& rest, size_t size)
{
    size_t n = rest.find('\n');
    n = n == std::string_view::npos ? rest.size() : n + 1;
    if (n > size - 1) n = size - 1;
    std::string_view line = rest.substr(0, n);
    rest.remove_prefix(n);
    return line;
}

void relay(std::string_view input)
{
    const RunConfig& c = run_config;
    size_t ident_len = strlen(c.ident);
    while (!input.empty()) {
        std::string_view piece = next_line(input, sizeof c.intervalbuf);
        char line[sizeof c.intervalbuf];
        memcpy(line, piece.data(), piece.size());
        line[piece.size()] = '\0';
        size_t n = piece.size();
        for (bool rest : {false, true}) {
            char shown[sizeof c.intervalbuf + sizeof c.ident + 2];
            RelayLine v = relay_line(line, n, rest, shown, sizeof shown);
            fuzz_check(v.len < sizeof shown, "the shown text fits its buffer");
            if (v.done) {
                fuzz_check(strncmp(line, "DONE", 4) == 0 && v.len == 0, "only DONE ends the relay");
                continue;
            }
            if (v.len == 0) continue;
            bool server_line = !rest && strncmp(line, "zarvel-r", 8) == 0;
            size_t extra = ident_len == 0 ? 0 : server_line ? ident_len : ident_len + 1;
            size_t kept = server_line ? n - 8 : n;
            fuzz_check(v.len == n + extra, "a shown line keeps every byte and gains the identifier");
            fuzz_check(memcmp(shown + v.len - kept, line + n - kept, kept) == 0,
                       "the line's own text is shown unchanged");
        }
    }
}

void collect(std::string_view input)
{
    RunConfig& c = run_config;
    bool unchanged = c.ident[0] == '\0' && !(c.udp && c.trans);
    size_t used = 0;
    c.srvrbuf[0] = '\0';
    while (!input.empty()) {
        size_t room = sizeof c.srvrbuf - used;
        if (room < 2) break;
        std::string_view piece = next_line(input, room);
        char* line = c.srvrbuf + used;
        memcpy(line, piece.data(), piece.size());
        line[piece.size()] = '\0';
        // What a kept line reads without an identifier: the text before a
        // NUL byte, with its newline.
        std::string expect(line);
        if (expect.size() + 1 < piece.size()) expect += '\n';
        ServerLine v = collect_server_line(line, piece.size(), room);
        fuzz_check(v.len < room, "a kept line fits srvrbuf");
        if (v.unfit) {
            fuzz_check(v.len <= piece.size(), "the line set aside is the line read");
            line[0] = '\0';
            break;
        }
        fuzz_check(line[v.len] == '\0' && strlen(line) == v.len, "kept lines hold no NUL byte");
        fuzz_check(!v.show || (v.show >= line && v.show < line + v.len), "the text shown is kept");
        if (unchanged && v.len > 0)
            fuzz_check(expect == line, "without an identifier a line is kept as read");
        used += v.len;
        if (v.stop) break;
    }
    fuzz_check(strlen(c.srvrbuf) == used, "srvrbuf holds the kept lines one after another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    run_config = RunConfig{};
    configure(data[0], data[1]);
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    relay(input);
    collect(input);
    return 0;
}
