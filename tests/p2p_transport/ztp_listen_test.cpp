// Listening against peers on loopback: NAT detection from the servers' reports, the login and its
// answers, punching, the UDP and TCP relays, LAN search and LAN TCP, and server messages forged by
// a phone, which the camera must ignore.
#include "zelmar/zel_clock.h"
#include "ztp_listen_fixture.h"
#include "ztp_peer_vectors.h"
#include "ztp_resolve_test.h"

using namespace ztptest;

namespace {

using ZtpListen = ZtpNet;

// ---- NAT detection ------------------------------------------------------------------------------

TEST_F(ZtpListen, NatTypeFromTheServersReports)
{
    init();
    ztp_net_info info{};
    // The WAN address and port named here are what the scripted servers report back to the
    // detecting camera; with the reports agreeing, the type comes out as 2.
    script(R"("report":["198.18.5.5",40000])");
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    // Types 2, 3, 4, 1 and 0 below are each tied to one scripted case: matching reports, a port
    // one apart, a different IP, a hello on a second port, and no usable reports.
    EXPECT_EQ(info.nat_type, 2);
    EXPECT_EQ(info.internet_ok, 1);
    EXPECT_EQ(info.host_resolved, 1);
    EXPECT_STREQ(info.wan_ip, "198.18.5.5");
    // Both peers run on loopback, so the camera's own LAN address is 127.0.0.1.
    EXPECT_STREQ(info.lan_ip, "127.0.0.1");

    // Only the script given argument 1 changes, and its report's port is 40001 instead of 40000;
    // that one-port disagreement gives type 3.
    script(R"("report":["198.18.5.5",40001])", 1);
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.nat_type, 3);

    script(R"("report":["198.18.5.6",40000])", 1);
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.nat_type, 4);

    // Reports that agree plus a hello answered from a second port turn the type into 1, not 2.
    script(R"("report":["198.18.5.5",40000],"hello":"second_port")");
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.nat_type, 1);

    // Only the script with argument 0 answers hello and the ones with 1 and 2 stay silent: no NAT
    // type is found, yet one answer is enough for internet_ok.
    script(R"("hello":"ok")", 0);
    script(R"("hello":"silence")", 1);
    script(R"("hello":"silence")", 2);
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.nat_type, 0);
    EXPECT_EQ(info.internet_ok, 1);
}

TEST_F(ZtpListen, NetworkDetectOnABusyPortFails)
{
    init();
    // Binding port 0 lets the system pick a free port, and this Sink then holds it, so any bind
    // the library tries on that port must fail.
    Sink busy("0.0.0.0", 0);
    ztp_net_info info{};
    EXPECT_EQ(ZTP_NetworkDetect(&info, static_cast<uint16_t>(busy.port())), ERROR_ZTP_UDP_PORT_BIND_FAILED);
    // A null info is refused by the parameter check before any socket work.
    EXPECT_EQ(ZTP_NetworkDetect(nullptr, 0), ERROR_ZTP_INVALID_PARAMETER);
    // The listen fails the same way as detection when its UDP port is taken.
    EXPECT_EQ(ZTP_Listen(kDid, 60, static_cast<uint16_t>(busy.port()), 1), ERROR_ZTP_UDP_PORT_BIND_FAILED);
}

// A HelloAck from anyone but the servers neither counts as an answer nor, with another WAN
// address in it, makes the NAT type 4.
TEST_F(ZtpListen, HelloAcksFromAnotherSenderDoNotCount)
{
    init();
    const int port = zeltest::free_udp_port();
    // The forged HelloAck is sent by the phone to the port the detection will use, naming a WAN
    // address that no server ever reports.
    const std::string forge =
        R"({"cmd":"send","to":)" + json_addr("127.0.0.1", port) + R"(,"msg":"hello_ack","addr":["198.18.9.9",1234]})";
    // Runs one detection on that fixed port while a second thread keeps sending the forgery every
    // 5 ms, so some forged acks land during the detection's wait.
    auto detect_under_forgery = [&](ztp_net_info *info) {
        std::atomic<bool> done{false};
        std::thread flood([&] {
            while (!done.load()) {
                net_.phone(forge);
                usleep(5000);
            }
        });
        // The detection is bound to the known port so the forged packets actually reach its
        // socket.
        const int r = ZTP_NetworkDetect(info, static_cast<uint16_t>(port));
        // The flood stops and is joined before returning, because the thread captures done and
        // forge by reference and a joinable std::thread must not be destroyed.
        done = true;
        flood.join();
        return r;
    };
    ztp_net_info info{};
    script(R"("report":["198.18.5.5",40000])");
    ASSERT_EQ(detect_under_forgery(&info), 0);
    EXPECT_EQ(info.nat_type, 2);
    EXPECT_STREQ(info.wan_ip, "198.18.5.5");

    script(R"("hello":"silence")");
    ASSERT_EQ(detect_under_forgery(&info), 0);
    // With every server silent, the stream of forged acks still leaves internet_ok at 0.
    EXPECT_EQ(info.internet_ok, 0);
    EXPECT_EQ(info.nat_type, 0);
}

