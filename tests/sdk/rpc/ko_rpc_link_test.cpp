// The RPC link against the device-daemon simulator: greetings, framing, id rewriting, routing and
// reconnection.
#include "app/rpc/ko_rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ko_message.h"
#include "daemon_sim_client.h"
#include "ko_porting_hooks_double.h"
#include "rpc_link_probe.h"
#include "zel_test_support.h"

using namespace std::chrono_literals;
using zeltest::Json;
using zeltest::member;

namespace {

// What bus handlers of the test's own modules received, by key; a held inbox keeps its handler
// waiting, as a slow module would.
struct BusInbox {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    size_t entered = 0;
    std::vector<std::pair<std::string, std::string>> messages; // (uid:key, text)

    static void on_message(const ko_message_arg *arg)
    {
        auto *inbox = static_cast<BusInbox *>(arg->user);
        std::unique_lock<std::mutex> lock(inbox->mutex);
        ++inbox->entered;
        inbox->released.wait(lock, [&] { return !inbox->held; });
        inbox->messages.emplace_back(std::string(arg->msgkey),
                                     std::string(static_cast<const char *>(arg->param), arg->len));
    }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        released.notify_all();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    size_t entries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    std::pair<std::string, std::string> at(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.at(i);
    }
    int params_at(size_t i) { return json_object_get_int(member(zeltest::parse_json(at(i).second).get(), "params")); }
};

// Keeps an inbox's handler waiting for the life of a scope (or until released earlier).
struct HeldInbox {
    explicit HeldInbox(BusInbox &held) : inbox(held) { inbox.hold(true); }
    ~HeldInbox() { inbox.hold(false); }
    BusInbox &inbox;
};

void push_to_link(uint32_t from, const char *key, const std::string &text)
{
    ASSERT_EQ(ko_message_send(from, KO_UID_RPC, key, text.c_str(), static_cast<uint32_t>(text.size()),
                              KO_MSG_MODE_SYNC),
              0);
}

void register_inbox(uint32_t uid, const char *key, BusInbox *inbox)
{
    ASSERT_EQ(ko_message_listen(uid, key, BusInbox::on_message, inbox), 0);
}

bool rpc_link_connected(zeltest::DaemonSim &sim)
{
    Json links = sim.command(R"({"cmd":"links"})");
    return json_object_get_boolean(member(member(member(links.get(), "links"), "rpc"), "connected"));
}

int rpc_connections(zeltest::DaemonSim &sim)
{
    Json links = sim.command(R"({"cmd":"links"})");
    return json_object_get_int(member(member(member(links.get(), "links"), "rpc"), "connections"));
}

// Sends 4 KB reports to a daemon that does not read until the link refuses one; the number sent.
// Methods beginning "_internal." fill the internal link.
int fill_until_refused(const std::string &method = "properties_changed")
{
    const std::string report = R"({"method":")" + method + R"(","params":")" + std::string(4000, 'p') + R"("})";
    for (int i = 0; i < 20000; ++i)
        if (ko_rpc_send(report.c_str(), static_cast<int>(report.size())) != 0)
            return i;
    return -1;
}

// A daemon request; its params repeat the daemon's id, which the camera's modules see only there.
std::string request(int id, const std::string &method)
{
    return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + std::to_string(id) + "}";
}

class RpcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        zeltest::porting_hooks_reset();
        sim_ = std::make_unique<zeltest::DaemonSim>(root_, std::vector<std::string>{"--status", "cloud_connected"});
        setenv("ZELMAR_DAEMON_PORT", std::to_string(sim_->port()).c_str(), 1);
        ASSERT_EQ(ko_message_init(nullptr), 0);
        ASSERT_EQ(ko_rpc_init(), 0);
        wait_rpc_link_up();
    }
    void wait_rpc_link_up() { ASSERT_TRUE(zeltest::wait_rpc_link_ready(*sim_)); }
    void TearDown() override
    {
        EXPECT_EQ(ko_rpc_deinit(), 0);
        EXPECT_EQ(ko_message_deinit(), 0);
        unsetenv("ZELMAR_DAEMON_PORT");
    }

    // The texts the application hook has received, parsed.
    Json hook_text(size_t i)
    {
        EXPECT_TRUE(zeltest::porting_hooks_wait_rpc(i + 1, 5s));
        return zeltest::parse_json(zeltest::porting_hooks_seen().rpc_received.at(i));
    }
    // The params of hook texts [from, from + count): bus workers may hand them on in any order.
    std::multiset<int> hook_params(size_t from, size_t count)
    {
        std::multiset<int> params;
        for (size_t i = from; i < from + count; ++i)
            params.insert(json_object_get_int(member(hook_text(i).get(), "params")));
        return params;
    }

    zeltest::TempRoot root_;
    std::unique_ptr<zeltest::DaemonSim> sim_;
    // Inboxes whose handlers may still run when a test ends: they outlive the bus.
    BusInbox nas_, ota_;
};

