// The nonces each phone key has used with the server since it started. The frame cipher carries no
// integrity check and a phone's key agrees on the same shared key for the server's whole life, so a
// copy of an encrypted command (or one with bits flipped under its nonce) decrypts like the phone's
// own: a nonce is taken once per key and kind, and a repeat is refused.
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
    VASQ_NONCE_KEYS = 32,      // phone keys remembered; the one used longest ago goes first
    VASQ_NONCE_COMMANDS = 512, // nonces of commands per key, the oldest out first
    VASQ_NONCE_FRAMES = 1024,  // nonces of frames per key, the oldest out first
};

vasq_nonce_book *vasq_nonce_book_new(void);
void vasq_nonce_book_free(vasq_nonce_book *book);
// 1 when `nonce` is new for the key and kind (it is taken from now on), 0 when it was seen.
int vasq_nonce_take(vasq_nonce_book *book, const uint8_t key[32], int kind, const uint8_t nonce[8]);

#ifdef __cplusplus
}
#endif
