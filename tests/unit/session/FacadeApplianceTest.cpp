// The facade and session against the fake appliance over loopback.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "ApplianceProcess.h"
#include "api/VMCertificateInfo.h"
#include "SessionTestSupport.h"
#include "api/VMRemoteDrive.h"
#include "device/VMDriveList.h"
#include "device/VMIO.h"
#include "device/VMLocalDrive.h"
#include "facade/RP_VMAPI_LIB.h"
#include "session/ZELKSession.h"
#include "support/LogSandbox.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/Eventually.h"
#include "session/FacadeSettings.h"

using namespace sessiontest;

namespace {

// The fixture runs every test under this clock scale unless the test opens a ClockScale of its
// own. UnansweredLoginTimesOut also uses it for its time bound: 4 * 0.25 + 5 gives 6 seconds.
constexpr double kScale = 0.25;

// Builds the appliance configuration from the tls flag and any extra fields; kind is never read.
// For example, Json("", true, "\"login_status\": 2") yields {"capabilities": 8, "login_status":
// 2}, and the same call with tls false starts with capabilities 1.
std::string Json(const char* kind, bool tls, const std::string& more = "") {
    std::string j = std::string("{\"capabilities\": ") + (tls ? "8" : "1");
    // The comma is added only when there are extra fields, so an empty more still gives valid JSON
    // such as {"capabilities": 1}.
    if (!more.empty()) j += ", " + more;
    (void)kind;
    return j + "}";
}

// Maps an image file to the remote drive with this id, as a map request
// leaves the pair (the mapping requests themselves are not part of these tests).
void MapImage(RP_VMAPI_LIB& lib, const std::string& path, int remoteId) {
    // Shared references keep the drive list and the session alive for the whole pairing. The links
    // are then made under the session's recursive mapping mutex, so the pair appears as a whole to
    // code that takes the same lock.
    std::shared_ptr<VMDriveList> list = lib.driveListRef();
    std::shared_ptr<ZELKSession> session = lib.sessionRef();
    ASSERT_TRUE(list && session);
    std::lock_guard<std::recursive_mutex> lock(session->getMappingMutex());
    // Each byte of the path becomes one wide character, so the path carries over unchanged only
    // when it is plain ASCII.
    auto* ld = new VMLocalDrive(std::wstring(path.begin(), path.end()).c_str());
    // addLocalDrive hands back an id; the following steps use the pointer the list returns for
    // that id.
    const int id = list->addLocalDrive(ld);
    ld = list->getLocalDriveByID(id);
    VMRemoteDrive* rd = list->getRemoteDriveByID(remoteId);
    // Both sides must exist, so remoteId must name a drive already in the list; the tests request
    // the remote drive list before mapping.
    ASSERT_TRUE(ld && rd);
    ld->setFileHandle(VMIO::OpenFile(ld->getPath(), false));
    // The pair is linked both ways: the local drive holds the remote id, and the remote drive
    // holds the local drive's id. The remote drive is then marked attached.
    ld->setMappedTo(remoteId);
    rd->setMappedTo(ld->getDriveId());
    rd->setStatus(VMRemoteDrive::REMOTE_DRIVE_ATTACHED);
    // Raises the session's count of mappings to match the pair made here. The
    // release-on-disconnect and server-release tests rely on this count.
    session->incrementNumMaps();
}

// Index of the first record matching, or -1.
int IndexOf(const std::vector<Record>& rs, const std::string& direction, const std::string& name, int param = -2) {
    // Param -2 matches any parameter. Indexes follow the order of the records passed in, so
    // comparing two results tells which event came first.
    for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].direction == direction && rs[i].name == name && (param == -2 || rs[i].param == param))
            return int(i);
    return -1;
}

