// The data buffer of every role: one allocation rule and one fill.
// Writes run_config.buf and mallocsize.
#include "config/data_buffer.h"

#include <cstdint>
#include <cstdlib>

#include "config/messages.h"
#include "config/run_config.h"

void pattern(char* cp, int cnt)
{
    uint8_t c = 0;
    while (cnt-- > 0) {
        while ((c & 127) < ' ' || (c & 127) > '~') ++c;
        *cp++ = static_cast<char>(c & 127);
        ++c;
    }
}

void fit_data_buffer(int previous)
{
    RunConfig& c = run_config;
    // An earlier request may have left buflen above the buffer's size.
    if (c.buflen != previous || c.buflen > c.mallocsize || c.buf == nullptr) {
        free(c.buf);
        c.buf = nullptr;
        c.mallocsize = c.buflen < 1024 ? 1024 : c.buflen;
        c.buf = static_cast<char*>(malloc(static_cast<size_t>(c.mallocsize)));
        if (c.buf == nullptr) err("malloc");
    }
    // Refilled every time: a buffer that received an earlier client's data
    // must not send it to this one.
    pattern(c.buf, c.buflen);
}