// The servers by name, with a name service the test switches on and off.
class NameService {
public:
    // Servers 1 to 3 get loopback addresses 2 to 4, and ip(250) is the address used when misled is
    // set, where no server listens.
    explicit NameService(const Loopback &net)
    {
        for (int i = 0; i < 3; ++i)
            ips_[i] = net.ip(2 + i);
        elsewhere_ = net.ip(250);
        // These statics outlive any instance, so the constructor resets the lookup count and the
        // misled flag for each test; up and down_ms are set by the tests themselves.
        lookups = 0;
        misled = false;
        // Installs resolve as the library's name source; the destructor hands back nullptr when
        // the test ends.
        ztp_resolve_set_source(resolve);
    }
    ~NameService() { ztp_resolve_set_source(nullptr); }
    static std::string init_string()
    {
        // The wire peer builds the init string for the three server names; its trailing newline or
        // carriage return is stripped before the string is passed to ZTP_Initialize.
        std::string out = run_wire_peer("initstring p2p-1.zelmar.test,p2p-2.zelmar.test,p2p-3.zelmar.test, KEYSTR");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    static inline std::atomic<bool> up{false};
    // How long a lookup takes to fail while the service is down (a router without internet that
    // never answers), and how many lookups were made.
    static inline std::atomic<int> down_ms{0};
    static inline std::atomic<int> lookups{0};
    // Every name answered with an address where no server is (a router without internet).
    static inline std::atomic<bool> misled{false};

private:
    // Every call counts as a lookup, whether or not it succeeds.
    static int resolve(const char *name, in_addr *out)
    {
        ++lookups;
        if (!up.load()) {
            // While down, a lookup sleeps down_ms before failing, like a router that never
            // answers.
            std::this_thread::sleep_for(std::chrono::milliseconds(down_ms.load()));
            return -1;
        }
        int i = 0;
        // Only p2p-1 to p2p-3 resolve; p2p-2.zelmar.test, for example, gives i = 2 and ips_[1],
        // which is net.ip(3).
        if (std::sscanf(name, "p2p-%d.zelmar.test", &i) != 1 || i < 1 || i > 3)
            return -1;
        // Under misled every accepted name maps to elsewhere_ instead, and a failed inet_pton also
        // yields -1.
        return inet_pton(AF_INET, (misled.load() ? elsewhere_ : ips_[i - 1]).c_str(), out) == 1 ? 0 : -1;
    }
    static inline std::string ips_[3], elsewhere_;
};

// A camera that boots before its internet is up, and one whose name service fails later: neither
// stays off the servers once they can be reached.
TEST_F(ZtpListen, ADetectionWithoutNameServiceNeverKeepsTheCameraOffline)
{
    NameService names(net_);
    NameService::up = false;
    ASSERT_EQ(ZTP_Initialize(NameService::init_string().c_str()), 0);
    ztp_net_info info{};
    // Detection still succeeds with no names resolved; it only reports host_resolved as 0.
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.host_resolved, 0);
    NameService::up = true;
    // Once names work, the next listen must resolve them and log in instead of keeping the failed
    // detection.
    listen_logged_in();

    // The fixture's running listen is dropped before the name service goes down again for the
    // second detection.
    run_.reset();
    NameService::up = false;
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.host_resolved, 0);
    // The servers resolved earlier still answer hello although the new lookup failed.
    EXPECT_EQ(info.server_hello_ok, 1) << "the servers known were dropped";
    // Taking the log size first means only logins sent after this point count below.
    const int since = net_.server_log_size();
    run_ = std::make_unique<ListenRun>();
    run_->start(kDid, 60, 1);
    EXPECT_TRUE(net_.server_wait(R"({"type":18})", since)) << "no login reached the servers";
}

