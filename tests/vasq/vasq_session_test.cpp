// Streaming sessions end to end: the server started by the daemon's wake-up on the real transport
// servers of loopback, phones (vasq_phone.py) that authorise with the credentials and speak the
// encrypted protocol, and the P2P service's hooks as a recording double. Besides the protocol: the
// adapter's start and login watch, the threads of a session, media, commands and talk-back, a
// phone that stops reading, hostile phones, and every way a session ends.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "common/utils/ko_crc32.h"
#include "common/utils/ko_time.h"
#include "common/utils/ko_time_test.h"
#include "record_media.h"
#include "vasq_errors.h"
#include "vasq_hooks_double.h"
#include "vasq_nonces.h"
#include "vasq_phone_ctl.h"
#include "vasq_test_helpers.h"
#include "zt_adapter.h"
#include "ztp_tick.h"
#include "ztp_tick_test.h"

namespace vasqtest {
namespace {

using namespace std::chrono_literals;
using vasqhooks::Hooks;
using zeltest::Json;
using zeltest::member;

constexpr char kP2pKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const uint8_t kToken[] = {0x5a, 0x4c, 0x4d, 0x52, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

std::string hex(const uint8_t *p, size_t n)
{
    return zeltest::hex(p, n);
}

std::string str_member(json_object *o, const char *name)
{
    json_object *v = member(o, name);
    return v ? json_object_get_string(v) : "<absent>";
}

uint32_t crc32_of(const std::string &s)
{
    return ko_crc32_finish(ko_crc32_update(ko_crc32_init(), s.data(), s.size()));
}

std::string quoted(const std::string &s)
{
    Json j(json_object_new_string(s.c_str()));
    return json_object_to_json_string(j.get());
}

class SessionLab : public ::testing::Test {
protected:
    SessionLab() : net_(kCrcKey) {}
    void SetUp() override { Hooks::get().clear(); }
    void TearDown() override
    {
        vasq_server_finish();
        phones_.clear();
        Hooks::get().clear();
    }

    void init(int max, int encrypt, int mode)
    {
        ASSERT_EQ(start_server(kDid, kToken, sizeof kToken, max, encrypt, mode, sizes_), 0);
    }

    // The transport's parameters as the daemon gives them.
    std::string vendor_params(int servers)
    {
        return R"({"p2p_id":")" + std::string(kDid) + R"(","crc_key":")" + kCrcKey + R"(","init_string":)" +
               quoted(net_.init_string(servers)) + "}";
    }

    // The server in init mode 1, woken by the daemon with the transport's parameters.
    void start(int max = 3, int encrypt = 0, int servers = 3)
    {
        init(max, encrypt, 1);
        const std::string wake = R"({"id":5,"method":"_sync.vasq_wakeup","params":{"p2p_key":")" +
                                 std::string(kP2pKey) + R"(","recommendedVendor":4,"vendor_sy":{"vendor_params":)" +
                                 vendor_params(servers) + "}}}";
        ASSERT_EQ(vasq_rpc_process(nullptr, wake.data(), static_cast<int>(wake.size())), 0);
        const auto acks = Hooks::get().calls("ack");
        ASSERT_EQ(acks.size(), 1u);
        Json ack(json_tokener_parse(acks[0].data.c_str()));
        ASSERT_EQ(json_object_get_int(member(ack.get(), "code")), 0) << acks[0].data;
        camera_public_ = str_member(member(ack.get(), "result"), "public_key");
        req_key_ = str_member(member(ack.get(), "result"), "req_key");
        ASSERT_TRUE(net_.server_wait(R"({"type":18,"server":0})", 0, 8000));
    }

    Phone &phone(int index)
    {
        while (phones_.size() <= static_cast<size_t>(index))
            phones_.push_back(std::make_unique<Phone>(net_, static_cast<int>(phones_.size())));
        return *phones_[static_cast<size_t>(index)];
    }

    // Phone `index` reaches the camera and takes its keys; false when the transport session does not come.
    bool link(int index)
    {
        Phone &p = phone(index);
        // The camera listens again once its last session has wound down, which a loaded machine delays.
        if (!net_.server_wait(R"({"type":18,"server":0})", login_since_, 15000))
            return false;
        const std::set<std::string> before = tasks_named("command_");
        p.connect();
        auto started = [&] {
            for (const std::string &t : tasks_named("command_"))
                if (!before.count(t))
                    return true;
            return false;
        };
        if (!zeltest::wait_until(started, 15000ms))
            return false;
        login_since_ = net_.server_log_size();
        return take_keys(p);
    }

    // Phone `p`, on its way to a session, takes the camera's keys once it has the camera's P2PRdy.
    bool take_keys(Phone &p)
    {
        zeltest::wait_until([&] {
            Json r = p.received();
            json_object *ready = member(r.get(), "ready");
            return ready && json_object_get_boolean(ready);
        }, 3000ms);
        Json keys = p.command(keys_request());
        return member(keys.get(), "sign") != nullptr;
    }

    // A new key pair for a phone (or the one of `secret`, as a phone keeps its pair) and the signature
    // over it: {"public_key","sign","secret_key"}.
    std::string keys_request(const std::string &secret = "")
    {
        return R"({"cmd":"keys","did":")" + std::string(kDid) + R"(","token":")" + hex(kToken, sizeof kToken) +
               R"(","p2p_key":")" + kP2pKey + R"(","public_key":")" + camera_public_ + R"(","req_key":")" + req_key_ +
               (secret.empty() ? "" : R"(","secret_key":")" + secret) + R"("})";
    }

    // The phone's commands from the camera: [code, text].
    std::vector<std::pair<int, std::string>> commands(Phone &p)
    {
        std::vector<std::pair<int, std::string>> out;
        Json r = p.received();
        json_object *list = member(r.get(), "commands");
        for (size_t i = 0; list && i < json_object_array_length(list); i++) {
            json_object *c = json_object_array_get_idx(list, i);
            const std::vector<uint8_t> bytes = unhex(json_object_get_string(json_object_array_get_idx(c, 1)));
            out.emplace_back(json_object_get_int(json_object_array_get_idx(c, 0)), std::string(bytes.begin(), bytes.end()));
        }
        return out;
    }

    // The camera's 257 to the phone, parsed.
    Json auth_reply(Phone &p)
    {
        Json out;
        zeltest::wait_until([&] {
            for (const auto &c : commands(p))
                if (c.first == 257) {
                    out = Json(json_tokener_parse(c.second.c_str()));
                    return true;
                }
            return false;
        }, 8000ms);
        return out;
    }

    // Links and authorises phone `index`, which then sends command `first` (when given) as a phone
    // starts its video: the session the connect hook took, or none. A phone that others must give way
    // to takes its place only with that first command.
    vasq_session *authorised(int index, const std::string &extra = "", int first = 0)
    {
        const size_t before = Hooks::get().count("connect");
        if (!link(index))
            return nullptr;
        phone(index).command(R"({"cmd":"auth")" + extra + "}");
        if (first != 0)
            phone(index).command(R"({"cmd":"command","code":)" + std::to_string(first) + R"(,"text":"","encrypted":true})");
        if (!Hooks::get().wait_count("connect", before + 1, 8000))
            return nullptr;
        return static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    }

    // Phone `index` authorises with a key pair it keeps, then leaves: its secret key, or "".
    std::string authorised_once(int index)
    {
        const size_t before = Hooks::get().count("connect");
        if (!link(index))
            return "";
        const std::string secret = str_member(phone(index).command(keys_request()).get(), "secret_key");
        phone(index).command(R"({"cmd":"auth"})");
        if (!Hooks::get().wait_count("connect", before + 1, 8000))
            return "";
        const void *gone = Hooks::get().calls("connect").back().session;
        phone(index).command(R"({"cmd":"disconnect"})");
        const bool ended = Hooks::get().wait([&] {
            for (const auto &c : Hooks::get().calls("disconnect"))
                if (c.session == gone)
                    return true;
            return false;
        }, 8000);
        return ended ? secret : "";
    }

    bool ended_with(int code, int timeout_ms = 8000)
    {
        return Hooks::get().wait([&] {
            for (const auto &c : Hooks::get().calls("error"))
                if (c.code == code)
                    return true;
            return false;
        }, timeout_ms);
    }

    int session_count()
    {
        vasq_server *s = vasq_server_get();
        pthread_mutex_lock(&s->lock);
        const int n = s->session_count;
        pthread_mutex_unlock(&s->lock);
        return n;
    }

    // The phone's frames of a channel: [seq, plain length, crc32, bytes as sent] each.
    std::vector<std::array<int64_t, 4>> frames(Phone &p, int channel)
    {
        Json r = p.received();
        json_object *list = member(member(r.get(), "frames"), std::to_string(channel).c_str());
        std::vector<std::array<int64_t, 4>> out;
        if (!list || !json_object_is_type(list, json_type_array)) {
            ADD_FAILURE() << "no frame list: " << (r.get() ? json_object_to_json_string(r.get()) : "none");
            return out;
        }
        for (size_t i = 0; i < json_object_array_length(list); i++) {
            json_object *f = json_object_array_get_idx(list, i);
            std::array<int64_t, 4> v{};
            for (size_t k = 0; k < 4; k++)
                v[k] = json_object_get_int64(json_object_array_get_idx(f, k));
            out.push_back(v);
        }
        return out;
    }

    ztptest::Loopback net_;
    std::array<int, 4> sizes_{}; // the ring sizes the next start gives (0: the defaults)
    std::vector<std::unique_ptr<Phone>> phones_;
    std::string camera_public_, req_key_;
    int login_since_ = 0;
};

