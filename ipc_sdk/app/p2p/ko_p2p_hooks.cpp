// What the streaming server calls in the P2P service: a phone's session taken into a slot and given
// back, server errors, talk-back audio, and the AES of sessions that use it.
#include <string.h>

#include "app/p2p/ko_p2p_internal.h"
#include "app/p2p/ko_p2p_test.h"
#include "common/ko_porting_hooks.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "zelmar/zel_crypto.h"

namespace ko_p2p {

void notice_app(int type, int value, int id, const char *failure)
{
    ko_p2p_msg_notice n{};
    n.type = type;
    n.quality = static_cast<uint16_t>(value);
    n.answer = static_cast<uint16_t>(id);
    if (ko_p2p_message_notice(&n) < 0)
        KO_LOGW(KO_P2P_MODULE, "%s", failure);
}

namespace {

// The first free slot taken for the session under the claim mutex, or null when all are online.
p2p_client *claim(vasq_session *s)
{
    vasq_ctrl &v = g_vasq_ctrl;
    std::lock_guard<std::mutex> g(v.claim_mutex);
    for (int i = 0; i < v.max_sessions; i++) {
        p2p_client &c = v.slots[i];
        if (c.in_use.load())
            continue;
        std::unique_lock<std::shared_mutex> w(c.lock);
        // A command of the slot's last phone that ran after its end left nothing for this one.
        static_cast<phone_record &>(c) = phone_record{};
        if (++v.phones_claimed == 0) // 0 names no phone
            ++v.phones_claimed;
        c.phone = v.phones_claimed;
        c.session = s;
        c.reader = i + 2;
        c.in_use = true;
        c.online = true;
        KO_LOGI(KO_P2P_MODULE, "client find free user index %d\n", i);
        return &c;
    }
    return nullptr;
}

void hand_statistics(p2p_client &c)
{
    if (c.video_frames == 0 && c.drop.dropped == 0 && c.video_bytes == 0)
        return;
    vasq_frame_stats st{};
    st.video_frames = static_cast<int>(c.video_frames);
    st.video_dropped = static_cast<int>(c.drop.dropped);
    st.video_bytes = c.video_bytes;
    st.duration_ms = vexa_time_get_ms() - c.live_start_ms;
    st.audio_frames = static_cast<int>(c.audio_frames);
    st.audio_errors = static_cast<int>(c.audio_errors);
    st.audio_bytes = c.audio_bytes;
    st.auto_switches = static_cast<int>(c.drop.auto_switches);
    ops().statistics_set(c.session, 1, &st, sizeof st);
}

// True while a slot other than session `s`'s holds the speaker: only the talker's audio is played.
bool speaker_held_by_another(vasq_session *s)
{
    const vasq_ctrl &v = g_vasq_ctrl;
    for (int i = 0; v.slots && i < v.max_sessions; i++) {
        const p2p_client &c = v.slots[i];
        if (c.online.load() && c.speaker_on.load() && c.session.load() != s)
            return true;
    }
    return false;
}

// Counts a disconnect hook for its whole run: see vasq_ctrl::hooks_running.
class hook_running {
public:
    hook_running()
    {
        std::lock_guard<std::mutex> g(g_vasq_ctrl.hooks_mutex);
        g_vasq_ctrl.hooks_running++;
    }
    ~hook_running()
    {
        std::lock_guard<std::mutex> g(g_vasq_ctrl.hooks_mutex);
        if (--g_vasq_ctrl.hooks_running == 0)
            g_vasq_ctrl.hooks_left.notify_all();
    }
    hook_running(const hook_running &) = delete;
    hook_running &operator=(const hook_running &) = delete;
};

} // namespace
} // namespace ko_p2p

using namespace ko_p2p;

extern "C" int vasq_on_connect(vasq_session *s, void **)
{
    vasq_ctrl &v = g_vasq_ctrl;
    if (!v.inited.load() || !v.slots)
        return 8;
    p2p_client *c = claim(s);
    if (!c) {
        KO_LOGE(KO_P2P_MODULE, "more than %d client, close this client!\n", v.max_sessions);
        return 8;
    }
    notice_app(kNoticeClient, 0, c->index, "notice client id failed\n");
    return 0;
}

