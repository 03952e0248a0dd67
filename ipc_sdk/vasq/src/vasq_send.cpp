// What the P2P service sends to a phone, encrypted with the session's key, and its queries.
#include <arpa/inet.h>
#include <string.h>

#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "vasq_crypto.h"
#include "vasq_errors.h"
#include "vasq_internal.h"
#include "vasq_nonces.h"
#include "zt_adapter.h"

namespace {

constexpr const char *kModule = "VASQ";

// Packs the plaintext and output buffer into one request and lets vasq_frame_encrypt choose the
// cipher from the session's encrypt_type, keyed with both the shared key and the AES key. Any
// non-zero result from the cipher becomes VASQ_ERR_FRAME_ENCTYPTO, and out_len is written only on
// success.
int encrypt(vasq_session *s, const void *data, int length, uint8_t *out, int cap, int *out_len)
{
    vasq_crypt_req req{};
    req.in = static_cast<const uint8_t *>(data);
    req.in_len = length;
    req.out = out;
    req.out_cap = cap;
    req.encrypt_type = s->encrypt_type;
    const int r = vasq_frame_encrypt(s->shared_key, s->aes_key, &req);
    if (r != 0)
        return VASQ_ERR_FRAME_ENCTYPTO;
    *out_len = req.out_len;
    return 0;
}

// Shared path of video and audio: it checks the frame against that kind's send size, needs an
// authorised session, encrypts the payload into a buffer from vasq_crypt_buffer and gives the
// transport a header whose length is the cipher length. The flag picks both the size limit and the
// channel passed to zt_av_send, 1 for video and 0 for audio.
int media_send(vasq_session *s, const vasq_frame_info *header, const void *data, bool video)
{
    const int size = video ? s->send_video_size : s->send_audio_size;
    // The 64-bit comparison keeps size - 64 from wrapping: with a send size of 100000 a frame may
    // carry at most 99936 bytes, and a size below 64 makes the bound negative, so every frame is
    // refused.
    if (!s || !header || !data || static_cast<int64_t>(header->length) > static_cast<int64_t>(size) - 64)
        return VASQ_ERR_INVALID_ARG;
    if (vasq_state(s) != VASQ_STATE_NORMAL)
        return VASQ_ERR_AUTHORIZED;
    // Video frames pass their flags to vasq_first_frame before encryption, so a frame that later
    // fails to encrypt has still been seen there.
    if (video)
        vasq_first_frame(s, header->flags);
    if (size < 1)
        return VASQ_ERR_FUNCTION_DISABLE;
    const int n = static_cast<int>(header->length);
    // The buffer is sized by vasq_crypt_size for this cipher and plaintext length, and the same
    // figure is the cap handed to the cipher.
    const int cap = vasq_crypt_size(s->encrypt_type, n);
    uint8_t *out = vasq_crypt_buffer(static_cast<size_t>(cap));
    if (!out)
        return VASQ_ERR_NOT_ENOUGH_MEMORY;
    int out_len = 0;
    const int r = encrypt(s, data, n, out, cap, &out_len);
    if (r != 0)
        return r;
    // The caller's header is copied, so it keeps the plaintext length; only length changes, and
    // seq and flags go out unchanged.
    vasq_frame_info sent = *header;
    sent.length = static_cast<uint32_t>(out_len);
    // Logs one frame in a hundred by sequence number: seq 0, 100, 200 and so on.
    if (sent.seq % 100 == 0)
        KO_LOGD(kModule, "send %s seq:%u, len:%d\n", video ? "video" : "audio", sent.seq, out_len);
    return zt_av_send(s, &sent, out, video ? 1 : 0);
}

} // namespace

// media_send reads the session's send sizes before its own null check, so a null session has to be
// turned away here.
int vasq_video_send(vasq_session *s, const vasq_frame_info *header, const void *data)
{
    return s ? media_send(s, header, data, true) : VASQ_ERR_INVALID_ARG;
}

int vasq_audio_send(vasq_session *s, const vasq_frame_info *header, const void *data)
{
    return s ? media_send(s, header, data, false) : VASQ_ERR_INVALID_ARG;
}