// Callbacks may arrive while a test reads the codes, so every access to g_codes goes through
// g_codesMutex. g_lastCode holds only the most recent code, without the lock.
std::atomic<int> g_lastCode{0};
std::vector<int> g_codes;
std::mutex g_codesMutex;
void AppCallback(int code) {
    std::lock_guard<std::mutex> lock(g_codesMutex);
    g_codes.push_back(code);
    g_lastCode.store(code);
}
// Returns a copy taken under the lock, so the caller can search it at leisure while callbacks keep
// appending.
std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(g_codesMutex);
    return g_codes;
}
// The answer given to every certificate question: 0 or 2 in
// CertificateQuestionAnsweredByTheApplication, which expect API_SUCCESS and API_CANCELLED
// respectively.
std::atomic<int> g_certAnswer{0};
// Records the code first, so a certificate question shows up in Codes() whether or not it gets
// answered. The answer is sent only when g_lib holds a facade.
void CertAnsweringCallback(int code) {
    AppCallback(code);
    if (code == VMConstants::CERTIFICATE_RETURNED)
        if (RP_VMAPI_LIB* lib = g_lib.load()) lib->getSession()->setCertificateResponse(g_certAnswer.load());
}

}  // namespace

// Each test starts with an empty code list and holds the fixture's ClockScale for its whole run.
// Some tests open a second ClockScale of their own on top of it.
class FacadeAppliance : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_codesMutex);
        g_codes.clear();
    }
    ClockScale scale{kScale};
};

