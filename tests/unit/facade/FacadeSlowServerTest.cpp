// The facade against servers that misbehave on the wire: one that stops
// reading while it is owed read answers, and one that sends its login
// answer again after the session is serving. The client must stop reading
// a server that does not read (its memory then stays flat), keep the
// application's calls prompt meanwhile, and never run on deaf.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/VMSessionStatus.h"
#include "facade/FacadeTestSupport.h"
#include "session/RequestProcessor.h"
#include "session/SendThread.h"
#include "session/ZELKSession.h"

using namespace facadetest;
using namespace sessiontest;

namespace {

// Plain (the appliance fills its socket without TLS), a CD, a floppy and a
// removable drive.
const char* const kPlainJson = "{\"capabilities\": 1, \"drives\": [[2, 0], [4, 0], [1, 0]]}";
constexpr int kRemovable = 2;
constexpr int kFloppy = 1;
// Filler packets the appliance pushes once it has stopped reading, and how
// much of them a client that keeps reading takes.
constexpr int kFillerBody = 64 * 1024;
constexpr long kFillerLimit = 192L << 20;

// Runs call on another thread; its result, or -99999 when it has not
// returned within seconds (it is then left to finish later).
template <typename F>
int Within(int seconds, std::vector<std::future<int>>& late, F call) {
    std::future<int> f = std::async(std::launch::async, call);
    if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        late.push_back(std::move(f));
        return -99999;
    }
    return f.get();
}

long Number(const std::string& answer) {
    const std::string v = JsonRaw(answer, "result");
    return v.empty() || v == "null" ? -1 : std::stol(v);
}

// Bytes of filler the server got rid of before the client stopped taking them.
long FillUntilStalled(ApplianceProcess& app) {
    const std::string answer = (app.command("{\"op\": \"send_until_full\", \"args\": [" + std::to_string(kFillerBody) + ", " +
                                  std::to_string(kFillerLimit) + ", 3]}",
                              120000));
    const long taken = Number(answer);
    if (taken < 0) ADD_FAILURE() << "filler: " << answer;
    return taken;
}

void Op(ApplianceProcess& app, const std::string& op, const std::string& args = "[]") {
    ASSERT_NE(app.command("{\"op\": \"" + op + "\", \"args\": " + args + "}").find("\"ok\": true"),
              std::string::npos)
        << op;
}

size_t StatusesFor(ApplianceProcess& app, int drive, std::vector<int>* statuses = nullptr) {
    size_t n = 0;
    for (const Record& r : app.received("ClientStatusMessage")) {
        if (r.param != drive) continue;
        ++n;
        if (statuses != nullptr) statuses->push_back(std::stoi(JsonRaw(r.json.substr(r.json.find("\"fields\"")), "status")));
    }
    return n;
}

class FacadeSlowServer : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override {
        for (auto& f : m_late) f.wait();
        testing::internal::GetCapturedStdout();
    }
    std::vector<std::future<int>> m_late;
};

}  // namespace

// A server that stops reading and keeps asking for small reads stops being
// read: the client's queue fills, then the requests and anything after them
// stay in the socket. The application's calls stay prompt; once the server
// reads again every request is answered, a heartbeat too, and a disconnect
// sends the releases.
TEST_F(FacadeSlowServer, AServerThatStopsReadingIsNoLongerRead) {
    ApplianceProcess app(kPlainJson);
    Images images;
    RP_VMAPI_LIB lib;
    ASSERT_NO_FATAL_FAILURE(ConnectMapAndRead(lib, app, images));
    const size_t answeredBefore = StatusesFor(app, kRemovable);
    Op(app, "set_keep_read_data", "[false]");
    Op(app, "stop_reading");
    constexpr int kReads = 400;
    // 128 KiB each: every answer fits in one piece.
    Op(app, "send_reads", "[2, 0, 256, 64, " + std::to_string(kReads) + "]");
    const long taken = FillUntilStalled(app);
    // A client that went on reading would have taken all of it.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 80L << 20) << "the client went on reading a server that does not read";

    EXPECT_EQ(Within(20, m_late, [&] { return lib.isSessionRunning(); }), 1);
    EXPECT_EQ(Within(20, m_late, [&] { return lib.unmapDrive(kFloppy); }), VMConstants::API_SUCCESS);
    EXPECT_EQ(Within(20, m_late,
                     [&] {
                         std::unique_ptr<VMDriveList> copy(lib.getDriveList());
                         return copy ? copy->getNumberOfRemoteDrives() : -1;
                     }),
              3);

    Op(app, "resume_reading");
    EXPECT_TRUE(Eventually([&] { return StatusesFor(app, kRemovable) >= answeredBefore + kReads; }, 120000))
        << StatusesFor(app, kRemovable) - answeredBefore << " of " << kReads << " reads answered";
    const size_t heartbeats = app.received("Heartbeat").size();
    ASSERT_TRUE(app.send("heartbeat"));
    EXPECT_TRUE(app.waitFor("Heartbeat", nullptr, int(heartbeats) + 1, 30));
    EXPECT_TRUE(app.waitFor("VDiskRelease", nullptr, 1, 30));
    EXPECT_EQ(lib.isSessionRunning(), 1);
    EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
    EXPECT_TRUE(app.waitFor("VDiskRelease", nullptr, 3, 30));
}

