/*
 * Checks how the receiving side turns raw frames into typed packets. Each frame is a 12-byte
 * header (4 magic bytes, a 4-byte length, a 2-byte type at bytes 8–9, a 2-byte parameter at bytes
 * 10–11) followed by a body. ParseExact drives a PacketReceiver to build the packet class for the
 * type, then parses a copy of the body held in an allocation of exactly its size. The table tests
 * check decoded fields for well-formed frames and, for short or inconsistent bodies, whether the
 * packet is dropped or keeps a partial result. The randomized tests rely on AddressSanitizer to
 * catch any read past a body.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/SessionError.h"
#include "PacketTestUtil.h"
#include "protocol/DeviceConfigurationOption.h"
#include "protocol/DeviceStatus.h"
#include "protocol/Disconnect.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/OTPResponse.h"
#include "protocol/PacketReceiver.h"
#include "protocol/ReadRequest.h"
#include "protocol/ServerImageCreateResponse.h"
#include "protocol/ServerImageDataResponse.h"
#include "protocol/ServerImageInfoResponse.h"
#include "protocol/ServerImageSpaceResponse.h"
#include "protocol/SessionIdResponse.h"
#include "protocol/SetDeviceCountResponse.h"
#include "protocol/VDiskGetAlternateTocData.h"
#include "protocol/VDiskInfo.h"
#include "protocol/VDiskRelease.h"
#include "protocol/VDiskWrite.h"

namespace {

// Casts a parsed packet to the class a case expects. A mismatch or null throws runtime_error
// naming the actual class, so gtest reports the case as failed rather than crashing on a bad cast.
template <typename T>
const T& As(const std::unique_ptr<ZELKPacket>& p) {
    // dynamic_cast on the raw pointer yields null both for a wrong class and for an empty
    // unique_ptr.
    const T* t = dynamic_cast<const T*>(p.get());
    if (t == nullptr) throw std::runtime_error("wrong class: " + (p ? p->getName() : std::string("null")));
    return *t;
}

// One 268-byte image record.
std::vector<uint8_t> ImageRecord(uint16_t index, uint16_t vdisk, uint32_t blocks, uint32_t flags, uint8_t type,
                                 uint8_t format, uint8_t store, const std::string& name, bool terminate = true) {
    // Big-endian layout: index (2 bytes), vdisk (2), blocks (4), flags (4), then one byte each for
    // type, format and store, 15 bytes in all before the name.
    std::vector<uint8_t> r = {uint8_t(index >> 8), uint8_t(index), uint8_t(vdisk >> 8), uint8_t(vdisk),
                              uint8_t(blocks >> 24), uint8_t(blocks >> 16), uint8_t(blocks >> 8), uint8_t(blocks),
                              uint8_t(flags >> 24), uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags),
                              type, format, store};
    // The rest of the record is filled with NUL, or with 'x' when terminate is false, so the name
    // field has no terminator.
    r.resize(268, terminate ? 0 : 'x');
    // The name starts at offset 15 and is clipped so it never runs past the 268 bytes, which
    // leaves at most 253 name bytes.
    for (size_t i = 0; i < name.size() && 15 + i < r.size(); ++i) r[15 + i] = uint8_t(name[i]);
    return r;
}

// Parses bytes with the receiver's class for the type; the body is handed
// over in an allocation of exactly its size so that any over-read shows.
std::unique_ptr<ZELKPacket> ParseExact(const std::vector<uint8_t>& packet) {
    // Precondition: packet holds at least the 12 header bytes, otherwise the iterator arithmetic
    // here and the size subtraction below go out of range.
    std::vector<uint8_t> h(packet.begin(), packet.begin() + 12);
    int type = h[8] << 8 | h[9];
    // A header-only packet of an unknown type under the same magic sets the
    // receiver's magic flag, as reading this packet's header would.
    std::string magic(h.begin(), h.begin() + 4);
    // The probe's type is outside every tested type and its body is empty, so receive is expected
    // to return null while still recording the magic.
    MemoryStream probe(Packet(magic.c_str(), 0x0999, 0, {}));
    PacketReceiver receiver;
    EXPECT_EQ(receiver.receive(&probe), nullptr);
    // createPacket returns null for a type the receiver has no class for, and ParseExact then
    // returns null.
    std::unique_ptr<ZELKPacket> p = receiver.createPacket(type);
    if (!p) return nullptr;
    size_t n = packet.size() - 12;
    // n may be 0, which gives a zero-length array, so any body read at all is caught by the
    // sanitizer.
    std::unique_ptr<uint8_t[]> body(new uint8_t[n]);
    std::copy(packet.begin() + 12, packet.end(), body.get());
    // parse gets the header, the separate body buffer and the total frame length (header
    // included), not the body length.
    if (!p->parse(h.data(), body.get(), int(packet.size()))) return nullptr;
    return p;
}

// One well-formed frame: a label for SCOPED_TRACE, the full bytes, and a callback that checks the
// decoded fields.
struct GoodCase {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<void(const std::unique_ptr<ZELKPacket>&)> check;
};

// Cases here must all parse. Fields after the header are big-endian, and many packet types carry a
// device or image index in the header parameter instead of the body.
std::vector<GoodCase> GoodCases() {
    return {
        {"tuvo heartbeat", Hex("54 55 56 4F 00 00 00 0C 04 00 00 00"),
         [](auto& p) { EXPECT_TRUE(As<Heartbeat>(p).isTuvo()); }},
        {"tuvo heartbeat 0x8400", Hex("54 55 56 4F 00 00 00 0C 84 00 00 00"),
         [](auto& p) {
             EXPECT_TRUE(As<Heartbeat>(p).isTuvo());
             EXPECT_EQ(p->getName(), "Heartbeat");
         }},
        {"session id response length 16: default timeout", Hex("54 55 56 4F 00 00 00 10 81 02 00 00 00 00 01 02"),
         [](auto& p) {
             // Body 00 00 01 02 gives id 0x102. With no 2-byte timeout after it (length 16), the
             // timeout defaults to 60.
             EXPECT_EQ(As<SessionIdResponse>(p).getSessionId(), 0x102u);
             EXPECT_EQ(As<SessionIdResponse>(p).getTimeout(), 60);
         }},
        {"session id response length 18", Hex("54 55 56 4F 00 00 00 12 81 02 00 00 DE AD BE EF 00 5A"),
         [](auto& p) {
             // Body DE AD BE EF 00 5A: id 0xDEADBEEF and timeout 0x005A = 90.
             EXPECT_EQ(As<SessionIdResponse>(p).getSessionId(), 0xDEADBEEFu);
             EXPECT_EQ(As<SessionIdResponse>(p).getTimeout(), 90);
         }},
        {"otp response, user only", Cat(Hex("54 55 56 4F 00 00 00 11 81 03 05 00"), Bytes("abcde")),
         [](auto& p) {
             // The parameter's high byte is the user length and the low byte the password length.
             // 05 00 takes "abcde" as user and leaves no password, so the getter returns null
             // rather than an empty string.
             EXPECT_STREQ(As<OTPResponse>(p).getUser(), "abcde");
             EXPECT_EQ(As<OTPResponse>(p).getPassword(), nullptr);
         }},
        {"otp response, both", Cat(Hex("54 55 56 4F 00 00 00 11 81 03 03 02"), Bytes("abcde")),
         [](auto& p) {
             // Lengths 03 02 split the same five bytes into "abc" and "de".
             EXPECT_STREQ(As<OTPResponse>(p).getUser(), "abc");
             EXPECT_STREQ(As<OTPResponse>(p).getPassword(), "de");
         }},
        {"login response success", Hex("5A 45 4C 4B 00 00 00 0F 81 00 00 00 00 00 00"),
         [](auto& p) {
             // Body is status, a second byte and a name length. Name length 0 gives a null name.
             EXPECT_EQ(As<LoginResponse>(p).getStatus(), 0);
             EXPECT_EQ(As<LoginResponse>(p).getUserName(), nullptr);
         }},
        {"login response with holder's name", Cat(Hex("5A 45 4C 4B 00 00 00 12 81 00 00 00 06 01 03"), Bytes("bob")),
         [](auto& p) {
             // Status 6, second byte 1, name length 3 followed by "bob".
             EXPECT_EQ(As<LoginResponse>(p).getStatus(), 6);
             EXPECT_EQ(As<LoginResponse>(p).getSecondByte(), 1);
             EXPECT_STREQ(As<LoginResponse>(p).getUserName(), "bob");
         }},
        {"disconnect, preempt allowed", Hex("5A 45 4C 4B 00 00 00 10 81 10 00 00 01 80 05 00"),
         [](auto& p) {
             // Body bytes are reason, a flags byte whose 0x80 bit allows preemption, a timeout and
             // a message length. Length 0 gives a null message.
             const auto& d = As<Disconnect>(p);
             EXPECT_EQ(d.getReason(), 1);
             EXPECT_TRUE(d.canPreempt());
             EXPECT_EQ(d.getTimeout(), 5);
             EXPECT_EQ(d.getMessage(), nullptr);
         }},
        {"disconnect with message", Cat(Hex("5A 45 4C 4B 00 00 00 13 81 10 00 00 04 00 00 03"), Bytes("ann")),
         [](auto& p) {
             EXPECT_EQ(As<Disconnect>(p).getReason(), 4);
             EXPECT_FALSE(As<Disconnect>(p).canPreempt());
             EXPECT_STREQ(As<Disconnect>(p).getMessage(), "ann");
         }},
        {"vdisk info, three drives",
         Hex("5A 45 4C 4B 00 00 00 1A 82 00 00 00 00 03 02 00 00 00 04 00 00 00 01 01 12 34"),
         [](auto& p) {
             // Body is a 2-byte count followed by 4-byte entries: type, status and a 2-byte value.
             // 00 03 then three entries, the last being 01 01 12 34.
             const auto& v = As<VDiskInfo>(p);
             ASSERT_EQ(v.getCount(), 3);
             EXPECT_EQ(v.getEntry(0).type, 2);
             EXPECT_EQ(v.getEntry(1).type, 4);
             EXPECT_EQ(v.getEntry(2).type, 1);
             EXPECT_EQ(v.getEntry(2).status, 1);
             EXPECT_EQ(v.getEntry(2).value, 0x1234);
         }},
        {"vdisk info under TUVO magic", Hex("54 55 56 4F 00 00 00 12 82 00 00 00 00 01 02 00 00 00"),
         [](auto& p) { EXPECT_EQ(As<VDiskInfo>(p).getCount(), 1); }},
        {"server release", Hex("5A 45 4C 4B 00 00 00 0C 82 40 00 05"),
         [](auto& p) {
             // Device index 5 comes from the header parameter, and the class keeps the received
             // type 0x8240.
             EXPECT_EQ(As<VDiskRelease>(p).getDeviceIndex(), 5);
             EXPECT_EQ(p->getType(), 0x8240);
         }},
        {"set device count", Hex("5A 45 4C 4B 00 00 00 10 82 41 00 00 01 02 03 04"),
         [](auto& p) { EXPECT_EQ(p->getName(), "SetDeviceCountResponse"); }},
        {"read request", Hex("5A 45 4C 4B 00 00 00 18 83 00 00 01 00 00 00 10 00 00 00 02 00 00 00 40"),
         [](auto& p) {
             // Device index from the parameter, then three 4-byte fields: start 0x10 = 16, count
             // 2, maximum 0x40 = 64.
             const auto& r = As<ReadRequest>(p);
             EXPECT_EQ(r.getDeviceIndex(), 1);
             EXPECT_EQ(r.getStartBlock(), 16u);
             EXPECT_EQ(r.getBlockCount(), 2u);
             EXPECT_EQ(r.getMaxBlocks(), 64u);
         }},
        {"vdisk write", Hex("5A 45 4C 4B 00 00 00 18 83 10 00 02 00 00 00 0A 00 00 00 01 DE AD BE EF"),
         [](auto& p) {
             // Start 0x0A = 10 and count 1 take 8 bytes; the remaining 4 bytes are the data.
             const auto& w = As<VDiskWrite>(p);
             EXPECT_EQ(w.getDeviceIndex(), 2);
             EXPECT_EQ(w.getStartBlock(), 10u);
             EXPECT_EQ(w.getBlockCount(), 1u);
             ASSERT_EQ(w.getDataLength(), 4);
             EXPECT_EQ(w.getData()[3], 0xEF);
         }},
        {"vdisk write of length 20 has no data", Hex("5A 45 4C 4B 00 00 00 14 83 10 00 00 00 00 00 00 00 00 00 01"),
         [](auto& p) {
             // A 20-byte frame ends right after start and count, so there is no data and the data
             // pointer is null.
             EXPECT_EQ(As<VDiskWrite>(p).getDataLength(), 0);
             EXPECT_EQ(As<VDiskWrite>(p).getData(), nullptr);
         }},
        {"alternate toc request", Hex("5A 45 4C 4B 00 00 00 0F 83 20 00 03 01 02 05"),
         [](auto& p) {
             // Device index 3 from the parameter; the three body bytes are msf, format and track,
             // in that order.
             const auto& t = As<VDiskGetAlternateTocData>(p);
             EXPECT_EQ(t.getDeviceIndex(), 3);
             EXPECT_EQ(t.getMsf(), 1);
             EXPECT_EQ(t.getFormat(), 2);
             EXPECT_EQ(t.getTrack(), 5);
         }},
        {"device status", Hex("5A 45 4C 4B 00 00 00 10 84 10 00 01 00 00 00 05"),
         [](auto& p) {
             // Device 1 from the parameter; status is the 4-byte body value 5.
             EXPECT_EQ(As<DeviceStatus>(p).getDeviceIndex(), 1);
             EXPECT_EQ(As<DeviceStatus>(p).getStatus(), 5u);
         }},
        {"configuration option, 1-byte value", Hex("5A 45 4C 4B 00 00 00 15 84 30 00 00 00 00 00 01 00 00 00 01 01"),
         [](auto& p) {
             // Body is a 4-byte option id, a 4-byte value size and the value. Sizes 1, 2 and 4 are
             // read as a number; any other size leaves the value 0.
             EXPECT_EQ(As<DeviceConfigurationOption>(p).getOptionId(), 1u);
             EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 1u);
         }},
        {"configuration option, 2-byte value",
         Hex("5A 45 4C 4B 00 00 00 16 84 30 00 00 00 00 00 02 00 00 00 02 12 34"),
         [](auto& p) { EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 0x1234u); }},
        {"configuration option, 4-byte value",
         Hex("5A 45 4C 4B 00 00 00 18 84 30 00 00 00 00 00 02 00 00 00 04 12 34 56 78"),
         [](auto& p) { EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 0x12345678u); }},
        {"configuration option, size 3 keeps 0",
         Hex("5A 45 4C 4B 00 00 00 17 84 30 00 00 00 00 00 01 00 00 00 03 01 02 03"),
         [](auto& p) { EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 0u); }},
        {"server image list, one record",
         Packet("ZELK", 0x8500, 1, ImageRecord(7, 2, 2880, 0x201, 1, 0, 3, "boot.img")),
         [](auto& p) {
             // The header parameter is the image count; each record is laid out as built by
             // ImageRecord.
             const auto& s = As<ServerImageInfoResponse>(p);
             ASSERT_EQ(s.getNumberOfImages(), 1);
             VMServerImage* i = s.getImageAt(0);
             EXPECT_EQ(i->getIndex(), 7);
             EXPECT_EQ(i->getVDisk(), 2);
             EXPECT_EQ(i->getSizeInBlocks(), 2880);
             EXPECT_EQ(i->getFlags(), 0x201);
             EXPECT_EQ(i->getType(), 1);
             EXPECT_EQ(i->getStore(), 3);
             EXPECT_STREQ(i->getName(), "boot.img");
             EXPECT_EQ(s.getImages().size(), 1u);
         }},
        {"server image list, count 0", Packet("ZELK", 0x8500, 0, ImageRecord(1, 0, 1, 0, 0, 0, 0, "x")),
         [](auto& p) { EXPECT_EQ(As<ServerImageInfoResponse>(p).getNumberOfImages(), 0); }},
        {"server image space", Hex("5A 45 4C 4B 00 00 00 14 85 30 00 02 01 00 00 00 00 00 10 00"),
         [](auto& p) {
             // Store id 2 from the parameter; total 0x01000000 = 16777216 and free 0x1000 = 4096.
             const auto& s = As<ServerImageSpaceResponse>(p);
             EXPECT_EQ(s.getStoreId(), 2);
             EXPECT_EQ(s.getTotalSpace(), 16777216u);
             EXPECT_EQ(s.getFreeSpace(), 4096u);
         }},
        {"server image create", Hex("5A 45 4C 4B 00 00 00 0D 85 40 00 04 02"),
         [](auto& p) {
             // Image index 4 from the parameter; status is the single body byte 2.
             EXPECT_EQ(As<ServerImageCreateResponse>(p).getImageIndex(), 4);
             EXPECT_EQ(As<ServerImageCreateResponse>(p).getStatus(), 2);
         }},
        {"server image data", Hex("5A 45 4C 4B 00 00 00 0D 85 70 00 09 00"),
         [](auto& p) { EXPECT_EQ(As<ServerImageDataResponse>(p).getImageIndex(), 9); }},
    };
}

// Runs each good case through ParseExact. ASSERT_NE stops only the current iteration when a frame
// is dropped, so a null packet never reaches the check.
TEST(ReceivedPacketTest, EveryReceivedPacketParses) {
    for (const GoodCase& c : GoodCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ZELKPacket> p = ParseExact(c.bytes);
        ASSERT_NE(p, nullptr);
        c.check(p);
    }
}

// Bodies that cannot hold their packet: dropped, or the declared part that
// is missing ignored, and nothing read past the body.
struct MalformedCase {
    // Label shown through SCOPED_TRACE.
    const char* what;
    // Complete frame, built with Packet so the header length matches the body.
    std::vector<uint8_t> bytes;
    std::function<void(const std::unique_ptr<ZELKPacket>&)> check;  // null: must be dropped
};

// Cases with bodies too short or inconsistent for their packet. Some are dropped; others keep the
// fields that fit and treat the missing part as absent.
std::vector<MalformedCase> MalformedCases() {
    // This has type nullptr_t; converting it to std::function yields an empty callback, which
    // marks the case as one that must be dropped.
    auto dropped = nullptr;
    return {
        {"session id response, 3 bytes", Packet("TUVO", 0x8102, 0, Hex("00 00 01")), dropped},
        {"session id response, length 17", Packet("TUVO", 0x8102, 0, Hex("00 00 00 07 01")),
         [](auto& p) {
             // A 5-byte body holds the 4-byte id 7 but not the 2-byte timeout, so the timeout
             // stays at its default of 60.
             EXPECT_EQ(As<SessionIdResponse>(p).getSessionId(), 7u);
             EXPECT_EQ(As<SessionIdResponse>(p).getTimeout(), 60);
         }},
        {"otp lengths past the body", Packet("TUVO", 0x8103, 0x0503, Bytes("abcdefg")), dropped},
        {"otp 255/255 with no body", Packet("TUVO", 0x8103, 0xFFFF, {}), dropped},
        {"otp 0/0", Packet("TUVO", 0x8103, 0, {}),
         [](auto& p) {
             // Both lengths 0 with an empty body parse, giving null user and password.
             EXPECT_EQ(As<OTPResponse>(p).getUser(), nullptr);
             EXPECT_EQ(As<OTPResponse>(p).getPassword(), nullptr);
         }},
        {"login response, empty body", Packet("ZELK", 0x8100, 0, {}), dropped},
        {"login response, status only", Packet("ZELK", 0x8100, 0, Hex("02")),
         [](auto& p) {
             // One byte is enough for the status; the name stays null.
             EXPECT_EQ(As<LoginResponse>(p).getStatus(), 2);
             EXPECT_EQ(As<LoginResponse>(p).getUserName(), nullptr);
         }},
        {"login response, name length 255 with 3 bytes", Packet("ZELK", 0x8100, 0, Hex("06 00 FF")),
         [](auto& p) {
             // A declared name length of 255 with no bytes after it does not drop the packet; only
             // the name is left null.
             EXPECT_EQ(As<LoginResponse>(p).getStatus(), 6);
             EXPECT_EQ(As<LoginResponse>(p).getUserName(), nullptr);
         }},
        {"disconnect, empty body", Packet("ZELK", 0x8110, 0, {}), dropped},
        {"disconnect, message length 255", Packet("ZELK", 0x8110, 0, Hex("02 80 05 FF 41 42")),
         [](auto& p) {
             // Message length 255 with only two bytes after it leaves the message null but keeps
             // the reason.
             EXPECT_EQ(As<Disconnect>(p).getReason(), 2);
             EXPECT_EQ(As<Disconnect>(p).getMessage(), nullptr);
         }},
        {"disconnect, reason only", Packet("ZELK", 0x8110, 0, Hex("03")),
         [](auto& p) {
             // With only the reason byte, the timeout reads as 0.
             EXPECT_EQ(As<Disconnect>(p).getReason(), 3);
             EXPECT_EQ(As<Disconnect>(p).getTimeout(), 0);
         }},
        {"vdisk info, no count", Packet("ZELK", 0x8200, 0, Hex("00")), dropped},
        // A list shorter than its count is no shorter list.
        {"vdisk info, count 65535 with no entries", Packet("ZELK", 0x8200, 0, Hex("FF FF")), dropped},
        {"vdisk info, partial last entry", Packet("ZELK", 0x8200, 0, Hex("00 02 02 00 00 00 04 00")), dropped},
        {"vdisk info, bytes after the entries", Packet("ZELK", 0x8200, 0, Hex("00 01 02 00 00 00 04")),
         [](auto& p) { EXPECT_EQ(As<VDiskInfo>(p).getCount(), 1); }},
        {"read request, 11 bytes", Packet("ZELK", 0x8300, 0, std::vector<uint8_t>(11, 1)), dropped},
        {"vdisk write, 7 bytes", Packet("ZELK", 0x8310, 0, std::vector<uint8_t>(7, 1)), dropped},
        {"vdisk write, no data", Packet("ZELK", 0x8310, 0, std::vector<uint8_t>(8, 1)),
         [](auto& p) { EXPECT_EQ(As<VDiskWrite>(p).getDataLength(), 0); }},
        {"alternate toc request, 2 bytes", Packet("ZELK", 0x8320, 0, Hex("01 02")), dropped},
        {"device status, 3 bytes", Packet("ZELK", 0x8410, 0, Hex("00 00 01")), dropped},
        {"configuration option, 7 bytes", Packet("ZELK", 0x8430, 0, std::vector<uint8_t>(7, 0)), dropped},
        {"configuration option, value short of its size",
         Packet("ZELK", 0x8430, 0, Hex("00 00 00 01 00 00 00 04 01 02")),
         [](auto& p) { EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 0u); }},
        {"configuration option, size 0xFFFFFFFF", Packet("ZELK", 0x8430, 0, Hex("00 00 00 01 FF FF FF FF 01")),
         [](auto& p) { EXPECT_EQ(As<DeviceConfigurationOption>(p).getValue(), 0u); }},
        {"server images, count 0x7FFF with no records", Packet("ZELK", 0x8500, 0x7FFF, {}),
         [](auto& p) { EXPECT_EQ(As<ServerImageInfoResponse>(p).getNumberOfImages(), 0); }},
        {"server images, negative count", Packet("ZELK", 0x8500, 0xFFFF, ImageRecord(1, 0, 1, 0, 0, 0, 0, "a")),
         [](auto& p) { EXPECT_EQ(As<ServerImageInfoResponse>(p).getNumberOfImages(), 0); }},
        {"server images, count 2 with a record and a half",
         Packet("ZELK", 0x8500, 2,
                Cat(ImageRecord(1, 0, 1, 0, 0, 0, 0, "a"), std::vector<uint8_t>(100, 0))),
         [](auto& p) { EXPECT_EQ(As<ServerImageInfoResponse>(p).getNumberOfImages(), 1); }},
        {"server images, name without NUL", Packet("ZELK", 0x8500, 1, ImageRecord(1, 0, 1, 0, 0, 0, 0, "n", false)),
         [](auto& p) {
             // The name field spans the 253 bytes after offset 15. With no NUL among them, the
             // name is still returned as exactly 253 characters.
             EXPECT_EQ(std::string(As<ServerImageInfoResponse>(p).getImageAt(0)->getName()).size(), 253u);
         }},
        {"server image space, 7 bytes", Packet("ZELK", 0x8530, 0, std::vector<uint8_t>(7, 0)), dropped},
        {"server image create, empty", Packet("ZELK", 0x8540, 0, {}), dropped},
        {"server image data, empty", Packet("ZELK", 0x8570, 0, {}), dropped},
    };
}

// With a null check the frame must be dropped; otherwise it must parse and pass the check.
TEST(ReceivedPacketTest, MalformedBodiesAreDroppedWithoutOverRead) {
    for (const MalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ZELKPacket> p = ParseExact(c.bytes);
        if (!c.check) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            c.check(p);
        }
    }
}

// Parsing into the same object a second time replaces its earlier contents rather than merging
// with them.
TEST(ReceivedPacketTest, ReparseDropsEarlierContents) {
    OTPResponse otp;
    auto first = Packet("TUVO", 0x8103, 0x0302, Bytes("abcde"));
    // The body pointer points into the same buffer as the header, 12 bytes in.
    ASSERT_TRUE(otp.parse(first.data(), first.data() + 12, int(first.size())));
    auto second = Packet("TUVO", 0x8103, 0x0500, Bytes("vwxyz"));
    // Lengths 05 00 replace the earlier user and password with user "vwxyz" and no password.
    ASSERT_TRUE(otp.parse(second.data(), second.data() + 12, int(second.size())));
    EXPECT_STREQ(otp.getUser(), "vwxyz");
    EXPECT_EQ(otp.getPassword(), nullptr);
    auto bad = Packet("TUVO", 0x8103, 0x0909, Bytes("ab"));
    // Lengths 9 and 9 cannot fit in a 2-byte body, so parse fails, and the earlier user does not
    // survive the failure.
    EXPECT_FALSE(otp.parse(bad.data(), bad.data() + 12, int(bad.size())));
    EXPECT_EQ(otp.getUser(), nullptr);

    ServerImageInfoResponse images;
    auto two = Packet("ZELK", 0x8500, 2, Cat(ImageRecord(1, 0, 1, 0, 0, 0, 0, "a"), ImageRecord(2, 0, 1, 0, 0, 0, 0, "b")));
    // Two records make a list of two images.
    ASSERT_TRUE(images.parse(two.data(), two.data() + 12, int(two.size())));
    EXPECT_EQ(images.getNumberOfImages(), 2);
    auto one = Packet("ZELK", 0x8500, 1, ImageRecord(3, 0, 1, 0, 0, 0, 0, "c"));
    // A second parse with one record leaves exactly one image, so the list is replaced, not
    // appended to.
    ASSERT_TRUE(images.parse(one.data(), one.data() + 12, int(one.size())));
    ASSERT_EQ(images.getNumberOfImages(), 1);
    EXPECT_STREQ(images.getImageAt(0)->getName(), "c");
}

}  // namespace

namespace {

// Every received type, both magics, every body length up to a bit past one
// image record, a few header parameters, pseudo-random contents: parsing may
// drop the packet but never reads outside the body (AddressSanitizer watches).
TEST(ReceivedPacketTest, NoBodyMakesAParserReadOutsideIt) {
    // The received types used by the good cases, including both heartbeat types.
    const int types[] = {0x0400, 0x8400, 0x8102, 0x8103, 0x8100, 0x8110, 0x8200, 0x8240, 0x8241,
                         0x8300, 0x8310, 0x8320, 0x8410, 0x8430, 0x8500, 0x8530, 0x8540, 0x8570};
    // Parameters cover zero, small values, equal length bytes (0x0505), the largest positive
    // 16-bit value and all bits set.
    const uint16_t params[] = {0, 1, 0x0505, 0x7FFF, 0xFFFF};
    uint32_t seed = 12345;
    // Linear congruential generator with a fixed seed, so each run feeds the same bodies.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    int parsed = 0;
    for (const char* magic : {"ZELK", "TUVO"}) {
        for (int type : types) {
            for (uint16_t param : params) {
                // Lengths 0 through 280 go past one 268-byte image record, so partial second
                // records are reached too.
                for (size_t n = 0; n <= 280; ++n) {
                    std::vector<uint8_t> body(n);
                    for (auto& b : body) b = next();
                    if (ParseExact(Packet(magic, uint16_t(type), param, body))) ++parsed;
                }
            }
        }
    }
    // At least one frame must parse, so the loop cannot pass by dropping everything.
    EXPECT_GT(parsed, 0);
}

// Feeds a receiver streams of many concatenated frames. receive may return null or throw
// SessionError, which is caught; any other exception fails the test, and the sanitizer catches any
// over-read.
TEST(ReceivedPacketTest, RandomStreamsEndInAThrowOrNullNeverAnOverRead) {
    uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes;
        while (bytes.size() < 600) {
            // Mostly well-framed headers with random types, lengths and bodies.
            uint16_t type = uint16_t(0x8000 | (next() << 4) | (next() & 0xF));
            // Half the time the type is instead drawn from the 0x81xx range instead.
            if (next() & 1) type = uint16_t(0x8100 + (next() % 0x480));
            // Bodies run from 0 to 63 bytes.
            size_t n = next() % 64;
            std::vector<uint8_t> body(n);
            for (auto& b : body) b = next();
            auto p = Packet(next() & 1 ? "ZELK" : "TUVO", type, uint16_t(next() << 8 | next()), body);
            // Byte 7 is the low byte of the header's length field, so the framing no longer
            // matches the body.
            if (next() % 16 == 0) p[7] = next();  // now and then a length that lies
            bytes.insert(bytes.end(), p.begin(), p.end());
        }
        PacketReceiver receiver;
        // Each round picks at random whether the receiver is waiting for a login reply.
        receiver.setExpectingLogin(next() & 1);
        MemoryStream stream(bytes);
        try {
            // The cap of 100 receives keeps a call that consumes nothing from looping forever.
            for (int i = 0; i < 100 && stream.remaining() > 0; ++i) receiver.receive(&stream);
        } catch (const SessionError&) {
        }
    }
}

}  // namespace
