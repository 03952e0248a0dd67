// What the SD-card app does to the card itself on the camera's request: wait until nothing of the
// process holds a file of it open, wipe it (our format: the simulated card is a folder or a mounted
// image whose file system stays) and take it out of use (our unmount).
#pragma once

#include <string>

namespace sdcard_ops {

// Waits up to `seconds` until no descriptor of this process has been open on a file below `dir` for
// a second; false when one still is.
bool wait_unused(const std::string &dir, int seconds);

// Deletes everything below `dir`, keeping `dir` itself; false (logged) when anything stays.
bool wipe(const std::string &dir);

} // namespace sdcard_ops
