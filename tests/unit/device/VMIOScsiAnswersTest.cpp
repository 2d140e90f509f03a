// VMIO against a drive that answers as real ones do: one-time unit
// attentions, a drive becoming ready, errors the drive recovered from, and
// the door of a CD drive on every path that ends its use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "device/VMIO.h"
#include "fakes/FakeDevicePlatform.h"
#include "platform/Clock.h"
#include "support/TempDir.h"

using Disk = FakeDevicePlatform::Disk;
using Answer = FakeDevicePlatform::Answer;

namespace {

constexpr uint8_t kTur = 0x00, kRead10 = 0x28, kWrite10 = 0x2A, kToc = 0x43, kCapacity = 0x25;

// Counts door calls on every handle, fake or not.
class DoorCountingPlatform : public FakeDevicePlatform {
public:
    std::atomic<int> doorCalls{0};
    int cdromLockDoor(intptr_t h, bool lock) override {
        doorCalls.fetch_add(1);
        return FakeDevicePlatform::cdromLockDoor(h, lock);
    }
};

struct ScsiFixture : ::testing::Test {
    DoorCountingPlatform fake;
    std::unique_ptr<ScopedPlatform> use;
    double savedScale = tw::Clock::scale();
    void SetUp() override {
        tw::Clock::setScale(0.01);  // the waits for a drive becoming ready
        use = std::make_unique<ScopedPlatform>(fake);
    }
    void TearDown() override {
        use.reset();
        tw::Clock::setScale(savedScale);
        EXPECT_EQ(fake.openHandles(), 0) << "a handle was left open";
    }
};

enum class Op { Probe, Read, Write, CdCapacity, CdToc };

}  // namespace