// A router without internet answers every name with an address of its own: a detection that no
// server answered is not kept, and the next listen asks the names again.
TEST_F(ZtpListen, NamesThatPointedElsewhereAreAskedAgain)
{
    NameService names(net_);
    NameService::up = true;
    NameService::misled = true;
    ASSERT_EQ(ZTP_Initialize(NameService::init_string().c_str()), 0);
    ztp_net_info info{};
    // Names resolve, but the addresses they give lead nowhere, so no hello is answered.
    ASSERT_EQ(ZTP_NetworkDetect(&info, 0), 0);
    EXPECT_EQ(info.host_resolved, 1);
    EXPECT_EQ(info.server_hello_ok, 0);
    NameService::misled = false;
    // With misled cleared, a login can only arrive if the listen resolves the names again.
    listen_logged_in();
}

TEST_F(ZtpListen, ANameServiceThatNeverAnswersHoldsOnlyTheFirstListen)
{
    NameService names(net_);
    NameService::up = false;
    // A lookup that takes 2.5 s fits inside each 3 s pause below, so it finishes before the next
    // listen starts.
    NameService::down_ms = 2500;
    ASSERT_EQ(ZTP_Initialize(NameService::init_string().c_str()), 0);
    for (int listen = 0; listen < 2; ++listen) {
        ListenRun run;
        run.start(kDid, 60, 1);
        std::this_thread::sleep_for(3s);
    }
    // Two listens made only one lookup between them: the second listen did not wait on the name
    // service again.
    EXPECT_EQ(NameService::lookups.load(), 1) << "a name service that timed out held the next listen again";
}

// ---- login --------------------------------------------------------------------------------------

TEST_F(ZtpListen, LoginRefusalsEndTheListenAtOnce)
{
    init();
    // Each case pairs the refusal byte the server answers with, the error the listen must return
    // and the login_byte put into the script.
    const struct {
        int byte;
        int code;
        int login_byte;
    } cases[] = {{0xFE, ERROR_ZTP_ID_OUT_OF_DATE, 0x13},
                 {0xFF, ERROR_ZTP_INVALID_ID, 0x11},
                 {0xFD, ERROR_ZTP_INVALID_PREFIX, 0x13},
                 {0xFC, ERROR_ZTP_INVALID_DSK, 0x11}};
    for (const auto &c : cases) {
        // For the first case this adds "result":254,"login_byte":19 to the script.
        script(R"("result":)" + std::to_string(c.byte) + R"(,"login_byte":)" + std::to_string(c.login_byte));
        ListenRun run;
        run.start(kDid, 60, 1);
        EXPECT_EQ(run.wait(3s), c.code) << "answer byte " << c.byte;
        // Each refusal ends the listen within 1.5 s of a 60 s listen, so the refusal and not the
        // timeout ends it.
        EXPECT_LT(run.took_ms(), 1500);
    }
}

TEST_F(ZtpListen, SleepingDeviceLogsInWithTheCheckedForm)
{
    init();
    resolve_servers();
    Sink sock("0.0.0.0", 0);
    // "abc" is refused as an ID before anything is sent.
    EXPECT_EQ(ztp_SleepLogin("abc", sock.fd()), ERROR_ZTP_INVALID_ID);
    ASSERT_EQ(ztp_SleepLogin("abc123xyz", sock.fd()), 0);
    for (int server = 0; server < 3; ++server) {
        // One sleep login (type 19) is expected at each of the three servers.
        Json login = net_.server_wait(R"({"type":19,"server":)" + std::to_string(server) + "}");
        ASSERT_TRUE(login) << server;
        EXPECT_TRUE(json_object_get_boolean(member(login.get(), "check_ok")));
        // The ID goes out upper-cased and split into prefix, number and suffix.
        EXPECT_STREQ(json_object_to_json_string(member(login.get(), "did")), R"([ "ABC", 123, "XYZ" ])");
    }
}

TEST_F(ZtpListen, BreakEndsTheListenWithin200ms)
{
    init();
    ListenRun run;
    run.start(kDid, 60, 2);
    ASSERT_TRUE(net_.server_wait(R"({"type":18})"));
    const int64_t t = ztp_tick_ms();
    ASSERT_EQ(ZTP_Listen_Break(), 0);
    EXPECT_EQ(run.wait(2s), ERROR_ZTP_USER_LISTEN_BREAK);
    // The break must end the listen within 200 ms scaled by the test's time factor, measured from
    // the call.
    EXPECT_LT(ztp_tick_ms() - t, zeltest::scaled(200ms).count());
}

