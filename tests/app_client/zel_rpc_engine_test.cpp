// The property RPC engine against the device-daemon simulator: requests cut and classified, get,
// set, action and method replies, id mapping both ways, the bounded queue, bad input and the engine's
// life (init, deinit, init again).
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "app/rpc/ko_rpc.h"
#include "common/ipc/ko_message.h"

#include "zel_rpc_fixture.h"

namespace rpctest {
namespace {

// Runs against the product's own rows only: unlike RpcEngineTestRows, no test tables are
// installed.
class RpcEngine : public RpcTest {};

// Adds the rows of test_tables() on top of the product's, so outward ids such as 3.5, 4.1 and 17
// map to the test handlers used below.
class RpcEngineTestRows : public RpcTest {
protected:
    void SetUp() override
    {
        RpcTest::SetUp();
        // Installed only after the base setup has run, so every test in this group starts with the
        // same test rows in place.
        zel_rpc_test_install_tables(test_tables());
    }
};

// ---- the product's own rows ------------------------------------------------------------------

TEST_F(RpcEngine, PanTiltRowAnswersTrueUnderItsOutwardIds)
{
    // Each element is answered in the order it was asked; an unlisted pair like 7.1 gets code
    // -4003 and no value.
    Json reply = ask(R"({"id":21,"method":"get_properties","params":[{"siid":2,"piid":2},{"siid":7,"piid":1}]})");
    EXPECT_TRUE(same_json(reply.get(), R"({"id":21,"result":[{"did":"424242","siid":2,"piid":2,"value":true,"code":0},
        {"did":"424242","siid":7,"piid":1,"code":-4003}]})"))
        << text_of(reply.get());
}

TEST_F(RpcEngine, StartStreamActionIsAnsweredWithCodeZeroAndEmptyOut)
{
    Json reply = ask(R"({"id":22,"method":"action","params":{"siid":9,"aiid":1,"in":[]}})");
    EXPECT_TRUE(same_json(reply.get(), R"({"id":22,"result":{"code":0,"out":[]}})")) << text_of(reply.get());
    reply = ask(R"({"id":23,"method":"action","params":{"siid":"9","aiid":"2"}})");
    EXPECT_TRUE(same_json(reply.get(), R"({"id":23,"result":{"code":0,"out":[]}})")) << text_of(reply.get());
}

// The daemon's ids may be wider than 32 bits: the engine still answers, under the daemon's own id.
TEST_F(RpcEngine, AWideDaemonIdIsAnsweredUnderItself)
{
    // 5000000000 does not fit in 32 bits, so the id is read back with the int64 getter to check
    // that it was kept whole.
    Json reply = ask(R"({"id":5000000000,"method":"get_properties","params":[{"siid":2,"piid":2}]})");
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(json_object_get_int64(member(reply.get(), "id")), 5000000000LL) << text_of(reply.get());
}

TEST_F(RpcEngine, UnlistedActionAndMethodGetNoReply)
{
    // Replies are counted from here, so nothing() sees only what these two requests caused.
    const int since = rpc_count();
    sim_->send("rpc", R"({"id":24,"method":"action","params":{"siid":7,"aiid":7}})");
    sim_->send("rpc", R"({"id":25,"method":"no_such_method","params":[]})");
    // An unlisted action and an unknown method get no reply at all, unlike an unlisted property,
    // which gets -4003.
    EXPECT_TRUE(nothing("", since));
    // A listed local method still answers after the two silent ones, with its own top-level
    // "code":0 beside the result.
    Json reply = ask(R"({"id":26,"method":"get_lock_region_status","params":[]})");
    EXPECT_TRUE(same_json(reply.get(), R"({"code":0,"id":26,"result":[{"lock_region":0,"legal_status":0}]})"))
        << text_of(reply.get());
}

// Two quick sets of one property followed by a get, and a run of status words followed by the answer
// to the camera's status question and a question, each in one write: the link hands the engine and
// the local methods every request, and the local methods the answer, in the order it came, so the
// value and the word sent last stand, whichever they are.
TEST_F(RpcEngine, DaemonRequestsAreServedInTheOrderTheyCame)
{
    const std::string values[2] = {"bell one", "bell two"};
    const std::string words[2] = {"internet_connected", "cloud_connected"};
    // states[i] is the camera state expected when words[i] was the last word sent.
    const int states[2] = {7, 8};
    auto set = [](int id, const std::string &value) {
        return R"({"id":)" + std::to_string(id) + R"(,"method":"set_properties","params":[{"siid":11,"piid":1,)" +
               R"("value":")" + value + R"("}]})";
    };
    auto status = [](const std::string &word) { return R"({"method":"local.status","params":")" + word + R"("})"; };
    ASSERT_TRUE(sim_->command(R"({"cmd":"set","status":null})")); // the test answers the questions
    const std::string question = R"({"id":1,"method":"local.query_status"})";
    for (int round = 0; round < 200; ++round) {
        // first alternates each round, so the value and word that must win change from round to
        // round; each round takes three ids, e.g. round 5 uses 1015, 1016 and 1017.
        const int first = round % 2, second = 1 - first, id = 1000 + 3 * round;
        // Both counts are taken before anything is sent, so the waits below see only this round's
        // traffic.
        const int since = rpc_count(), internal_since = sim_->received_count("internal");
        ASSERT_EQ(ko_message_send(KO_UID_SDK, KO_UID_RPC, "rpc.rpc", question.c_str(),
                                  static_cast<uint32_t>(question.size()), KO_MSG_MODE_SYNC),
                  0);
        Json asked = next("internal", "local.query_status", internal_since);
        ASSERT_TRUE(asked) << "round " << round;
        std::string words_then_answer;
        // Eight copies of one word, then the answer carrying the other word, so the last word
        // heard is always words[second].
        for (int i = 0; i < 8; ++i)
            words_then_answer += status(words[first]);
        // The answer reuses the id the engine put on its question, which is how it is matched back
        // to that question.
        words_then_answer += R"({"method":"local.status","params":")" + words[second] + R"(","id":)" +
                             std::to_string(json_object_get_int(member(asked.get(), "id"))) + "}";
        // Two sets of siid 11 piid 1 and a get of the same property in one write; the get must see
        // the second set's value.
        sim_->send("rpc", set(id, values[first]) + set(id + 1, values[second]) +
                              R"({"id":)" + std::to_string(id + 2) +
                              R"(,"method":"get_properties","params":[{"siid":11,"piid":1}]})");
        sim_->send("internal", words_then_answer + R"({"method":"_internal.req_wifi_conf_status"})");

        int got_index = -1;
        // wait_rpc returns the first reply from `since` and its index; the loop skips at most the
        // two set replies to reach the get's reply, id + 2.
        Json got = wait_rpc("", since, &got_index);
        for (int i = 0; i < 2 && got && json_object_get_int(member(got.get(), "id")) != id + 2; ++i)
            got = wait_rpc("", got_index + 1, &got_index);
        ASSERT_TRUE(got) << "round " << round;
        json_object *element = json_object_array_get_idx(member(got.get(), "result"), 0);
        EXPECT_STREQ(json_object_get_string(member(element, "value")), values[second].c_str()) << "round " << round;
        Json received = sim_->command(R"({"cmd":"received","link":"rpc","since":)" + std::to_string(since) + "}");
        std::string reported = "(none)";
        json_object *objects = member(received.get(), "objects");
        // The loop keeps overwriting `reported`, so it ends with the last properties_changed
        // report of the round.
        for (size_t i = 0; objects && i < json_object_array_length(objects); ++i) {
            json_object *o = json_object_array_get_idx(objects, i);
            const char *method = json_object_get_string(member(o, "method"));
            if (method && std::strcmp(method, "properties_changed") == 0)
                reported = json_object_get_string(member(json_object_array_get_idx(member(o, "params"), 0), "value"));
        }
        EXPECT_EQ(reported, values[second]) << "round " << round;
        char stored[32] = {};
        // The value set on siid 11 piid 1 is read back from its stored setting, which must also
        // hold the second value.
        zel_api_db_get_value("NVM.ALGO:sound_alarm_name", stored, sizeof stored);
        EXPECT_EQ(stored, values[second]) << "round " << round;

        ASSERT_TRUE(next("internal", "_internal.res_wifi_conf_status", internal_since)) << "round " << round;
        // The camera state must match the word sent last: 7 after internet_connected, 8 after
        // cloud_connected.
        EXPECT_EQ(camera_state(), states[second]) << "round " << round;
        // Stops at the first failing round instead of repeating the failure up to 200 times.
        if (HasFailure())
            break;
    }
}

// ---- classification and the ids ----------------------------------------------------------------

TEST_F(RpcEngineTestRows, TwoObjectsInOneTextAreServedInOrder)
{
    const int since = rpc_count();
    const std::string two = R"({"id":31,"method":"get_properties","params":[{"siid":3,"piid":5}]})"
                            R"({"id":32,"method":"get_properties","params":[{"siid":7,"piid":7}]})";
    // Both objects in one text are taken, and the call returns 0 when the text was used up.
    EXPECT_EQ(zel_rpc_receive_handle(two.c_str(), static_cast<int>(two.size())), 0);
    const std::vector<Json> got = replies(since, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json_object_get_int(member(got[0].get(), "id")), 31);
    EXPECT_EQ(json_object_get_int(member(got[1].get(), "id")), 32);
}

TEST_F(RpcEngineTestRows, GetMapsOutwardIdsAndKeepsThemInTheReply)
{
    Json reply = ask(
        R"({"id":33,"method":"get_properties","params":[{"siid":3,"piid":5},{"siid":4,"piid":1},{"siid":7,"piid":7}]})");
    // 3.5 reaches internal 4.5, 4.1 reaches internal 3.1 (whose handler writes nothing: null).
    EXPECT_TRUE(same_json(reply.get(), R"({"id":33,"result":[{"did":"424242","siid":3,"piid":5,"value":7,"code":0},null,
        {"did":"424242","siid":7,"piid":7,"code":-4003}]})"))
        << text_of(reply.get());
    // Only two handler calls: the unlisted 7.7 calls nothing.
    const std::vector<Call> seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].siid, 3);
    EXPECT_EQ(seen[0].piid, 5);
    EXPECT_EQ(seen[0].op, SPEC_OP_GET);
    EXPECT_FALSE(seen[0].notify);
}