// A live server that takes the answers it asked for slowly (a slow link or
// processor) while it sends heartbeats: the client stops reading it while
// its answers wait, but never takes it for a dead one: no server timeout
// with reconnection off, no new connection with it on. Once the server
// reads at full speed again every request is answered on the one connection.
// A server that takes nothing at all, although its host still acknowledges
// what little it can hold, is still reported as gone.
TEST_F(FacadeSlowServer, AServerThatReadsSlowlyIsNotTakenForDead) {
    const char* const plain =
        "{\"capabilities\": 1, \"heartbeat_interval\": 0.2, \"receive_buffer\": 65536, \"drives\": [[1, 0]]}";
    const char* const reconnecting =
        "{\"factory\": \"reconnect:ReconnectingAppliance\", \"capabilities\": 1544, \"heartbeat_interval\": 0.2, "
        "\"receive_buffer\": 65536, \"drives\": [[1, 0]]}";
    struct {
        const char* name;
        const char* json;
        int reconnectTimeout;
        bool reads;  // slowly; else not at all
    } cases[] = {
        {"reconnection off", plain, 0, true},
        {"reconnection on", reconnecting, 60, true},
        {"reconnection off, the server stops reading", plain, 0, false},
    };
    constexpr int kReads = 640;           // 32 KiB answers: 20 MiB
    constexpr size_t kQueueLimit = 256 << 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProcess app(c.json);
        Images images;
        RP_VMAPI_LIB lib;
        VMConnectionInfo s = FacadeSettings(app.port());
        s.setReconnectTimeout(c.reconnectTimeout);
        ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
        ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
        std::unique_ptr<VMLocalDrive> usb(lib.getLocalDriveObject(Wide(images.paths[2]).c_str(), true));
        ASSERT_TRUE(usb);
        ASSERT_EQ(lib.mapDrive(usb->getDriveId()), VMConstants::API_SUCCESS);
        ASSERT_TRUE(app.waitFor("VDiskRequest2"));
        std::shared_ptr<ZELKSession> session = lib.sessionRef();
        ASSERT_TRUE(session);
        if (c.reconnectTimeout > 0) {
            ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value() && session->getSessionId() != -1; }));
        }
        SendThread* sender = session->getSendThread();
        ASSERT_NE(sender, nullptr);
        sender->setQueueLimit(kQueueLimit);
        const auto events = [&](const char* name) {
            int n = 0;
            for (const Record& r : app.records()) n += r.direction == "event" && r.name == name ? 1 : 0;
            return n;
        };
        const int connections = events("connect");
        const size_t answeredBefore = StatusesFor(app, 0);

        // Thirty library seconds of silence are three real ones; a batch of
        // answers (up to 1 MiB) takes the slow server ten.
        ClockScale fast(0.1);
        Op(app, "set_keep_read_data", "[false]");
        Op(app, c.reads ? "read_slowly" : "stop_reading", c.reads ? "[100000]" : "[]");
        Op(app, "send_reads", "[0, 0, 64, 64, " + std::to_string(kReads) + "]");
        // The answers wait for the server: the client reads it no further.
        ASSERT_TRUE(Eventually([&] { return sender->queuedBytes() > kQueueLimit; }, 60000));
        const auto serverTimeout = [&] {
            std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
            return st && st->getStatus() == VMSessionStatus::DISCONNECT_REQUESTED &&
                   st->getDisconnectReason() == VMSessionStatus::REASON_SERVER_TIMEOUT;
        };
        const auto takenForDead = [&] {
            return lib.isSessionRunning() != 1 || events("connect") != connections || events("resume") != 0 ||
                   serverTimeout();
        };
        if (!c.reads) {
            EXPECT_TRUE(Eventually(serverTimeout, 60000));
            Op(app, "resume_reading");
            EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
            continue;
        }
        // Four times the silence the watch allows.
        EXPECT_FALSE(Eventually(takenForDead, 12000));
        EXPECT_LT(StatusesFor(app, 0), answeredBefore + kReads) << "the server was not slow";

        Op(app, "read_slowly", "[0]");
        EXPECT_TRUE(Eventually([&] { return StatusesFor(app, 0) >= answeredBefore + kReads; }, 120000))
            << StatusesFor(app, 0) - answeredBefore << " of " << kReads << " reads answered";
        EXPECT_FALSE(takenForDead());
        EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
    }
}