TEST(ZtpListenKeyed, DskLoginCarriesTheKeyAndTheCheckUnderTheKeySet)
{
    Loopback keyed("MYCRCKEY1");
    // The keyed Loopback's servers work under MYCRCKEY1, and the camera is given the same key.
    ASSERT_EQ(ZTP_Initialize(keyed.init_string().c_str()), 0);
    ASSERT_EQ(ZTP_SetCRCKey("MYCRCKEY1"), 0);
    ListenRun run;
    // The part after the colon is the DSK; it comes back as the dsk field of the type 22 login.
    run.start("abc123xyz:DSKSECRET", 60, 1);
    Json login = keyed.server_wait(R"({"type":22})");
    ASSERT_TRUE(login);
    EXPECT_TRUE(json_object_get_boolean(member(login.get(), "check_ok")));
    EXPECT_EQ(member_string(login.get(), "dsk"), "DSKSECRET");
    EXPECT_STREQ(json_object_to_json_string(member(login.get(), "did")), R"([ "ABC", 123, "XYZ" ])");
    EXPECT_STREQ(json_object_to_json_string(member(login.get(), "version")), "[ 5, 0, 8 ]");
    // The servers answer under that key too: the checked answer is taken.
    uint8_t logged = 0;
    // Polls for up to 3 s until the login status reads 1, which proves the keyed answer was
    // accepted.
    EXPECT_TRUE(zeltest::wait_until([&] { return ZTP_LoginStatus_Check(&logged) == 0 && logged == 1; }, 3s));
    ZTP_Listen_Break();
    EXPECT_EQ(run.wait(2s), ERROR_ZTP_USER_LISTEN_BREAK);
    EXPECT_EQ(ZTP_DeInitialize(), 0);
}

// Shared with shifted_tick, so the test can move the library's monotonic clock forward without
// waiting.
std::atomic<int64_t> g_offset{0};
int64_t shifted_tick()
{
    return time_monotonic_ms() + g_offset.load();
}

TEST_F(ZtpListen, LoginFreshnessFollowsTheMonotonicClock)
{
    init();
    listen_logged_in();
    uint8_t logged = 0;
    ASSERT_EQ(ZTP_LoginStatus_Check(&logged), 0);
    EXPECT_EQ(logged, 1);
    // A null output pointer is refused.
    EXPECT_EQ(ZTP_LoginStatus_Check(nullptr), ERROR_ZTP_INVALID_PARAMETER);
    ZTP_Listen_Break();
    run_->wait(2s);
    // 61 s later by the monotonic clock the login is stale, whatever the wall clock says.
    g_offset = 61000;
    // The tick source is replaced only after the listen ended, so the login itself was timed by
    // the real clock.
    ztp_tick_set_source(shifted_tick);
    ASSERT_EQ(ZTP_LoginStatus_Check(&logged), 0);
    EXPECT_EQ(logged, 0);
}

TEST_F(ZtpListen, ForgedServerMessagesFromThePhoneAreIgnored)
{
    init();
    // Servers never answer the login, so only a forged answer could end this listen.
    script(R"("login":"silence")");
    run_ = std::make_unique<ListenRun>();
    run_->start(kDid, 60, 1);
    ASSERT_TRUE(net_.server_wait(R"({"type":18,"server":2})"));
    const std::string cam = camera_addr();
    // Target sits at ip(7), where nothing is expected to send unless a forged PunchTo or RlyTo is
    // obeyed.
    Sink target(net_.ip(7), 0);
    const std::string phone_send = R"({"cmd":"send","to":)" + cam + ",";
    // Each message below imitates a server message but comes from the phone's address, straight to
    // the camera.
    net_.phone(phone_send + R"("msg":"dev_lgn_ack","result":255})");
    net_.phone(phone_send + R"("msg":"dev_lgn_ack_crc","result":254})");
    net_.phone(phone_send + R"("msg":"punch_to","addr":)" + json_addr(net_.ip(7), target.port()) + "}");
    net_.phone(phone_send + R"("msg":"rly_to","relay":)" + json_addr(net_.ip(7), target.port()) + "}");
    net_.phone(phone_send + R"("msg":"rly_rdy"})");
    EXPECT_EQ(target.count(500), 0) << "a forged PunchTo or RlyTo made the camera send";
    // INT_MIN from wait means the listen is still running when the wait runs out.
    EXPECT_EQ(run_->wait(300ms), INT_MIN) << "a forged login answer ended the listen";
}

// ---- punching -----------------------------------------------------------------------------------

