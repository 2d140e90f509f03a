// An application that calls the facade from inside its own callback: every
// call returns within the bound of its own work, a restart (disconnect, then
// connect) from the callback connects, and once the application has let a
// session go, none of that session's events reach it. Also: one facade per
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/VMSessionStatus.h"
#include "facade/FacadeTestSupport.h"
#include "platform/Clock.h"
#include "session/ZELKSession.h"

using namespace facadetest;
using namespace sessiontest;

namespace {

// Library time runs ten times faster: the silence that starts a
// reconnection (30 library seconds) takes 3 s. The stalls looked for are
// a hundred library seconds long.
constexpr double kScale = 0.1;
// What a call from the callback may take, in library time: a disconnect
// drains the send queue (2 s) and pauses 0.6 s; a connect with a callback
// returns once the login is sent.
constexpr int64_t kCallBoundMs = 30000;

// What the callback does, and what it saw.
struct Script {
    RP_VMAPI_LIB* lib = nullptr;
    VMConnectionInfo settings;
    int trigger = 0;       // the event the call is made from
    int occurrence = 1;    // made from its nth delivery
    std::function<int(RP_VMAPI_LIB&)> call;
    int seen = 0;
    bool acted = false;
    int result = 0;
    int64_t tookMs = -1;   // library ms
    bool after = false;    // the call has returned
    std::vector<int> late; // events delivered after it returned
    std::vector<int> codes;
};
std::mutex g_mutex;
Script* g_script = nullptr;
std::atomic<int> g_spareDrive{-1};

void ScriptedCallback(int code) {
    std::function<int(RP_VMAPI_LIB&)> call;
    RP_VMAPI_LIB* lib = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Script* s = g_script;
        if (s == nullptr) return;
        s->codes.push_back(code);
        if (s->after) s->late.push_back(code);
        lib = s->lib;
        if (code == s->trigger && !s->acted && ++s->seen == s->occurrence) {
            s->acted = true;
            call = s->call;
        } else if (code == VMConstants::CERTIFICATE_RETURNED && lib != nullptr) {
            // Any other certificate question is answered "run once".
            if (ZELKSession* session = lib->getSession()) session->setCertificateResponse(0);
        }
    }
    if (!call) return;
    const int64_t began = tw::Clock::nowMs();
    const int result = call(*lib);
    const int64_t took = tw::Clock::nowMs() - began;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script->result = result;
    g_script->tookMs = took;
    g_script->after = true;
}

// Makes the callback act on lib: call from the occurrence-th delivery of
// trigger.
void Arm(Script& script, RP_VMAPI_LIB& lib, const VMConnectionInfo& settings, int trigger, int occurrence,
         std::function<int(RP_VMAPI_LIB&)> call) {
    script.lib = &lib;
    script.settings = settings;
    script.trigger = trigger;
    script.occurrence = occurrence;
    script.call = std::move(call);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = &script;
}

int Disconnect(RP_VMAPI_LIB& lib) { return lib.disconnect(); }

int Restart(RP_VMAPI_LIB& lib) {
    lib.disconnect();
    VMConnectionInfo s;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        s = g_script->settings;
    }
    return lib.connect(&s, &ScriptedCallback);
}

int MapSpare(RP_VMAPI_LIB& lib) { return lib.mapDrive(g_spareDrive.load()); }

}  // namespace

class FacadeCallback : public testing::Test {
protected:
    ClockScale scale{kScale};
    void TearDown() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_script = nullptr;
    }
};

