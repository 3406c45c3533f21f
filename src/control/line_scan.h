// Scanning of control lines with scanf's matching rules but range-checked
// conversions, so a hostile peer's numbers never overflow a field.
#pragma once

#include <cstdint>

// A scan in progress over one line. Every step does nothing once a step has
// failed, like the rest of a scanf format after a mismatch.
struct LineScan {
    const char* p;              // next character to read
    int matched = 0;            // conversions stored so far
    bool stopped = false;       // a step did not match
    bool out_of_range = false;  // the step that stopped held a number too large for its field
};

// Literal text: a blank in text matches any run of white space (none
// included), every other character must be there.
void scan_text(LineScan& s, const char* text);

// Numbers, each after optional white space: %d, %llu, %lu into 32 bits, %hu,
// %lf. Unsigned fields take no minus sign. %lf keeps what strtod gives, an
// overflow included (infinity); the caller checks the range it needs.
void scan_num(LineScan& s, int* dst);
void scan_num(LineScan& s, uint64_t* dst);
void scan_num(LineScan& s, uint32_t* dst);
void scan_num(LineScan& s, uint16_t* dst);
void scan_num(LineScan& s, double* dst);

// %X: hexadecimal, 32 bits unsigned, stored into an int field.
void scan_hex(LineScan& s, int* dst);

// %<width>s: up to width characters that are not white space; dst holds
// width + 1 bytes.
void scan_word(LineScan& s, char* dst, int width);

// lead followed by "%d.%d.%d" into the three fields; returns how many of the
// three numbers were stored (a field keeps its value when not reached).
int scan_version(const char* line, const char* lead, int* major, int* minor, int* delta);