TEST_F(ZtpListen, PhoneRequestPunchesToADirectSession)
{
    init();
    listen_logged_in();
    // The phone's own port is read first to check later that the session's remote address is the
    // phone's.
    Json state = net_.phone(R"({"cmd":"state"})");
    const int phone_port = member_int(state.get(), "port");
    // The phone asks server ip(2) on 32100 for the camera's DID; the listen returns once the punch
    // succeeds.
    net_.phone(R"({"cmd":"p2p_req","server":)" + json_addr(net_.ip(2), 32100) + R"(,"did":)" + kDidJson + "}");
    const int handle = run_->wait(5s);
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    EXPECT_EQ(info.mode, ZTP_MODE_P2P);
    EXPECT_EQ(info.role, 1);
    // The DID is reported with its number padded to six digits, 123 becoming 000123.
    EXPECT_STREQ(info.did, "ABC-000123-XYZ");
    char ip[16];
    EXPECT_EQ(std::string(zt_SA_GetIPString(&info.remote_addr, ip)), net_.ip(6));
    EXPECT_EQ(ntohs(info.remote_addr.sin_port), phone_port);
    // The first PunchTo sends the login to both punch ports of each server.
    EXPECT_TRUE(net_.server_wait(R"({"type":18,"port":32101})"));
    EXPECT_TRUE(net_.server_wait(R"({"type":18,"port":32102})"));
    // The servers hear how the listen ended.
    Json report = net_.server_wait(R"({"type":249})");
    ASSERT_TRUE(report);
    // The report's result is the same handle the listen returned.
    EXPECT_EQ(member_int(report.get(), "result"), handle);
    EXPECT_EQ(member_int(report.get(), "mode"), 0);
    EXPECT_EQ(ZTP_Close(handle), 0);
    // A closed handle cannot be closed again.
    EXPECT_EQ(ZTP_Close(handle), ERROR_ZTP_INVALID_SESSION_HANDLE);
}