TEST_F(RpcEngineTestRows, SetRepliesBeforeAnyHandlerRunsAndUnlistedGetsMinus4003)
{
    const int since = rpc_count();
    bool reply_was_there = false;
    // The hook runs inside the 2.3 handler and looks for the reply; finding it shows the set reply
    // went out before any handler ran.
    on_set_2_3([&] { reply_was_there = static_cast<bool>(wait_rpc("", since)); });
    sim_->send("rpc", R"({"id":34,"method":"set_properties","params":[{"siid":2,"piid":3,"value":0},)"
                      R"({"siid":3,"piid":5,"value":true},{"siid":7,"piid":7,"value":1}]})");
    // Two calls are awaited, for 2.3 and 3.5; the unlisted 7.7 only gets -4003 in the reply.
    ASSERT_TRUE(wait_calls(2, 5s));
    EXPECT_TRUE(reply_was_there);
    Json reply = wait_rpc("", since);
    EXPECT_TRUE(same_json(reply.get(), R"({"id":34,"result":[{"did":"424242","siid":2,"piid":3,"code":0},
        {"did":"424242","siid":3,"piid":5,"code":0},{"did":"424242","siid":7,"piid":7,"code":-4003}]})"))
        << text_of(reply.get());
    const std::vector<Call> seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].op, SPEC_OP_SET);
    EXPECT_EQ(seen[0].siid, 2);
    EXPECT_EQ(seen[0].piid, 3);
    EXPECT_TRUE(seen[0].notify);
    // The handler receives the request's element as it came, with outward ids and value.
    EXPECT_TRUE(same_json(zeltest::parse_json(seen[0].json).get(), R"({"siid":2,"piid":3,"value":0})")) << seen[0].json;
    EXPECT_EQ(seen[1].siid, 4); // internal ids on set
    EXPECT_EQ(seen[1].piid, 5);
}

