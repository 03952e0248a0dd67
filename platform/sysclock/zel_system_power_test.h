// Test controls of the simulated restart calls.
#pragma once

// While set, a reboot request aborts the process with "[system] reboot refused in this test" on
// stderr instead of ending it with status 0, so that a test which must not reboot cannot pass by it.
void zel_system_test_refuse_reboot(bool refuse);

// While set, a reboot request writes "[system] reboot" on stderr, is counted and returns 0, so that a
// test may go on to see what runs until the board would be down. Setting or clearing it zeroes the count.
void zel_system_test_count_reboots(bool count);
int zel_system_test_reboots();
