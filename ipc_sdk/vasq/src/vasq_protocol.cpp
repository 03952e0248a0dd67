// What a session receives: commands (256 in the clear, the rest encrypted inside 4097), media frames
// and RDT blocks, decrypted and handed to the P2P service.
#include <string.h>

#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "vasq_crypto.h"
#include "vasq_errors.h"
#include "vasq_internal.h"
#include "vasq_nonces.h"

namespace {

constexpr const char *kModule = "VASQ";

uint32_t get_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// vasq_frame_decrypt reports the plaintext's start within `data` through `offset` and its length
// through `n`; `plain` is set only on success, so callers must not read it after a failure.
int decrypt(vasq_session *s, char *data, int length, char **plain, int *n)
{
    int offset = 0;
    const int r = vasq_frame_decrypt(s->encrypt_type, s->shared_key, s->aes_key, reinterpret_cast<uint8_t *>(data),
                                     length, &offset, n);
    if (r == 0)
        *plain = data + offset;
    return r;
}

bool carries_nonce(const vasq_session *s, int length)
{
    // Only with encrypt_type 0 and at least VASQ_CHACHA_HEAD bytes does the part begin with the
    // nonce handed to the book; everything else bypasses the replay check.
    return s->encrypt_type == 0 && length >= VASQ_CHACHA_HEAD;
}

bool reported_command(int code)
{
    // Commands 260 to 264 also go out as command reports, in addition to reaching the hook.
    return code >= 260 && code <= 264;
}

// A received frame: its header must tell the bytes that came; the payload is decrypted in place.
int frame(vasq_session *s, char *buffer, char *payload, int length, const char *who, vasq_frame_info *header,
          char **plain, int *n)
{
    // The header is copied out of the raw buffer by memcpy, so the buffer needs no alignment.
    memcpy(header, buffer, sizeof *header);
    int r;
    // A negative length, or one that differs from what the header claims, is refused before
    // anything is decrypted.
    if (length < 0 || header->length != static_cast<uint32_t>(length)) {
        KO_LOGW(kModule, "%s frame header says %u bytes, %d came\n", who, header->length, length);
        r = VASQ_ERR_FRAME_DECRYPTO;
    } else if (!vasq_nonce_fresh(s, VASQ_NONCE_FRAME, reinterpret_cast<uint8_t *>(payload), length,
                                 vasq_key_proved(s))) {
        KO_LOGW(kModule, "%s frame repeats a nonce: dropped\n", who);
        r = VASQ_ERR_FRAME_DECRYPTO;
    } else {
        r = decrypt(s, payload, length, plain, n);
        if (r != 0)
            KO_LOGW(kModule, "%s decrypto error.\n", who);
    }
    // All three failures are handled alike: the error hook, an error report, and
    // VASQ_ERR_FRAME_DECRYPTO returned.
    if (r != 0) {
        vasq_on_error(s, VASQ_ERR_FRAME_DECRYPTO, s->user_data);
        vasq_report_error(s->server, s, VASQ_ERR_FRAME_DECRYPTO);
        return VASQ_ERR_FRAME_DECRYPTO;
    }
    // The header now carries the plaintext length, which is what the media hooks receive.
    header->length = static_cast<uint32_t>(*n);
    return 0;
}

} // namespace

