// An application whose callback hands facade calls to threads of its own and
// waits for them (a UI thread, a worker pool, a future), or calls from the
// announcements of a connect and of a stop: no call waits for a thread that
// is inside the callback, a cancel that was accepted cancels, and every
// announcement tells the state that holds, once, to the connect it belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/VMSessionStatus.h"
#include "facade/FacadeTestSupport.h"
#include "platform/Clock.h"
#include "session/ZELKSession.h"

using namespace facadetest;
using namespace sessiontest;

namespace {

// Library time runs ten times faster (a reconnection's silence is 3 s).
constexpr double kScale = 0.1;
// Library ms a call made from a callback may take (its own work only).
constexpr int64_t kCallBoundMs = 30000;
// Real seconds a callback waits for the thread it handed a call to. A call
// that waits for the callback's own thread never returns within it.
constexpr int kHandWaitSeconds = 60;

using Call = std::function<int(RP_VMAPI_LIB&)>;

// What the callback does, and what it saw: every event with the connection
// state it found, and the outcome of its one call.
struct Plan {
    RP_VMAPI_LIB* lib = nullptr;
    VMConnectionInfo settings;
    int trigger = 0;
    // For -4002: the state it must announce (0: any). -2004 stands for the
    // announcement of a stop: the attached session is stopping (the state
    // read back may still say "connecting" while a clear-text reconnection
    // is pending).
    int triggerState = 0;
    bool handed = false;   // made on a thread of the application the callback waits for
    Call before;           // made by the callback itself first (may be empty)
    Call call;
    bool acted = false;
    bool done = false;     // the callback has its outcome
    bool returned = false; // the call returned while the callback waited (or at all)
    int result = 0;
    int64_t tookMs = -1;   // library ms
    std::vector<std::pair<int, int>> events;
};
std::mutex g_mutex;
Plan* g_plan = nullptr;

void PlanCallback(int code) {
    RP_VMAPI_LIB* lib = nullptr;
    Call call, before;
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Plan* p = g_plan;
        if (p == nullptr) return;
        lib = p->lib;
        const int state = lib->getConnectionStatus();
        p->events.emplace_back(code, state);
        if (code == VMConstants::CERTIFICATE_RETURNED && !(p->trigger == code && !p->acted)) {
            // Any certificate question not planned for is answered "run once".
            if (ZELKSession* session = lib->getSession()) session->setCertificateResponse(0);
            return;
        }
        ZELKSession* attached = lib->getSession();
        const bool stopping = attached != nullptr && attached->isStopping();
        const bool stateMatches = p->triggerState == 0 ||
                                  (p->triggerState == VMConstants::VMAPI_DISCONNECTING ? stopping : state == p->triggerState);
        if (p->acted || code != p->trigger || !stateMatches) return;
        p->acted = true;
        call = p->call;
        before = p->before;
        handed = p->handed;
    }
    const int64_t began = tw::Clock::nowMs();
    if (before) before(*lib);
    int result = 0;
    bool returned = true;
    if (handed) {
        // Detached when it does not come back: the callback gives up, as an
        // application with a bounded wait does, and the test fails.
        auto promise = std::make_shared<std::promise<int>>();
        std::future<int> answer = promise->get_future();
        std::thread helper([promise, call, lib] { promise->set_value(call(*lib)); });
        returned = answer.wait_for(std::chrono::seconds(kHandWaitSeconds)) == std::future_status::ready;
        if (returned) {
            result = answer.get();
            helper.join();
        } else {
            helper.detach();
        }
    } else {
        result = call(*lib);
    }
    const int64_t took = tw::Clock::nowMs() - began;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_plan->returned = returned;
    g_plan->result = result;
    g_plan->tookMs = took;
    g_plan->done = true;
}

void Arm(Plan& plan, RP_VMAPI_LIB& lib, const VMConnectionInfo& settings) {
    plan.lib = &lib;
    plan.settings = settings;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_plan = &plan;
}

std::vector<std::pair<int, int>> Events(Plan& plan) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return plan.events;
}

int Disconnect(RP_VMAPI_LIB& lib) { return lib.disconnect(); }
int Restart(RP_VMAPI_LIB& lib) {
    lib.disconnect();
    VMConnectionInfo s;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        s = g_plan->settings;
    }
    return lib.connect(&s, &PlanCallback);
}
int Status(RP_VMAPI_LIB& lib) { return lib.getConnectionStatus(); }