TEST_F(RpcEngineTestRows, ActionHandlerOutputGoesIntoOut)
{
    Json reply = ask(R"({"id":35,"method":"action","params":{"siid":17,"aiid":1}})");
    // Whatever the 17.1 action handler writes ("done") becomes the reply's "out" array.
    EXPECT_TRUE(same_json(reply.get(), R"({"id":35,"result":{"code":0,"out":["done"]}})")) << text_of(reply.get());
}

// ---- the queue ----------------------------------------------------------------------------------

// Holds the worker on "test.hold" (id 40), queues gets with ids 1 to n in one text, then lets go;
// what the engine logged meanwhile.
std::string queue_behind_held_worker(zeltest::DaemonSim &sim, int n)
{
    hold_worker(true);
    sim.send("rpc", R"({"id":40,"method":"test.hold"})");
    EXPECT_TRUE(worker_held(5s));
    std::string text;
    for (int id = 1; id <= n; ++id)
        text += R"({"id":)" + std::to_string(id) + R"(,"method":"get_properties","params":[{"siid":3,"piid":5}]})";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zel_rpc_receive_handle(text.c_str(), static_cast<int>(text.size())), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The worker is let go only after the capture ends, so its replies are not part of the log.
    hold_worker(false);
    return log;
}

TEST_F(RpcEngineTestRows, EleventhRecordWhileTenWaitAnswersTheOldestBusy)
{
    const int since = rpc_count();
    const std::string log = queue_behind_held_worker(*sim_, 11);
    // With ten already waiting, the eleventh pushes out the oldest waiter, id 1, rather than the
    // newcomer.
    EXPECT_NE(log.find("queue full, request id 1 type 0 answered busy"), std::string::npos) << log;
    // The pushed-out request is answered at once, before the worker lets go of the held one.
    const std::vector<Json> got = replies(since, 12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_TRUE(same_json(got[0].get(), R"({"id":1,"error":{"code":-33020,"message":"rpc queue is busy"}})"))
        << text_of(got[0].get());
    // The busy answer to id 1 comes first, then the held request 40, then ids 2 to 11 in order.
    EXPECT_EQ(json_object_get_int(member(got[1].get(), "id")), 40);
    for (size_t i = 2; i < got.size(); ++i) {
        // After id 1 was pushed out, position i holds id i for i from 2 to 11.
        EXPECT_EQ(json_object_get_int(member(got[i].get(), "id")), static_cast<int>(i)) << "request 1 refused";
        EXPECT_TRUE(member(got[i].get(), "result"));
    }
    // Exactly 12 replies: no late answer for the refused id 1.
    EXPECT_TRUE(nothing("", since + 12));
}

TEST_F(RpcEngineTestRows, TenWaitingRecordsAreAllServed)
{
    const int since = rpc_count();
    // Ten waiting is still within the bound: nothing is dropped, and the 11 replies are request 40
    // plus ids 1 to 10.
    EXPECT_EQ(queue_behind_held_worker(*sim_, 10).find("dropped"), std::string::npos);
    const std::vector<Json> got = replies(since, 11);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(json_object_get_int(member(got[1].get(), "id")), 1);
}

TEST_F(RpcEngineTestRows, FiftyRequestsInOneWriteAreAllServedAtTheWorkersPace)
{
    // With the worker free, the simulator's burst of 50 copies of the get in one write must come
    // back with all 50 answered and no errors.
    Json answer = sim_->command(
        R"({"cmd":"burst","link":"rpc","count":50,"text":"{\"method\":\"get_properties\",\"params\":[{\"siid\":3,\"piid\":5}]}","timeout_ms":10000})");
    EXPECT_EQ(json_object_get_int(member(answer.get(), "count")), 50) << text_of(answer.get());
    EXPECT_EQ(json_object_get_int(member(answer.get(), "errors")), 0) << text_of(answer.get());
}

TEST_F(RpcEngineTestRows, FloodWhileTheWorkerIsHeldStaysBoundedAndTheEngineRecovers)
{
    hold_worker(true);
    sim_->send("rpc", R"({"id":40,"method":"test.hold"})");
    ASSERT_TRUE(worker_held(5s));
    ko_rpc_stat before{};
    ko_rpc_stat_get(&before);
    std::string flood;
    for (int id = 1; id <= 100; ++id)
        flood += R"({"id":)" + std::to_string(id) + R"(,"method":"get_properties","params":[{"siid":3,"piid":5}]})";
    const int since = rpc_count();
    // 977-byte pieces split objects across reads, so the link must join them before the engine
    // counts them.
    sim_->send("rpc", flood, 977); // in pieces that cut objects
    // Every object has been handed to the bus once the link counted it; the hook runs right after.
    ASSERT_TRUE(zeltest::wait_until(
        [&] {
            ko_rpc_stat now{};
            ko_rpc_stat_get(&now);
            // down_cmd must rise by all 100 objects before the worker is let go.
            return now.down_cmd >= before.down_cmd + 100;
        },
        10s));
    // The pause gives the hook that runs after the count time to finish before the worker is let
    // go.
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    hold_worker(false);
    // The held request and the ten newest that waited are served; the rest were answered busy.
    const std::vector<Json> got = replies(since, 101, 1500);
    ASSERT_EQ(got.size(), 101u);
    // 100 requests against ten waiting slots: 90 are answered busy, and 10 plus the held one are
    // served.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Json &r) { return member(r.get(), "error"); }), 90);
    // A later request is still answered, so the flood left the engine working.
    Json reply = ask(R"({"id":200,"method":"get_properties","params":[{"siid":3,"piid":5}]})");
    EXPECT_EQ(json_object_get_int(member(reply.get(), "id")), 200);
}

TEST_F(RpcEngineTestRows, JunkFromTheDaemonIsDroppedAndTheEngineGoesOn)
{
    const int since = rpc_count();
    // Bytes that start no object are the link's to drop (it reconnects); these objects reach the engine.
    sim_->send("rpc", "{\"id\":\"x\"}{\"id\":3,\"method\":\"action\"} {\"id\":4,\"method\":7}{\"id\":6,\"method\":[1,2,3]}");
    // The 5000-digit value makes this object longer than the 4095 bytes the next test shows as the
    // limit.
    sim_->send("rpc", R"({"id":5,"method":"get_properties","params":[{"siid":3,"piid":5,"value":)" +
                          std::string(5000, '9') + "}]}");
    EXPECT_TRUE(nothing("", since));
    // A well-formed request after the junk is still answered.
    Json reply = ask(R"({"id":201,"method":"get_properties","params":[{"siid":3,"piid":5}]})");
    EXPECT_EQ(json_object_get_int(member(reply.get(), "id")), 201);
}

// ---- bad input ----------------------------------------------------------------------------------

TEST_F(RpcEngineTestRows, ObjectOf4096BytesIsRefusedAnd4095IsTaken)
{
    auto request = [](size_t size) {
        std::string head = R"({"id":42,"method":"get_properties","params":[{"siid":3,"piid":5}],"pad":")";
        // Builds an object of exactly `size` bytes: the head, then padding, then the two closing
        // characters `"}`.
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    const std::string too_long = request(4096), longest = request(4095);
    ASSERT_EQ(too_long.size(), 4096u);
    const int since = rpc_count();
    // 4096 bytes is refused with -1 and gets no reply; 4095 is taken and gets exactly one.
    EXPECT_EQ(zel_rpc_receive_handle(too_long.c_str(), static_cast<int>(too_long.size())), -1);
    EXPECT_EQ(zel_rpc_receive_handle(longest.c_str(), static_cast<int>(longest.size())), 0);
    EXPECT_TRUE(replies(since, 1).size() == 1);
    EXPECT_TRUE(nothing("", since + 1));
}

TEST_F(RpcEngineTestRows, ParseFaultInTheMiddleReturnsTheBytesBeforeIt)
{
    const std::string first = R"({"id":43,"method":"get_properties","params":[{"siid":3,"piid":5}]})";
    const std::string text = first + "]]garbage";
    const int since = rpc_count();
    // A parse fault after a whole object returns the length of the bytes used, here first.size(),
    // and that object is still served.
    EXPECT_EQ(zel_rpc_receive_handle(text.c_str(), static_cast<int>(text.size())), static_cast<int>(first.size()));
    EXPECT_EQ(replies(since, 1).size(), 1u);
    // Text that starts no object, and a null pointer, both return -1.
    EXPECT_EQ(zel_rpc_receive_handle("not json", 8), -1);
    EXPECT_EQ(zel_rpc_receive_handle(nullptr, 3), -1);
}

TEST_F(RpcEngineTestRows, OnlyLengthBytesAreRead)
{
    // The link's text need not end with a NUL; what follows `length` is not the request's.
    const std::string text =
        R"({"id":44,"method":"get_properties","params":[{"siid":3,"piid":5}]}{"id":45,"method":"get_properties","params":[]})";
    // find("}{") points at the first object's closing brace, so adding 1 gives that object's
    // length.
    const int first = static_cast<int>(text.find("}{") + 1);
    const int since = rpc_count();
    // Only the first object lies within `length`, so only id 44 is answered.
    EXPECT_EQ(zel_rpc_receive_handle(text.c_str(), first), 0);
    Json reply = wait_rpc("", since);
    EXPECT_EQ(json_object_get_int(member(reply.get(), "id")), 44);
    EXPECT_TRUE(nothing("", since + 1));
}

TEST_F(RpcEngineTestRows, NegativeIdAndActionWithoutIdsAreRefused)
{
    const std::string negative = R"({"id":-5,"method":"get_properties","params":[]})";
    // A negative id is refused outright, as are actions missing aiid or with array params.
    EXPECT_EQ(zel_rpc_receive_handle(negative.c_str(), static_cast<int>(negative.size())), -1);
    const std::string no_aiid = R"({"id":46,"method":"action","params":{"siid":17}})";
    EXPECT_EQ(zel_rpc_receive_handle(no_aiid.c_str(), static_cast<int>(no_aiid.size())), -1);
    const std::string array_params = R"({"id":47,"method":"action","params":[17,1]})";
    EXPECT_EQ(zel_rpc_receive_handle(array_params.c_str(), static_cast<int>(array_params.size())), -1);
}

TEST_F(RpcEngineTestRows, MalformedParamsAreDroppedAndTheEngineGoesOn)
{
    const int since = rpc_count();
    // Each text breaks params differently: an object, a non-object element, a string, an array
    // element, null; a good element after a bad one does not save the request.
    for (const char *text : {
             R"({"id":50,"method":"get_properties","params":{"siid":3,"piid":5}})",
             R"({"id":51,"method":"get_properties","params":[5,{"siid":3,"piid":5}]})",
             R"({"id":52,"method":"set_properties","params":"x"})",
             R"({"id":53,"method":"set_properties","params":[[1],{"siid":3,"piid":5,"value":1}]})",
             R"({"id":54,"method":"get_properties","params":null})",
         })
        sim_->send("rpc", text);
    EXPECT_TRUE(nothing("", since));
    // No handler is called for any of them, not even for the valid elements in 51 and 53.
    EXPECT_TRUE(calls().empty());
    // Ids that are not integers name no row.
    Json reply = ask(R"({"id":55,"method":"get_properties","params":[{"siid":"3","piid":5},{"siid":3.0,"piid":5}]})");
    EXPECT_TRUE(same_json(reply.get(), R"({"id":55,"result":[{"did":"424242","siid":-1,"piid":-1,"code":-4003},
        {"did":"424242","siid":-1,"piid":-1,"code":-4003}]})"))
        << text_of(reply.get());
    reply = ask(R"({"id":56,"method":"get_properties","params":[{"siid":3,"piid":5}]})");
    EXPECT_EQ(json_object_get_int(member(reply.get(), "id")), 56);
}