// The call each event's callback makes, and what must come of it.
TEST_F(FacadeCallback, EveryCallFromEveryCallbackReturnsInItsBound) {
    enum How { kDrop, kRenewAndDrop, kNothing };
    enum Then { kStopped, kConnectedAgain, kRunsOn };
    struct Case {
        const char* name;
        std::string appliance;
        int style;
        How how;
        int trigger;
        int occurrence;
        int (*call)(RP_VMAPI_LIB&);
        int result;
        Then then;
    } cases[] = {
        {"disconnect from 103 (reconnecting)", ReconnectingJson("\"refuse_all\": true"), VMConnectionInfo::VM_STYLE_MOSKA,
         kDrop, VMSessionStatus::RECONNECTING, 1, &Disconnect, VMConstants::API_SUCCESS, kStopped},
        {"disconnect from 104 (reconnection failed)", ReconnectingJson("\"refuse_all\": true"),
         VMConnectionInfo::VM_STYLE_MOSKA, kDrop, VMSessionStatus::RECONNECT_FAILED, 1, &Disconnect,
         VMConstants::API_SUCCESS, kStopped},
        {"restart from 104", ReconnectingJson("\"refuse_all\": true"), VMConnectionInfo::VM_STYLE_MOSKA, kDrop,
         VMSessionStatus::RECONNECT_FAILED, 1, &Restart, VMConstants::API_SUCCESS, kConnectedAgain},
        {"disconnect from 999 (login refused)", ReconnectingJson("\"login_status\": [2, 0]"),
         VMConnectionInfo::VM_STYLE_MOSKA, kNothing, VMConstants::SESSION_CLOSED, 1, &Disconnect,
         VMConstants::API_SUCCESS, kStopped},
        {"restart from 999", ReconnectingJson("\"login_status\": [2, 0]"), VMConnectionInfo::VM_STYLE_MOSKA, kNothing,
         VMConstants::SESSION_CLOSED, 1, &Restart, VMConstants::API_SUCCESS, kConnectedAgain},
        {"disconnect from the resume's 309", ReconnectingJson(""), VMConnectionInfo::VM_STYLE_DEFAULT, kRenewAndDrop,
         VMConstants::CERTIFICATE_RETURNED, 2, &Disconnect, VMConstants::API_SUCCESS, kStopped},
        {"disconnect from 105 (reconnected)", ReconnectingJson(""), VMConnectionInfo::VM_STYLE_MOSKA, kDrop,
         VMSessionStatus::RECONNECT_COMPLETED, 1, &Disconnect, VMConstants::API_SUCCESS, kStopped},
        {"map from 105", ReconnectingJson(""), VMConnectionInfo::VM_STYLE_MOSKA, kDrop,
         VMSessionStatus::RECONNECT_COMPLETED, 1, &MapSpare, VMConstants::API_SUCCESS, kRunsOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Images images;
        ApplianceProcess app(c.appliance);
        ASSERT_GT(app.port(), 0);
        RP_VMAPI_LIB lib;
        Script script;
        Arm(script, lib, ReconnectingSettings(app.port(), c.style), c.trigger, c.occurrence, c.call);
        testing::internal::CaptureStdout();
        VMConnectionInfo s = script.settings;
        ASSERT_EQ(lib.connect(&s, &ScriptedCallback), VMConstants::API_SUCCESS);
        if (c.how != kNothing) {
            ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
            std::shared_ptr<ZELKSession> session = lib.sessionRef();
            ASSERT_TRUE(session);
            ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value() && session->getSessionId() != -1; }));
            // A mapped CD, so that the resume remaps; the removable image waits.
            ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
            ASSERT_TRUE(Eventually([&] {
                std::unique_ptr<VMDriveList> copy(lib.getDriveList());
                return copy && copy->getNumberOfRemoteDrives() == 3;
            }));
            std::unique_ptr<VMLocalDrive> cd(lib.getLocalDriveObject(Wide(images.paths[0]).c_str(), true));
            std::unique_ptr<VMLocalDrive> usb(lib.getLocalDriveObject(Wide(images.paths[2]).c_str(), true));
            ASSERT_TRUE(cd && usb);
            ASSERT_EQ(lib.mapDrive(cd->getDriveId()), VMConstants::API_SUCCESS);
            g_spareDrive = usb->getDriveId();
            if (c.how == kRenewAndDrop) {
                ASSERT_NE(app.command("{\"op\": \"renew_certificate\"}").find("\"ok\": true"), std::string::npos);
            }
            ASSERT_TRUE(app.drop());
        }
        const bool returned = Eventually(
            [&] {
                std::lock_guard<std::mutex> lock(g_mutex);
                return script.after;
            },
            60000);
        // Late events of the session let go have time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(returned) << "the call from the callback has not returned";
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(script.result, c.result);
        EXPECT_LT(script.tookMs, kCallBoundMs);
        switch (c.then) {
            case kStopped:
                // Nothing of the session the application let go reaches it.
                EXPECT_TRUE(script.late.empty()) << "first late event " << script.late.front();
                EXPECT_EQ(lib.isSessionRunning(), 0);
                EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
                break;
            case kConnectedAgain:
                EXPECT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
                EXPECT_EQ(lib.isSessionRunning(), 1);
                break;
            case kRunsOn: {
                EXPECT_EQ(lib.isSessionRunning(), 1);
                std::unique_ptr<VMDriveList> copy(lib.getDriveList());
                ASSERT_TRUE(copy);
                VMLocalDrive* usb = copy->getLocalDriveByID(g_spareDrive.load());
                ASSERT_NE(usb, nullptr);
                EXPECT_NE(usb->getMappedTo(), -1);
                copy->releaseLocalDrive(usb);
                break;
            }
        }
        g_script = nullptr;
    }
}