// Connected with a callback, one-time pair known, a CD mapped: ready to be
// dropped and resumed.
void ConnectAndMap(RP_VMAPI_LIB& lib, const Images& images) {
    ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
    std::shared_ptr<ZELKSession> session = lib.sessionRef();
    ASSERT_TRUE(session);
    ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value() && session->getSessionId() != -1; }));
    ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
    ASSERT_TRUE(Eventually([&] {
        std::unique_ptr<VMDriveList> copy(lib.getDriveList());
        return copy && copy->getNumberOfRemoteDrives() == 3;
    }));
    std::unique_ptr<VMLocalDrive> cd(lib.getLocalDriveObject(Wide(images.paths[0]).c_str(), true));
    ASSERT_TRUE(cd);
    ASSERT_EQ(lib.mapDrive(cd->getDriveId()), VMConstants::API_SUCCESS);
}

}  // namespace

class FacadeApplicationThread : public testing::Test {
protected:
    ClockScale scale{kScale};
    void TearDown() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plan = nullptr;
    }
};

// From the callback of an event told on a session thread (or on the thread
// running the stop), a call handed to another application thread, or made
// by the callback itself, returns while the callback waits for it.
TEST_F(FacadeApplicationThread, CallsFromCallbacksAndTheThreadsTheyWaitFor) {
    enum Setup { kConnectOnly, kList, kMapAndDrop, kLoginNotBuilt, kClearTextFails };
    enum Then { kStopped, kConnectedAgain };
    struct Case {
        const char* name;
        std::string appliance;
        Setup setup;
        int trigger;
        int triggerState;
        bool handed;
        Call before;
        Call call;
        Then then;
    } cases[] = {
        {"999 (login refused), disconnect handed on", ReconnectingJson("\"login_status\": [2, 0]"), kConnectOnly,
         VMConstants::SESSION_CLOSED, 0, true, nullptr, &Disconnect, kStopped},
        {"999, connect handed on", ReconnectingJson("\"login_status\": [2, 0]"), kConnectOnly,
         VMConstants::SESSION_CLOSED, 0, true, nullptr, &Restart, kConnectedAgain},
        {"999, own disconnect, then the state asked on another thread", ReconnectingJson("\"login_status\": [2, 0]"),
         kConnectOnly, VMConstants::SESSION_CLOSED, 0, true, &Disconnect, &Status, kStopped},
        {"-2004 of a stop on the receive thread, disconnect handed on", ReconnectingJson("\"login_status\": [2, 0]"),
         kConnectOnly, VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_DISCONNECTING, true,
         nullptr, &Disconnect, kStopped},
        {"400 (drive list), disconnect handed on", ReconnectingJson(""), kList, VMConstants::DRIVE_LIST_UPDATE, 0,
         true, nullptr, &Disconnect, kStopped},
        {"103 (reconnecting), disconnect handed on", ReconnectingJson("\"refuse_all\": true"), kMapAndDrop,
         VMSessionStatus::RECONNECTING, 0, true, nullptr, &Disconnect, kStopped},
        {"-2004 of a connect whose login cannot be built, disconnect", ReconnectingJson(""), kLoginNotBuilt,
         VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_DISCONNECTING, false, nullptr,
         &Disconnect, kStopped},
        {"the same, disconnect handed on", ReconnectingJson(""), kLoginNotBuilt,
         VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_DISCONNECTING, true, nullptr,
         &Disconnect, kStopped},
        // The server asks for a reconnection at once but never gives the
        // one-time pair: the connect stops the session on its own thread.
        {"-2004 of a failed clear-text reconnection, disconnect",
         "{\"factory\": \"reconnect:ReconnectingAppliance\", \"heartbeat_interval\": 0.2, \"capabilities\": 3592, "
         "\"drives\": [[1, 0]], \"refuse_otp\": true}",
         kClearTextFails, VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_DISCONNECTING, false,
         nullptr, &Disconnect, kStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Images images;
        ApplianceProcess app(c.appliance);
        ASSERT_GT(app.port(), 0);
        RP_VMAPI_LIB lib;
        Plan plan;
        plan.trigger = c.trigger;
        plan.triggerState = c.triggerState;
        plan.handed = c.handed;
        plan.before = c.before;
        plan.call = c.call;
        VMConnectionInfo settings = ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA);
        if (c.setup == kLoginNotBuilt) settings.setApplianceID("xyz");
        if (c.setup == kClearTextFails) settings.setSecureVMedia(1);
        Arm(plan, lib, settings);
        testing::internal::CaptureStdout();
        VMConnectionInfo s = plan.settings;
        const int64_t began = tw::Clock::nowMs();
        const int connected = lib.connect(&s, &PlanCallback);
        const int64_t connectTook = tw::Clock::nowMs() - began;
        if (c.setup == kLoginNotBuilt) {
            EXPECT_EQ(connected, VMConstants::API_ERROR);
            EXPECT_LT(connectTook, kCallBoundMs);
        } else if (c.setup == kClearTextFails) {
            EXPECT_EQ(connected, VMConstants::API_ERROR);
        } else {
            ASSERT_EQ(connected, VMConstants::API_SUCCESS);
        }
        if (c.setup == kList) {
            ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
            ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
        }
        if (c.setup == kMapAndDrop) {
            ConnectAndMap(lib, images);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(app.drop());
        }
        const bool done = Eventually(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return plan.done;
            },
            kHandWaitSeconds * 1000 + 60000);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << "the callback never acted";
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ASSERT_TRUE(plan.returned) << "the call did not return while the callback waited for it";
            EXPECT_LT(plan.tookMs, kCallBoundMs);
            auto* asked = c.call.target<int (*)(RP_VMAPI_LIB&)>();
            if (asked != nullptr && *asked == &Status) {
                EXPECT_EQ(plan.result, VMConstants::VMAPI_DISCONNECTED);
            }
        }
        if (c.then == kStopped) {
            EXPECT_TRUE(Eventually([&] {
                return lib.isSessionRunning() == 0 && lib.getConnectionStatus() == VMConstants::VMAPI_DISCONNECTED;
            }));
        } else {
            EXPECT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
            EXPECT_EQ(lib.isSessionRunning(), 1);
        }
        lib.disconnect();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plan = nullptr;
    }
}