// A disconnect ends a session whose server stopped reading with answers
// queued, within its bound, while the server still does not read.
TEST_F(FacadeSlowServer, DisconnectEndsASessionTheServerNoLongerReads) {
    ApplianceProcess app(kPlainJson);
    Images images;
    RP_VMAPI_LIB lib;
    ASSERT_NO_FATAL_FAILURE(ConnectMapAndRead(lib, app, images));
    Op(app, "set_keep_read_data", "[false]");
    Op(app, "stop_reading");
    Op(app, "send_reads", "[2, 0, 256, 64, 400]");
    Op(app, "send_reads", "[2, 0, 16384, 128, 4]");
    FillUntilStalled(app);
    EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
    EXPECT_EQ(lib.isSessionRunning(), 0);
    Op(app, "resume_reading");
}

// A read that waits for the server to take its next piece holds no lock the
// application's calls need: drives are unmapped and mapped meanwhile, also
// the one being read, whose read then ends refused.
TEST_F(FacadeSlowServer, MappingCallsDoNotWaitForAReadTheServerDoesNotTake) {
    ApplianceProcess app(kPlainJson);
    Images images;
    RP_VMAPI_LIB lib;
    ASSERT_NO_FATAL_FAILURE(ConnectMapAndRead(lib, app, images));
    std::unique_ptr<VMLocalDrive> floppy(lib.getLocalDriveObject(Wide(images.paths[1]).c_str(), false));
    ASSERT_TRUE(floppy);
    const size_t answeredBefore = StatusesFor(app, kRemovable);
    Op(app, "set_keep_read_data", "[false]");
    Op(app, "stop_reading");
    // The whole removable image, eight times over: more than every buffer
    // between the two holds, and each answer in several pieces.
    constexpr int kReads = 8;
    Op(app, "send_reads", "[2, 0, 16384, 128, " + std::to_string(kReads) + "]");
    FillUntilStalled(app);

    EXPECT_EQ(Within(20, m_late, [&] { return lib.unmapDrive(kFloppy); }), VMConstants::API_SUCCESS);
    EXPECT_EQ(Within(20, m_late, [&] { return lib.unmapDrive(kRemovable); }), VMConstants::API_SUCCESS);
    EXPECT_EQ(Within(20, m_late, [&] { return lib.mapDrive(floppy->getDriveId()); }), VMConstants::API_SUCCESS);

    Op(app, "resume_reading");
    // Every request is answered; those read after the unmap are refused.
    ASSERT_TRUE(Eventually([&] { return StatusesFor(app, kRemovable) >= answeredBefore + kReads; }, 120000))
        << StatusesFor(app, kRemovable) - answeredBefore << " of " << kReads << " reads answered";
    std::vector<int> statuses;
    StatusesFor(app, kRemovable, &statuses);
    ASSERT_EQ(statuses.size(), answeredBefore + kReads);
    for (size_t i = answeredBefore + 1; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 7) << i;
    EXPECT_TRUE(app.waitFor("VDiskRelease", nullptr, 2, 30));
    EXPECT_TRUE(app.waitFor("VDiskRequest2", nullptr, 3, 30));
    EXPECT_EQ(lib.isSessionRunning(), 1);
    EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
}

// Several application threads map, unmap and look at the drives at random
// while the server, owed large and small reads, does not read: no call waits
// for it. Once it reads again every request is answered.
TEST_F(FacadeSlowServer, ApplicationThreadsStayPromptWhileTheServerDoesNotRead) {
    ApplianceProcess app(kPlainJson);
    Images images;
    RP_VMAPI_LIB lib;
    ASSERT_NO_FATAL_FAILURE(ConnectMapAndRead(lib, app, images));
    std::vector<int> localIds;
    for (const std::string& path : images.paths) {
        std::unique_ptr<VMLocalDrive> ld(lib.getLocalDriveObject(Wide(path).c_str(), false));
        ASSERT_TRUE(ld);
        localIds.push_back(ld->getDriveId());
    }
    const size_t removableBefore = StatusesFor(app, kRemovable);
    const size_t floppyBefore = StatusesFor(app, kFloppy);
    Op(app, "set_keep_read_data", "[false]");
    Op(app, "stop_reading");
    Op(app, "send_reads", "[2, 0, 16384, 128, 8]");
    Op(app, "send_reads", "[1, 0, 256, 64, 200]");
    FillUntilStalled(app);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longestMs{0};
    std::atomic<long> calls{0};
    auto work = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            const auto start = std::chrono::steady_clock::now();
            switch (rng() % 5) {
                case 0: lib.unmapDrive(int(rng() % 3)); break;
                case 1: lib.mapDrive(localIds[rng() % localIds.size()]); break;
                case 2: delete lib.getDriveList(); break;
                case 3:
                    lib.getConnectionStatus();
                    delete lib.getSessionStatus();
                    break;
                default: delete lib.getLocalDriveObject(Wide(images.paths[rng() % images.paths.size()]).c_str(), false);
            }
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            int64_t seen = longestMs.load();
            while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
            }
            calls.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(work, 7919u * (i + 1));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // A call that waits for the server would not return until it reads:
    // the bound is checked before it does.
    const int64_t longestWhileStalled = longestMs.load();
    const long callsWhileStalled = calls.load();
    Op(app, "resume_reading");
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_LT(longestWhileStalled, 10000);
    EXPECT_GT(callsWhileStalled, 100);

    EXPECT_TRUE(Eventually(
        [&] { return StatusesFor(app, kRemovable) >= removableBefore + 8 && StatusesFor(app, kFloppy) >= floppyBefore + 200; },
        120000));
    EXPECT_EQ(lib.isSessionRunning(), 1);
    EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
}