TEST_F(RpcLink, InternalLinkGreetsTheDaemon)
{
    Json ready = sim_->wait_object("internal", "_internal.helper_ready");
    ASSERT_TRUE(ready);
    Json hello = sim_->wait_object("internal", "_internal.hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(sim_->received_count("rpc"), 0);
}

TEST_F(RpcLink, RequestIdIsRewrittenGoingOutAndRestoredComingBack)
{
    const std::string request = R"({"id":5,"method":"get_properties","params":[{"siid":2,"piid":1}]})";
    ASSERT_EQ(ko_rpc_send(request.c_str(), static_cast<int>(request.size())), 0);
    Json out = sim_->wait_object("rpc", "get_properties");
    ASSERT_TRUE(out);
    const int new_id = json_object_get_int(member(out.get(), "id"));
    EXPECT_NE(new_id, 5);
    EXPECT_EQ(json_object_get_int(member(json_object_array_get_idx(member(out.get(), "params"), 0), "siid")), 2);

    sim_->send("rpc", R"({"id":)" + std::to_string(new_id) + R"(,"result":[{"siid":2,"piid":1,"code":0}]})");
    Json back = hook_text(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(json_object_get_int(member(back.get(), "id")), 5);
    // The restored id is the object's last member.
    json_object_iterator it = json_object_iter_begin(back.get()), end = json_object_iter_end(back.get()), last = it;
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it))
        last = it;
    EXPECT_STREQ(json_object_iter_peek_name(&last), "id");

    // A request without an integer id leaves as it came.
    const std::string plain = R"({"method":"properties_changed","params":[]})";
    ASSERT_EQ(ko_rpc_send(plain.c_str(), static_cast<int>(plain.size())), 0);
    Json unchanged = sim_->wait_object("rpc", "properties_changed");
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(member(unchanged.get(), "id"));
    const std::string string_id = R"({"id":"a7","method":"event_occured"})";
    ASSERT_EQ(ko_rpc_send(string_id.c_str(), static_cast<int>(string_id.size())), 0);
    Json kept = sim_->wait_object("rpc", "event_occured");
    ASSERT_TRUE(kept);
    EXPECT_STREQ(json_object_get_string(member(kept.get(), "id")), "a7");
}

TEST_F(RpcLink, ReplyNearTheSizeLimitKeepsItsTextWhenItsIdIsRestored)
{
    const std::string request = R"({"id":6,"method":"get_properties"})";
    ASSERT_EQ(ko_rpc_send(request.c_str(), static_cast<int>(request.size())), 0);
    Json out = sim_->wait_object("rpc", "get_properties");
    ASSERT_TRUE(out);
    const int new_id = json_object_get_int(member(out.get(), "id"));
    // 3000 bytes of URL paths: written back with every "/" escaped it would no longer fit a bus message.
    std::string paths;
    while (paths.size() < 3000)
        paths += "/a";
    sim_->send("rpc", R"({"id":)" + std::to_string(new_id) + R"(,"result":")" + paths + R"("})");
    Json back = hook_text(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(json_object_get_int(member(back.get(), "id")), 6);
    EXPECT_EQ(json_object_get_string(member(back.get(), "result")), paths);

    // An object as long as the link takes grows by ten characters when an eleven-character id
    // replaces the link's one: it still reaches the asker.
    const std::string long_id = R"({"id":-2147483647,"method":"get_properties"})";
    ASSERT_EQ(ko_rpc_send(long_id.c_str(), static_cast<int>(long_id.size())), 0);
    out = sim_->wait_object("rpc", "get_properties", 1);
    ASSERT_TRUE(out);
    const std::string head = R"({"id":)" + std::to_string(json_object_get_int(member(out.get(), "id"))) + R"(,"result":")";
    const std::string filler(4095 - head.size() - 2, 'r');
    sim_->send("rpc", head + filler + R"("})");
    back = hook_text(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(json_object_get_int(member(back.get(), "id")), -2147483647);
    EXPECT_EQ(json_object_get_string(member(back.get(), "result")), filler);
}