// With no callback, connect returns only once the login has been answered. Status 0 connects,
// while 2, 8 and 11 give API_ERROR and leave the facade disconnected. The session status repeats
// the appliance's status, and the encryption flag follows the tls case.
TEST_F(FacadeAppliance, CallbackLessLoginOutcomes) {
    struct {
        bool tls;
        int loginStatus;
        int result;
        int state;
    } cases[] = {
        {false, 0, VMConstants::API_SUCCESS, VMConstants::VMAPI_CONNECTED},
        {true, 0, VMConstants::API_SUCCESS, VMConstants::VMAPI_CONNECTED},
        {false, 2, VMConstants::API_ERROR, VMConstants::VMAPI_DISCONNECTED},
        {true, 2, VMConstants::API_ERROR, VMConstants::VMAPI_DISCONNECTED},
        {false, 8, VMConstants::API_ERROR, VMConstants::VMAPI_DISCONNECTED},
        {false, 11, VMConstants::API_ERROR, VMConstants::VMAPI_DISCONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tls " << c.tls << " status " << c.loginStatus);
        ApplianceProcess app(Json("", c.tls, "\"login_status\": " + std::to_string(c.loginStatus)));
        RP_VMAPI_LIB lib;
        VMConnectionInfo s = FacadeSettings(app.port());
        testing::internal::CaptureStdout();
        EXPECT_EQ(lib.connect(&s, nullptr), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        // The connect message names the exact address and port and ends with a newline; the search
        // matches that whole line.
        EXPECT_NE(out.find(" Connecting to: 127.0.0.1 at port " + std::to_string(app.port()) + "\n"),
                  std::string::npos);
        EXPECT_EQ(lib.getConnectionStatus(), c.state);
        std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->getStatus(), c.loginStatus);
        EXPECT_EQ(st->isEncrypted(), c.tls ? 1 : 0);
        Record login;
        ASSERT_TRUE(app.waitFor("LoginMessage", &login));
        // 0x0104 is the login form by default. LoginFormFollowsTheServersVersion shows 0x0100 when
        // the appliance reports minor version 13.
        EXPECT_EQ(login.type, 0x0104);
        EXPECT_EQ(login.text("user"), "admin");
        EXPECT_EQ(login.text("password"), "secret");
        // A first login never carries preempt; PreemptedLoginIsRetriedWithThePreemptFlag shows it
        // set on the retry.
        EXPECT_EQ(login.field("preempt"), 0);
        // The console style asks for drives itself, the login does not; the
        // stop after a refusal, with nothing to release, asks once.
        if (c.loginStatus == 0)
            EXPECT_TRUE(app.received("GetVDiskInfo").empty());
        else
            EXPECT_TRUE(app.waitFor("GetVDiskInfo"));
        // Disconnect succeeds both after a successful login and after a refusal, and leaves no
        // session running.
        EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
        EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
        EXPECT_EQ(lib.isSessionRunning(), 0);
    }
}

// The same credentials go out in the older login form, 0x0100, when the appliance reports minor
// version 13.
TEST_F(FacadeAppliance, LoginFormFollowsTheServersVersion) {
    ApplianceProcess app("{\"zelk_minor\": 13}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    Record login;
    ASSERT_TRUE(app.waitFor("LoginMessage", &login));
    EXPECT_EQ(login.type, 0x0100);
    EXPECT_EQ(login.text("user"), "admin");
    lib.disconnect();
}

TEST_F(FacadeAppliance, UnansweredLoginTimesOut) {
    ApplianceProcess app("{\"answer_login\": false}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    // A 4-second connect timeout at a clock scale of 0.25 should end in about one real second. The
    // check below allows 6 seconds.
    s.setConnectTimeout(4);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_TIMEOUT);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testing::internal::GetCapturedStdout();
    EXPECT_LT(took, 4 * kScale + 5);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
}

// Nothing is listening on DeadPort, so connect fails with API_ERROR, not a timeout. Disconnect on
// a facade that never connected still returns API_SUCCESS.
TEST_F(FacadeAppliance, NothingListening) {
    const int port = twtest::DeadPort();
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(port);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_ERROR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    EXPECT_EQ(lib.isSessionRunning(), 0);
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
}

TEST_F(FacadeAppliance, PreemptedLoginIsRetriedWithThePreemptFlag) {
    // The first login is answered with status 6 and the second with 0. The library retries once
    // with preempt set and then connects, giving exactly two logins.
    ApplianceProcess app("{\"login_status\": [6, 0]}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    std::vector<Record> logins = app.received("LoginMessage");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].field("preempt"), 0);
    EXPECT_EQ(logins[1].field("preempt"), 1);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_CONNECTED);
    lib.disconnect();
}

TEST_F(FacadeAppliance, CallbackModeReportsEveryEvent) {
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port(), VMConnectionInfo::VM_STYLE_DEFAULT);
    // With a callback, connect returns before the login answer, so the state is polled with
    // Eventually below.
    EXPECT_EQ(lib.connect(&s, &AppCallback), VMConstants::API_SUCCESS);
    // The login answer comes later, through the callback; the default style
    // then asks for the drive list itself.
    ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
    ASSERT_TRUE(Eventually([&] {
        std::vector<int> c = Codes();
        return std::count(c.begin(), c.end(), VMConstants::DRIVE_LIST_UPDATE) > 0;
    }));
    std::vector<int> codes = Codes();
    // Finds the first SESSION_STATUS code; only the codes before it are searched for the
    // connection status update.
    auto first200 = std::find(codes.begin(), codes.end(), VMConstants::SESSION_STATUS);
    ASSERT_NE(first200, codes.end());
    // A state change is announced before the event that caused it is passed on.
    EXPECT_NE(std::find(codes.begin(), first200, VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE), first200);
    // Exactly one drive list request: the default style asks once, and the test never asks.
    ASSERT_EQ(app.received("GetVDiskInfo").size(), 1u);
    std::shared_ptr<VMDriveList> list = lib.driveListRef();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->getNumberOfRemoteDrives(), 2);
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    codes = Codes();
    // Disconnect reports SESSION_CLOSED exactly once through the callback.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), VMConstants::SESSION_CLOSED), 1);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
}