TEST_F(SessionLab, APhoneWithTheCredentialsIsAuthorised)
{
    start();
    const uint64_t before = vexa_time_realtime_ms();
    vasq_session *s = authorised(0, R"(,"uuid":"phone-a")");
    ASSERT_NE(s, nullptr);
    Json reply = auth_reply(phone(0));
    ASSERT_TRUE(reply.get());
    EXPECT_EQ(str_member(reply.get(), "result"), "success");
    const uint64_t channel = std::stoull(str_member(reply.get(), "channel"));
    EXPECT_GE(channel, before);
    EXPECT_LE(channel, vexa_time_realtime_ms());
    EXPECT_EQ(json_object_get_int(member(reply.get(), "encrypt_type")), 0);
    EXPECT_EQ(json_object_get_int(member(reply.get(), "link_status")), 0);
    EXPECT_EQ(vasq_state(s), VASQ_STATE_NORMAL);
    EXPECT_EQ(session_count(), 1);
    // The phone's key agreement gave the camera's shared key: an encrypted command arrives whole.
    phone(0).command(R"({"cmd":"command","code":265,"text":"{\"quality\":2}","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    EXPECT_EQ(Hooks::get().calls("cmd")[0].code, 265);
    EXPECT_EQ(Hooks::get().calls("cmd")[0].data, "{\"quality\":2}");
}

TEST_F(SessionLab, WrongSignaturesAndBadKeysEndWithThree)
{
    start();
    const std::string zero(64, '0');
    const std::vector<std::string> bad = {
        R"(,"sign":")" + std::string(64, 'a') + "\"",
        R"(,"public_key":")" + std::string(63, 'a') + "\"",
        R"(,"public_key":")" + std::string(65, 'a') + "\"",
        R"(,"public_key":")" + std::string(63, 'a') + "g\"",
        R"(,"public_key":")" + zero + "\"",
    };
    for (size_t i = 0; i < bad.size(); i++) {
        if (i > 0)
            phone(0).renew();
        ASSERT_TRUE(link(0)) << i;
        phone(0).command(R"({"cmd":"auth")" + bad[i] + "}");
        Json reply = auth_reply(phone(0));
        ASSERT_TRUE(reply.get()) << i;
        EXPECT_EQ(str_member(reply.get(), "result"), "failed");
        EXPECT_EQ(json_object_get_int(member(reply.get(), "code")), 3);
        ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().count("error") > i; }, 8000)) << i;
        EXPECT_EQ(Hooks::get().calls("error")[i].code, VASQ_ERR_AUTHORIZED);
    }
    EXPECT_EQ(Hooks::get().count("connect"), 0u);
    EXPECT_EQ(session_count(), 0);
}

TEST_F(SessionLab, JunkAuthenticationRequestsEndWithThree)
{
    start();
    const std::vector<std::string> junk = {"not json", "{}", R"({\"public_key\":5,\"sign\":[1]})",
                                           std::string(1000, '{')};
    for (size_t i = 0; i < junk.size(); i++) {
        if (i > 0)
            phone(0).renew();
        ASSERT_TRUE(link(0)) << i;
        phone(0).command(R"({"cmd":"command","code":256,"text":")" + junk[i] + "\"}");
        Json reply = auth_reply(phone(0));
        ASSERT_TRUE(reply.get()) << i;
        EXPECT_EQ(json_object_get_int(member(reply.get(), "code")), 3) << i;
        ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().count("error") > i; }, 8000)) << i;
    }
    EXPECT_EQ(Hooks::get().count("connect"), 0u);
}

TEST_F(SessionLab, CommandsBeforeTheAuthorisationAreDroppedAndTheSessionLivesOn)
{
    start();
    ASSERT_TRUE(link(0));
    for (int i = 0; i < 200; i++)
        phone(0).command(R"({"cmd":"command","code":)" + std::to_string(258 + i % 10) + R"(,"text":"early"})");
    phone(0).command(R"({"cmd":"command","code":4097,"raw":"00112233445566778899aabbccddeeff"})");
    phone(0).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    phone(0).command(R"({"cmd":"command","code":259,"text":"after","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    EXPECT_EQ(Hooks::get().calls("cmd")[0].data, "after");
    EXPECT_EQ(Hooks::get().count("error"), 0u);
}

TEST_F(SessionLab, CommandsBothWaysTakeTheirCodeFromThePlaintext)
{
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    std::vector<int> codes;
    for (int c = 256; c <= 276; c++)
        codes.push_back(c);
    codes.push_back(4097);
    codes.push_back(0x12345678);
    for (int c : codes)
        phone(0).command(R"({"cmd":"command","code":)" + std::to_string(c) + R"(,"text":"p)" + std::to_string(c) +
                         R"(","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", codes.size(), 8000));
    const auto got = Hooks::get().calls("cmd");
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(got[i].code, codes[i]);
        EXPECT_EQ(got[i].data, "p" + std::to_string(codes[i]));
    }
    // Speaker and audio commands are reported.
    size_t reported = 0;
    for (const auto &r : Hooks::get().calls("report"))
        reported += r.data.find("\"cmdInfo\"") != std::string::npos;
    EXPECT_EQ(reported, 5u);

    ASSERT_EQ(vasq_cmd_send(s, 259, "abc", 3), 0);
    ASSERT_EQ(vasq_cmd_send(s, 273, "", 0), 0);
    const std::string big(1025, 'x');
    EXPECT_EQ(vasq_cmd_send(s, 273, big.data(), 1025), VASQ_ERR_INVALID_ARG);
    ASSERT_EQ(vasq_cmd_send(s, 273, big.data(), 1024), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return commands(phone(0)).size() >= 4; }, 8000ms));
    const auto to_phone = commands(phone(0));
    EXPECT_EQ(to_phone[1], std::make_pair(259, std::string("abc")));
    EXPECT_EQ(to_phone[2], std::make_pair(273, std::string()));
    EXPECT_EQ(to_phone[3], std::make_pair(273, big.substr(0, 1024)));
}

TEST_F(SessionLab, ASecondAuthorisationIsDropped)
{
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    phone(0).command(R"({"cmd":"auth"})");
    phone(0).command(R"({"cmd":"command","code":260,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    EXPECT_EQ(Hooks::get().count("connect"), 1u);
    EXPECT_EQ(session_count(), 1);
    vasq_server *server = vasq_server_get();
    pthread_mutex_lock(&server->lock);
    int listed = 0;
    for (vasq_list_node *n = server->sessions.next; n != &server->sessions; n = n->next)
        listed++;
    pthread_mutex_unlock(&server->lock);
    EXPECT_EQ(listed, 1);
}

TEST_F(SessionLab, EncryptedPartsTooShortForTheirCodeEndWith29)
{
    start();
    // Every length on the host; under the emulator the ends of the range and one between.
    const std::vector<int> lengths = zeltest::emulator().empty() ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}
                                                                  : std::vector<int>{0, 7, 11};
    for (size_t i = 0; i < lengths.size(); i++) {
        const int n = lengths[i];
        if (i > 0)
            phone(0).renew();
        const size_t errors = Hooks::get().count("error");
        ASSERT_NE(authorised(0), nullptr) << n;
        phone(0).command(R"({"cmd":"command","code":4097,"raw":")" + std::string(2 * static_cast<size_t>(n), 'a') +
                         "\"}");
        ASSERT_TRUE(Hooks::get().wait_count("disconnect", i + 1, 8000)) << n;
        EXPECT_EQ(Hooks::get().calls("disconnect").back().code, VASQ_ERR_FRAME_DECRYPTO) << n;
        EXPECT_GT(Hooks::get().count("error"), errors);
    }
    EXPECT_EQ(Hooks::get().count("cmd"), 0u);
}

TEST_F(SessionLab, BoardVideoArrivesDecryptedAndDecodable)
{
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    const rectest::Stream st = rectest::load_stream(rectest::board_media("sub_864x480.h265"));
    ASSERT_GT(st.units.size(), 40u);
    ASSERT_EQ(vasq_cmd_send(s, 258, "", 0), 0);
    const size_t frames = 60;
    std::string sent;
    for (size_t i = 0; i < frames; i++) {
        const board::AccessUnit &u = st.units[i];
        vasq_frame_info h{};
        h.length = static_cast<uint32_t>(u.size);
        h.codec_id = 5;
        h.seq = static_cast<uint32_t>(i);
        h.flags = u.key ? 1 : 0;
        h.time_ms = 1000 + 50 * i;
        const uint8_t *p = st.bytes.data() + u.offset;
        while (vasq_video_send(s, &h, p) == VASQ_ERR_NO_BUFFER)
            std::this_thread::sleep_for(10ms);
        sent.append(reinterpret_cast<const char *>(p), u.size);
    }
    ASSERT_TRUE(zeltest::wait_until([&] { return this->frames(phone(0), 2).size() >= frames; }, 20000ms));
    const std::string path = net_.root().path("/tmp/received.h265");
    phone(0).command(R"({"cmd":"save","channel":2,"path":")" + path + "\"}");
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    Json r = phone(0).received();
    EXPECT_EQ(json_object_get_int(member(r.get(), "nonce_repeats")), 0);
    EXPECT_EQ(json_object_get_int(member(r.get(), "undecryptable")), 0);
    std::string probe;
    ASSERT_EQ(zeltest::run_command("ffprobe -v error -framerate 20 -select_streams v:0 -count_frames -show_entries "
                                   "stream=codec_name,nb_read_frames -of csv=p=0 " + path, &probe), 0);
    EXPECT_EQ(probe, "hevc," + std::to_string(frames) + "\n");
    // The first key frame after the video start made the first-frame report.
    size_t first = 0;
    for (const auto &c : Hooks::get().calls("report"))
        first += c.data.find("\"firstFrames\"") != std::string::npos;
    EXPECT_EQ(first, 1u);
}