// ---- life -----------------------------------------------------------------------------------------

class RpcEngineLife : public RpcTest {
protected:
    // The base is built with false, and these tests bring the engine up themselves with
    // start_engine().
    RpcEngineLife() : RpcTest(false) {}
};

TEST_F(RpcEngineLife, ReceiveBeforeInitAndAfterDeinitIsRefusedAndInitWorksAgain)
{
    const std::string get = R"({"id":60,"method":"get_properties","params":[{"siid":2,"piid":2}]})";
    // Before the engine is started, receive refuses with -1.
    EXPECT_EQ(zel_rpc_receive_handle(get.c_str(), static_cast<int>(get.size())), -1);
    start_engine();
    int since = rpc_count();
    EXPECT_EQ(zel_rpc_receive_handle(get.c_str(), static_cast<int>(get.size())), 0);
    EXPECT_EQ(replies(since, 1).size(), 1u);
    EXPECT_EQ(zel_rpc_deinit(), 0);
    EXPECT_EQ(zel_rpc_receive_handle(get.c_str(), static_cast<int>(get.size())), -1);
    // A second deinit on a stopped engine still returns 0.
    EXPECT_EQ(zel_rpc_deinit(), 0);
    // Init after deinit brings the engine back, and a request is answered again.
    ASSERT_EQ(zel_rpc_init(), 0);
    since = rpc_count();
    Json reply = ask(get);
    EXPECT_EQ(json_object_get_int(member(reply.get(), "id")), 60);
}

TEST_F(RpcEngineLife, DeinitWithARequestWaitingStopsCleanlyAndInitWorksAgain)
{
    start_engine();
    // This fixture installs no tables, so the test rows are added after the engine starts.
    zel_rpc_test_install_tables(test_tables());
    hold_worker(true);
    sim_->send("rpc", R"({"id":61,"method":"test.hold"})");
    ASSERT_TRUE(worker_held(5s));
    const std::string get = R"({"id":62,"method":"get_properties","params":[{"siid":3,"piid":5}]})";
    // Request 62 is queued behind the held worker, and deinit runs right after the worker is let
    // go, with it possibly still waiting.
    EXPECT_EQ(zel_rpc_receive_handle(get.c_str(), static_cast<int>(get.size())), 0);
    hold_worker(false);
    EXPECT_EQ(zel_rpc_deinit(), 0);
    ASSERT_EQ(zel_rpc_init(), 0);
    // After init again, a fresh request gets a reply.
    Json reply = ask(R"({"id":63,"method":"get_properties","params":[{"siid":3,"piid":5}]})");
    EXPECT_TRUE(reply);
}

} // namespace
} // namespace rpctest