TEST_F(FacadeAppliance, DriveListIsMergedByPosition) {
    // The three entries sit at positions 0, 1 and 2. The copy holds two drives, with ids 0 and 2,
    // so the entry at position 1 yields no drive, and each kept drive takes its position as its
    // id.
    ApplianceProcess app("{\"drives\": [[2, 0], [9, 0], [4, 0]]}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    EXPECT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    Record req;
    ASSERT_TRUE(app.waitFor("GetVDiskInfo", &req));
    EXPECT_EQ(req.param, 0xFFFF);
    // getDriveList hands over a copy the caller owns, unlike the shared list that driveListRef
    // returns.
    std::unique_ptr<VMDriveList> copy(lib.getDriveList());
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->getNumberOfRemoteDrives(), 2);
    EXPECT_EQ(copy->getRemoteDriveAt(0)->getDriveId(), 0);
    EXPECT_EQ(copy->getRemoteDriveAt(0)->getRemoteDriveType(), VMRemoteDrive::REMOTE_DRIVE_IS_CD);
    EXPECT_EQ(copy->getRemoteDriveAt(1)->getDriveId(), 2);
    EXPECT_EQ(copy->getRemoteDriveAt(1)->getRemoteDriveType(), VMRemoteDrive::REMOTE_DRIVE_IS_FLOPPY);
    lib.disconnect();
}

TEST_F(FacadeAppliance, ServerDisconnectIsReportedNotActedOn) {
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The disconnect notice is reported and recorded: reason 6 and timeout 3 land in the session
    // status, but the session keeps running and stays connected.
    ASSERT_TRUE(app.send("disconnect", "[6, false, 3, \"kvm\"]"));
    // Packets are handled in order: once the heartbeat is answered, the
    // disconnect has been handled.
    ASSERT_TRUE(app.send("heartbeat"));
    ASSERT_TRUE(app.waitFor("Heartbeat"));
    // The whole of stdout while the notice is handled is this single line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Disconnect due to KVM lock\n");
    std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
    EXPECT_EQ(st->getDisconnectReason(), 6);
    EXPECT_EQ(st->getDisconnectTimeout(), 3);
    EXPECT_EQ(lib.isSessionRunning(), 1);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_CONNECTED);
    lib.disconnect();
}