TEST_F(SessionLab, TalkBackArrivesUnchangedAndALyingFrameIsDroppedWith29)
{
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    phone(0).command(R"({"cmd":"talk","channel":3,"frames":20,"size":320})");
    ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().media(s).audio.size() >= 20 * 320; }, 8000));
    const std::string audio = Hooks::get().media(s).audio;
    for (size_t i = 0; i < audio.size(); i++)
        ASSERT_EQ(static_cast<uint8_t>(audio[i]), static_cast<uint8_t>(i & 0xff)) << i;
    phone(0).command(R"({"cmd":"talk","channel":3,"frames":1,"size":320,"lie":true})");
    ASSERT_TRUE(ended_with(VASQ_ERR_FRAME_DECRYPTO));
    phone(0).command(R"({"cmd":"talk","channel":3,"frames":2,"size":320})");
    ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().media(s).audio.size() >= 22 * 320; }, 8000));
    EXPECT_EQ(Hooks::get().media(s).audio.size(), 22u * 320) << "the session lives on";
    EXPECT_EQ(vasq_state(s), VASQ_STATE_NORMAL);
}

TEST_F(SessionLab, AesFramesCarryPadAndIvAndThePhoneDecryptsThem)
{
    start(3, 1);
    vasq_session *s = authorised(0, R"(,"support_encrypt":1)");
    ASSERT_NE(s, nullptr);
    Json reply = auth_reply(phone(0));
    ASSERT_TRUE(reply.get());
    EXPECT_EQ(json_object_get_int(member(reply.get(), "encrypt_type")), 1);
    const std::string payload = "0123456789abcdef";
    vasq_frame_info h{};
    h.length = 16;
    h.seq = 7;
    ASSERT_EQ(vasq_video_send(s, &h, payload.data()), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return !frames(phone(0), 2).empty(); }, 8000ms));
    const auto f = frames(phone(0), 2)[0];
    EXPECT_EQ(f[1], 16);
    EXPECT_EQ(f[3], 52);
    EXPECT_EQ(static_cast<uint32_t>(f[2]), crc32_of(payload));
    phone(0).command(R"({"cmd":"command","code":262,"text":"aes","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    EXPECT_EQ(Hooks::get().calls("cmd")[0].data, "aes");
}

int listed()
{
    vasq_server *server = vasq_server_get();
    pthread_mutex_lock(&server->lock);
    int n = 0;
    for (vasq_list_node *node = server->sessions.next; node != &server->sessions; node = node->next)
        n++;
    pthread_mutex_unlock(&server->lock);
    return n;
}

// A session is listed just after its connect hook returns, so the count is waited for.
bool listed_becomes(int n)
{
    return zeltest::wait_until([n] { return listed() == n; }, 2s);
}

// The reasons the disconnect hook was given for a session.
std::vector<int> ends_of(const void *s)
{
    std::vector<int> out;
    for (const auto &c : Hooks::get().calls("disconnect"))
        if (c.session == s)
            out.push_back(c.code);
    return out;
}

TEST_F(SessionLab, APhoneLinkingAgainGetsInOnceItsOldSessionFallsSilentAndAPrefixIsAnotherPhone)
{
    start(3);
    ASSERT_TRUE(link(0));
    // The phone of "abc" keeps its key pair from link to link.
    const std::string secret = str_member(phone(0).command(keys_request()).get(), "secret_key");
    phone(0).command(R"({"cmd":"auth","uuid":"abc"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    vasq_session *abc = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    vasq_session *ab = authorised(1, R"(,"uuid":"ab")");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(session_count(), 2);
    EXPECT_TRUE(ends_of(abc).empty()) << "\"ab\" spares \"abc\"";
    // The phone of "abc" vanishes and links again.
    phone(0).command(R"({"cmd":"mute"})");
    ASSERT_TRUE(link(2));
    phone(2).command(keys_request(secret));
    phone(2).command(R"({"cmd":"auth","uuid":"abc"})");
    phone(2).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 3, 40000)) << "once the transport gave the old session up";
    EXPECT_EQ(ends_of(abc), std::vector<int>{VASQ_ERR_CLOSE_BY_TIMEOUT});
    EXPECT_TRUE(ends_of(ab).empty());
    EXPECT_EQ(session_count(), 2);
    EXPECT_TRUE(listed_becomes(2)) << listed();
}

// A third party holding copies of a phone's authorisation and video start gives a uuid of its own:
// with the list full it puts out nobody, and after the phone left the place its copy takes gives way
// to the phone, which keeps its key pair, when it links again.
TEST_F(SessionLab, ACopyUnderAnotherUuidNeverPutsOutOrKeepsOutAPhone)
{
    start(2);
    ASSERT_TRUE(link(0));
    Json keys = phone(0).command(keys_request());
    const std::string secret = str_member(keys.get(), "secret_key");
    const std::string copy = R"({"cmd":"auth","uuid":"copier","public_key":")" + str_member(keys.get(), "public_key") +
                             R"(","sign":")" + str_member(keys.get(), "sign") + "\"}";
    phone(0).command(R"({"cmd":"auth","uuid":"phone-a"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    vasq_session *a = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    const std::string sent_video =
        str_member(phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})").get(), "sent");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    vasq_session *prelinked = authorised(1);
    ASSERT_NE(prelinked, nullptr);

    auto refused = [] {
        size_t n = 0;
        for (const auto &c : Hooks::get().calls("error"))
            n += c.code == VASQ_ERR_AUTHORIZED;
        return n;
    };
    auto copier_tries = [&] {
        ASSERT_TRUE(link(2));
        phone(2).command(copy);
        ASSERT_TRUE(auth_reply(phone(2)).get());
        phone(2).command(R"({"cmd":"command","code":4097,"raw":")" + sent_video + "\"}");
    };
    ASSERT_NO_FATAL_FAILURE(copier_tries());
    EXPECT_TRUE(Hooks::get().wait([&] { return refused() == 1 || !ends_of(prelinked).empty(); }, 8000));
    EXPECT_TRUE(ends_of(prelinked).empty()) << "the pre-linked phone was put out";
    EXPECT_TRUE(ends_of(a).empty());

    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(a).empty(); }, 8000));
    // The copy, idle, takes the free place that nobody's key or uuid holds, unproved.
    phone(2).renew();
    ASSERT_TRUE(link(2));
    phone(2).command(copy);
    ASSERT_TRUE(Hooks::get().wait_count("connect", 3, 8000));
    vasq_session *copied = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    ASSERT_TRUE(link(3));
    phone(3).command(keys_request(secret));
    phone(3).command(R"({"cmd":"auth","uuid":"phone-a"})");
    phone(3).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    EXPECT_TRUE(Hooks::get().wait_count("connect", 4, 8000)) << "the phone is kept out";
    EXPECT_EQ(ends_of(copied), std::vector<int>{VASQ_REASON_SAME_UUID});
    EXPECT_TRUE(ends_of(prelinked).empty());
    EXPECT_EQ(Hooks::get().count("connect"), 4u);
    EXPECT_EQ(session_count(), 2);
}

// A watching phone's command with bits flipped under its nonce (274 made into 267) never runs: the
// session ends as with a command that does not decrypt.
TEST_F(SessionLab, ABitFlippedCommandIsRefused)
{
    start(2);
    ASSERT_NE(authorised(0, "", 258), nullptr);
    std::vector<uint8_t> sent = unhex(str_member(
        phone(0).command(R"({"cmd":"command","code":274,"text":"{}","encrypted":true})").get(), "sent"));
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 2, 8000));
    ASSERT_GE(sent.size(), 12u);
    sent[11] ^= 0x12 ^ 0x0b; // the code's last byte, after the 8-byte nonce
    phone(0).command(R"({"cmd":"command","code":4097,"raw":")" + hex(sent.data(), sent.size()) + "\"}");
    EXPECT_TRUE(ended_with(VASQ_ERR_FRAME_DECRYPTO));
    EXPECT_EQ(Hooks::get().count("cmd"), 2u) << "the forged command ran";
}

TEST_F(SessionLab, WithoutRoomTheOldestPrelinkedGoesWithThirtyEight)
{
    start(2);
    vasq_session *first = authorised(0);
    ASSERT_NE(first, nullptr);
    vasq_session *second = authorised(1);
    ASSERT_NE(second, nullptr);
    // The first starts its video: only the second is still pre-linked.
    phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    ASSERT_NE(authorised(2, "", 258), nullptr);
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(second).empty(); }, 8000));
    EXPECT_EQ(ends_of(second), std::vector<int>{VASQ_REASON_OLDEST_PRELINK});
    EXPECT_TRUE(ends_of(first).empty());
    EXPECT_EQ(session_count(), 2);
}

// A phone that keeps its key pair comes back while two other phones hold the places pre-linked:
// once its first command proves the key, the oldest pre-linked one gives way as for any phone.
TEST_F(SessionLab, APhoneKeepingItsKeyPairTakesTheOldestPrelinkedPlaceOnceItProvesIt)
{
    start(2);
    const std::string secret = authorised_once(0);
    ASSERT_FALSE(secret.empty());
    vasq_session *oldest = authorised(1);
    ASSERT_NE(oldest, nullptr);
    ASSERT_NE(authorised(2), nullptr);

    ASSERT_TRUE(link(3));
    phone(3).command(keys_request(secret));
    phone(3).command(R"({"cmd":"auth"})");
    phone(3).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    EXPECT_TRUE(Hooks::get().wait_count("connect", 4, 8000)) << "the phone is refused for room";
    EXPECT_EQ(ends_of(oldest), std::vector<int>{VASQ_REASON_OLDEST_PRELINK});
    EXPECT_EQ(session_count(), 2);
}