TEST_F(RpcLink, InnerMethodTableHoldsSixtyFourNamesOfUpToThirtyOneCharacters)
{
    BusInbox inbox;
    const std::string longest(31, 'm'), too_long = longest + "x";
    register_inbox(KO_UID_SDK, "m.0", &inbox);
    register_inbox(KO_UID_SDK, "m.64", &inbox);
    register_inbox(KO_UID_SDK, longest.c_str(), &inbox);
    push_to_link(KO_UID_SDK, "rpc.register", "m.0");
    push_to_link(KO_UID_SDK, "rpc.register", "m.0"); // the same name keeps its one slot
    push_to_link(KO_UID_SDK, "rpc.register", too_long);
    for (int i = 1; i < 63; ++i)
        push_to_link(KO_UID_SDK, "rpc.register", "m." + std::to_string(i));
    push_to_link(KO_UID_SDK, "rpc.register", longest); // slot 64
    push_to_link(KO_UID_SDK, "rpc.register", "m.64");  // no slot left

    // Inner methods reach their module; the rest reach the application.
    sim_->send("rpc", R"({"id":1,"method":"m.0"})");
    sim_->send("rpc", R"({"id":2,"method":")" + longest + R"("})");
    sim_->send("rpc", request(3, "m.64"));
    sim_->send("rpc", request(4, too_long));
    ASSERT_TRUE(zeltest::wait_until([&] { return inbox.count() >= 2; }, 5s));
    EXPECT_EQ((std::set<std::string>{inbox.at(0).first, inbox.at(1).first}), (std::set<std::string>{"m.0", longest}));
    EXPECT_EQ(hook_params(0, 2), (std::multiset<int>{3, 4}));
    EXPECT_EQ(inbox.count(), 2u);

    // A freed slot takes the next name.
    push_to_link(KO_UID_SDK, "rpc.unregister", "m.5");
    push_to_link(KO_UID_SDK, "rpc.register", "m.64");
    sim_->send("rpc", R"({"id":5,"method":"m.64"})");
    ASSERT_TRUE(zeltest::wait_until([&] { return inbox.count() >= 3; }, 5s));
    EXPECT_EQ(inbox.at(2).first, "m.64");
}

TEST_F(RpcLink, ObjectsSplitIntoBytesBatchedOrOversizedAreFramed)
{
    const std::string tricky = R"({"id":77,"method":"set_properties","params":[{"ssid":"a}b{\"c"}]})";
    sim_->send("rpc", tricky, 1);
    Json first = hook_text(0);
    ASSERT_TRUE(first);
    EXPECT_STREQ(json_object_get_string(member(json_object_array_get_idx(member(first.get(), "params"), 0), "ssid")),
                 "a}b{\"c");

    sim_->send("rpc", request(78, "action") + request(79, "action"));
    EXPECT_EQ(hook_params(1, 2), (std::multiset<int>{78, 79}));

    const std::string big = R"({"id":80,"method":"set_properties","params":")" + std::string(6000, 'x') + R"("})";
    sim_->send("rpc", big + request(81, "action"), 1000);
    EXPECT_EQ(json_object_get_int(member(hook_text(3).get(), "params")), 81);
    EXPECT_EQ(zeltest::porting_hooks_seen().rpc_received.size(), 4u);
}

// A daemon that cuts an object off and goes on with the next costs the camera that object alone.
TEST_F(RpcLink, CutOffObjectLosesOnlyItselfAndTheSevenAfterItArrive)
{
    std::string stream = R"({"id":90,"method":"set_properties","params":[{"siid":2,"piid":1,"value":"cut o)";
    for (int id = 1; id <= 7; ++id)
        stream += request(id, "get_properties");
    ko_rpc_stat before{};
    ko_rpc_stat_get(&before);
    sim_->send("rpc", stream, 100);
    EXPECT_EQ(hook_params(0, 7), (std::multiset<int>{1, 2, 3, 4, 5, 6, 7}));
    sim_->send("rpc", request(8, "get_properties"));
    EXPECT_EQ(json_object_get_int(member(hook_text(7).get(), "params")), 8);
    EXPECT_EQ(zeltest::porting_hooks_seen().rpc_received.size(), 8u);
    ko_rpc_stat after{};
    ko_rpc_stat_get(&after);
    EXPECT_EQ(after.parse_err, before.parse_err + 1);
    EXPECT_EQ(rpc_connections(*sim_), 1); // the link stayed up
}