// Junk of every size at the listening socket, then a real request: the flood is dropped and the
// session still comes up (the request repeated while the flood fills the socket's buffer).
TEST_F(ZtpListen, JunkFloodDoesNotStopAPunch)
{
    init();
    listen_logged_in();
    // The camera's address is taken from the from field of its login to server 0, so the junk hits
    // the listening socket.
    sockaddr_in cam = member_addr(net_.server_wait(R"({"type":18,"server":0})").get(), "from");
    Sink hostile(net_.ip(7), 0);
    std::string junk(1500, '\0');
    for (int i = 0; i < 3000; ++i) {
        // Sizes walk the whole range 1 to 1500: i = 0 gives 1 byte, i = 1 gives 38, i = 41 gives
        // 18.
        const size_t n = static_cast<size_t>(1 + (i * 37) % 1500);
        for (size_t k = 0; k < n; ++k)
            junk[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
        if (i % 3 == 0)
            junk[0] = static_cast<char>(0xF1); // some begin with the magic byte
        sendto(hostile.fd(), junk.data(), n, 0, reinterpret_cast<sockaddr *>(&cam), sizeof cam);
    }
    // What the full socket buffer dropped meanwhile is asked again, as a phone does.
    int handle = INT_MIN;
    // Up to 20 requests, each followed by 500 ms of waiting, about 10 s in all.
    for (int i = 0; i < 20 && handle == INT_MIN; ++i) {
        net_.phone(R"({"cmd":"p2p_req","server":)" + json_addr(net_.ip(2), 32100) + R"(,"did":)" + kDidJson + "}");
        handle = run_->wait(500ms);
    }
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    char ip[16];
    EXPECT_EQ(std::string(zt_SA_GetIPString(&info.remote_addr, ip)), net_.ip(6));
}

TEST_F(ZtpListen, PunchToSpraysThreePortsEachSide)
{
    init();
    listen_logged_in();
    std::vector<std::unique_ptr<Sink>> sinks;
    // Base falls between 20000 and 39999 by process id; nine sinks cover base minus 4 to base plus
    // 4.
    const int base = 20000 + static_cast<int>(getpid() % 20000);
    for (int p = base - 4; p <= base + 4; ++p)
        sinks.push_back(std::make_unique<Sink>(net_.ip(7), p));
    // The server's PunchTo names only base itself.
    server_send(R"("msg":"punch_to","addr":)" + json_addr(net_.ip(7), base));
    for (int k = 0; k < 9; ++k) {
        const int port = base - 4 + k;
        const int got = sinks[static_cast<size_t>(k)]->count(200);
        // With base 25000, 24997 to 25003 must each get at least 3 packets while 24996 and 25004
        // get none.
        if (port < base - 3 || port > base + 3)
            EXPECT_EQ(got, 0) << port;
        else
            EXPECT_GE(got, 3) << port;
    }
}

TEST_F(ZtpListen, PunchToNamingNoAddressIsIgnored)
{
    init();
    listen_logged_in();
    const int before = net_.server_log_size();
    // Neither the unspecified nor the broadcast address counts as a punch target, so no login to a
    // punch port follows.
    server_send(R"("msg":"punch_to","addr":["0.0.0.0",5000])");
    server_send(R"("msg":"punch_to","addr":["255.255.255.255",5000])");
    EXPECT_FALSE(net_.server_wait(R"({"type":18,"port":32101})", before, 500));
}

TEST_F(ZtpListen, SmartPunchToStaysBelowPort65536)
{
    init();
    listen_logged_in();
    Sink top(net_.ip(7), 65535);
    Sink wrapped1(net_.ip(7), 1);
    Sink wrapped2(net_.ip(7), 2);
    // Binding fixed ports can fail, and the test stops here then instead of reading zero counts as
    // a pass.
    ASSERT_TRUE(top.bound() && wrapped1.bound() && wrapped2.bound());
    // Three ports from 65534 in steps of 1 would reach 65536; only 65535 may be sent to, and
    // nothing wraps to ports 1 or 2.
    server_send(R"("msg":"smart_punch_to","addr":)" + json_addr(net_.ip(7), 65534) + R"(,"count":3,"step":1)");
    EXPECT_EQ(top.count(300), 1);
    EXPECT_EQ(wrapped1.count(50), 0);
    EXPECT_EQ(wrapped2.count(50), 0);
}

TEST_F(ZtpListen, DeviceListMakesTheCameraLogInToEachPeerListed)
{
    init();
    listen_logged_in();
    Sink peer(net_.ip(7), 0);
    // A device list naming another DID, XYZ 1 ABC, is dropped.
    server_send(R"("msg":"ssd_dev_list","did":["XYZ",1,"ABC"],"addrs":[)" + json_addr(net_.ip(7), peer.port()) + "]");
    EXPECT_EQ(peer.count(300), 0) << "a list for another DID was served";
    // A list with no DID is served, and the listed peer gets exactly one packet.
    server_send(R"("msg":"ssd_dev_list","addrs":[)" + json_addr(net_.ip(7), peer.port()) + "]");
    EXPECT_EQ(peer.count(500), 1);
}

// ---- relays ---------------------------------------------------------------------------------------

TEST_F(ZtpListen, RlyToGivesARelayedSession)
{
    init();
    const int relay_port = zeltest::free_udp_port();
    // The relay answers UDP on its own in solo mode.
    net_.start_relay({"--udp-port", std::to_string(relay_port), "--udp-mode", "solo"});
    listen_logged_in();
    server_send(R"("msg":"rly_to","ticket":4711,"relay":)" + json_addr(net_.ip(5), relay_port));
    const int handle = run_->wait(3s);
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    EXPECT_EQ(info.mode, ZTP_MODE_RELAY);
    EXPECT_EQ(ntohs(info.remote_addr.sin_port), relay_port);
    // The relay log must show ticket 4711 joined from side 1.
    EXPECT_NE(net_.relay_log().find(R"("ticket": 4711, "side": 1)"), std::string::npos) << net_.relay_log();
}

TEST_F(ZtpListen, RlyRdyOnlyFromTheRelayNamed)
{
    init();
    const int relay_port = zeltest::free_udp_port();
    // In silent mode the relay itself never sends its ready message.
    net_.start_relay({"--udp-port", std::to_string(relay_port), "--udp-mode", "silent"});
    listen_logged_in();
    server_send(R"("msg":"rly_to","ticket":9,"relay":)" + json_addr(net_.ip(5), relay_port));
    // The 100 ms pause lets the camera reach the relay step before the phone's forged RlyRdy
    // arrives.
    usleep(100 * 1000);
    net_.phone(R"({"cmd":"send","to":)" + camera_addr() + R"(,"msg":"rly_rdy"})");
    EXPECT_EQ(run_->wait(500ms), INT_MIN);
}

TEST_F(ZtpListen, TcpLoginAfterTwoSilentSecondsThenTcpRelay)
{
    const int relay_port = zeltest::free_tcp_port();
    net_.start_relay({"--port", std::to_string(relay_port), "--mode", "ok"});
    init();
    // With every UDP hello and login unanswered, the listen turns to logging in over TCP.
    script(R"("hello":"silence","login":"silence")");
    const int64_t t0 = ztp_tick_ms();
    ListenRun run;
    run.start(kDid, 60, 2);
    Json login;
    ASSERT_TRUE(zeltest::wait_until(
        [&] {
            // Each poll waits up to 200 ms for a TCP login on the server, for 6 s in all.
            login = net_.server(R"({"cmd":"wait_login","since":0,"timeout_ms":200})");
            return member(login.get(), "login") != nullptr;
        },
        6s));
    // The TCP login comes no earlier than 2 s after the listen starts.
    EXPECT_GE(ztp_tick_ms() - t0, 2000);
    // The server answers over the TCP login with a relay start naming ticket 77 and the relay's
    // address; at least one send must have gone out.
    Json sent = net_.server(R"({"cmd":"relay_start","ticket":77,"ip":")" + net_.ip(5) + R"(","port":)" +
                            std::to_string(relay_port) + "}");
    ASSERT_GE(member_int(sent.get(), "sent"), 1);
    const int handle = run.wait(5s);
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    EXPECT_EQ(info.mode, ZTP_MODE_TCP_RELAY);
    char ip[16];
    EXPECT_EQ(std::string(zt_SA_GetIPString(&info.wan_addr, ip)), "198.18.0.21");
    EXPECT_NE(net_.relay_log().find(R"("ticket": 77)"), std::string::npos);
}

TEST_F(ZtpListen, RelayStartOverUdpGivesATcpRelayedSession)
{
    const int relay_port = zeltest::free_tcp_port();
    net_.start_relay({"--port", std::to_string(relay_port), "--mode", "ok"});
    init();
    listen_logged_in(2);
    // Here the TCP relay start arrives over the UDP link instead.
    server_send(R"("msg":"tcp_rs_start","ticket":79,"relay":)" + json_addr(net_.ip(5), relay_port));
    const int handle = run_->wait(5s);
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    EXPECT_EQ(info.mode, ZTP_MODE_TCP_RELAY);
    EXPECT_NE(net_.relay_log().find(R"("ticket": 79)"), std::string::npos);
}

// A server that mixes up two devices: the relay start of another DID, or one naming no relay, leaves
// the listen waiting for its own.
TEST_F(ZtpListen, RelayStartForAnotherDeviceOrNoRelayIsIgnored)
{
    const int relay_port = zeltest::free_tcp_port();
    net_.start_relay({"--port", std::to_string(relay_port), "--mode", "ok"});
    init();
    listen_logged_in(2);
    server_send(R"("msg":"tcp_rs_start","ticket":81,"relay":)" + json_addr("0.0.0.0", relay_port));
    // This DID differs from the camera's only in its number, 124 against 123.
    server_send(R"("msg":"tcp_rs_start","ticket":82,"did":["ABC",124,"XYZ"],"relay":)" +
                json_addr(net_.ip(5), relay_port));
    // After a second neither start has produced a session.
    EXPECT_EQ(run_->wait(1000ms), INT_MIN);
    server_send(R"("msg":"tcp_rs_start","ticket":83,"relay":)" + json_addr(net_.ip(5), relay_port));
    EXPECT_GE(run_->wait(5s), 0);
    // The relay never hears of ticket 82, only of 83.
    EXPECT_EQ(net_.relay_log().find(R"("ticket": 82)"), std::string::npos);
    EXPECT_NE(net_.relay_log().find(R"("ticket": 83)"), std::string::npos);
}

TEST_F(ZtpListen, ShortTcpRelayAnswerFailsTheListen)
{
    const int relay_port = zeltest::free_tcp_port();
    // In short mode the relay's answer is short, and the listen fails with the relay-connect error
    // within 8 s.
    net_.start_relay({"--port", std::to_string(relay_port), "--mode", "short"});
    init();
    script(R"("hello":"silence","login":"silence")");
    ListenRun run;
    run.start(kDid, 60, 2);
    ASSERT_TRUE(zeltest::wait_until(
        [&] {
            Json l = net_.server(R"({"cmd":"wait_login","since":0,"timeout_ms":200})");
            return member(l.get(), "login") != nullptr;
        },
        6s));
    net_.server(R"({"cmd":"relay_start","ticket":78,"ip":")" + net_.ip(5) + R"(","port":)" +
                std::to_string(relay_port) + "}");
    EXPECT_EQ(run.wait(8s), ERROR_ZTP_FAILED_TO_CONNECT_TCP_RELAY);
}

// ---- LAN ------------------------------------------------------------------------------------------

TEST_F(ZtpListen, LanSearchIsAnsweredAndLanTcpGivesADirectSession)
{
    init();
    listen_logged_in();
    // The phone searches the camera's LAN port on loopback and offers TCP.
    net_.phone(R"({"cmd":"lan_search","tcp":true,"to":)" + json_addr("127.0.0.1", net_.lan_port()) + "}");
    // Type 65 is the PunchPkt the camera answers the search with.
    Json answer = net_.phone_wait(R"({"type":65})");
    ASSERT_TRUE(answer) << "no PunchPkt answered the LAN search";
    const int handle = run_->wait(5s);
    ASSERT_GE(handle, 0);
    ztp_session_info info{};
    ASSERT_EQ(ZTP_Check(handle, &info), 0);
    EXPECT_EQ(info.mode, ZTP_MODE_P2P);
    Json state = net_.phone(R"({"cmd":"state"})");
    EXPECT_TRUE(json_object_get_boolean(member(state.get(), "tcp_ready")));
    int type = -1;
    socklen_t len = sizeof type;
    // The session's socket is a stream socket, so the session runs over the LAN TCP link.
    ASSERT_EQ(getsockopt(info.socket, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
}

TEST_F(ZtpListen, AListenThatEndsDuringTheLanTcpTriesGivesThePunchNoReadiness)
{
    init();
    listen_logged_in();
    // The phone's PunchPkt answers the LAN search at once: the camera tries a LAN TCP accept for
    // about 250 ms, and the listen is broken meanwhile.
    net_.phone(R"({"cmd":"lan_search","tcp":false,"to":)" + json_addr("127.0.0.1", net_.lan_port()) + "}");
    ASSERT_TRUE(net_.phone_wait(R"({"type":65})"));
    ASSERT_EQ(ZTP_Listen_Break(), 0);
    EXPECT_EQ(run_->wait(2s), ERROR_ZTP_USER_LISTEN_BREAK);
    // The phone must see no type 66 within 500 ms once the listen has ended.
    EXPECT_FALSE(net_.phone_wait(R"({"type":66})", 0, 500)) << "P2PRdy for a listen that has ended";
}

// ---- timing of the login (a minute) --------------------------------------------------------------

TEST_F(ZtpListen, UnansweredListenLogsInAtItsTimesAndTimesOut)
{
    init();
    script(R"("hello":"silence","login":"silence")");
    ListenRun run;
    run.start(kDid, 60, 1);
    const int result = run.wait(75s);
    EXPECT_EQ(result, ERROR_ZTP_TIME_OUT);
    // The listen ends at its 60 s, within 1.5 s scaled by the time factor.
    EXPECT_NEAR(static_cast<double>(run.took_ms()), 60000.0, 1500.0 * zeltest::time_scale());
    Json log = net_.server_log();
    std::vector<double> logins;
    int hellos = 0;
    double first = -1;
    // Only records from server 0's port 32100 are counted; login times are taken relative to the
    // first one.
    for (size_t i = 0; i < json_object_array_length(log.get()); ++i) {
        json_object *e = json_object_array_get_idx(log.get(), i);
        if (member_int(e, "server") != 0 || member_int(e, "port") != 32100)
            continue;
        const double t = json_object_get_double(member(e, "t"));
        if (member_int(e, "type") == 0)
            ++hellos;
        if (member_int(e, "type") == 18) {
            if (first < 0)
                first = t;
            logins.push_back(t - first);
        }
    }
    // Hello goes out once, while the login is sent again.
    EXPECT_EQ(hellos, 1);
    ASSERT_EQ(logins.size(), 4u);
    // Logins come at 0, 1, 3 and 30 s after the first, each within 0.5 s scaled.
    const double want[] = {0, 1, 3, 30};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(logins[i], want[i], 0.5 * zeltest::time_scale()) << "login " << i;
}

} // namespace

namespace {

// Separate from g_offset, so moving this clock leaves the other test's clock source alone.
std::atomic<int64_t> g_jump{0};
int64_t jumped_tick()
{
    return time_monotonic_ms() + g_jump.load();
}

// The listen's report gives its duration in 16 bits of milliseconds: a longer listen saturates
// instead of wrapping round to a short one.
TEST_F(ZtpListen, ReportedListenTimeSaturates)
{
    init();
    ztp_tick_set_source(jumped_tick);
    listen_logged_in();
    // 70000 ms is more than 65535, the most 16 bits can hold, so the reported time must be 65535.
    g_jump = 70000; // the monotonic clock moves on 70 s: the 60 s listen is over
    EXPECT_EQ(run_->wait(3s), ERROR_ZTP_TIME_OUT);
    Json report = net_.server_wait(R"({"type":249})");
    ASSERT_TRUE(report);
    EXPECT_EQ(member_int(report.get(), "listen_ms"), 65535);
    EXPECT_EQ(member_int(report.get(), "result"), ERROR_ZTP_TIME_OUT);
}

} // namespace
