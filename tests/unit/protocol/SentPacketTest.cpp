/*
 * Checks outgoing packets against golden byte images. Each case builds a packet through its
 * setters; the test compares the name, getLength and the hex of serialize with the expected frame.
 * Further tests pin the appliance id parsing and errors of LoginMessage, and its credential length
 * limits. Those checks run when the setters are called, so errors reach the caller before
 * serialization.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/SessionError.h"
#include "PacketTestUtil.h"
#include "protocol/ClientStatusMessage.h"
#include "protocol/GetVDiskInfo.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginCertificateMessage.h"
#include "protocol/LoginMessage.h"
#include "protocol/OTPRequest.h"
#include "protocol/PreemptResponse.h"
#include "protocol/RandomLoginMessage.h"
#include "protocol/ReadResponse.h"
#include "protocol/ServerImageDelete.h"
#include "protocol/SessionClose.h"
#include "protocol/SessionIdRequest.h"
#include "protocol/SessionRequest.h"
#include "protocol/SessionRequestEx.h"
#include "protocol/VDiskAlternateTocData.h"
#include "protocol/VDiskRelease.h"
#include "protocol/VDiskRequest.h"
#include "protocol/VDiskRequest2.h"

namespace {

// Fixed 32-byte random field, 0xA0 through 0xBF, so frames that carry it have stable golden bytes.
std::vector<uint8_t> Random32() {
    std::vector<uint8_t> r;
    for (int i = 0; i < 32; ++i) r.push_back(uint8_t(0xA0 + i));
    return r;
}

// 20 bytes of table-of-contents data used as map request payload; its length 0x14 appears in the
// expected header fields.
const std::string kToc = "00 12 01 01 00 14 01 00 00 00 00 00 00 14 AA 00 00 11 76 E0";

// Expected 0x0100 login: 153 bytes with the given body patches.
std::vector<uint8_t> FixedLogin(const std::string& user, const std::string& auth, const std::vector<uint8_t>& rip,
                                uint8_t port, uint8_t channel, uint8_t preempt) {
    // Header for type 0x0100 with length 0x99 = 153. The body is zero-filled and then patched at
    // fixed offsets.
    std::vector<uint8_t> p = Hex("5A 45 4C 4B 00 00 00 99 01 00 00 00");
    p.resize(153, 0);
    // User length at byte 12 and the user from byte 13. The auth field starts at 109, which leaves
    // room for 96 bytes of user.
    p[12] = uint8_t(user.size());
    std::copy(user.begin(), user.end(), p.begin() + 13);
    // Password field at 109 to 140 (32 bytes), appliance id at 141 to 148, then port, channel, one
    // zero byte and preempt at 152.
    std::copy(auth.begin(), auth.end(), p.begin() + 109);
    std::copy(rip.begin(), rip.end(), p.begin() + 141);
    p[149] = port;
    p[150] = channel;
    p[152] = preempt;
    return p;
}

// One sent case: a label, a factory for the packet, the name getName must return and the full
// expected frame.
struct SentCase {
    const char* what;
    std::function<std::unique_ptr<ZELKPacket>()> make;
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<SentCase> SentCases() {
    // A 40-byte password, longer than the 32-byte field of the fixed 0x0100 login.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::vector<uint8_t> rip = Hex("01 23 45 67 89 AB CD EF");
    return {
        {"session request, first connection",
         [] {
             auto p = std::make_unique<SessionRequest>();
             auto r = Random32();
             // 0x060D appears as bytes 06 0D, followed by the random length 0x20 and the 32 random
             // bytes.
             p->setCapabilities(0x060D);
             p->setRandom(r.data(), 32);
             return p;
         },
         "Session Request",
         Cat(Cat(Hex("54 55 56 4F 00 00 00 44 01 00 01 03 02 01 0E 00 00 00 06 0D 20"), Random32()),
             Hex("00 00 00 00 B4 00 00 00 00 00 00 00 00 00 00"))},
        {"session request extended, resumed session",
         [] {
             auto p = std::make_unique<SessionRequestEx>();
             auto r = Random32();
             // This variant also carries a version and a session id; 0x12345678 shows up near the
             // end of the frame.
             p->setCapabilities(0x0604);
             p->setVersion(1, 13);
             p->setRandom(r.data(), 32);
             p->setSessionId(0x12345678);
             return p;
         },
         "Session Request Extended",
         Cat(Cat(Hex("54 55 56 4F 00 00 00 44 01 01 00 00 02 01 0D 00 00 00 06 04 20"), Random32()),
             Hex("00 00 00 00 00 00 14 12 34 56 78 00 00 00 00"))},
        {"session id request, method 1", [] { return std::make_unique<SessionIdRequest>(1); }, "Session Id Request",
         Hex("54 55 56 4F 00 00 00 0C 01 02 00 00")},
        {"session id request, other methods", [] { return std::make_unique<SessionIdRequest>(0); },
         "Session Id Request", Hex("54 55 56 4F 00 00 00 10 01 02 00 00 00 00 00 01")},
        {"otp request", [] { return std::make_unique<OTPRequest>(); }, "OTP Request",
         Cat(Hex("54 55 56 4F 00 00 00 30 01 03 00 00 00 00 00 00 02"), std::vector<uint8_t>(31, 0))},
        {"session close without id", [] { return std::make_unique<SessionClose>(0xFFFFFFFFu); }, "Session Close",
         Hex("54 55 56 4F 00 00 00 10 01 FF 00 00 FF FF FF FF")},
        {"login 0x0104",
         [] {
             // 114 selects the variable layout, type 0x0104. Its body holds user length and
             // offset, password length and offset: 5 at 0x40 = 64 and 6 at 0x45 = 69, with user
             // and password packed from byte 64.
             auto p = std::make_unique<LoginMessage>(114);
             p->setCredentials("admin", "secret");
             return p;
         },
         "Login Request",
         Cat(Cat(Hex("5A 45 4C 4B 00 00 00 4B 01 04 00 00 00 05 00 40 00 06 00 45"), std::vector<uint8_t>(44, 0)),
             Bytes("adminsecret"))},
        {"login 0x0104 with appliance id, 40-byte password whole",
         [forty] {
             // Length 0x69 = 105 is 64 fixed bytes plus 1 for the user and all 40 for the
             // password, with no truncation in this layout.
             auto p = std::make_unique<LoginMessage>(200);
             p->setCredentials("u", forty.c_str());
             // The dash is dropped and the 16 hex digits become the 8 bytes 01 23 … EF.
             p->setRipId("01234567-89abcdef");
             // Only the low byte of each value is sent: 0x1234 gives port 0x34, and 7 stays 7.
             p->setAppliance(0x1234, 7);
             p->setPreempt(true);
             return p;
         },
         "Login Request",
         Cat(Cat(Cat(Cat(Hex("5A 45 4C 4B 00 00 00 69 01 04 00 00 00 01 00 40 00 28 00 41"),
                         std::vector<uint8_t>(32, 0)),
                     Hex("01 23 45 67 89 AB CD EF 34 07 00 01")),
                 Bytes("u")),
             Bytes(forty))},
        {"login 0x0100, password cut to 32 bytes",
         [forty] {
             // 113 selects the fixed 153-byte layout, type 0x0100, where the password keeps only
             // its first 32 bytes.
             auto p = std::make_unique<LoginMessage>(113);
             p->setCredentials("admin", forty.c_str());
             return p;
         },
         "Login Request", FixedLogin("admin", forty.substr(0, 32), std::vector<uint8_t>(8, 0), 0, 0, 0)},
        {"login 0x0100 with appliance id and preempt",
         [] {
             auto p = std::make_unique<LoginMessage>(113);
             p->setCredentials("root", "pw");
             // A leading dash is allowed; the bytes match rip.
             p->setRipId("-0123456789ABCDEF");
             // Low bytes only: 0x105 gives port 0x05, and 0x203 gives channel 0x03.
             p->setAppliance(0x105, 0x203);
             p->setPreempt(true);
             return p;
         },
         "Login Request", FixedLogin("root", "pw", rip, 0x05, 0x03, 1)},
        {"certificate login", [] { return std::make_unique<LoginCertificateMessage>(); }, "Certificate Login",
         Hex("5A 45 4C 4B 00 00 00 0C 01 01 00 00")},
        {"random login",
         [] { return std::make_unique<RandomLoginMessage>(0x11223344u, 0x55667788u, true); },
         "Random Number Login", Hex("5A 45 4C 4B 00 00 00 16 01 02 00 00 11 22 33 44 55 66 77 88 00 01")},
        {"preempt accepted", [] { return std::make_unique<PreemptResponse>(true); }, "PreemptResponse",
         Hex("5A 45 4C 4B 00 00 00 0D 01 20 00 00 34")},
        {"preempt refused", [] { return std::make_unique<PreemptResponse>(false); }, "PreemptResponse",
         Hex("5A 45 4C 4B 00 00 00 0D 01 20 00 00 00")},
        {"get vdisk info", [] { return std::make_unique<GetVDiskInfo>(); }, "Get VDisk Info",
         Hex("5A 45 4C 4B 00 00 00 0C 02 00 FF FF")},
        {"map cd with toc",
         [] {
             // The constructor argument becomes the header parameter (here 0). The frame carries
             // block size 2048 (00 00 08 00), count 0x1000, the read-only flag, then the data
             // length and the data.
             auto p = std::make_unique<VDiskRequest>(0);
             auto toc = Hex(kToc);
             p->setBlockSize(2048);
             p->setBlockCount(0x1000);
             p->setReadOnly(true);
             p->setData(int(toc.size()), toc.data());
             return p;
         },
         "Map Request", Cat(Hex("5A 45 4C 4B 00 00 00 2C 02 10 00 00 00 00 08 00 00 00 10 00 01 FF 00 14"), Hex(kToc))},
        {"map cd, negative data length keeps nothing",
         [] {
             auto p = std::make_unique<VDiskRequest>(2);
             uint8_t b = 1;
             p->setBlockSize(2048);
             // A negative length stores no data, so the length field is 0 and no payload follows.
             p->setData(-5, &b);
             return p;
         },
         "Map Request", Hex("5A 45 4C 4B 00 00 00 18 02 10 00 02 00 00 08 00 00 00 00 00 01 FF 00 00")},
        {"map floppy 2880 blocks, writable",
         [] {
             // Geometry 80, 2, 18 is sent as the last three bytes 50 02 12. With 80 × 2 × 18 =
             // 2880 blocks, this matches the block count.
             auto p = std::make_unique<VDiskRequest2>(1);
             p->setBlockSize(512);
             p->setBlockCount(2880);
             p->setReadOnly(false);
             p->setGeometry(80, 2, 18);
             return p;
         },
         "Map Request", Hex("5A 45 4C 4B 00 00 00 1A 02 11 00 01 00 00 02 00 00 00 0B 40 00 FF 00 50 02 12")},
        {"map removable 200 blocks, read-only",
         [] {
             // With no geometry set the last three bytes stay zero, and the read-only flag is 01.
             auto p = std::make_unique<VDiskRequest2>(3);
             p->setBlockSize(512);
             p->setBlockCount(200);
             p->setReadOnly(true);
             return p;
         },
         "Map Request", Hex("5A 45 4C 4B 00 00 00 1A 02 11 00 03 00 00 02 00 00 00 00 C8 01 C8 00 00 00 00")},
        {"release", [] { return std::make_unique<VDiskRelease>(3); }, "Disk Release",
         Hex("5A 45 4C 4B 00 00 00 0C 02 20 00 03")},
        {"read response",
         [] {
             auto p = std::make_unique<ReadResponse>(1);
             auto d = Hex("AA BB CC DD");
             // The block value and the setData block argument fill the two 4-byte fields before
             // the 4 data bytes.
             p->setBlockValue(1);
             // The data length is passed separately as the byte count; the frame grows from 20 to
             // 24 bytes.
             p->setData(1, d.data(), int(d.size()));
             return p;
         },
         "Read Response", Hex("5A 45 4C 4B 00 00 00 18 03 00 00 01 00 00 00 01 00 00 00 01 AA BB CC DD")},
        {"alternate toc data",
         [] {
             auto p = std::make_unique<VDiskAlternateTocData>(2);
             auto t = Hex("01 02 03");
             // Eleven zero bytes come before the data length 3 and the 3 TOC bytes, for a 27-byte
             // frame.
             p->setTocData(int(t.size()), t.data());
             return p;
         },
         "VDisk Alternate TOC Data",
         Hex("5A 45 4C 4B 00 00 00 1B 03 20 00 02 00 00 00 00 00 00 00 00 00 00 00 03 01 02 03")},
        {"heartbeat", [] { return std::make_unique<Heartbeat>(false); }, "Heartbeat",
         Hex("5A 45 4C 4B 00 00 00 0C 04 00 00 00")},
        {"flagged heartbeat", [] { return std::make_unique<Heartbeat>(true); }, "Heartbeat",
         Hex("54 55 56 4F 00 00 00 0C 04 00 00 00")},
        {"client status partial write", [] { return std::make_unique<ClientStatusMessage>(1, -1); }, "Client Status",
         Hex("5A 45 4C 4B 00 00 00 10 04 10 00 01 FF FF FF FF")},
        {"server image delete", [] { return std::make_unique<ServerImageDelete>(5); }, "ServerImageDelete",
         Hex("5A 45 4C 4B 00 00 00 0C 05 50 00 05")},
    };
}

// Comparing hex strings makes a failure show both frames side by side. The length is asserted
// first so getLength agrees with the serialized size.
TEST(SentPacketTest, EveryPacketMatchesItsGoldenBytes) {
    for (const SentCase& c : SentCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ZELKPacket> p = c.make();
        EXPECT_EQ(p->getName(), c.name);
        ASSERT_EQ(size_t(p->getLength()), c.bytes.size());
        EXPECT_EQ(ToHex(p->serialize()), ToHex(c.bytes));
    }
}

// Every accepted form must give the same 8 bytes at offsets 52 to 59, which hold the appliance id
// in the 0x0104 layout.
TEST(SentPacketTest, ApplianceIdDashMayStandAnywhere) {
    const auto expected = Hex("01 23 45 67 89 AB CD EF");
    for (const char* text : {"0123456789ABCDEF", "-0123456789ABCDEF", "0123456789ABCDEF-", "01234-56789abcdef",
                             "0123456789ABCDE-F"}) {
        SCOPED_TRACE(text);
        LoginMessage m(114);
        m.setCredentials("a", "b");
        m.setRipId(text);
        auto bytes = m.serialize();
        EXPECT_EQ(ToHex(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 60)), ToHex(expected));
    }
}

// setRipId throws SessionError with the given message at once, before any serialization. A dash
// anywhere is dropped, but two dashes count as non-hex, and the digit count must be exactly 16.
TEST(SentPacketTest, BadApplianceIdsAreRefusedOnTheCallersThread) {
    struct Bad {
        const char* text;
        std::string error;
    };
    for (const Bad& b : {Bad{"0123456789ABCDEG", "RIP ID contains non-hex characters"},
                         Bad{"0123-4567-89ABCDEF", "RIP ID contains non-hex characters"},
                         Bad{"0123456789ABCDE", "RIP ID must be 16 hex digits"},
                         Bad{"0123456789ABCDEF01", "RIP ID must be 16 hex digits"},
                         Bad{"-", "RIP ID must be 16 hex digits"}}) {
        SCOPED_TRACE(b.text);
        LoginMessage m(114);
        try {
            m.setRipId(b.text);
            ADD_FAILURE() << "accepted";
        } catch (const SessionError& e) {
            EXPECT_EQ(std::string(e.what()), b.error);
        }
    }
}

// The fixed layout allows up to 95 user bytes; a refused call throws and leaves the stored user
// unchanged.
TEST(SentPacketTest, LoginLimitsAreCheckedWhenCredentialsAreSet) {
    LoginMessage fixed(113);
    EXPECT_NO_THROW(fixed.setCredentials(std::string(95, 'u').c_str(), "p"));
    EXPECT_EQ(fixed.serialize()[12], 95);
    try {
        fixed.setCredentials(std::string(96, 'u').c_str(), "p");
        ADD_FAILURE() << "96-byte user accepted";
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), "Invalid username specified for login request.");
    }
    EXPECT_EQ(fixed.getUser().size(), 95u);  // unchanged after the refusal

    // 0x0104 keeps lengths and offsets in 16 bits: 64 + u + p must fit.
    LoginMessage variable(114);
    std::string user(100, 'u');
    // 64 + 100 + 65371 = 65535 = 0xFFFF, the largest length that fits in 16 bits.
    EXPECT_NO_THROW(variable.setCredentials(user.c_str(), std::string(0xFFFF - 64 - 100, 'p').c_str()));
    EXPECT_EQ(variable.getLength(), 0xFFFF);
    auto bytes = variable.serialize();
    // Bytes 18 and 19 hold the password offset, 64 plus the user length, 164.
    EXPECT_EQ(bytes[18] << 8 | bytes[19], 64 + 100);
    // One more password byte would push the frame to 0x10000, so it is refused, as is a 65535-byte
    // user alone.
    EXPECT_THROW(variable.setCredentials(user.c_str(), std::string(0xFFFF - 64 - 100 + 1, 'p').c_str()), SessionError);
    EXPECT_THROW(variable.setCredentials(std::string(0xFFFF, 'u').c_str(), ""), SessionError);
}

TEST(SentPacketTest, NullCredentialsGiveEmptyStrings) {
    // Null user and password are treated as empty: both lengths 0, both offsets 0x40, and a frame
    // of exactly the 64 fixed bytes.
    LoginMessage m(114);
    m.setCredentials(nullptr, nullptr);
    EXPECT_EQ(ToHex(m.serialize()),
              ToHex(Cat(Hex("5A 45 4C 4B 00 00 00 40 01 04 00 00 00 00 00 40 00 00 00 40"),
                        std::vector<uint8_t>(44, 0))));
}

}  // namespace
