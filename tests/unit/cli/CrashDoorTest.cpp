// A crash signal ends the process without releases; a CD tray it locked must
// not stay locked behind it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "SignalHandler.h"
#include "device/VMIO.h"
#include "fakes/FakeDevicePlatform.h"

namespace {

// Says on stderr which door calls reach the drive (write(2) is safe in the
// handler; the fake's own bookkeeping takes a lock).
class DoorReportingPlatform : public FakeDevicePlatform {
public:
    int cdromLockDoor(intptr_t h, bool lock) override {
        if (lock) return FakeDevicePlatform::cdromLockDoor(h, lock);
        static const char msg[] = "door unlocked\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        return 0;
    }
};

[[noreturn]] void crashWithLockedTray(int sig, bool unlockFirst) {
    dup2(2, 1);
    static DoorReportingPlatform fake;
    fake.addDisk("/fake/sr0", 11, 0, 100 * 2048, 2048);
    VMIO::setPlatform(&fake);
    InstallSignalHandling();
    const VMIO::Handle h = VMIO::OpenDevice(L"/fake/sr0", false);
    if (h == VMIO::INVALID_HANDLE || !VMIO::LockCD(h)) _exit(5);
    if (unlockFirst) {
        VMIO::UnlockCD(h);
        static const char msg[] = "released\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
    }
    raise(sig);
    _exit(7);
}

class CrashDoorTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashDoorTest, CrashSignalsUnlockTheTray) {
    for (int sig : {SIGABRT, SIGILL, SIGSEGV}) {
        EXPECT_EXIT(crashWithLockedTray(sig, false), testing::ExitedWithCode(1), "door unlocked\n\nTerminating\n")
            << sig;
    }
    // Unlocked once by the release: the crash has nothing left to unlock.
    EXPECT_EXIT(crashWithLockedTray(SIGSEGV, true), testing::ExitedWithCode(1),
                "door unlocked\nreleased\n\nTerminating\n$");
}

}  // namespace