TEST_F(FacadeAppliance, ServerReleasingTheLastDriveEndsTheSession) {
    twtest::TempDir dir;
    // 2048 * 8 bytes, which is 16384, is written as the image mapped to remote drive 0.
    twtest::writeFile(dir.file("cd.iso"), std::string(2048 * 8, 'c'));
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    MapImage(lib, dir.file("cd.iso"), 0);
    testing::internal::CaptureStdout();
    // The appliance releases remote drive 0, the only mapping, and the library answers with a
    // VDiskRelease for drive 0.
    ASSERT_TRUE(app.send("server_release", "[0]"));
    Record release;
    ASSERT_TRUE(app.waitFor("VDiskRelease", &release));
    EXPECT_EQ(release.param, 0);
    // The session ends by itself, on its own receive thread.
    lib.waitWhileSessionRunning();
    EXPECT_EQ(lib.isSessionRunning(), 0);
    // Waits up to 10 seconds for the appliance to see the connection close.
    EXPECT_TRUE(app.waitFor("close", nullptr, 1, 10, "event"));
    const std::string out = testing::internal::GetCapturedStdout();
    // The messages must appear in this order: the image's release, then the release of all media,
    // then termination.
    EXPECT_NE(out.find("\n" + dir.file("cd.iso") + " Released.\n\nAll Virtual Media Released.\nTerminating.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    // The facade connects again with a fresh session.
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lib.isSessionRunning(), 1);
    // A second LoginMessage proves the new connect reached the appliance.
    EXPECT_TRUE(app.waitFor("LoginMessage", nullptr, 2));
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
}

TEST_F(FacadeAppliance, DisconnectReleasesMappedDrivesBeforeClosing) {
    twtest::TempDir dir;
    // Two images, of 16384 and 8192 bytes, are mapped to remote drives 0 and 2 below.
    twtest::writeFile(dir.file("a.iso"), std::string(2048 * 8, 'a'));
    twtest::writeFile(dir.file("b.img"), std::string(512 * 16, 'b'));
    ApplianceProcess app("{\"drives\": [[2, 0], [4, 0], [1, 0]]}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    ASSERT_EQ(lib.requestRemoteDriveList(), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    MapImage(lib, dir.file("a.iso"), 0);
    MapImage(lib, dir.file("b.img"), 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    // Disconnect prints exactly this, once for all mapped drives.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nAll drives released.\n");
    ASSERT_TRUE(app.waitFor("close", nullptr, 1, 10, "event"));
    std::vector<Record> rs = app.records();
    // The close is known to be recorded from the waitFor above, so closed is a real index. Both
    // releases must come before it.
    const int closed = IndexOf(rs, "event", "close");
    const int first = IndexOf(rs, "in", "VDiskRelease", 0);
    const int second = IndexOf(rs, "in", "VDiskRelease", 2);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_LT(first, closed);
    EXPECT_LT(second, closed);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
}

TEST_F(FacadeAppliance, ServerHeartbeatsAreAnswered) {
    // Real time: the client's own heartbeat is 10 s away, and every answer
    // moves it further.
    ClockScale real(1.0);
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(app.send("heartbeat"));
        Record hb;
        // Waiting for the i-th answer means each round needs a new answer, not one already
        // counted.
        ASSERT_TRUE(app.waitFor("Heartbeat", &hb, i));
        // Session-layer framing: the server speaks TUVO 1.3 and negotiated a timeout.
        EXPECT_EQ(hb.text("magic"), "TUVO");
    }
    EXPECT_EQ(app.received("Heartbeat").size(), 3u);
    lib.disconnect();
}

TEST_F(FacadeAppliance, IdleSessionsSendHeartbeats) {
    // At a scale of 0.02 with a 500-second connect timeout, a second client heartbeat must arrive
    // within 20 seconds. The appliance never sends one first.
    ClockScale fast(0.02);
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    s.setConnectTimeout(500);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(app.waitFor("Heartbeat", nullptr, 2, 20));
    lib.disconnect();
}

TEST_F(FacadeAppliance, ADeadConnectionEndsTheSession) {
    ClockScale fast(0.01);
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    s.setConnectTimeout(2000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    // Dropping the connection leaves detection to the library, and waitWhileSessionRunning blocks
    // until the session has ended.
    ASSERT_TRUE(app.drop());
    lib.waitWhileSessionRunning();
    const std::string out = testing::internal::GetCapturedStdout();
    // The failed read logs this line, whichever watcher reports last.
    EXPECT_NE(out.find("Error: Socket Closed by peer reading header.\n"), std::string::npos) << out;
    EXPECT_EQ(lib.isSessionRunning(), 0);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
    ASSERT_TRUE(st);
    // Two watchers see a dead connection about 30 library seconds after it
    // died: the 31st failed read (reason 999) and the silence check (a server
    // timeout, 7). Which reports last depends on the scheduler; either is true.
    const int reason = st->getDisconnectReason();
    EXPECT_TRUE(reason == 999 || reason == VMSessionStatus::REASON_SERVER_TIMEOUT) << reason;
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
}

// A connection the server has closed cannot recover: the session ends at
// its first failed read (reason 999), not after a run of one-second retries.
TEST_F(FacadeAppliance, AClosedConnectionEndsTheSessionAtOnce) {
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    twtest::LogSandbox log(3);  // after the library's own look at the log settings
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    ASSERT_TRUE(app.drop());
    lib.waitWhileSessionRunning();
    testing::internal::GetCapturedStdout();
    std::unique_ptr<VMSessionStatus> st(lib.getSessionStatus());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->getDisconnectReason(), 999);
    const std::string text = log.logText();
    size_t failedReads = 0;
    // Counts every "const Exception: " in the log, one per failed read. A count of 1 means the
    // closed connection was read once and never again.
    for (size_t at = text.find("const Exception: "); at != std::string::npos; at = text.find("const Exception: ", at + 1))
        ++failedReads;
    EXPECT_EQ(failedReads, 1u) << "reads tried again on a closed connection";
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
}

TEST_F(FacadeAppliance, ConnectAndDisconnectRules) {
    ApplianceProcess app("{}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    // A second connect leaves the running session alone.
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_INVALID_STATE);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_CONNECTED);
    EXPECT_EQ(lib.isSessionRunning(), 1);
    // With a session running, cancelConnect has nothing to cancel and returns API_INVALID_STATE.
    EXPECT_EQ(lib.cancelConnect(), VMConstants::API_INVALID_STATE);
    // Two disconnects at once: one teardown, both return when it is done.
    std::atomic<int> results{0};
    // Each disconnect that returns API_SUCCESS adds one, so 2 means both calls succeeded.
    std::thread other([&] { results += lib.disconnect() == VMConstants::API_SUCCESS; });
    results += lib.disconnect() == VMConstants::API_SUCCESS;
    other.join();
    EXPECT_EQ(results.load(), 2);
    EXPECT_EQ(lib.isSessionRunning(), 0);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    // The same facade connects again.
    EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_SUCCESS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(app.waitFor("LoginMessage", nullptr, 2));
    lib.disconnect();
}

TEST_F(FacadeAppliance, CertificateQuestionAnsweredByTheApplication) {
    struct {
        int answer;
        int result;
    } cases[] = {{0, VMConstants::API_SUCCESS}, {2, VMConstants::API_CANCELLED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        {
            std::lock_guard<std::mutex> lock(g_codesMutex);
            g_codes.clear();
        }
        g_certAnswer = c.answer;
        // Capabilities 8, the same value Json uses for tls, brings the certificate question that
        // the callback answers.
        ApplianceProcess app("{\"capabilities\": 8}");
        RP_VMAPI_LIB lib;
        VMConnectionInfo s = FacadeSettings(app.port(), VMConnectionInfo::VM_STYLE_DEFAULT);
        testing::internal::CaptureStdout();
        EXPECT_EQ(lib.connect(&s, &CertAnsweringCallback), c.result);
        testing::internal::GetCapturedStdout();
        std::vector<int> codes = Codes();
        EXPECT_NE(std::find(codes.begin(), codes.end(), VMConstants::CERTIFICATE_RETURNED), codes.end());
        // Certificate information, with a subject, remains available after either answer.
        ASSERT_NE(lib.getCertificateInfo(), nullptr);
        EXPECT_NE(lib.getCertificateInfo()->getSubject(), nullptr);
        if (c.result == VMConstants::API_SUCCESS) {
            EXPECT_TRUE(app.waitFor("LoginMessage"));
        } else {
            // A refused certificate closes the session once, before any login is sent.
            EXPECT_EQ(std::count(codes.begin(), codes.end(), VMConstants::SESSION_CLOSED), 1);
            EXPECT_TRUE(app.received("LoginMessage").empty());
        }
        lib.disconnect();
    }
}

TEST_F(FacadeAppliance, DisconnectDuringALoginWaitEndsBoth) {
    ApplianceProcess app("{\"answer_login\": false}");
    RP_VMAPI_LIB lib;
    VMConnectionInfo s = FacadeSettings(app.port());
    s.setConnectTimeout(400);  // far beyond the test: only the disconnect can end the wait
    testing::internal::CaptureStdout();
    std::atomic<int> result{0};
    // Without a callback, connect blocks until the login is answered, so it runs on its own thread
    // while this one disconnects.
    std::thread connecting([&] { result = lib.connect(&s, nullptr); });
    // Once the login has reached the appliance, the connect is waiting for its answer when
    // disconnect begins.
    ASSERT_TRUE(app.waitFor("LoginMessage"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    connecting.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testing::internal::GetCapturedStdout();
    // 400 seconds at a scale of 0.25 is 100 seconds; returning within 30 shows the disconnect, not
    // the timeout, ended the wait.
    EXPECT_LT(took, 30.0);
    EXPECT_NE(result.load(), VMConstants::API_SUCCESS);
    EXPECT_EQ(lib.isSessionRunning(), 0);
    EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
    EXPECT_TRUE(app.waitFor("close", nullptr, 1, 10, "event"));
}