TEST_F(RpcLink, InnerMethodsReachTheirModulesAndRepliesComeBackAsAck)
{
    BusInbox sdk, recorder;
    register_inbox(KO_UID_SDK, "rpc.ack", &sdk);
    register_inbox(KO_UID_SDK, "local.bind", &sdk);
    register_inbox(KO_UID_RECORD, "local.bind", &recorder);
    push_to_link(KO_UID_SDK, "rpc.register", "local.query_status");
    push_to_link(KO_UID_SDK, "rpc.register", "local.bind");
    push_to_link(KO_UID_RECORD, "rpc.register", "local.bind");

    // The query leaves on the internal link; the daemon's reply carries a "local." method and an id.
    push_to_link(KO_UID_SDK, "rpc.rpc", R"({"id":3,"method":"local.query_status"})");
    ASSERT_TRUE(sim_->wait_object("internal", "local.query_status"));
    ASSERT_TRUE(zeltest::wait_until([&] { return sdk.count() >= 1; }, 5s));
    EXPECT_EQ(sdk.at(0).first, "rpc.ack");
    Json ack = zeltest::parse_json(sdk.at(0).second);
    EXPECT_EQ(json_object_get_int(member(ack.get(), "id")), 3);
    EXPECT_STREQ(json_object_get_string(member(ack.get(), "params")), "cloud_connected");

    // A daemon request for a method two modules registered reaches both, unchanged.
    // (The daemon's own "local." requests carry no id: one with an id counts as a reply.)
    sim_->send("internal", R"({"method":"local.bind","result":"ok"})");
    ASSERT_TRUE(zeltest::wait_until([&] { return sdk.count() >= 2 && recorder.count() >= 1; }, 5s));
    EXPECT_EQ(sdk.at(1).first, "local.bind");
    EXPECT_EQ(recorder.at(0).first, "local.bind");
    EXPECT_STREQ(json_object_get_string(member(zeltest::parse_json(recorder.at(0).second).get(), "result")), "ok");
    EXPECT_TRUE(zeltest::porting_hooks_seen().rpc_received.empty());

    ko_rpc_stat stat{};
    ko_rpc_stat_get(&stat);
    EXPECT_EQ(stat.rpc_reg_count, 3u);
    EXPECT_EQ(stat.rpc_inner_max, 64u);
    EXPECT_GE(stat.down_ack, 1u);
    EXPECT_GE(stat.down_cmd, 1u);
}

// Each module takes the daemon's requests for its methods on a lane of its own: a module held in its
// handler holds up neither another module nor the application, its lane takes as many requests as
// the bus would hold and refuses the rest, and what it took runs in the order it came once the
// module goes on.
TEST_F(RpcLink, EachModuleTakesItsRequestsInOrderAndAHeldOneHoldsUpNoOther)
{
    BusInbox &nas = nas_, &ota = ota_;
    register_inbox(KO_UID_NAS, "nas.config", &nas);
    register_inbox(KO_UID_OTA, "ota.start", &ota);
    push_to_link(KO_UID_NAS, "rpc.register", "nas.config");
    push_to_link(KO_UID_OTA, "rpc.register", "ota.start");
    HeldInbox held(nas);

    sim_->send("rpc", request(1000, "nas.config"));
    ASSERT_TRUE(zeltest::wait_until([&] { return nas.entries() == 1; }, 5s));
    sim_->send("rpc", request(1001, "ota.start") + request(1002, "get_properties"));
    ASSERT_TRUE(zeltest::wait_until([&] { return ota.count() == 1; }, 5s));
    EXPECT_EQ(json_object_get_int(member(hook_text(0).get(), "params")), 1002);

    std::string many;
    for (int id = 1100; id < 1400; ++id)
        many += request(id, "nas.config");
    sim_->send("rpc", many + request(1003, "ota.start"));
    ASSERT_TRUE(zeltest::wait_until([&] { return ota.count() == 2; }, 5s)); // the link framed them all
    nas.hold(false);
    ASSERT_TRUE(zeltest::wait_until([&] { return nas.count() >= 257; }, 10s));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(nas.count(), 257u) << "the held request and 256 waiting ones";
    for (size_t i = 0; i < 257; ++i)
        ASSERT_EQ(nas.params_at(i), i == 0 ? 1000 : 1099 + static_cast<int>(i));
}