// A cancel accepted from the "connecting" announcement cancels that connect,
// on the first connect and on a later one.
TEST_F(FacadeApplicationThread, ACancelFromConnectingCancelsTheConnect) {
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first connect" : "connect after a disconnect");
        ApplianceProcess app(ReconnectingJson(""));
        RP_VMAPI_LIB lib;
        testing::internal::CaptureStdout();
        Plan plan;
        Arm(plan, lib, ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA));
        if (!first) {
            // Its connecting announcement goes by unanswered.
            plan.acted = true;
            VMConnectionInfo s = plan.settings;
            ASSERT_EQ(lib.connect(&s, &PlanCallback), VMConstants::API_SUCCESS);
            ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
            lib.disconnect();
        }
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            plan.acted = false;
            plan.trigger = VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE;
            plan.triggerState = VMConstants::VMAPI_CONNECTING;
            plan.call = [](RP_VMAPI_LIB& l) { return l.cancelConnect(); };
        }
        VMConnectionInfo s = plan.settings;
        const int result = lib.connect(&s, &PlanCallback);
        testing::internal::GetCapturedStdout();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ASSERT_TRUE(plan.done) << "no connecting announcement reached the callback";
            EXPECT_EQ(plan.result, VMConstants::API_SUCCESS);
        }
        EXPECT_EQ(result, VMConstants::API_CANCELLED);
        EXPECT_TRUE(Eventually([&] {
            return lib.isSessionRunning() == 0 && lib.getConnectionStatus() == VMConstants::VMAPI_DISCONNECTED;
        }));
        lib.disconnect();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plan = nullptr;
    }
}

