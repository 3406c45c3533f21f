// --max-time over the whole of a test, from its accepted request to its end.
#pragma once

// A serving process whose request was accepted under --max-time: at the
// limit plus a grace for the set-up the transfer is ended; the control
// connection is let go of a little later if the results are still not out.
void arm_test_deadline();

// End of a client: the deadline no longer holds.
void disarm_test_deadline();
