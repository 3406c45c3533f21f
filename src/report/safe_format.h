// A printf subset that is safe inside a signal handler: no stdio, no
// malloc, no locale. Used for the interval reports that SIGALRM prints.
#pragma once

#include <cstddef>

// A fixed line buffer; text past its capacity is cut (len stops growing).
struct SafeLine {
    char text[512];
    size_t len;
};

// Appends fmt to line like snprintf would, for the conversions
// %[width][.precision]f (double, rounded as glibc's printf rounds: to the
// nearest, ties to even on the exact binary value), %[width]lld, %s and %%.
// Any other conversion is copied as it stands.
void safe_append(SafeLine& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// write(2) of the whole line to fd (write_whole, without waiting).
void safe_write(int fd, const SafeLine& line);