TEST_F(SessionLab, AFullListOfWatchingPhonesRefusesWithThirtySix)
{
    start(1);
    ASSERT_NE(authorised(0), nullptr);
    phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    ASSERT_TRUE(link(1));
    phone(1).command(R"({"cmd":"auth"})");
    Json refused = auth_reply(phone(1));
    ASSERT_TRUE(refused.get());
    EXPECT_EQ(str_member(refused.get(), "result"), "failed");
    EXPECT_EQ(json_object_get_int(member(refused.get(), "code")), 36);
    ASSERT_TRUE(ended_with(VASQ_ERROR_DEVICE_SESSION_MAX));

    phone(1).renew();
    ASSERT_TRUE(link(1));
    phone(1).command(R"({"cmd":"auth","uuid":"late-phone"})");
    Json told = auth_reply(phone(1));
    ASSERT_TRUE(told.get());
    EXPECT_EQ(str_member(told.get(), "result"), "success");
    EXPECT_EQ(json_object_get_int(member(told.get(), "link_status")), 1);
    EXPECT_EQ(Hooks::get().count("connect"), 1u);
    EXPECT_EQ(session_count(), 1);
}

TEST_F(SessionLab, PhonesAuthorisingAtOnceNeverOverfillTheList)
{
    constexpr int kMax = 6;
    start(kMax);
    const int phones = kMax + 1; // what the transport lets in at once
    for (int i = 0; i < phones; i++)
        ASSERT_TRUE(link(i)) << i;
    std::vector<std::thread> auths;
    for (int i = 0; i < phones; i++)
        auths.emplace_back([this, i] {
            phone(i).command(R"({"cmd":"auth"})");
            phone(i).command(R"({"cmd":"command","code":272,"text":"","encrypted":true})");
        });
    for (auto &t : auths)
        t.join();
    // The seventh takes the place of the oldest pre-linked phone (a seventh connect and one
    // disconnect), or, arriving while the others still hold the places they reserved and none is
    // listed yet to give way, is refused with 36: which of the two depends on how the seven arrive.
    auto refused = [] {
        for (const auto &c : Hooks::get().calls("error"))
            if (c.code == VASQ_ERROR_DEVICE_SESSION_MAX)
                return true;
        return false;
    };
    ASSERT_TRUE(Hooks::get().wait([&] {
        const size_t connects = Hooks::get().count("connect"), disconnects = Hooks::get().count("disconnect");
        return connects - disconnects == static_cast<size_t>(kMax) &&
               ((connects == static_cast<size_t>(phones) && disconnects == 1) || (disconnects == 0 && refused()));
    }, 15000));
    EXPECT_TRUE(zeltest::wait_until([&] { return session_count() == kMax; }, 2s)) << session_count();
    EXPECT_TRUE(listed_becomes(kMax)) << listed();
    EXPECT_EQ(Hooks::get().sessions().size(), static_cast<size_t>(kMax));
    // One more phone still finds six.
    const size_t disconnects = Hooks::get().count("disconnect");
    ASSERT_NE(authorised(phones, "", 258), nullptr);
    ASSERT_TRUE(Hooks::get().wait_count("disconnect", disconnects + 1, 8000));
    EXPECT_TRUE(zeltest::wait_until([&] { return session_count() == kMax; }, 2s)) << session_count();
    EXPECT_TRUE(listed_becomes(kMax)) << listed();
}

// Two hundred rounds on the host, in five test processes that may run side by side: each round
// waits for the listen's pause after two accepts. Under the emulator a round each.
class SessionLabRaces : public SessionLab, public ::testing::WithParamInterface<int> {};

TEST_P(SessionLabRaces, EvictorAndVictimEndingTogether)
{
    start(2);
    const int rounds = zeltest::emulator().empty() ? 40 : 1;
    for (int r = 0; r < rounds; r++) {
        if (r > 0) {
            phone(0).renew();
            phone(1).renew();
        }
        vasq_session *victim = authorised(0, R"(,"uuid":"same")");
        ASSERT_NE(victim, nullptr) << r;
        ASSERT_TRUE(link(1)) << r;
        // The victim's phone closes while the evictor's authorises with its uuid.
        std::thread close([&] { phone(0).command(R"({"cmd":"disconnect"})"); });
        phone(1).command(R"({"cmd":"auth","uuid":"same"})");
        phone(1).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
        close.join();
        ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(victim).empty(); }, 8000)) << r;
        ASSERT_TRUE(Hooks::get().wait_count("connect", 2, 8000)) << r;
        ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().sessions().size() == 1; }, 8000)) << r;
        EXPECT_EQ(ends_of(victim).size(), 1u) << r;
        // A leaving session holds its place until its close, which follows its disconnect hook.
        EXPECT_TRUE(zeltest::wait_until([&] { return session_count() == 1; }, 2s)) << r << ": " << session_count();
        EXPECT_TRUE(listed_becomes(1)) << r << ": " << listed();
        // The round's evictor goes too, so that the next round starts empty.
        phone(1).command(R"({"cmd":"disconnect"})");
        ASSERT_TRUE(zeltest::wait_until([&] { return session_count() == 0; }, 8000ms)) << r;
        // Every session of the round has had its end before the records go: the next round's
        // sessions may take the same addresses.
        ASSERT_TRUE(Hooks::get().wait([] { return Hooks::get().count("disconnect") == 2; }, 8000)) << r;
        Hooks::get().clear();
    }
}

INSTANTIATE_TEST_SUITE_P(FiveProcesses, SessionLabRaces, ::testing::Range(0, 5));

TEST_F(SessionLab, AForcedVendorChangeRestartsWithTheNewParameters)
{
    start(3, 0, 2);
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(net_.server_wait(R"({"type":18,"server":2})", 0, 1000)) << "a server not named was reached";
    const std::string unforced = R"({"id":8,"method":"vasq.set_vendor","params":{"vendor":3}})";
    EXPECT_EQ(vasq_rpc_process(nullptr, unforced.data(), static_cast<int>(unforced.size())), VASQ_ERR_CHECK_VENDOR);
    const std::string forced = R"({"id":9,"method":"vasq.set_vendor","params":{"vendor":4,"force":1,"vendor_params":)" +
                               vendor_params(3) + "}}";
    ASSERT_EQ(vasq_rpc_process(nullptr, forced.data(), static_cast<int>(forced.size())), 0);
    EXPECT_EQ(ends_of(s), std::vector<int>{VASQ_ERR_CLOSE_BY_LOCAL});
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(net_.server_wait(R"({"type":18,"server":2})", 0, 8000));
}

// A change pending until the last phone leaves stops and restarts the transport: the session's own
// end leaves it to the caller that serialises the server's starts and stops, which a stop of the
// server running at that moment would otherwise race.
TEST_F(SessionLab, AVendorChangePendingUntilTheLastPhoneLeftWaitsForTheCaller)
{
    start(3, 0, 2);
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    vasq_server *server = vasq_server_get();
    auto pending = [server] {
        pthread_mutex_lock(&server->lock);
        const int p = server->vendor_change_pending;
        pthread_mutex_unlock(&server->lock);
        return p;
    };
    // As an unforced change to another vendor leaves it while a phone watches.
    pthread_mutex_lock(&server->lock);
    server->vendor_change_pending = 1;
    pthread_mutex_unlock(&server->lock);
    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait_count("disconnect", 1, 8000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pending(), 1);
    const int since = net_.server_log_size();
    EXPECT_EQ(vasq_server_change_due(), 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(net_.server_wait(R"({"type":18,"server":0})", since, 8000)) << "the transport logs in again";
    EXPECT_EQ(vasq_server_change_due(), 0) << "nothing is left to carry out";
}

TEST_F(SessionLab, ModeZeroStartsOnTheDaemonsReplyAndAsksAgainAfterABadSignature)
{
    init(3, 0, 0);
    auto rpc = Hooks::get().calls("rpc");
    ASSERT_EQ(rpc.size(), 1u);
    Json request(json_tokener_parse(rpc[0].data.c_str()));
    camera_public_ = str_member(request.get(), "public_key");
    req_key_ = str_member(request.get(), "req_key");
    const std::string reply = R"({"id":1,"result":{"vendor":4,"p2p_key":")" + std::string(kP2pKey) +
                              R"(","vendor_params":)" + vendor_params(3) + "}}";
    ASSERT_EQ(vasq_rpc_process(rpc[0].context, reply.data(), static_cast<int>(reply.size())), 0);
    EXPECT_EQ(Hooks::get().count("ready"), 1u);
    ASSERT_TRUE(net_.server_wait(R"({"type":18,"server":0})", 0, 8000));
    ASSERT_NE(authorised(0), nullptr);

    ASSERT_TRUE(link(1));
    phone(1).command(R"({"cmd":"auth","sign":")" + std::string(64, 'b') + R"("})");
    ASSERT_TRUE(ended_with(VASQ_ERR_AUTHORIZED));
    rpc = Hooks::get().calls("rpc");
    ASSERT_EQ(rpc.size(), 2u);
    EXPECT_EQ(rpc[1].method, "_sync.vasq_get_vendor");
    EXPECT_NE(rpc[1].data.find("\"req_key\":\"" + req_key_ + "\""), std::string::npos) << rpc[1].data;
    const std::string check = R"({"id":2,"result":{"vendor":4,"p2p_key":")" + std::string(kP2pKey) + "\"}}";
    EXPECT_EQ(vasq_rpc_process(rpc[1].context, check.data(), static_cast<int>(check.size())), 0);
}

// ---- the transport adapter's threads, media and ends under the protocol -------------------------

// This camera's ring sizes: no video is received.
constexpr std::array<int, 4> kCameraSizes{555008, 2048, -1, 2048};

