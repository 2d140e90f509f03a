// The certificate question of a reconnection, against the fake appliance over
// TLS: the certificate the user accepted is not asked about again, another
// key under the same subject name is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/VMSessionStatus.h"
#include "facade/RP_VMAPI_LIB.h"
#include "session/ApplianceProcess.h"
#include "session/SessionTestSupport.h"
#include "session/ZELKSession.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

using namespace sessiontest;

namespace {

std::mutex g_mutex;
std::vector<int> g_codes;
std::atomic<RP_VMAPI_LIB*> g_answering{nullptr};
std::atomic<int> g_questions{0};

void AnsweringCallback(int code) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_codes.push_back(code);
    }
    if (code != VMConstants::CERTIFICATE_RETURNED) return;
    // The first question is answered "run once" at once; later ones are
    // left to the test.
    if (++g_questions != 1) return;
    if (RP_VMAPI_LIB* lib = g_answering.load())
        if (ZELKSession* session = lib->getSession()) session->setCertificateResponse(0);
}

bool HasCode(int code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::find(g_codes.begin(), g_codes.end(), code) != g_codes.end();
}

}  // namespace

TEST(ReconnectCertificate, OnlyTheAcceptedCertificateIsTakenWithoutAsking) {
    struct {
        const char* name;
        bool renew;  // the appliance presents another key under the same name
    } cases[] = {{"same certificate", false}, {"same subject, another key", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
        }
        g_questions = 0;
        ClockScale fast(0.02);
        ApplianceProcess app(
            "{\"factory\": \"reconnect:ReconnectingAppliance\", \"heartbeat_interval\": 0.2, \"capabilities\": 1544}");
        RP_VMAPI_LIB lib;
        g_answering = &lib;
        VMConnectionInfo s;
        s.setIpAddress("127.0.0.1");
        s.setPort(app.port());
        s.setUserId("admin");
        s.setPassword("secret");
        s.setVMStyle(VMConnectionInfo::VM_STYLE_DEFAULT);  // the application is asked
        s.setReconnectTimeout(60);
        s.setConnectTimeout(250);
        testing::internal::CaptureStdout();
        ASSERT_EQ(lib.connect(&s, &AnsweringCallback), VMConstants::API_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return lib.getConnectionStatus() == VMConstants::VMAPI_CONNECTED; }));
        ZELKSession* session = lib.getSession();
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value(); }));
        ASSERT_EQ(g_questions.load(), 1);

        if (c.renew) {
            ASSERT_NE(app.command("{\"op\": \"renew_certificate\"}").find("\"ok\": true"), std::string::npos);
        }
        ASSERT_TRUE(app.drop());
        if (c.renew) {
            // Another certificate is asked about; nobody has answered yet:
            // the impostor gets nothing meanwhile.
            ASSERT_TRUE(Eventually([] { return g_questions.load() >= 2; }));
            EXPECT_FALSE(app.waitFor("LoginMessage", nullptr, 2, 2.0));
            session->setCertificateResponse(2);
        }
        // The certificate accepted "run once" holds for the reconnection:
        // nobody is asked, nobody has to answer.
        ASSERT_TRUE(Eventually([] { return HasCode(VMSessionStatus::RECONNECT_COMPLETED) ||
                                           HasCode(VMSessionStatus::RECONNECT_FAILED); }, 60000));
        std::vector<Record> logins = app.received("LoginMessage");
        if (!c.renew) {
            EXPECT_EQ(g_questions.load(), 1);
            EXPECT_TRUE(HasCode(VMSessionStatus::RECONNECT_COMPLETED));
            ASSERT_EQ(logins.size(), 2u);
            EXPECT_EQ(logins[1].text("user"), "otpuser");
            // And for the next one too.
            ASSERT_TRUE(app.waitFor("tls", nullptr, 2, 30, "event"));
            ASSERT_TRUE(app.drop());
            EXPECT_TRUE(app.waitFor("LoginMessage", nullptr, 3, 60));
            EXPECT_EQ(g_questions.load(), 1);
        } else {
            // The impostor never received the one-time pair.
            EXPECT_TRUE(HasCode(VMSessionStatus::RECONNECT_FAILED));
            EXPECT_EQ(logins.size(), 1u);
        }
        lib.disconnect();
        g_answering = nullptr;
        testing::internal::GetCapturedStdout();
    }
}

// A FIFO left in the trust directory holds up neither a connect nor a
// reconnection, and disconnect ends either within its bound.
TEST(ReconnectCertificate, AFifoInTheTrustDirectoryHoldsUpNothing) {
    twtest::TempDir trust;
    const std::string fifo = trust.path() + "/stale.pem";
    // Lets a reader blocked on the FIFO go, so that a failing test can end.
    const auto release = [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    const auto settings = [&](int port) {
        VMConnectionInfo s;
        s.setIpAddress("127.0.0.1");
        s.setPort(port);
        s.setUserId("admin");
        s.setPassword("secret");
        s.setVMStyle(VMConnectionInfo::VM_STYLE_DEFAULT);  // the application is asked
        s.setReconnectTimeout(60);
        s.setConnectTimeout(250);
        s.setCertPath(trust.path().c_str());
        return s;
    };
    ClockScale fast(0.02);
    const std::string json =
        "{\"factory\": \"reconnect:ReconnectingAppliance\", \"heartbeat_interval\": 0.2, \"capabilities\": 1544}";

    {
        SCOPED_TRACE("connect, question left open");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        g_questions = 2;  // nobody answers
        ApplianceProcess app(json);
        RP_VMAPI_LIB lib;
        VMConnectionInfo s = settings(app.port());
        testing::internal::CaptureStdout();
        auto connect = std::async(std::launch::async, [&] { return lib.connect(&s, &AnsweringCallback); });
        const bool asked = Eventually([] { return g_questions.load() >= 3; }, 20000);
        EXPECT_TRUE(asked) << "the connect never reached the question";
        if (!asked) release();
        EXPECT_EQ(lib.disconnect(), VMConstants::API_SUCCESS);
        EXPECT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (connect.wait_for(std::chrono::seconds(0)) != std::future_status::ready) release();
        EXPECT_NE(connect.get(), VMConstants::API_SUCCESS);
        EXPECT_TRUE(app.received("LoginMessage").empty());
        testing::internal::GetCapturedStdout();
        ::unlink(fifo.c_str());
    }
    {
        SCOPED_TRACE("reconnection");
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
        }
        g_questions = 0;
        ApplianceProcess app(json);
        RP_VMAPI_LIB lib;
        g_answering = &lib;
        VMConnectionInfo s = settings(app.port());
        testing::internal::CaptureStdout();
        ASSERT_EQ(lib.connect(&s, &AnsweringCallback), VMConstants::API_SUCCESS);
        ZELKSession* session = lib.getSession();
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(Eventually([&] { return session->getOTPPassword().has_value(); }));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_TRUE(app.drop());
        const bool ended = Eventually([] { return HasCode(VMSessionStatus::RECONNECT_COMPLETED) ||
                                                  HasCode(VMSessionStatus::RECONNECT_FAILED); }, 30000);
        if (!ended) release();
        EXPECT_TRUE(HasCode(VMSessionStatus::RECONNECT_COMPLETED));
        auto disconnect = std::async(std::launch::async, [&] { return lib.disconnect(); });
        EXPECT_EQ(disconnect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (disconnect.wait_for(std::chrono::seconds(0)) != std::future_status::ready) release();
        EXPECT_EQ(disconnect.get(), VMConstants::API_SUCCESS);
        g_answering = nullptr;
        testing::internal::GetCapturedStdout();
    }
}