// Answers come late, after the link dropped and came back, and the daemon counts its ids anew on
// each connection: each answer goes out only for the request it answers, under the daemon's id, on
// the connection that asked.
TEST_F(RpcLink, AnAnswerGoesOnlyToItsRequestOnTheConnectionThatAsked)
{
    BusInbox &nas = nas_;
    register_inbox(KO_UID_NAS, "nas.config", &nas);
    push_to_link(KO_UID_NAS, "rpc.register", "nas.config");
    auto reconnect = [&](int connections) {
        ASSERT_TRUE(sim_->command(R"({"cmd":"close","link":"rpc"})"));
        ASSERT_TRUE(
            zeltest::wait_until([&] { return rpc_connections(*sim_) == connections && rpc_link_connected(*sim_); }, 10s));
    };
    auto answer = [](const Json &asked, const char *result) {
        return R"({"id":)" + std::to_string(json_object_get_int(member(asked.get(), "id"))) + R"(,"result":")" +
               result + R"("})";
    };
    auto answers_since = [&](int since) {
        std::this_thread::sleep_for(200ms);
        return sim_->command(R"({"cmd":"received","link":"rpc","since":)" + std::to_string(since) + "}");
    };

    // The application's answer to a request of the ended connection, and a module's, are dropped;
    // a module's request still waiting on its lane at the drop takes no answer of the next one.
    sim_->send("rpc", request(5, "get_properties"));
    ASSERT_TRUE(hook_text(0));
    {
        HeldInbox held(nas);
        sim_->send("rpc", request(8, "nas.config"));
        ASSERT_TRUE(zeltest::wait_until([&] { return nas.entries() == 1; }, 5s));
        sim_->send("rpc", request(9, "nas.config"));
        std::this_thread::sleep_for(100ms);
        reconnect(2);
        sim_->send("rpc", request(5, "get_properties") + request(9, "nas.config"));
        ASSERT_TRUE(hook_text(1));
    }
    ASSERT_TRUE(zeltest::wait_until([&] { return nas.count() == 3; }, 5s));
    const int since = sim_->received_count("rpc");
    const std::string old_app = answer(hook_text(0), "old"), new_app = answer(hook_text(1), "new");
    ASSERT_EQ(ko_rpc_send(old_app.c_str(), static_cast<int>(old_app.size())), 0);
    ASSERT_EQ(ko_rpc_send(new_app.c_str(), static_cast<int>(new_app.size())), 0);
    push_to_link(KO_UID_NAS, "rpc.rpc", answer(zeltest::parse_json(nas.at(0).second), "old"));
    push_to_link(KO_UID_NAS, "rpc.rpc", answer(zeltest::parse_json(nas.at(2).second), "new nas"));
    ASSERT_TRUE(sim_->wait_object("rpc", "", since));
    Json got = answers_since(since);
    json_object *objects = member(got.get(), "objects");
    ASSERT_EQ(json_object_array_length(objects), 2u);
    EXPECT_EQ(json_object_get_int(member(json_object_array_get_idx(objects, 0), "id")), 5);
    EXPECT_STREQ(json_object_get_string(member(json_object_array_get_idx(objects, 0), "result")), "new");
    EXPECT_EQ(json_object_get_int(member(json_object_array_get_idx(objects, 1), "id")), 9);
    EXPECT_STREQ(json_object_get_string(member(json_object_array_get_idx(objects, 1), "result")), "new nas");

    // A request is answered once: a second answer, and one to a request of the ended connection
    // given after the next drop, go nowhere.
    const int later = sim_->received_count("rpc");
    ASSERT_EQ(ko_rpc_send(new_app.c_str(), static_cast<int>(new_app.size())), 0);
    push_to_link(KO_UID_NAS, "rpc.rpc", answer(zeltest::parse_json(nas.at(1).second), "old nas"));
    Json none = answers_since(later);
    EXPECT_EQ(json_object_array_length(member(none.get(), "objects")), 0u);
}