// The codes of a session's reports of a kind ("cameraConnections", "cameraDisconnections").
std::vector<int> reported(const char *kind, const void *s)
{
    std::vector<int> out;
    for (const auto &c : Hooks::get().calls("report")) {
        if (c.session != s)
            continue;
        Json r(json_tokener_parse(c.data.c_str()));
        json_object *list = member(r.get(), kind);
        if (list && json_object_array_length(list) > 0)
            out.push_back(json_object_get_int(member(json_object_array_get_idx(list, 0), "code")));
    }
    return out;
}

bool wait_reported(const char *kind, const void *s, int code, int timeout_ms)
{
    return Hooks::get().wait([&] {
        const std::vector<int> codes = reported(kind, s);
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }, timeout_ms);
}

bool wait_end(const void *s, int code, int timeout_ms)
{
    return Hooks::get().wait([&] {
        const std::vector<int> codes = ends_of(s);
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }, timeout_ms);
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Sends a frame, waiting while the ring is full.
int send_frame(vasq_session *s, uint32_t seq, const std::vector<uint8_t> &payload, bool video)
{
    vasq_frame_info h{};
    h.length = static_cast<uint32_t>(payload.size());
    h.seq = seq;
    h.flags = seq == 0 ? 1 : 0;
    int r;
    const auto until = std::chrono::steady_clock::now() + zeltest::scaled(20000ms);
    while ((r = video ? vasq_video_send(s, &h, payload.data()) : vasq_audio_send(s, &h, payload.data())) ==
               VASQ_ERR_NO_BUFFER &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    return r;
}

// [seq, plain length, crc32] of the phone's frames.
std::vector<std::array<int64_t, 3>> heads(const std::vector<std::array<int64_t, 4>> &frames)
{
    std::vector<std::array<int64_t, 3>> out;
    for (const auto &f : frames)
        out.push_back({f[0], f[1], f[2]});
    return out;
}

// The public key, signature and uuid of a phone's authorisation travel in the clear: a third party
// that sends a copy is answered, but without the phone's secret key its first command decrypts to
// nothing, and neither the watching phone whose uuid it gave nor the pre-linked one of a full list
// gives way to it. Nor to a byte copy of that phone's 256 and 258, which decrypts: its phone still
// answers, and its key is known however many keys came after it.
TEST_F(SessionLab, ACopiedAuthorisationEvictsNobody)
{
    start(2);
    std::vector<std::string> copies; // each phone's authorisation as a third party would send it
    std::vector<vasq_session *> phones;
    std::string sent_auth, sent_video; // phone A's 256 and 258 after their codes, as they went
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(link(i));
        Json keys = phone(i).command(keys_request());
        const std::string uuid = i == 0 ? R"(,"uuid":"phone-a")" : "";
        copies.push_back(uuid + R"(,"public_key":")" + str_member(keys.get(), "public_key") + R"(","sign":")" +
                         str_member(keys.get(), "sign") + "\"");
        Json sent = phone(i).command(R"({"cmd":"auth")" + uuid + "}");
        if (i == 0)
            sent_auth = str_member(sent.get(), "sent");
        ASSERT_TRUE(Hooks::get().wait_count("connect", static_cast<size_t>(i) + 1, 8000));
        phones.push_back(static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session)));
    }
    Json sent = phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    sent_video = str_member(sent.get(), "sent");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));

    auto refused = [] {
        size_t n = 0;
        for (const auto &c : Hooks::get().calls("error"))
            n += c.code == VASQ_ERR_AUTHORIZED;
        return n;
    };
    for (size_t round = 0; round < copies.size(); round++) {
        if (round > 0)
            phone(2).renew();
        ASSERT_TRUE(link(2)) << round;
        phone(2).command(R"({"cmd":"auth")" + copies[round] + "}");
        Json told = auth_reply(phone(2));
        ASSERT_TRUE(told.get()) << round;
        EXPECT_EQ(str_member(told.get(), "result"), "success");
        // Its best try: a video start encrypted under a key of its own.
        phone(2).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
        EXPECT_TRUE(Hooks::get().wait([&] { return refused() == round + 1; }, 8000)) << round;
    }
    phone(2).renew();
    ASSERT_TRUE(link(2));
    // However many other phones have been authorised since.
    vasq_session other{};
    for (int i = 0; i < VASQ_NONCE_KEYS; i++) {
        Json keys = phone(2).command(keys_request());
        ASSERT_EQ(vasq_authorized(vasq_server_get(), &other, str_member(keys.get(), "public_key").c_str(),
                                  str_member(keys.get(), "sign").c_str()),
                  0);
    }
    phone(2).command(R"({"cmd":"command","code":256,"raw":")" + sent_auth + "\"}");
    ASSERT_TRUE(auth_reply(phone(2)).get());
    phone(2).command(R"({"cmd":"command","code":4097,"raw":")" + sent_video + "\"}");
    EXPECT_TRUE(Hooks::get().wait([&] { return refused() == copies.size() + 1 || !ends_of(phones[0]).empty(); },
                                  60000));
    ASSERT_TRUE(ends_of(phones[0]).empty()) << "the watching phone was evicted";
    EXPECT_TRUE(ends_of(phones[1]).empty()) << "the pre-linked phone was evicted";
    EXPECT_EQ(Hooks::get().count("connect"), 2u);
    EXPECT_EQ(session_count(), 2);
    EXPECT_TRUE(listed_becomes(2)) << listed();
    std::mt19937 rng(48);
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_EQ(send_frame(phones[0], i, random_bytes(rng, 2000), true), 0) << i;
    EXPECT_TRUE(zeltest::wait_until([&] { return frames(phone(0), 2).size() >= 20; }, 10s));
}

// A phone that keeps its key pair is gone, and many phones with commands of their own came since:
// while its key is known here its nonces are too, so a copy of its authorisation and video start
// never proves the key, even in a free place.
TEST_F(SessionLab, ACopyNeverProvesAKeyKnownHereWithItsCapturedCommand)
{
    start(2);
    ASSERT_TRUE(link(0));
    Json keys = phone(0).command(keys_request());
    const std::string copy = R"({"cmd":"auth","public_key":")" + str_member(keys.get(), "public_key") +
                             R"(","sign":")" + str_member(keys.get(), "sign") + "\"}";
    phone(0).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    vasq_session *gone = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    const std::string sent_video =
        str_member(phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})").get(), "sent");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(gone).empty(); }, 8000));

    ASSERT_TRUE(link(1));
    vasq_session other{};
    other.server = vasq_server_get();
    for (int i = 0; i < VASQ_NONCE_KEYS - 2; i++) {
        Json k = phone(1).command(keys_request());
        ASSERT_EQ(vasq_authorized(other.server, &other, str_member(k.get(), "public_key").c_str(),
                                  str_member(k.get(), "sign").c_str()),
                  0);
        uint8_t command[12];
        randombytes_buf(command, sizeof command);
        EXPECT_EQ(vasq_nonce_fresh(&other, VASQ_NONCE_COMMAND, command, sizeof command, 1), 1) << i;
    }
    phone(1).command(copy);
    ASSERT_TRUE(auth_reply(phone(1)).get());
    phone(1).command(R"({"cmd":"command","code":4097,"raw":")" + sent_video + "\"}");
    EXPECT_TRUE(ended_with(VASQ_ERR_AUTHORIZED));
    EXPECT_EQ(Hooks::get().count("cmd"), 1u) << "the copied video start ran";
}

// A copy of a gone phone's authorisation sits unproved in a free place and sends RDT blocks of its
// own making: they never push the phone's nonces out, neither at once nor once the phone, back, has
// sent a command more, so its captured video start never proves the key.
TEST_F(SessionLab, AnUnprovedCopyCannotPushThePhonesNoncesOut)
{
    start(2);
    ASSERT_TRUE(link(0));
    Json keys = phone(0).command(keys_request());
    const std::string secret = str_member(keys.get(), "secret_key");
    const std::string copy = R"({"cmd":"auth","public_key":")" + str_member(keys.get(), "public_key") +
                             R"(","sign":")" + str_member(keys.get(), "sign") + "\"}";
    phone(0).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    vasq_session *gone = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    const std::string replay = R"({"cmd":"command","code":4097,"raw":")" +
        str_member(phone(0).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})").get(), "sent") +
        "\"}";
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 8000));
    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(gone).empty(); }, 8000));

    ASSERT_TRUE(link(1));
    phone(1).command(copy);
    ASSERT_TRUE(Hooks::get().wait_count("connect", 2, 8000));
    for (int i = 0; i < VASQ_NONCE_COMMANDS; i++) {
        uint8_t block[16];
        randombytes_buf(block, sizeof block);
        phone(1).command(R"({"cmd":"rdt","request":")" + zeltest::hex(block, sizeof block) + "\"}");
    }
    ASSERT_TRUE(Hooks::get().wait_count("rdt", VASQ_NONCE_COMMANDS, 8000));
    phone(1).command(replay);
    EXPECT_TRUE(ended_with(VASQ_ERR_AUTHORIZED));
    EXPECT_EQ(Hooks::get().count("cmd"), 1u) << "the copied video start ran";

    // The phone comes back with its key pair and sends two commands.
    ASSERT_TRUE(link(2));
    phone(2).command(keys_request(secret));
    phone(2).command(R"({"cmd":"auth"})");
    phone(2).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    phone(2).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 3, 8000));
    vasq_session *back = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    phone(2).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(back).empty(); }, 8000));
    ASSERT_TRUE(link(3));
    phone(3).command(copy);
    ASSERT_TRUE(auth_reply(phone(3)).get());
    phone(3).command(replay);
    EXPECT_TRUE(Hooks::get().wait([&] {
        int refused = 0;
        for (const auto &c : Hooks::get().calls("error"))
            refused += c.code == VASQ_ERR_AUTHORIZED;
        return refused == 2;
    }, 8000));
    EXPECT_EQ(Hooks::get().count("cmd"), 3u) << "the copied video start ran once the phone sent a command more";
}

