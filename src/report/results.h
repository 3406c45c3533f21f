// Final results: final times, verbose lines, brief line, drops and loss.
#pragma once

#include <cstddef>
#include <cstdint>

// Floors of realt and cput, and the UDP receiver's end-marker correction.
void finish_times();

// A byte count in megabytes as the result line prints it, four decimals.
double printed_mb(uint64_t bytes);

// This side's megabytes as printed with four decimals.
double own_mb();

// The datagrams of buflen bytes in mb megabytes, rounded, held to the range
// of a long long (0 for NaN).
long long datagrams_of_mb(double mb);

// Verbose lines and brief line of this side.
void print_results();

// Drop part and loss part for transmitter megabytes t and receiver
// megabytes r, written into dst (size bytes); the result is snprintf's.
// brief_form selects " %.5f %%loss" / " %.2f %%loss" forms, otherwise the
// "data loss" forms of the verbose lines.
int format_drops(char* dst, size_t size, double t, double r);
int format_loss(char* dst, size_t size, double t, double r, bool brief_form);

// This side's CPU percentage, read back from the resource-usage text in stats.
int own_cpu_util();

// A receiving client whose server sent nothing for silent_server_limit():
// the message on standard error, this side's own results, exit 1.
[[noreturn]] void report_silent_server();