// "Connecting" is the first thing a connect tells, to its own callback: before
// the certificate question, and never to the callback of an earlier connect.
TEST_F(FacadeApplicationThread, ConnectingIsToldFirstToTheConnectsOwnCallback) {
    ApplianceProcess app(ReconnectingJson(""));
    RP_VMAPI_LIB lib;
    testing::internal::CaptureStdout();
    Plan plan;
    plan.acted = true;  // only records
    Arm(plan, lib, ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_DEFAULT));
    VMConnectionInfo s = plan.settings;
    ASSERT_EQ(lib.connect(&s, &PlanCallback), VMConstants::API_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
    std::vector<std::pair<int, int>> events = Events(plan);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(),
              std::make_pair(VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_CONNECTING));
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const std::pair<int, int>& e) { return e.first == VMConstants::CERTIFICATE_RETURNED; }),
              events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         std::make_pair(VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE, VMConstants::VMAPI_CONNECTING)),
              1);
    lib.disconnect();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        plan.events.clear();
    }
    // A callback-less connect: the earlier callback hears nothing of it.
    VMConnectionInfo plain = ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA);
    EXPECT_EQ(lib.connect(&plain, nullptr), VMConstants::API_SUCCESS);
    lib.disconnect();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Events(plan).empty()) << "first event " << Events(plan).front().first;
}

// What a session tells as it ends: a reconnection whose one-time login is
// refused stays "reconnecting" until the stop (no "connecting" in between);
// a stop after the server released the last drive tells each state once.
TEST_F(FacadeApplicationThread, EndingsTellEachStateOnce) {
    struct {
        const char* name;
        std::string appliance;
        bool release;  // the server releases the drive; else the connection drops
    } cases[] = {
        {"one-time login refused with 6", ReconnectingJson("\"login_status\": [0, 6]"), false},
        {"one-time login refused with 11", ReconnectingJson("\"login_status\": [0, 11]"), false},
        {"the server released the last drive", ReconnectingJson(""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Images images;
        ApplianceProcess app(c.appliance);
        RP_VMAPI_LIB lib;
        testing::internal::CaptureStdout();
        Plan plan;
        plan.acted = true;  // only records
        Arm(plan, lib, ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA));
        VMConnectionInfo s = plan.settings;
        ASSERT_EQ(lib.connect(&s, &PlanCallback), VMConstants::API_SUCCESS);
        ConnectAndMap(lib, images);
        if (HasFatalFailure()) return;
        if (c.release)
            ASSERT_TRUE(app.send("server_release", "[0]"));
        else
            ASSERT_TRUE(app.drop());
        auto closed = [&] {
            std::vector<std::pair<int, int>> e = Events(plan);
            return std::find_if(e.begin(), e.end(), [](const std::pair<int, int>& x) {
                       return x.first == VMConstants::SESSION_CLOSED;
                   }) != e.end();
        };
        ASSERT_TRUE(Eventually(closed, 120000));
        testing::internal::GetCapturedStdout();
        std::vector<int> states;
        bool reconnecting = false;
        for (const auto& e : Events(plan)) {
            if (e.first == VMSessionStatus::RECONNECTING) reconnecting = true;
            if (e.first == VMConstants::SESSION_CLOSED) break;
            if (e.first != VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE) continue;
            EXPECT_FALSE(reconnecting && e.second == VMConstants::VMAPI_CONNECTING) << "connecting while reconnecting";
            if (!states.empty()) {
                EXPECT_NE(states.back(), e.second) << "told twice in a row";
            }
            states.push_back(e.second);
        }
        EXPECT_EQ(reconnecting, !c.release);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), VMConstants::VMAPI_DISCONNECTED);
        lib.disconnect();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plan = nullptr;
    }
}

// The stop with no drive mapped asks for the drive list in place of the
// releases, before its close.
TEST_F(FacadeApplicationThread, TheStopWithNothingMappedAsksForTheDriveList) {
    ApplianceProcess app(ReconnectingJson(""));
    RP_VMAPI_LIB lib;
    testing::internal::CaptureStdout();
    VMConnectionInfo s = ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA);
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    {
        std::shared_ptr<ZELKSession> session = lib.sessionRef();
        ASSERT_TRUE(session);
        ASSERT_TRUE(Eventually([&] { return session->getSessionId() != -1; }));
    }
    EXPECT_TRUE(app.received("GetVDiskInfo").empty());
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.waitFor("GetVDiskInfo"));
    ASSERT_TRUE(app.waitFor("SessionClose"));
    std::vector<std::string> order;
    for (const Record& r : app.records())
        if (r.direction == "in" && (r.name == "GetVDiskInfo" || r.name == "SessionClose" || r.name == "VDiskRelease"))
            order.push_back(r.name);
    EXPECT_EQ(order, (std::vector<std::string>{"GetVDiskInfo", "SessionClose"}));
}