TEST_F(SessionLab, MediaThreadsStartOnlyAfterTheAuthorisation)
{
    sizes_ = kCameraSizes;
    start();
    ASSERT_TRUE(link(0));
    ASSERT_EQ(count_threads("command_"), 1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_threads("avsend_"), 0);
    EXPECT_EQ(count_threads("audio_"), 0);
    EXPECT_EQ(count_threads("rdt_"), 0);
    phone(0).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    const void *s = Hooks::get().calls("connect")[0].session;
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("rdt_") == 1; }, 3s));
    EXPECT_EQ(count_threads("avsend_"), 1);
    EXPECT_EQ(count_threads("audio_"), 1);
    EXPECT_EQ(count_threads("video_"), 0) << "a receive size of -1 starts no video receive thread";
    EXPECT_EQ(count_threads("statistics_"), 0);
    EXPECT_TRUE(wait_reported("cameraConnections", s, 0, 3000)) << "a direct link is reported at once";
}

TEST_F(SessionLab, FramesArriveByteExactAndInOrder)
{
    sizes_ = kCameraSizes;
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(11);
    std::vector<std::array<int64_t, 3>> want;
    for (uint32_t i = 0; i < 120; i++) {
        const auto payload = random_bytes(rng, 1 + rng() % 30000);
        ASSERT_EQ(send_frame(s, i, payload, true), 0) << i;
        want.push_back({i, static_cast<int64_t>(payload.size()), ko_crc32_total(payload.data(), payload.size())});
    }
    std::vector<std::array<int64_t, 3>> want_audio;
    for (uint32_t i = 0; i < 40; i++) {
        const auto payload = random_bytes(rng, 320);
        ASSERT_EQ(send_frame(s, i, payload, false), 0) << i;
        want_audio.push_back({i, 320, ko_crc32_total(payload.data(), payload.size())});
    }
    ASSERT_TRUE(zeltest::wait_until([&] { return frames(phone(0), 2).size() >= want.size(); }, 30s));
    EXPECT_EQ(heads(frames(phone(0), 2)), want);
    ASSERT_TRUE(zeltest::wait_until([&] { return frames(phone(0), 3).size() >= want_audio.size(); }, 10s));
    EXPECT_EQ(heads(frames(phone(0), 3)), want_audio);
}

// The sender's buffer takes the larger of the two rings' frames.
TEST_F(SessionLab, AudioFramesLargerThanTheVideoRingPassWhole)
{
    sizes_ = {4096, 65536, -1, 2048};
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(3);
    std::vector<std::array<int64_t, 3>> want;
    for (uint32_t i = 0; i < 4; i++) {
        const auto payload = random_bytes(rng, 40000 + i);
        ASSERT_EQ(send_frame(s, i, payload, false), 0) << i;
        want.push_back({i, static_cast<int64_t>(payload.size()), ko_crc32_total(payload.data(), payload.size())});
    }
    ASSERT_TRUE(zeltest::wait_until([&] { return frames(phone(0), 3).size() >= want.size(); }, 10s));
    EXPECT_EQ(heads(frames(phone(0), 3)), want);
}

TEST_F(SessionLab, APhoneThatStopsReadingHoldsUpOnlyItsOwnSession)
{
    sizes_ = kCameraSizes;
    start();
    vasq_session *a = authorised(0);
    vasq_session *b = authorised(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    phone(0).command(R"({"cmd":"stop_reading","channel":2})");
    std::mt19937 rng(5);
    int refused = 0;
    std::vector<std::array<int64_t, 3>> want;
    for (uint32_t i = 0; i < 160; i++) {
        const auto payload = random_bytes(rng, 12000);
        vasq_frame_info h{};
        h.length = 12000;
        h.seq = i;
        const int ra = vasq_video_send(a, &h, payload.data());
        if (ra == VASQ_ERR_NO_BUFFER)
            refused++;
        else
            ASSERT_EQ(ra, 0);
        ASSERT_EQ(send_frame(b, i, payload, true), 0) << i;
        want.push_back({i, 12000, ko_crc32_total(payload.data(), payload.size())});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(refused, 0) << "the stalled phone's ring never filled";
    // Its sender waits above the transport's limit rather than queueing without end.
    EXPECT_LT(zt_local_status(a, 12), 12000 + 32);
    ASSERT_TRUE(zeltest::wait_until([&] { return frames(phone(1), 2).size() >= want.size(); }, 30s));
    EXPECT_EQ(heads(frames(phone(1), 2)), want);
}

TEST_F(SessionLab, AHugeDeclaredFrameIsDiscardedAndTheSessionLivesOn)
{
    sizes_ = kCameraSizes;
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    phone(0).command(R"({"cmd":"declare","channel":3,"length":67108864,"send":200000})");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Hooks::get().count("disconnect"), 0u);
    EXPECT_TRUE(Hooks::get().media(s).audio.empty());
    phone(0).command(R"({"cmd":"command","code":301,"text":"still here","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("cmd", 1, 5000));
    EXPECT_EQ(Hooks::get().calls("cmd")[0].code, 301);
    EXPECT_EQ(Hooks::get().calls("cmd")[0].data, "still here");
    ASSERT_EQ(vasq_cmd_send(s, 273, "{}", 2), 0);
}

TEST_F(SessionLab, RemoteCloseSilenceAndDestroyGiveTwoFourAndOne)
{
    start();
    vasq_session *a = authorised(0);
    vasq_session *b = authorised(1);
    vasq_session *c = authorised(2);
    ASSERT_TRUE(a && b && c);
    phone(0).command(R"({"cmd":"disconnect"})");
    phone(1).command(R"({"cmd":"mute"})");
    zt_session_destroy(c);
    EXPECT_TRUE(wait_end(a, VASQ_ERR_CLOSE_BY_REMOTE, 10000));
    EXPECT_TRUE(wait_end(c, VASQ_ERR_CLOSE_BY_LOCAL, 10000));
    EXPECT_TRUE(wait_end(b, VASQ_ERR_CLOSE_BY_TIMEOUT, 30000));
    EXPECT_TRUE(wait_reported("cameraDisconnections", b, VASQ_ERR_CLOSE_BY_TIMEOUT, 3000));
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("avsend_") == 0; }, 5s));
}

// ---- the adapter's start, login watch, commands and ends under the protocol ---------------------

std::atomic<uint64_t> g_tick_shift_us{0};
uint64_t shifted_tick_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u +
           g_tick_shift_us.load();
}

std::atomic<int64_t> g_ztp_shift_ms{0};
int64_t shifted_ztp_tick()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + g_ztp_shift_ms.load();
}

class ShiftedClocks {
public:
    ShiftedClocks()
    {
        ko_time_set_tick_source(shifted_tick_us);
        ztp_tick_set_source(shifted_ztp_tick);
    }
    ~ShiftedClocks()
    {
        ko_time_set_tick_source(nullptr);
        ztp_tick_set_source(nullptr);
        g_tick_shift_us = 0;
        g_ztp_shift_ms = 0;
    }
};

// The first report with a member of that name, parsed.
Json first_report(const char *name)
{
    Json out;
    Hooks::get().wait([&] {
        for (const auto &c : Hooks::get().calls("report"))
            if (c.data.find("\"" + std::string(name) + "\"") != std::string::npos) {
                out = Json(json_tokener_parse(c.data.c_str()));
                return true;
            }
        return false;
    }, 8000);
    return out;
}

int last_zt_error()
{
    return __atomic_load_n(&vasq_server_get()->last_zt_error, __ATOMIC_ACQUIRE);
}

TEST_F(SessionLab, StartLogsInUnderTheCrcKeyAndReportsTheNetwork)
{
    start(6);
    Json login = net_.server_wait(R"({"type":18})");
    ASSERT_TRUE(login);
    EXPECT_TRUE(json_object_get_boolean(member(login.get(), "check_ok")));
    Json report = first_report("loginInfo");
    ASSERT_TRUE(report);
    EXPECT_EQ(json_object_get_int(member(report.get(), "loginInfo")), 0);
    json_object *net = member(report.get(), "networkInfo");
    EXPECT_EQ(json_object_get_int(member(net, "eventType")), 0); // online
    EXPECT_EQ(str_member(net, "bInternet"), "OK");
    EXPECT_EQ(str_member(net, "bServerAck"), "OK");
    EXPECT_STRNE(vasq_server_get()->net_info.lan_ip, "");
    const std::string info = ZTP_GetAPIInformation();
    EXPECT_NE(info.find("\"MaxNumSess\":7"), std::string::npos) << info;
    EXPECT_NE(info.find("\"SessAliveSec\":10"), std::string::npos) << info;
}