// The daemon's id comes back as it was, whatever its width, and however many requests were asked
// and answered while a slow module held one.
TEST_F(RpcLink, AnAnswerCarriesTheDaemonsOwnIdWhateverCameBetween)
{
    BusInbox &nas = nas_;
    register_inbox(KO_UID_NAS, "nas.config", &nas);
    push_to_link(KO_UID_NAS, "rpc.register", "nas.config");
    auto answer_of = [](json_object *asked, const char *result) {
        return R"({"id":)" + std::to_string(json_object_get_int64(member(asked, "id"))) + R"(,"result":")" + result +
               R"("})";
    };
    auto send_answer = [](const std::string &text) {
        ASSERT_EQ(ko_rpc_send(text.c_str(), static_cast<int>(text.size())), 0);
    };

    sim_->send("rpc", R"({"id":5000000000,"method":"get_properties"})");
    int since = sim_->received_count("rpc");
    send_answer(answer_of(hook_text(0).get(), "wide"));
    Json wide = sim_->wait_object("rpc", "", since);
    ASSERT_TRUE(wide);
    EXPECT_EQ(json_object_get_int64(member(wide.get(), "id")), 5000000000LL);

    {
        HeldInbox held(nas);
        sim_->send("rpc", request(8, "nas.config"));
        ASSERT_TRUE(zeltest::wait_until([&] { return nas.entries() == 1; }, 5s));
        for (int batch = 0; batch < 11; ++batch) {
            std::string many;
            for (int id = 100 * batch + 10; id < 100 * batch + 110; ++id)
                many += request(id, "get_properties");
            sim_->send("rpc", many);
            for (size_t i = 1 + 100 * batch; i < 101 + 100 * static_cast<size_t>(batch); ++i)
                send_answer(answer_of(hook_text(i).get(), "quick"));
        }
        ASSERT_TRUE(zeltest::wait_until([&] { return sim_->received_count("rpc") == since + 1101; }, 10s));
    }
    ASSERT_TRUE(zeltest::wait_until([&] { return nas.count() == 1; }, 5s));
    since = sim_->received_count("rpc");
    push_to_link(KO_UID_NAS, "rpc.rpc", answer_of(zeltest::parse_json(nas.at(0).second).get(), "slow"));
    Json slow = sim_->wait_object("rpc", "", since);
    ASSERT_TRUE(slow);
    EXPECT_EQ(json_object_get_int(member(slow.get(), "id")), 8);
    EXPECT_STREQ(json_object_get_string(member(slow.get(), "result")), "slow");
}

TEST_F(RpcLink, InternalTrafficFlowsWhileTheRpcLinkIsDown)
{
    BusInbox sdk;
    register_inbox(KO_UID_SDK, "rpc.ack", &sdk);
    push_to_link(KO_UID_SDK, "rpc.register", "local.query_status");
    ASSERT_TRUE(sim_->wait_object("internal", "_internal.hello"));
    ASSERT_TRUE(sim_->command(R"({"cmd":"listen","on":false,"keep_links":true})"));
    ASSERT_TRUE(sim_->command(R"({"cmd":"close","link":"rpc"})"));
    ASSERT_TRUE(zeltest::wait_until([&] { return !rpc_link_connected(*sim_); }, 5s));
    std::this_thread::sleep_for(200ms); // the camera notices and starts its reconnect delays

    push_to_link(KO_UID_SDK, "rpc.rpc", R"({"id":8,"method":"local.query_status"})");
    ASSERT_TRUE(sim_->wait_object("internal", "local.query_status"));
    ASSERT_TRUE(zeltest::wait_until([&] { return sdk.count() >= 1; }, 5s));
    EXPECT_EQ(json_object_get_int(member(zeltest::parse_json(sdk.at(0).second).get(), "id")), 8);
}

TEST_F(RpcLink, BothLinksReconnectWithGrowingDelay)
{
    const int port = sim_->port();
    sim_.reset(); // the daemon goes away
    const auto gone = std::chrono::steady_clock::now();
    // Connect attempts fail at about 0, 1 and 3 s; the next one comes 3 s later, at about 6 s.
    std::this_thread::sleep_for(3500ms);
    sim_ = std::make_unique<zeltest::DaemonSim>(root_, std::vector<std::string>{}, false, port);
    ASSERT_TRUE(sim_->wait_object("internal", "_internal.hello", 0, 10000));
    const double back_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    EXPECT_GT(back_s, 5.0);
    EXPECT_LT(back_s, 8.5);
    wait_rpc_link_up();

    const std::string request = R"({"id":1,"method":"get_properties"})";
    ASSERT_EQ(ko_rpc_send(request.c_str(), static_cast<int>(request.size())), 0);
    EXPECT_TRUE(sim_->wait_object("rpc", "get_properties"));
}

