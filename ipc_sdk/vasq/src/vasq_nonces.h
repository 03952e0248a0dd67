// The phone keys authorised with the server and the nonces each has used. The frame cipher carries
// no integrity check and a phone's key agrees on the same shared key for the server's whole life, so
// a copy of an encrypted command (or one with bits flipped under its nonce) decrypts like the phone's
// own: a nonce is taken once per key and kind, and a repeat is refused. A key and its nonces are
// forgotten together, so a key known here never lost the nonces a copy would prove itself with.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vasq_nonce_book vasq_nonce_book;

enum vasq_nonce_kind {
    VASQ_NONCE_COMMAND = 0, // commands both ways, and the phone's RDT requests
    VASQ_NONCE_FRAME = 1,   // media frames from the phone
};

enum {
    VASQ_NONCE_KEYS = 64,      // phone keys remembered; the one added longest ago goes first
    VASQ_NONCE_COMMANDS = 256, // nonces of commands per key, the oldest out first
    VASQ_NONCE_FRAMES = 512,   // nonces of frames per key, the oldest out first
    VASQ_NONCE_UNPROVED = 64,  // and apart, of each kind, of sessions that have not proved the key
};

// 1 when a listed session holds `key`: such a key is not forgotten.
typedef int (*vasq_key_held)(const uint8_t key[32], void *ctx);

vasq_nonce_book *vasq_nonce_book_new(void);
void vasq_nonce_book_free(vasq_nonce_book *book);
// 1 when `key` was not authorised under the current request key, and it is from now on; 0 when it
// was, or cannot be remembered. With the book full, the key added longest ago that `held` spares is
// forgotten, nonces and all.
int vasq_nonce_book_know(vasq_nonce_book *book, const uint8_t key[32], vasq_key_held held, void *ctx);
// A new request key: no key is authorised under it yet; the nonces stay, since the shared keys do.
void vasq_nonce_book_new_request_key(vasq_nonce_book *book);
// 1 when `nonce` is new for the key and kind (it is taken from now on), 0 when it was seen or the
// key is not in the book. Without `proved` (a session whose commands have not proved the key yet) it
// is kept apart: a copy's nonces of its own making never push the key's own out, or it could replay
// what the phone sent once they were gone.
int vasq_nonce_take(vasq_nonce_book *book, const uint8_t key[32], int kind, const uint8_t nonce[8], int proved);
// The nonce of the command that has just proved the key, taken unproved, kept as the key's own.
void vasq_nonce_keep(vasq_nonce_book *book, const uint8_t key[32], const uint8_t nonce[8]);

#ifdef __cplusplus
}
#endif