// What one command's answers come to. A unit attention and "becoming ready"
// are asked again a few times, but a medium change on a block transfer
// fails it; an error the drive recovered from, or GOOD with sense data, is a
// success; anything else fails at once.
TEST_F(ScsiFixture, AnswersOfTheDrive) {
    struct Row {
        const char* what;
        bool cd;
        std::vector<Answer> script;
        Op op;
        int expect;       // Probe: has media; Read/Write: bytes; CdCapacity: blocks; CdToc: length
        uint8_t countOp;  // commands with this code ...
        size_t count;     // ... sent
    };
    Answer residual = Answer::recovered(kRead10);
    residual.residual = 1024;
    Answer hostError{kRead10, 0x00, 0x07, 0x00};  // DID_ERROR from the host adapter
    const Row rows[] = {
        {"probe: power-on attention", false, {Answer::unitAttention(kTur)}, Op::Probe, 1, kTur, 2},
        {"probe: reset then medium changed", false,
         {Answer::unitAttention(kTur, 0x29), Answer::unitAttention(kTur, 0x28)}, Op::Probe, 1, kTur, 3},
        {"probe: becoming ready", false, {Answer::becomingReady(kTur), Answer::becomingReady(kTur)}, Op::Probe, 1,
         kTur, 3},
        {"probe: attentions without end", false,
         std::vector<Answer>(8, Answer::unitAttention(kTur)), Op::Probe, 0, kTur, 5},
        {"probe: medium not present", false, {{kTur, 0x02, 0, 0x08, 0x2, 0x3A, 0x00}}, Op::Probe, 0, kTur, 1},
        {"read: attention on the media check", false, {Answer::unitAttention(kTur)}, Op::Read, 8192, kRead10, 1},
        {"read: attention on READ(10)", false, {Answer::unitAttention(kRead10)}, Op::Read, 8192, kRead10, 2},
        // A mapped medium's change is never read or written past.
        {"read: medium changed on the media check", false, {Answer::unitAttention(kTur, 0x28)}, Op::Read, 0, kRead10,
         0},
        {"read: medium changed on READ(10)", false, {Answer::unitAttention(kRead10, 0x28)}, Op::Read, 0, kRead10, 1},
        {"write: medium changed on WRITE(10)", false, {Answer::unitAttention(kWrite10, 0x28)}, Op::Write, 0, kWrite10,
         1},
        {"read: becoming ready", false, {Answer::becomingReady(kRead10)}, Op::Read, 8192, kRead10, 2},
        {"read: recovered error", false, {Answer::recovered(kRead10)}, Op::Read, 8192, kRead10, 1},
        {"read: GOOD with sense data", false, {Answer::goodWithSense(kRead10)}, Op::Read, 8192, kRead10, 1},
        {"read: recovered with a residual", false, {residual}, Op::Read, 8192 - 1024, kRead10, 1},
        {"read: medium error", false, {Answer::mediumError(kRead10)}, Op::Read, 0, kRead10, 1},
        {"read: host adapter error", false, {hostError}, Op::Read, 0, kRead10, 1},
        {"write: attention on WRITE(10)", false, {Answer::unitAttention(kWrite10)}, Op::Write, 8192, kWrite10, 2},
        {"write: recovered error", false, {Answer::recovered(kWrite10)}, Op::Write, 8192, kWrite10, 1},
        {"write: medium error", false, {Answer::mediumError(kWrite10)}, Op::Write, 0, kWrite10, 1},
        {"cd: attention on READ CAPACITY", true, {Answer::unitAttention(kCapacity)}, Op::CdCapacity, 100, kCapacity,
         2},
        {"cd: attention on READ TOC", true, {Answer::unitAttention(kToc)}, Op::CdToc, 20, kToc, 2},
        {"cd: read with an attention", true, {Answer::unitAttention(kRead10)}, Op::Read, 8192, kRead10, 2},
    };
    unsigned minor = 16;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = "/fake/dev" + std::to_string(minor);
        Disk& d = r.cd ? fake.addDisk(path, 11, minor, 100 * 2048, 2048) : fake.addDisk(path, 8, minor, 8 << 20);
        minor += 16;
        d.usb = !r.cd;
        for (size_t i = 0; i < d.data.size(); ++i) d.data[i] = uint8_t(i / 512 + 1);
        const std::wstring w(path.begin(), path.end());
        fake.clearCdbLog();
        fake.addAnswers(d, r.script);
        int got = -1;
        std::vector<uint8_t> buf(8192, 0);
        switch (r.op) {
            case Op::Probe: {
                int media = 0;
                VMIO::Capacity cap;
                const int type = VMIO::GetLocalDriveType(w.c_str(), &cap, &media);
                if (r.expect) {
                    EXPECT_EQ(type, 1);
                }
                got = media;
                break;
            }
            case Op::Read:
            case Op::Write: {
                VMIO::Handle h = VMIO::OpenDevice(w.c_str(), true, r.op == Op::Write);
                ASSERT_NE(h, VMIO::INVALID_HANDLE);
                const uint32_t bs = d.blockSize;
                if (r.op == Op::Read) {
                    got = VMIO::ReadSectors(h, 8192, bs, 2, buf.data());
                    if (got > 0) {
                        EXPECT_EQ(0, std::memcmp(buf.data(), d.data.data() + 2 * bs, size_t(got)));
                    }
                } else {
                    std::vector<uint8_t> out(8192, 0xA5);
                    got = VMIO::WriteSectors(h, 8192, bs, 2, out.data());
                    if (got > 0) {
                        EXPECT_EQ(d.data[2 * bs + 8191], 0xA5);
                    }
                }
                VMIO::CloseDrive(h, true);
                break;
            }
            case Op::CdCapacity: {
                VMIO::Capacity cap;
                EXPECT_TRUE(VMIO::GetCdCapacity(w.c_str(), &cap));
                got = int(cap.blocks);
                break;
            }
            case Op::CdToc: {
                uint8_t toc[VMIO::TOC_BUFFER_BYTES];
                got = VMIO::GetCdToc(w.c_str(), toc);
                break;
            }
        }
        EXPECT_EQ(got, r.expect);
        EXPECT_EQ(fake.cdbs(r.countOp).size(), r.count);
        if (r.expect != 0) {
            EXPECT_EQ(fake.scriptLeft(d), 0u) << "answers left unasked";
        }
    }
}