extern "C" void vasq_on_disconnect(vasq_session *s, int code, void *)
{
    // Counted before the close, which lets the server's stop return.
    const hook_running counted;
    vasq_ctrl &v = g_vasq_ctrl;
    v.disconnect_step = 1;
    p2p_client *c = v.slots ? slot_of(s) : nullptr;
    if (!c) {
        KO_LOGE(KO_P2P_MODULE, "Not match session %p\n", static_cast<void *>(s));
        ops().close(s);
        return;
    }
    bool talked = false;
    {
        std::unique_lock<std::shared_mutex> w(c->lock);
        talked = c->speaker_on.load();
        for (std::atomic<bool> *flag : {&c->online, &c->audio_on, &c->video_on, &c->live_started, &c->speaker_on})
            flag->store(false);
        stop_playback(*c);
        c->mode = kModeLive;
        v.disconnect_step = 2;
        hand_statistics(*c);
        c->session = nullptr;
    }
    // The app client plays a talker's queued voice to its end, and empties its queue when a talker
    // starts: the voice of a talker whose phone left is emptied as at a start, then the speaker is off.
    if (talked) {
        v.param.audio_status(0, true);
        v.param.audio_status(0, false);
    }
    const int index = c->index;
    {
        std::lock_guard<std::mutex> g(v.alive_mutex);
        v.last_disconnect_s = static_cast<uint32_t>(vexa_time_get_ms() / 1000);
    }
    KO_LOGI(KO_P2P_MODULE, "client %d left, code %d\n", index, code);
    notice_app(kNoticeClient, 1, index, "notice client id failed\n");
    // Freed before the close gives the session's place back to the server: a phone admitted then
    // has been told "success" and must find a slot. Nothing of the slot is read after.
    {
        std::lock_guard<std::mutex> g(v.claim_mutex);
        c->in_use = false;
    }
    // Outside the slot's lock: the close may wait for the session's threads, one of which may be
    // waiting for that lock with a command.
    ops().close(s);
    if (ko_p2p_test_disconnect_closed)
        ko_p2p_test_disconnect_closed(s);
    v.disconnect_step = 3;
}

// Errors 8 and 17 restart the server, which closes every session. One session's failure while
// phones are online is left to that session; a server-wide one (no session) restarts the server
// within the retry period whoever watches: the listen has ended and takes no phone any more.
extern "C" void vasq_on_error(vasq_session *s, int code, void *)
{
    vasq_ctrl &v = g_vasq_ctrl;
    KO_LOGE(KO_P2P_MODULE, "vasq_on_error: %d\n", code);
    if (code != 8 && code != 17)
        return;
    if (s && v.slots && online_count() > 0) {
        KO_LOGW(KO_P2P_MODULE, "vasq error %d with %d sessions online, server kept\n", code, online_count());
        return;
    }
    KO_LOGE(KO_P2P_MODULE, "vasq_server_finish() by errorcode:%d\n", code);
    v.restart = true;
}

extern "C" int vasq_on_audio_data(vasq_session *s, const vasq_frame_info *header, const char *data, int length, void *)
{
    ko_p2p_audio_fn fn = g_vasq_ctrl.param.recv_audio;
    if (!fn || !header || speaker_held_by_another(s))
        return 0;
    ko_p2p_audio_frame frame{header->seq, header->time_ms, KO_P2P_MEDIA_AUDIO, data, length, header->codec_id};
    fn(&frame, frame.seq, KO_P2P_MEDIA_AUDIO);
    return 0;
}

extern "C" int vasq_on_video_data(vasq_session *, const vasq_frame_info *, const char *, int, void *)
{
    return 0;
}

extern "C" int vasq_on_server_ready(void)
{
    KO_LOGI(KO_P2P_MODULE, "vasq server ready\n");
    return 0;
}

// The session's AES key is the streaming server's: the padded payload is ciphered here in place.
extern "C" int vasq_encrypt_data(vasq_crypt_req *req, const uint8_t key[16], const uint8_t iv[16])
{
    uint8_t *body = req->out + 20;
    return zel_crypto_aes128_cbc_encrypt(key, iv, body, body, static_cast<size_t>(req->in_len + req->pad_len));
}

extern "C" int vasq_decrypt_data(vasq_crypt_req *req, const uint8_t key[16], const uint8_t iv[16])
{
    uint8_t *body = req->out + 20;
    return zel_crypto_aes128_cbc_decrypt(key, iv, body, body, static_cast<size_t>(req->in_len + req->pad_len));
}
