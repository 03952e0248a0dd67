// The SD-card app's watch of the card: once a second it looks at "/mnt/sdcard" and, while the app is
// on the bus, tells the camera of every change: agent message 15 "sdcard_status" (0 writable, 12
// read-only, 1 absent; then 10 when a card turned writable after a look that found none usable) and
// message 42 "set_sdcard_cmd" (1 inserted, 2 removed).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

namespace sdcard_watch {

enum { STATUS_WRITABLE = 0, STATUS_ABSENT = 1, STATUS_USABLE_AGAIN = 10, STATUS_READ_ONLY = 12 };
enum { CARD_IN = 1, CARD_OUT = 2 };

// The card's status now; `was_mounted` carries the mount state from one look to the next, so that a
// card pulled from its mount point reads as absent although the empty directory stays.
int card_status(bool *was_mounted);

bool is_mount_point(const std::string &dir);

// The card's folder or mount point as it is now (device and inode): another one, or none, once the
// card is pulled.
std::pair<dev_t, ino_t> card_identity(const std::string &card);

// The card in its folder (not a mount) is taken out of use: absent until the folder is gone once, or
// another folder or a mounted card is there.
void eject();

// The status at the watch's last look, which remembers a card pulled from its mount point; -1 before.
int last_status();

// Starts the once-a-second watch (once per process); `fd` gives the app's bus connection or -1, and
// `send` sends an agent message on it (0 when sent).
void start(std::function<int()> fd, std::function<int(int cmd, const void *params)> send);

} // namespace sdcard_watch