// A session the application let go from its callback (on one of the
// session's own threads) ends at the application's next call, whatever it
// is.
TEST_F(FacadeCallback, ASessionLetGoInACallbackEndsAtTheNextCall) {
    struct {
        const char* name;
        std::function<void(RP_VMAPI_LIB&)> call;
    } calls[] = {
        {"getConnectionStatus", [](RP_VMAPI_LIB& lib) { (void)lib.getConnectionStatus(); }},
        {"isSessionRunning", [](RP_VMAPI_LIB& lib) { (void)lib.isSessionRunning(); }},
        {"getSessionStatus", [](RP_VMAPI_LIB& lib) { delete lib.getSessionStatus(); }},
        {"getDriveList", [](RP_VMAPI_LIB& lib) { delete lib.getDriveList(); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        ApplianceProcess app(ReconnectingJson("\"answer_login\": false"));
        RP_VMAPI_LIB lib;
        Script script;
        Arm(script, lib, ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA), VMConstants::SESSION_CLOSED, 1,
            &Disconnect);
        testing::internal::CaptureStdout();
        VMConnectionInfo s = script.settings;
        ASSERT_EQ(lib.connect(&s, &ScriptedCallback), VMConstants::API_SUCCESS);
        std::weak_ptr<ZELKSession> session = lib.sessionRef();
        ASSERT_FALSE(session.expired());
        ASSERT_TRUE(app.waitFor("LoginMessage"));
        // The refusal ends the session on its receive thread, whose 999
        // callback lets it go.
        ASSERT_TRUE(app.send("login_response", "[2]"));
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return script.after;
        }));
        // Its receive thread has left the callback (and the session).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        c.call(lib);
        EXPECT_TRUE(Eventually([&] { return session.expired(); }, 10000));
        testing::internal::GetCapturedStdout();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_script = nullptr;
    }
}

// A reconnection whose new drive list has no room for a mapped drive ends
// the session; the status keeps saying why (104), callback-less too.
TEST_F(FacadeCallback, AFailedRemapKeepsItsStatus) {
    Images images;
    ApplianceProcess app(ReconnectingJson("\"resume_drive_lists\": [[[4, 0]]]"));
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = ReconnectingSettings(app.port(), VMConnectionInfo::VM_STYLE_MOSKA);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    {
        std::shared_ptr<ZELKSession> session = lib.sessionRef();
        ASSERT_TRUE(session);
        ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value() && session->getSessionId() != -1; }));
    }
    ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
    std::unique_ptr<VMLocalDrive> cd(lib.getLocalDriveObject(Wide(images.paths[0]).c_str(), true));
    ASSERT_TRUE(cd);
    ASSERT_EQ(lib.mapDrive(cd->getDriveId()), VMConstants::API_SUCCESS);
    ASSERT_TRUE(app.drop());
    EXPECT_TRUE(Eventually([&] { return lib.isSessionRunning() == 0; }, 60000));
    // Well past the stop's own pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    testing::internal::GetCapturedStdout();
    std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->getStatus(), VMSessionStatus::RECONNECT_FAILED);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    lib.disconnect();
}

