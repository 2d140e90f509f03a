// Whole command-line runs serving a USB stick that answers as real drives
// do, and runs the server ends: what the server's reads get, the lines
// printed and the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MOSKA.h"
#include "facade/FacadeTestSupport.h"
#include "fakes/FakeDevicePlatform.h"
#include "platform/Clock.h"
#include "session/ApplianceProcess.h"
#include "support/Argv.h"
#include "support/TempDir.h"

namespace {

using Answer = FakeDevicePlatform::Answer;
constexpr uint8_t kTur = 0x00, kRead10 = 0x28;
constexpr int kStickId = 1;  // its place in the appliance's list

struct FastClock {
    FastClock() { tw::Clock::setScale(0.01); }
    ~FastClock() { tw::Clock::setScale(1.0); }
};

// A fake USB stick behind the device layer, an appliance with a CD and a
// removable drive, and the command line that serves the stick to it.
struct StickRun {
    FakeDevicePlatform fake;
    FakeDevicePlatform::Disk& stick = fake.addDisk("/fake/stick", 8, 16, 8 << 20);
    ScopedPlatform use{fake};
    sessiontest::ApplianceProcess app{"{\"drives\": [[2, 0], [1, 0]]}"};
    twtest::Argv a{"Tarnwick", "-a", "127.0.0.1", "-o", std::to_string(app.port()), "-u", "u", "-p", "p", "-r",
                   "/fake/stick"};
    StickRun() { stick.usb = true; }
};

enum class Server { Reads, MalformedHeaders };

struct RunCase {
    const char* what;
    std::vector<Answer> script;  // the stick's answers, from the probe on
    Server server;
    int readStatus;              // of every read (Reads)
    bool endsByItself;           // else Ctrl-C ends it
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    int exitStatus;
};

}  // namespace

TEST(DriveRun, WhatTheServerAndTheUserSee) {
    const std::vector<Answer> oneTime = {
        Answer::unitAttention(kTur, 0x29), Answer::unitAttention(kTur, 0x28),  // the probe's, and the first read's
        Answer::unitAttention(kRead10, 0x28), Answer::becomingReady(kRead10), Answer::recovered(kRead10),
        Answer::goodWithSense(kRead10)};
    const std::vector<Answer> broken(40, Answer::mediumError(kRead10));
    const std::string ends = "Stopping due to errors\n";
    const RunCase cases[] = {
        {"one-time conditions of a present stick", oneTime, Server::Reads, 0, false, {"Mapped Removable!\n"},
         {"no media", "drive error", ends}, 0},
        {"a medium error", broken, Server::Reads, 2, true,
         {"Mapped Removable!\n", "Exiting due to drive error\n", ends}, {}, 1},
        {"malformed headers from a connected server", {}, Server::MalformedHeaders, 0, true,
         {"\nThe server sent malformed packets\n" + ends}, {"Connection to the server was lost"}, 1},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        FastClock fast;
        StickRun r;
        FakeDevicePlatform& fake = r.fake;
        FakeDevicePlatform::Disk& stick = r.stick;
        sessiontest::ApplianceProcess& app = r.app;
        twtest::Argv& a = r.a;
        for (size_t i = 0; i < stick.data.size(); ++i) stick.data[i] = uint8_t(i / 512 * 7 + 1);
        fake.addAnswers(stick, c.script);
        testing::internal::CaptureStdout();
        int status = -1;
        bool ended = false;
        {
            MOSKA m(a.argc(), a.argv());
            std::thread run([&m] { m.run(); });
            if (app.waitFor("VDiskRequest2", nullptr, 1, 20)) {
                if (c.server == Server::Reads) {
                    for (int start : {0, 100, 2000}) {
                        const std::pair<std::string, int> r = facadetest::ReadBlocks(app, kStickId, start, 16, 20);
                        EXPECT_EQ(r.second, c.readStatus) << start;
                        if (c.readStatus == 0) {
                            EXPECT_TRUE(r.first == std::string(stick.data.begin() + start * 512,
                                                               stick.data.begin() + (start + 16) * 512))
                                << start;
                        }
                        if (r.second != 0) break;
                    }
                } else {
                    for (int i = 0; i < 31; ++i) app.command("{\"op\": \"send_malformed\", \"args\": [\"short_length\"]}");
                }
                ended = c.endsByItself && app.waitFor("VDiskRelease", nullptr, 1, 20);
            }
            if (!ended) MOSKA::terminateInstance();  // what Ctrl-C does; never leaves the run waiting
            run.join();
            status = m.exitStatus();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ended, c.endsByItself) << out;
        // Each expected line stands on a line of its own (grep -x finds it).
        for (const std::string& line : c.lines) {
            const size_t at = out.find(line);
            EXPECT_NE(at, std::string::npos) << line << "\n" << out;
            if (at != std::string::npos) {
                EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << line << "\n" << out;
            }
        }
        for (const std::string& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        EXPECT_EQ(status, c.exitStatus) << out;
        if (c.server == Server::Reads && c.readStatus == 0) {
            EXPECT_EQ(fake.scriptLeft(stick), 0u);
        }
    }
}

// Ctrl-C during a long read from a slow stick (each command takes half a
// second): the run ends within seconds, not after the whole read, and the
// server gets the release while it still listens.
TEST(DriveRun, CtrlCDoesNotWaitForASlowRead) {
    StickRun r;
    FakeDevicePlatform& fake = r.fake;
    FakeDevicePlatform::Disk& stick = r.stick;
    sessiontest::ApplianceProcess& app = r.app;
    twtest::Argv& a = r.a;
    testing::internal::CaptureStdout();
    double took = -1;
    int status = -1;
    size_t before = 0;  // READ(10)s of the probe
    {
        MOSKA m(a.argc(), a.argv());
        std::thread run([&m] { m.run(); });
        if (app.waitFor("VDiskRequest2", nullptr, 1, 20)) {
            stick.commandDelayMs = 500;
            before = fake.cdbs(kRead10).size();
            // 2 MiB: 64 commands of 32 KiB.
            app.command("{\"op\": \"send_read\", \"args\": [1, 0, 4096, 4096]}");
            for (int i = 0; i < 400 && fake.cdbs(kRead10).size() < before + 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto start = std::chrono::steady_clock::now();
        MOSKA::terminateInstance();
        run.join();
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        status = m.exitStatus();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(fake.cdbs(kRead10).size(), before + 2) << out;
    EXPECT_LT(fake.cdbs(kRead10).size(), before + 20) << "the read ran on after the stop";
    EXPECT_LT(took, 15.0) << out;
    EXPECT_TRUE(app.waitFor("VDiskRelease", nullptr, 1, 5)) << out;
    EXPECT_EQ(status, 0) << out;
}