// Only a CD/DVD drive has a door. One that was locked and not unlocked is
// unlocked by UnlockDoorsNow (the crash path); nothing else is touched, not
// even a handle number that was closed meanwhile.
TEST_F(ScsiFixture, Doors) {
    twtest::TempDir dir;
    const std::string image = dir.file("disc.iso");
    twtest::writeFile(image, std::string(2048 * 4, 'i'));
    const std::wstring wimage(image.begin(), image.end());
    Disk& cd = fake.addDisk("/fake/sr0", 11, 0, 100 * 2048, 2048);
    fake.addDisk("/fake/sdb", 8, 16, 8 << 20).usb = true;

    enum class Then { Nothing, Unlock, Close };
    struct Row {
        const char* what;
        std::wstring path;
        bool image;
        Then then;
        bool lockedBeforeCrash;
        int doorCalls;  // in all, crash path included
    } rows[] = {
        {"CD left locked", L"/fake/sr0", false, Then::Nothing, true, 2},
        {"CD unlocked before", L"/fake/sr0", false, Then::Unlock, false, 2},
        {"CD closed locked", L"/fake/sr0", false, Then::Close, true, 1},
        {"image", wimage, true, Then::Unlock, false, 0},
        {"USB stick", L"/fake/sdb", false, Then::Unlock, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake.doorCalls.store(0);
        cd.doorLocked = false;
        VMIO::Handle h = r.image ? VMIO::OpenFile(r.path.c_str(), false) : VMIO::OpenDevice(r.path.c_str(), false);
        ASSERT_NE(h, VMIO::INVALID_HANDLE);
        testing::internal::CaptureStdout();
        const bool door = !r.image && r.path == L"/fake/sr0";
        EXPECT_EQ(VMIO::LockCD(h), door);
        if (r.then == Then::Unlock) {
            EXPECT_EQ(VMIO::UnlockCD(h), door);
        }
        if (r.then == Then::Close) VMIO::CloseDrive(h, false);
        EXPECT_EQ(cd.doorLocked, r.lockedBeforeCrash);
        VMIO::UnlockDoorsNow();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no door error";
        if (r.then != Then::Close) {
            EXPECT_FALSE(cd.doorLocked);
            VMIO::CloseDrive(h, false);
        }
        EXPECT_EQ(fake.doorCalls.load(), r.doorCalls);
    }
}

// Another medium put in a stick or a CD/DVD drive between two reads on an
// open handle. However the change is first noticed (by the next read, or by
// a probe through another handle that takes the drive's one report of it),
// the change count of the device goes up; a read that meets the report
// reads nothing.
TEST_F(ScsiFixture, AnotherMediumIsCountedAndNeverRead) {
    struct Row {
        const char* what;
        bool cd;
        bool probeFirst;
    } rows[] = {
        {"stick, read", false, false},
        {"stick, probe first", false, true},
        {"CD, read", true, false},
        {"CD, probe first", true, true},
    };
    unsigned minor = 16;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = "/fake/dev" + std::to_string(minor);
        Disk& d = r.cd ? fake.addDisk(path, 11, minor, 100 * 2048, 2048) : fake.addDisk(path, 8, minor, 8 << 20);
        minor += 16;
        d.usb = !r.cd;
        std::fill(d.data.begin(), d.data.end(), uint8_t('o'));
        const std::wstring w(path.begin(), path.end());
        VMIO::Handle h = VMIO::OpenDevice(w.c_str(), false);
        ASSERT_NE(h, VMIO::INVALID_HANDLE);
        const uint32_t at = VMIO::MediaChangeCount(h);
        std::vector<uint8_t> buf(8192, 0);
        EXPECT_EQ(VMIO::ReadSectors(h, 8192, d.blockSize, 2, buf.data()), 8192);
        EXPECT_EQ(VMIO::MediaChangeCount(h), at);

        fake.changeMedium(d, std::vector<uint8_t>(d.data.size(), uint8_t('n')));
        if (r.probeFirst) {
            EXPECT_TRUE(VMIO::StorageCheckVerify(w.c_str())) << "a probe asks again";
        }
        std::fill(buf.begin(), buf.end(), 0);
        const int got = VMIO::ReadSectors(h, 8192, d.blockSize, 2, buf.data());
        EXPECT_EQ(VMIO::MediaChangeCount(h), at + 1);
        // After a probe the handle reads the new medium again: the count is
        // what tells its user.
        if (!r.probeFirst) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(std::count(buf.begin(), buf.end(), uint8_t('n')), 0) << "new medium read";
        }
        VMIO::CloseDrive(h, false);
    }
}