// A daemon that stops reading holds up neither the camera's senders nor its receiving: sends are
// refused once the link's queue is full, objects keep arriving on both links, and the link is
// dropped and connected afresh once the daemon has taken nothing for 5 s.
TEST_F(RpcLink, DaemonThatStopsReadingIsDroppedWhileEverythingElseFlows)
{
    ASSERT_TRUE(sim_->command(R"({"cmd":"reading","link":"rpc","on":false})"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_GT(fill_until_refused(), 0);
    ko_rpc_stat stat{};
    ko_rpc_stat_get(&stat);
    EXPECT_GT(stat.rpc_send_err, 0u);

    sim_->send("internal", request(41, "get_properties"));
    sim_->send("rpc", request(42, "get_properties"));
    EXPECT_EQ(hook_params(0, 2), (std::multiset<int>{41, 42}));

    ASSERT_TRUE(zeltest::wait_until([&] { return rpc_connections(*sim_) >= 2; }, 15s));
    const double dropped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(dropped_s, 4.5);
    wait_rpc_link_up();
    const std::string request = R"({"id":3,"method":"get_properties"})";
    ASSERT_EQ(ko_rpc_send(request.c_str(), static_cast<int>(request.size())), 0);
    EXPECT_TRUE(sim_->wait_object("rpc", "get_properties"));
}

// The link logs the texts it handles and those it cannot send; no password or token shows in them.
TEST_F(RpcLink, NoSecretReachesTheLog)
{
    testing::internal::CaptureStdout();
    sim_->send("rpc", R"({"id":3,"method":"set_config","params":{"user":"u","pass":"hunter2"}})");
    ASSERT_TRUE(hook_text(0));
    // A module's text that is not JSON after all (a member without its comma) is logged without its
    // secret.
    const std::string broken = R"({"id":5,"method":"config_router","params":{"passwd":"hunter3" "ssid":"s"}})";
    EXPECT_EQ(ko_rpc_send(broken.c_str(), static_cast<int>(broken.size())), 0);
    ASSERT_TRUE(sim_->command(R"({"cmd":"reading","link":"internal","on":false})"));
    ASSERT_GT(fill_until_refused("_internal.filler"), 0);
    const std::string config = R"({"id":4,"method":"_internal.res_ot_config","params":{"token":"0123456789abcdef",)"
                               R"("country":")" + std::string(4000, 'c') + R"("}})";
    EXPECT_NE(ko_rpc_send(config.c_str(), static_cast<int>(config.size())), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("res_ot_config"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("hunter3"), std::string::npos);
    EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

TEST_F(RpcLink, StopReturnsQuicklyWhileTheDaemonDoesNotRead)
{
    ASSERT_TRUE(sim_->command(R"({"cmd":"reading","link":"rpc","on":false})"));
    ASSERT_GT(fill_until_refused(), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ko_rpc_deinit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, zeltest::scaled(1000ms));
    ASSERT_EQ(ko_rpc_init(), 0); // for TearDown
}

// A stream that can no longer be cut into objects is dropped, and the link finds the objects
// again on a new connection.
TEST_F(RpcLink, StreamOutOfStepIsDroppedAndTheLinkRecovers)
{
    const int connections = rpc_connections(*sim_);
    ko_rpc_stat before{};
    ko_rpc_stat_get(&before);
    // An object that never ends.
    Json answer = sim_->command(
        R"({"cmd":"flood","link":"rpc","head":"{\"id\":1,\"method\":\"set_properties\",\"params\":\"",)"
        R"("fill":"a","bytes":200000})");
    // The camera gives up on the stream long before the daemon is through with it.
    EXPECT_LT(json_object_get_int(member(answer.get(), "sent")), 64 * 1024 * 1024);

    ASSERT_TRUE(zeltest::wait_until([&] { return rpc_connections(*sim_) > connections; }, 15s));
    wait_rpc_link_up();
    ko_rpc_stat after{};
    ko_rpc_stat_get(&after);
    EXPECT_GT(after.parse_err, before.parse_err);
    sim_->send("rpc", request(61, "get_properties") + request(62, "get_properties"));
    EXPECT_EQ(hook_params(0, 2), (std::multiset<int>{61, 62}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(zeltest::porting_hooks_seen().rpc_received.size(), 2u);
}

} // namespace
