// Settings no login packet can carry: the connect fails at once, sending
// nothing, instead of waiting out the connect timeout for an answer that
// cannot come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ApplianceProcess.h"
#include "api/VMConnectionInfo.h"
#include "api/VMConstants.h"
#include "facade/RP_VMAPI_LIB.h"
#include "session/FacadeSettings.h"

using namespace sessiontest;

// The applianceId field is optional: nullptr leaves whatever id FacadeSettings gave, so the
// user-length case differs from a normal connect only in its user and appliance version.
TEST(LoginNotBuilt, FailsAtOnceWithoutSendingIt) {
    struct Case {
        const char* what;
        const char* appliance;
        std::string user;
        const char* applianceId;
    } cases[] = {
        {"appliance id that is not hex", "{}", "admin", "not-hex-at-all!!"},
        {"appliance id of the wrong length", "{}", "admin", "0123"},
        {"96-character user for version 1.13", "{\"zelk_minor\": 13}", std::string(96, 'u'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ApplianceProcess app(c.appliance);
        RP_VMAPI_LIB lib;
        VMConnectionInfo s = FacadeSettings(app.port());
        s.setConnectTimeout(40);
        s.setUserId(c.user.c_str());
        if (c.applianceId != nullptr) s.setApplianceID(c.applianceId);
        // Library output is captured only to keep it out of the test log; it is discarded at the
        // GetCapturedStdout call, which must run before the next case captures again.
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lib.connect(&s, nullptr), VMConstants::API_ERROR);
        // The steady clock is monotonic, so a system-time change cannot push took across the
        // 10-second bound checked below.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        testing::internal::GetCapturedStdout();
        EXPECT_LT(took, 10.0);
        EXPECT_EQ(lib.getConnectionStatus(), VMConstants::VMAPI_DISCONNECTED);
        EXPECT_EQ(lib.isSessionRunning(), 0);
        // An empty LoginMessage list is the proof that the failure came before sending anything.
        EXPECT_TRUE(app.received("LoginMessage").empty());
        // Disconnect must still succeed on a session that never got past the login build.
        EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
    }
}
