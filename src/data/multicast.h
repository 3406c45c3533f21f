// IPv4 multicast of a UDP test: the group derived from the control
// connection's addresses, the transmitter's set-up, the redirection of its
// markers to the receiver's own address, and the receiver's join and leave.
#pragma once

// Transmitter, at its last data stream: stream 1 is pointed at the group
// (the unicast address kept in save_sinhim) and gets the TTL.
void multicast_transmitter_setup();

// Around the markers of the pattern loop: stream 1 to the receiver's own
// address, and back to the group for the data.
void multicast_to_unicast();
void multicast_to_group();

// Receiver, after the stream loop: joins the group and prints its line.
void multicast_join();

// Receiver, at the end of the transfer: leaves the group.
void multicast_leave();