namespace {

std::atomic<int> g_firstEvents{0};
void FirstCallback(int) { g_firstEvents.fetch_add(1); }

}  // namespace

// One facade per process: a second one (merely constructed) takes nothing
// from the first, and its own connect is refused until the first is gone.
TEST_F(FacadeCallback, ASecondFacadeIsRefusedAndTakesNothing) {
    ApplianceProcess app("{\"capabilities\": 8, \"drives\": [[2, 0]]}");
    VMConnectionInfo s = FacadeSettings(app.port());
    s.setConnectTimeout(30);
    auto first = std::make_unique<RP_VMAPI_LIB>();
    auto second = std::make_unique<RP_VMAPI_LIB>();
    testing::internal::CaptureStdout();
    // The first one's login answer reaches the first one.
    EXPECT_EQ(first->connect(&s, nullptr), VMConstants::API_SUCCESS);
    EXPECT_EQ(first->requestRemoteDriveList(), VMConstants::API_SUCCESS);
    EXPECT_EQ(second->connect(&s, nullptr), VMConstants::API_INVALID_STATE);
    EXPECT_EQ(second->isSessionRunning(), 0);
    // The second one's disconnect leaves the first one's session alone.
    EXPECT_EQ(second->disconnect(), VMConstants::API_SUCCESS);
    EXPECT_EQ(first->isSessionRunning(), 1);
    EXPECT_EQ(first->disconnect(), VMConstants::API_SUCCESS);
    // Its events too: a callback connect of the first, with a third facade about.
    g_firstEvents = 0;
    {
        RP_VMAPI_LIB third;
        EXPECT_EQ(first->connect(&s, &FirstCallback), VMConstants::API_SUCCESS);
        EXPECT_TRUE(Eventually([&] { return first->getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
        EXPECT_GT(g_firstEvents.load(), 0);
    }
    EXPECT_EQ(first->isSessionRunning(), 1);
    first.reset();
    // Once the first is gone, the other one may connect.
    EXPECT_EQ(second->connect(&s, nullptr), VMConstants::API_SUCCESS);
    EXPECT_EQ(second->disconnect(), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
}

// Events delivered on the application's own thread while its connect runs
// (the "connecting" announcement, the first certificate question): a
// disconnect from their callback ends that connect at once; it never waits
// for what the connect itself holds.
TEST_F(FacadeCallback, ADisconnectFromTheConnectsOwnEventsEndsIt) {
    struct {
        const char* name;
        int style;
        int trigger;
    } cases[] = {
        {"the connecting announcement", VMConnectionInfo::VM_STYLE_MOSKA, VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE},
        {"the first certificate question", VMConnectionInfo::VM_STYLE_DEFAULT, VMConstants::CERTIFICATE_RETURNED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProcess app(ReconnectingJson(""));
        ASSERT_GT(app.port(), 0);
        RP_VMAPI_LIB lib;
        Script script;
        Arm(script, lib, ReconnectingSettings(app.port(), c.style), c.trigger, 1, &Disconnect);
        testing::internal::CaptureStdout();
        VMConnectionInfo s = script.settings;
        const int64_t began = tw::Clock::nowMs();
        const int result = lib.connect(&s, &ScriptedCallback);
        const int64_t took = tw::Clock::nowMs() - began;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testing::internal::GetCapturedStdout();
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_TRUE(script.after) << "the callback made no call";
        EXPECT_EQ(script.result, VMConstants::API_SUCCESS);
        EXPECT_LT(script.tookMs, kCallBoundMs);
        // Called off, or done before the call came: either way the
        // application's disconnect is what holds.
        EXPECT_TRUE(result == VMConstants::API_SUCCESS || result == VMConstants::API_CANCELLED ||
                    result == VMConstants::API_ERROR)
            << result;
        EXPECT_LT(took, kCallBoundMs);
        EXPECT_EQ(lib.isSessionRunning(), 0);
        EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
        g_script = nullptr;
    }
}
