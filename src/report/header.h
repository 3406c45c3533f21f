// Header lines that describe a test before data flows.
#pragma once

// Prints the transmitter's or receiver's header lines when brief < 1.
void print_header();