// The server sends its login answer again while the session serves. The
// statuses under which a session can serve keep it serving; any other ends
// it as a refused login does: releases, close, nothing left running.
TEST_F(FacadeSlowServer, ARepeatedLoginAnswerKeepsServingOrEndsTheSession) {
    struct {
        int status;
        bool serves;
    } cases[] = {
        {VMSessionStatus::LOGIN_SUCCEEDED, true},
        {VMSessionStatus::LOGIN_FAILED_SERVER_NOT_AVAILABLE_CAN_PREEMPT, true},
        {VMSessionStatus::LOGIN_FAILED_CHANNEL_IN_USE_BY_LOCAL_USER_CAN_PREEMPT, true},
        {VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_USER_CAN_PREEMPT, true},
        {VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_BY_LOCAL_USER_CAN_PREEMPT, true},
        {VMSessionStatus::DISCONNECT_REQUESTED, true},
        {VMSessionStatus::RECONNECTING, true},
        {VMSessionStatus::RECONNECT_COMPLETED, true},
        {VMSessionStatus::LOGIN_FAILED_INVALID_PASSWORD, false},
        {VMSessionStatus::LOGIN_FAILED_CHANNEL_IN_USE_BY_LOCAL_USER, false},
        {VMSessionStatus::LOGIN_FAILED_USER_LOCKED_OUT, false},
        {VMSessionStatus::LOGIN_FAILED_NETWORK_AUTH_SERVER_ERROR, false},
        {VMSessionStatus::LOGIN_FAILED_CHANNEL_IN_USE_BY_LOCAL_USER_CAN_PREEMPT_TIMEOUT_INFO, false},
        {VMSessionStatus::LOGIN_TIMED_OUT, false},
        {VMSessionStatus::RECONNECT_FAILED, false},
        {200, false},
        {255, false},
    };
    ApplianceProcess app(kPlainJson);
    Images images;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status);
        RP_VMAPI_LIB lib;
        ASSERT_NO_FATAL_FAILURE(ConnectMapAndRead(lib, app, images));
        const size_t releases = app.received("VDiskRelease").size();
        int closes = 0;
        for (const Record& r : app.records()) closes += r.direction == "event" && r.name == "close" ? 1 : 0;
        ASSERT_TRUE(app.send("login_response", "[" + std::to_string(c.status) + "]"));
        if (c.serves) {
            const std::pair<std::string, int> read = ReadBlocks(app, kRemovable, 1, 8, 20);
            EXPECT_EQ(read.second, 0);
            EXPECT_EQ(read.first, images.contents[2].substr(512, 8 * 512));
            EXPECT_EQ(lib.isSessionRunning(), 1);
        } else {
            EXPECT_TRUE(Eventually([&] { return lib.isSessionRunning() == 0; }, 20000));
            EXPECT_TRUE(app.waitFor("VDiskRelease", nullptr, int(releases) + 3, 20));
            EXPECT_TRUE(app.waitFor("close", nullptr, closes + 1, 20, "event"));
            EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
            std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
            ASSERT_TRUE(st);
            EXPECT_EQ(st->getStatus(), c.status);
        }
        EXPECT_EQ(Within(60, m_late, [&] { return lib.disconnect(); }), VMConstants::API_SUCCESS);
    }
}

// The session serves on under exactly the login statuses the facade counts
// as connected (or about to be): under any other it would drop every request.
TEST(FacadeLoginStatus, TheSessionServesExactlyWhereTheFacadeLetsRequestsThrough) {
    for (int status = 0; status < 256; ++status) {
        const bool passes = RequestProcessor::isConnectedStatus(RP_VMAPI_LIB::connectionStatusFor(status));
        EXPECT_EQ(RequestProcessor::isLoginStatusThatKeepsServing(status), passes) << status;
    }
}
