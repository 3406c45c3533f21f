// Final results: final times, verbose lines, brief line, drops and loss.
#pragma once

#include <cstddef>

// Floors of realt and cput, and the UDP receiver's end-marker correction.
void finish_times();

// This side's megabytes as printed with four decimals.
double own_mb();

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