TEST_F(SessionLab, AStaleLoginAckBreaksTheListen)
{
    ShiftedClocks clocks;
    start();
    ASSERT_TRUE(first_report("loginInfo"));
    uint8_t logged = 0;
    ASSERT_TRUE(zeltest::wait_until([&] { return ZTP_LoginStatus_Check(&logged) == 0 && logged == 1; }, 5s));
    // No server answers a login any more, and the last answer looks two minutes old.
    net_.server(R"({"cmd":"udp_script","server":-1,"login":"silence"})");
    net_.server(R"({"cmd":"script","answer":"none"})");
    g_ztp_shift_ms = 120000;
    // The running listen's own time-out has passed on that clock; the next one starts afresh.
    const auto listen_times_out = [] {
        return zeltest::wait_until([] { return last_zt_error() == ERROR_ZTP_TIME_OUT; }, 5s);
    };
    ASSERT_TRUE(listen_times_out()) << last_zt_error();
    // An answer that was on its way when the servers fell silent is stamped on the shifted clock and
    // looks fresh: then shift once more, let that listen time out too, and look at the next one.
    for (int age = -1, tries = 0; age <= 59; tries++) {
        ASSERT_LT(tries, 3) << "the last answer still looks fresh";
        ASSERT_TRUE(zeltest::wait_until([&] { return (age = zt_login_ack_age(ZTP_GetAPIInformation())) >= 0; }, 5s));
        if (age <= 59) {
            __atomic_store_n(&vasq_server_get()->last_zt_error, 0, __ATOMIC_RELEASE);
            g_ztp_shift_ms += 120000;
            ASSERT_TRUE(listen_times_out()) << last_zt_error();
        }
    }
    g_tick_shift_us = 4000000; // the first check is due 3 s after the start
    EXPECT_TRUE(zeltest::wait_until([&] { return last_zt_error() == ERROR_ZTP_USER_LISTEN_BREAK; }, 5s))
        << last_zt_error();
}

TEST_F(SessionLab, ARestartTakesTheNewInitString)
{
    start(3, 0, 2);
    EXPECT_FALSE(net_.server_wait(R"({"type":18,"server":2})", 0, 1500)) << "a server not named was reached";
    vasq_server *server = vasq_server_get();
    EXPECT_EQ(zt_server_finish(server), 0);
    ASSERT_EQ(zt_server_init(server, kDid, kCrcKey, net_.init_string(3).c_str()), 0);
    EXPECT_TRUE(net_.server_wait(R"({"type":18,"server":2})", 0, 8000));
}

TEST_F(SessionLab, InitAndFinishCyclesLeaveNoThreadOrDescriptor)
{
    start();
    vasq_server *server = vasq_server_get();
    zt_server_finish(server);
    const size_t threads = thread_names().size();
    const int fds = zeltest::descriptor_count();
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(zt_server_init(server, kDid, kCrcKey, net_.init_string().c_str()), 0) << i;
        if (i % 10 == 0)
            std::this_thread::sleep_for(100ms); // now and then the login watch and the listen are well under way
        ASSERT_EQ(zt_server_finish(server), 0) << i;
    }
    EXPECT_TRUE(zeltest::wait_until([&] { return thread_names().size() <= threads; }, 5s))
        << thread_names().size() << " threads, " << threads << " before";
    EXPECT_EQ(zeltest::descriptor_count(), fds);
}

TEST_F(SessionLab, CommandsFlowBothWaysAndTalkBackArrivesWhole)
{
    start();
    vasq_session *s = authorised(0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vasq_cmd_send(s, 266, "quality:2", 9), 0);
    EXPECT_TRUE(zeltest::wait_until(
        [&] {
            for (const auto &c : commands(phone(0)))
                if (c == std::make_pair(266, std::string("quality:2")))
                    return true;
            return false;
        },
        5s));
    EXPECT_EQ(zt_cmd_send(s, 266, "x", VASQ_CMD_MAX - 3), VASQ_ERR_INVALID_ARG);

    phone(0).command(R"({"cmd":"command","code":300,"text":"ping","encrypted":true})");
    EXPECT_TRUE(Hooks::get().wait([&] {
        for (const auto &c : Hooks::get().calls("cmd"))
            if (c.session == s && c.code == 300 && c.data == "ping")
                return true;
        return false;
    }, 5000));

    phone(0).command(R"({"cmd":"talk","channel":3,"frames":60,"size":320})");
    ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().media(s).audio.size() >= 60 * 320; }, 10000));
    const std::string audio = Hooks::get().media(s).audio;
    ASSERT_EQ(audio.size(), 60u * 320u);
    for (size_t i = 0; i < audio.size(); i++)
        ASSERT_EQ(static_cast<uint8_t>(audio[i]), static_cast<uint8_t>(i)) << "byte " << i;
}

TEST_F(SessionLab, ARelayedLinkIsWatchedEightTimesBeforeItsReport)
{
    ShiftedClocks clocks;
    start();
    const int relay_port = zeltest::free_udp_port();
    net_.start_relay({"--udp-port", std::to_string(relay_port)});
    net_.server(R"({"cmd":"udp_script","server":0,"relays":[)" + ztptest::json_addr(net_.ip(5), relay_port) + "]}");
    phone(0).command(R"({"cmd":"relay_req","server":)" + ztptest::json_addr(net_.ip(2), 32100) +
                     R"(,"did":["ABC",123,"XYZ"]})");
    ASSERT_TRUE(zeltest::wait_until([] { return count_threads("command_") == 1; }, 8s));
    ASSERT_TRUE(take_keys(phone(0)));
    phone(0).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 1, 8000));
    const void *s = Hooks::get().calls("connect")[0].session;
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("statistics_") == 1; }, 3s));
    // Readings after more than 0, 1, 2, 4, 8, 16, 32 and 64 s: the report waits for the last.
    g_tick_shift_us = 33000000;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reported("cameraConnections", s).empty());
    EXPECT_EQ(count_threads("statistics_"), 1);
    g_tick_shift_us = 65000000;
    EXPECT_TRUE(wait_reported("cameraConnections", s, 0, 3000));
    for (const auto &c : Hooks::get().calls("report")) {
        Json r(json_tokener_parse(c.data.c_str()));
        json_object *list = member(r.get(), "cameraConnections");
        if (list) {
            EXPECT_EQ(str_member(member(json_object_array_get_idx(list, 0), "common"), "linkType"), "relay");
        }
    }
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("statistics_") == 0; }, 3s));
}

TEST_F(SessionLab, AnOversizeCommandIsReadAwayAndEndsTheSession)
{
    start();
    ASSERT_TRUE(link(0));
    phone(0).command(R"({"cmd":"declare","channel":0,"length":1089,"send":1089})");
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("command_") == 0; }, 10s));
    EXPECT_EQ(Hooks::get().count("cmd"), 0u);
}

TEST_F(SessionLab, ACommandTooShortForItsCodeEndsWith22)
{
    start();
    for (int n = 1; n <= 3; n++) {
        ASSERT_TRUE(link(n - 1)) << n;
        phone(n - 1).command(R"({"cmd":"declare","channel":0,"length":)" + std::to_string(n) + R"(,"send":)" +
                             std::to_string(n) + "}");
        ASSERT_TRUE(Hooks::get().wait_count("error", static_cast<size_t>(n), 10000)) << n;
    }
    for (const auto &c : Hooks::get().calls("error"))
        EXPECT_EQ(c.code, VASQ_ERR_INVALID_ARG);
    EXPECT_EQ(Hooks::get().count("cmd"), 0u);
}

TEST_F(SessionLab, PhonesThatNeverAuthoriseGiveTheirSlotsBack)
{
    ShiftedClocks clocks;
    start(6);
    for (int i = 0; i < 7; i++)
        ASSERT_TRUE(link(i)) << i;
    ASSERT_EQ(count_threads("command_"), 7);
    // Every transport slot is taken: an eighth phone gets nowhere.
    phone(7).connect();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_threads("command_"), 7);
    g_tick_shift_us = 31000000;
    ASSERT_TRUE(Hooks::get().wait_count("error", 7, 10000));
    for (const auto &c : Hooks::get().calls("error"))
        EXPECT_EQ(c.code, VASQ_ERR_CLOSE_BY_TIMEOUT);
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("command_") == 0; }, 5s));
    g_tick_shift_us = 0;
    ASSERT_NE(authorised(7), nullptr) << "the eighth phone did not get in";
}

// A phone that keeps its key pair links again to a free place that no session's key or uuid holds:
// it is placed at once and stays linked while idle past the time to authorise (its first request may
// go over RDT). Until a command proves its key it could be a copy, so it makes room first, ahead of
// an older pre-linked phone.
TEST_F(SessionLab, APhoneKeepingItsKeyPairStaysLinkedIdleAndMakesRoomFirst)
{
    ShiftedClocks clocks;
    start(2);
    const std::string secret = authorised_once(0);
    ASSERT_FALSE(secret.empty());
    vasq_session *older = authorised(1);
    ASSERT_NE(older, nullptr);

    ASSERT_TRUE(link(2));
    phone(2).command(keys_request(secret));
    phone(2).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 3, 8000)) << "kept waiting for a first command";
    vasq_session *idle = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    g_tick_shift_us = 31000000;
    EXPECT_FALSE(ended_with(VASQ_ERR_CLOSE_BY_TIMEOUT, 1500)) << "cut while idle";
    EXPECT_TRUE(ends_of(idle).empty());
    g_tick_shift_us = 0;

    ASSERT_NE(authorised(3, "", 258), nullptr);
    ASSERT_TRUE(Hooks::get().wait([&] { return !ends_of(idle).empty() || !ends_of(older).empty(); }, 8000));
    EXPECT_EQ(ends_of(idle), std::vector<int>{VASQ_REASON_OLDEST_PRELINK});
    EXPECT_TRUE(ends_of(older).empty()) << "a phone that may be a copy put the older one out";
    EXPECT_EQ(session_count(), 2);
}