// Codes 256 and 257 go out as given, in any session state; every other code needs an authorised
// session and travels encrypted. The send lock is held across encryption, the nonce record and the
// send, so two callers' commands do not interleave.
int vasq_cmd_send(vasq_session *s, int code, const void *data, int length)
{
    KO_LOGI(kModule, "%s, cmd(0x%x):%s\n", __func__, code, vasq_get_cmd_info(code));
    if (!s || length < 0 || length > VASQ_CMD_PARAM_MAX || (length > 0 && !data))
        return VASQ_ERR_INVALID_ARG;
    const bool plain = code == 256 || code == 257;
    if (!plain && vasq_state(s) != VASQ_STATE_NORMAL) {
        KO_LOGW(kModule, "sesion is not on connect\n");
        return VASQ_ERR_SESSION_HANDLE;
    }
    int r;
    pthread_mutex_lock(&s->send_lock);
    if (plain) {
        r = zt_cmd_send(s, code, data, length);
    } else {
        // Room for the 4-byte code and at most VASQ_CMD_PARAM_MAX parameter bytes, which the
        // length check above guarantees; code 258 with 10 parameter bytes gives 14 bytes, the code
        // big-endian first.
        uint8_t inner[4 + VASQ_CMD_PARAM_MAX];
        const uint32_t be = htonl(static_cast<uint32_t>(code));
        memcpy(inner, &be, 4);
        if (length > 0)
            memcpy(inner + 4, data, static_cast<size_t>(length));
        // Allows 40 bytes beyond the plaintext for what the cipher adds; sizeof out is the cap the
        // cipher must respect.
        uint8_t out[4 + VASQ_CMD_PARAM_MAX + 40];
        int out_len = 0;
        r = encrypt(s, inner, length + 4, out, sizeof out, &out_len);
        if (r == 0) {
            // Sent back to the camera, the command would decrypt to a known code.
            vasq_nonce_fresh(s, VASQ_NONCE_COMMAND, out, out_len, 1);
            // Every encrypted command travels under code 4097; the real code is only inside the
            // cipher text.
            r = zt_cmd_send(s, 4097, out, out_len);
        }
    }
    pthread_mutex_unlock(&s->send_lock);
    // Only a 258 that was actually sent stamps video_start_ms, stored with release order for
    // readers on other threads.
    if (r == 0 && code == 258)
        __atomic_store_n(&s->video_start_ms, vexa_time_tick_ms(), __ATOMIC_RELEASE);
    return r;
}

// Unlike commands, the payload must be non-empty and is encrypted with no code prefix, no send
// lock and no nonce record.
int vasq_rdt_send(vasq_session *s, const void *data, int length)
{
    if (!s || !data || length <= 0 || length > VASQ_RDT_MAX)
        return VASQ_ERR_INVALID_ARG;
    if (vasq_state(s) != VASQ_STATE_NORMAL)
        return VASQ_ERR_AUTHORIZED;
    uint8_t out[VASQ_RDT_MAX + 40];
    int out_len = 0;
    const int r = encrypt(s, data, length, out, sizeof out, &out_len);
    return r != 0 ? r : zt_rdt_send(s, out, out_len);
}

// Codes 0 to 3 are fixed values that need no session, 19 copies the session's did, and every other
// code asks zt_local_status. With out null the value itself is returned; otherwise it is written
// as an int and 0 returned.
int vasq_session_query(vasq_session *s, int code, void *out)
{
    int value;
    switch (code) {
    case 0: value = 0x030207; break;
    case 1: value = 3; break;
    case 2: value = 2; break;
    case 3: value = 7; break;
    case 19:
        if (!s || !out)
            return VASQ_ERR_INVALID_ARG;
        // out must hold strlen(did) + 1 bytes, since no size is passed.
        memcpy(out, s->did, strlen(s->did) + 1);
        return 0;
    default:
        if (!s)
            return VASQ_ERR_INVALID_ARG;
        value = zt_local_status(s, code);
        break;
    }
    if (!out)
        return value;
    memcpy(out, &value, sizeof value);
    return 0;
}

// Type 1 needs a session and at least one whole vasq_frame_stats; types 2 and 3 need no session
// and accept a length of 0. Every failure here is -1, not a VASQ_ERR code.
int vasq_statistics_set(vasq_session *s, int type, const void *data, int length)
{
    switch (type) {
    case 1:
        if (!s || !data || length < static_cast<int>(sizeof(vasq_frame_stats)))
            return -1;
        return vasq_report_frames(s, static_cast<const vasq_frame_stats *>(data));
    case 2:
        if (!data || length < 0)
            return -1;
        vasq_report_set_net_type(static_cast<const char *>(data), length);
        return 0;
    case 3:
        if (!data || length < 0)
            return -1;
        vasq_report_set_uuid(static_cast<const char *>(data), length);
        return 0;
    default:
        KO_LOGW(kModule, "%s unknown type: %d\n", __func__, type);
        return -1;
    }
}