int vasq_cmd_process(vasq_session *s, int code, char *data, int length)
{
    // Command 256 arrives in the clear and is handled before any state or nonce check.
    if (code == 256)
        return vasq_auth_process(s, data, length);
    int state = vasq_state(s);
    // Two cases may prove the key: a session in AUTHENTICATING that waits for its place with
    // `proving` set, and one already NORMAL but placed unproved.
    const bool proving =
        (state == VASQ_STATE_AUTHENTICATING && s->proving) || (state == VASQ_STATE_NORMAL && s->unproved);
    // In any other state the command is dropped, yet 0 still keeps the session.
    if (state != VASQ_STATE_NORMAL && !proving) {
        KO_LOGW(kModule, "session is not on connect: %s\n", vasq_get_session_stat_info(state));
        return 0;
    }
    // A copy of a command the key sent or got before, as it was or with bits flipped, never runs;
    // nor does it prove a session's key.
    if (!vasq_nonce_fresh(s, VASQ_NONCE_COMMAND, reinterpret_cast<uint8_t *>(data), length, !proving)) {
        KO_LOGW(kModule, "session(%d) command repeats a nonce: refused\n", s->handle);
        // A non-zero return ends the session; a repeat while proving is reported as an
        // authorisation failure.
        return proving ? VASQ_ERR_AUTHORIZED : VASQ_ERR_FRAME_DECRYPTO;
    }
    char *plain;
    int n;
    // The inner code needs four plaintext bytes, so a shorter plaintext is refused.
    if (decrypt(s, data, length, &plain, &n) != 0 || n < 4) {
        KO_LOGW(kModule, "session(%d) command of %d bytes does not decrypt\n", s->handle, length);
        return VASQ_ERR_FRAME_DECRYPTO;
    }
    // The inner code is the first four plaintext bytes, read big-endian: bytes 00 00 01 02 give
    // 258.
    const int inner = static_cast<int>(get_be32(reinterpret_cast<uint8_t *>(plain)));
    if (proving) {
        // vasq_auth_proved accepts only a known code; anything else ends the session before it
        // reaches the hook.
        const int r = vasq_auth_proved(s, inner);
        if (r != 0)
            return r;
        // The nonce was taken into the unproved window above; only now that the command has proved
        // the key is it moved into the key's own window.
        if (carries_nonce(s, length))
            vasq_nonce_keep(s->server->nonces, s->phone_key, reinterpret_cast<uint8_t *>(data));
        // Re-read because vasq_auth_proved may have moved the session on, and the log line below
        // shows the new state.
        state = vasq_state(s);
    }
    char *params = plain + 4;
    const int params_len = n - 4;
    params[params_len] = 0; // within the read buffer: the plaintext ends at or before the bytes read
    KO_LOGI(kModule, "%s: 0x%x(%s), status: %s\n", __func__, inner, vasq_get_cmd_info(inner),
            vasq_get_session_stat_info(state));
    if (inner == 258) {
        // This monotonic start time is what vasq_report_first_frame measures from; the release
        // store pairs with that function's acquire load.
        __atomic_store_n(&s->video_start_ms, vexa_time_tick_ms(), __ATOMIC_RELEASE);
        s->session_type = 0;
        KO_LOGI(kModule, "set session type: normal session\n");
    }
    if (reported_command(inner))
        vasq_report_command(s, inner, params, params_len);
    vasq_on_cmd(s, inner, params, params_len, s->user_data);
    return 0;
}

int vasq_video_process(vasq_session *s, char *buffer, char *payload, int length)
{
    vasq_frame_info header;
    char *plain;
    int n;
    const int r = frame(s, buffer, payload, length, "vasq_video_process", &header, &plain, &n);
    if (r != 0)
        return r;
    // Logs only every hundredth frame.
    if (header.seq % 100 == 0)
        KO_LOGD(kModule, "seq:%d, len:%d\n", header.seq, n);
    vasq_first_frame(s, header.flags);
    vasq_on_video_data(s, &header, plain, n, s->user_data);
    return 0;
}

int vasq_audio_process(vasq_session *s, char *buffer, char *payload, int length)
{
    vasq_frame_info header;
    char *plain;
    int n;
    const int r = frame(s, buffer, payload, length, "vasq_audio_process", &header, &plain, &n);
    if (r != 0)
        return r;
    vasq_on_audio_data(s, &header, plain, n, s->user_data);
    return 0;
}

// RDT blocks are checked against the command nonces, as the phone's requests share that kind.
int vasq_rdt_process(vasq_session *s, char *, char *payload, int length)
{
    if (length <= 0)
        return VASQ_ERR_INVALID_ARG;
    if (!vasq_nonce_fresh(s, VASQ_NONCE_COMMAND, reinterpret_cast<uint8_t *>(payload), length, vasq_key_proved(s))) {
        KO_LOGW(kModule, "vasq_rdt_process block repeats a nonce: refused\n");
        return VASQ_ERR_FRAME_DECRYPTO;
    }
    char *plain;
    int n;
    if (decrypt(s, payload, length, &plain, &n) != 0) {
        KO_LOGW(kModule, "vasq_rdt_process decrypto error.\n");
        return VASQ_ERR_FRAME_DECRYPTO;
    }
    vasq_on_rdt_data(s, plain, n, s->user_data);
    return 0;
}

int vasq_nonce_fresh(vasq_session *s, int kind, const uint8_t *data, int length, int proved)
{
    // Without a nonce of its own the part passes, and its decryption alone decides.
    if (!carries_nonce(s, length))
        return 1;
    return vasq_nonce_take(s->server->nonces, s->phone_key, kind, data, proved);
}

int vasq_key_proved(vasq_session *s)
{
    return __atomic_load_n(&s->unproved, __ATOMIC_ACQUIRE) ? 0 : 1;
}

void vasq_first_frame(vasq_session *s, uint32_t flags)
{
    // Only a key frame, where the low two flag bits equal 1, can start the reports.
    if ((flags & 3) != 1)
        return;
    int expected = -1;
    // The exchange from -1 to 1 lets exactly one thread report; once the marker holds anything
    // other than -1, nothing more is sent.
    if (!__atomic_compare_exchange_n(&s->first_frame, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    // The full-time report needs the first-frame cost, so it is sent only after the first-frame
    // report succeeds.
    if (vasq_report_first_frame(s) == 0)
        vasq_report_full_time(s);
}