// A phone that keeps its key pair takes the last place, unproved, while the service is slow to take
// it; a new phone proves its key meanwhile: the unproved one makes the room once it is listed, and the
// pre-linked phone that was there first stays.
TEST_F(SessionLab, ARaceForTheLastPlaceLeavesTheUnprovedToMakeRoom)
{
    start(2);
    const std::string secret = authorised_once(0);
    ASSERT_FALSE(secret.empty());
    vasq_session *first = authorised(1);
    ASSERT_NE(first, nullptr);

    struct Release {
        ~Release() { Hooks::get().hold_connect = false; }
    } release;
    Hooks::get().hold_connect = true;
    ASSERT_TRUE(link(2));
    phone(2).command(keys_request(secret));
    phone(2).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(Hooks::get().wait_count("connect", 3, 8000));
    vasq_session *unproved = static_cast<vasq_session *>(const_cast<void *>(Hooks::get().calls("connect").back().session));
    ASSERT_TRUE(link(3));
    phone(3).command(R"({"cmd":"auth"})");
    ASSERT_TRUE(auth_reply(phone(3)).get());
    phone(3).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    EXPECT_FALSE(Hooks::get().wait([&] { return !ends_of(first).empty(); }, 1500))
        << "the pre-linked phone made room for a place an unproved one held";
    Hooks::get().hold_connect = false;
    ASSERT_TRUE(Hooks::get().wait_count("connect", 4, 8000));
    EXPECT_EQ(ends_of(unproved), std::vector<int>{VASQ_REASON_OLDEST_PRELINK});
    EXPECT_TRUE(ends_of(first).empty());
    EXPECT_EQ(session_count(), 2);
}

int handle_of(vasq_session *s)
{
    pthread_mutex_lock(&s->handle_lock);
    const int h = s->handle;
    pthread_mutex_unlock(&s->handle_lock);
    return h;
}

bool wait_closed(const void *s, int timeout_ms)
{
    return Hooks::get().wait([&] {
        for (const auto &c : Hooks::get().calls("closed"))
            if (c.session == s)
                return true;
        return false;
    }, timeout_ms);
}

// Two transport slots, one held by an idle phone: every new phone takes the handle of the session
// that has just ended while its receive threads were reading. Two phone processes take turns; the
// ended session's phone goes on talking into the next round and is then renewed. Two hundred
// rounds on the host; forty under the emulator, as for the other long session races.
TEST_F(SessionLab, ANewPhoneOnAnEndedSessionsHandleGetsOnlyItsOwnBytes)
{
    const int rounds = zeltest::emulator().empty() ? 200 : 40;
    start(1);
    // The transport has one slot more than the list; the list takes both phones.
    vasq_server *server = vasq_server_get();
    pthread_mutex_lock(&server->lock);
    server->max_sessions = 2;
    pthread_mutex_unlock(&server->lock);
    ASSERT_NE(authorised(0), nullptr);
    vasq_session *a = authorised(1);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < rounds; i++) {
        const int talking = 1 + i % 2, next = 1 + (i + 1) % 2;
        const int handle = handle_of(a);
        phone(talking).command(R"({"cmd":"talk","channel":3,"frames":400,"size":320})");
        ASSERT_TRUE(Hooks::get().wait([&] { return !Hooks::get().media(a).audio.empty(); }, 5000)) << i;
        zt_session_destroy(a);
        ASSERT_TRUE(wait_end(a, VASQ_ERR_CLOSE_BY_LOCAL, 5000)) << i;
        ASSERT_TRUE(wait_closed(a, 5000)) << i;
        // What the double recorded goes once a session has been handed back: the next session may
        // be given the freed record's address.
        Hooks::get().clear();
        if (i > 0)
            phone(next).renew();
        vasq_session *b = authorised(next);
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(handle_of(b), handle) << "the listen handed out another slot";
        phone(next).command(R"({"cmd":"talk","channel":3,"frames":40,"size":320})");
        ASSERT_TRUE(Hooks::get().wait([&] { return Hooks::get().media(b).audio.size() >= 40 * 320; }, 10000))
            << i;
        std::this_thread::sleep_for(100ms); // what a stale reader of the old session could still deliver
        const std::string audio = Hooks::get().media(b).audio;
        ASSERT_EQ(audio.size(), 40u * 320u) << "round " << i;
        for (size_t k = 0; k < audio.size(); k++)
            ASSERT_EQ(static_cast<uint8_t>(audio[k]), static_cast<uint8_t>(k)) << "round " << i << " byte " << k;
        a = b;
    }
}

// A thousand idle ends on the host, two hundred under the emulator, in five test processes that may
// run side by side: each round waits for the transport's punching and the listen's pause after an
// accept.
class SessionLabIdleEnds : public SessionLab, public ::testing::WithParamInterface<int> {};

TEST_P(SessionLabIdleEnds, IdleEndsNeverHang)
{
    const int rounds = zeltest::emulator().empty() ? 200 : 40;
    start();
    for (int i = 0; i < rounds; i++) {
        if (i > 0)
            phone(0).renew();
        vasq_session *s = authorised(0);
        ASSERT_NE(s, nullptr) << i;
        // The sender is idle in its wait when the end comes.
        zt_session_destroy(s);
        ASSERT_TRUE(wait_end(s, VASQ_ERR_CLOSE_BY_LOCAL, 5000)) << "round " << i;
        ASSERT_TRUE(wait_closed(s, 5000)) << "round " << i;
        // What the double recorded goes once a session has been handed back: the next session may
        // be given the freed record's address.
        Hooks::get().clear();
    }
}

INSTANTIATE_TEST_SUITE_P(FiveProcesses, SessionLabIdleEnds, ::testing::Range(0, 5));

// A phone that leaves while the server is finished: the server goes only once that session has
// handed itself back (its end held here before its disconnection report reads the server).
TEST_F(SessionLab, AFinishWaitsForASessionEndingOnItsOwn)
{
    start();
    ASSERT_NE(authorised(0), nullptr);
    Hooks::get().hold_disconnection_report = true;
    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait_count("report held", 1, 8000));
    std::atomic<bool> finished{false};
    std::thread finish([&] {
        vasq_server_finish();
        finished = true;
    });
    EXPECT_FALSE(zeltest::wait_until([&] { return finished.load(); }, 2s)) << "the server went before the session";
    Hooks::get().hold_disconnection_report = false;
    finish.join();
    EXPECT_TRUE(Hooks::get().wait_count("closed", 1, 5000));
}

// A leaving session holds its place until the disconnect hook has freed its phone's slot and closed
// it: a phone admitted earlier would be told "success" and then find no slot.
TEST_F(SessionLab, ALeavingSessionsPlaceIsGivenBackAtItsClose)
{
    start();
    ASSERT_NE(authorised(0), nullptr);
    vasq_server *server = vasq_server_get();
    auto count = [server] {
        pthread_mutex_lock(&server->lock);
        const int n = server->session_count;
        pthread_mutex_unlock(&server->lock);
        return n;
    };
    EXPECT_EQ(count(), 1);
    Hooks::get().hold_disconnection_report = true;
    phone(0).command(R"({"cmd":"disconnect"})");
    ASSERT_TRUE(Hooks::get().wait_count("report held", 1, 8000));
    EXPECT_EQ(count(), 1) << "before the hook";
    Hooks::get().hold_disconnection_report = false;
    EXPECT_TRUE(Hooks::get().wait_count("closed", 1, 5000));
    EXPECT_EQ(count(), 0);
    int links = -1;
    for (const auto &c : Hooks::get().calls("report")) {
        Json r(json_tokener_parse(c.data.c_str()));
        if (json_object *list = member(r.get(), "cameraDisconnections"))
            links = json_object_get_int(member(json_object_array_get_idx(list, 0), "link_cnt"));
    }
    EXPECT_EQ(links, 0) << "its report counts the links left";
}

// A stop that lands while a phone linking again puts its old session out: the newcomer gives its
// place back instead of going live, and the stop does not wait for its phone.
TEST_F(SessionLab, AStopDuringAnEvictionLeavesTheNewcomerOut)
{
    start();
    vasq_session *old = authorised(0, R"(,"uuid":"phone-a")");
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(link(1));
    Hooks::get().hold_disconnection_report = true;
    phone(1).command(R"({"cmd":"auth","uuid":"phone-a"})");
    phone(1).command(R"({"cmd":"command","code":258,"text":"","encrypted":true})");
    ASSERT_TRUE(Hooks::get().wait_count("report held", 1, 8000)) << "the old session is being put out";
    vasq_server *server = vasq_server_get();
    std::atomic<bool> finished{false};
    std::thread finish([&] {
        vasq_server_finish();
        finished = true;
    });
    // The stop has ended every accepted session once it has ended the old one and let go of the list.
    ASSERT_TRUE(zeltest::wait_until([&] { return vasq_state(old) == VASQ_STATE_DISCONNECT; }, 5s));
    pthread_mutex_lock(&server->accepted_lock);
    pthread_mutex_unlock(&server->accepted_lock);
    Hooks::get().hold_disconnection_report = false;
    const bool prompt = zeltest::wait_until([&] { return finished.load(); }, 5s);
    if (!prompt)
        phone(1).command(R"({"cmd":"disconnect"})");
    finish.join();
    EXPECT_TRUE(prompt) << "the stop waited for the newcomer's phone";
    EXPECT_EQ(Hooks::get().count("connect"), 1u) << "the newcomer went live";
    EXPECT_TRUE(Hooks::get().sessions().empty());
}

TEST_F(SessionLab, FinishEndsSessionsNotYetAuthorised)
{
    start();
    ASSERT_TRUE(link(0));
    vasq_session *b = authorised(1);
    ASSERT_NE(b, nullptr);
    vasq_server *server = vasq_server_get();
    EXPECT_EQ(zt_server_finish(server), 0);
    EXPECT_TRUE(vasq_list_empty(&server->accepted));
    EXPECT_EQ(count_threads("avsend_"), 0);
    // What the sessions do after they have left the server: give themselves back.
    EXPECT_TRUE(Hooks::get().wait_count("closed", 1, 5000));
    EXPECT_EQ(ends_of(b), std::vector<int>{VASQ_ERR_CLOSE_BY_LOCAL});
    EXPECT_TRUE(zeltest::wait_until([] { return count_threads("command_") == 0; }, 5s));
}

} // namespace
} // namespace vasqtest
