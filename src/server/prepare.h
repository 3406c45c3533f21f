// Server preparation after the command line: forced mode, inetd detection,
// the background fork.
#pragma once

// Readies a server (-S): drops the settings a server takes from each client,
// then with -Sf puts the standard streams on the null device, else detects
// inetd.
void prepare_server();

// A server not started by inetd and without --nofork goes to the background
// (the starting process exits 0).
void go_to_background();

// Looks at descriptor 0: a connected TCP socket of either IP family means
// inetd started this server. Then sets clientaddr (or clientaddr6 and
// clientscope6), af and domain from the peer, inetd, oneshot and start_idx 1.
// Returns whether it did.
bool detect_inetd();
