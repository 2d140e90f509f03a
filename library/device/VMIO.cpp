/*
 * Carries out the library's block-level work on Linux for local drives, image files and CD/DVD
 * drives. It finds drives, opens and closes them, checks for media, reads capacities and tables of
 * contents, and reads or writes sectors. Every system call goes through the VMIOPlatform from
 * platform(), which is a built-in Linux instance unless setPlatform installed another. classify
 * reads sysfs to decide what a block device is; sectors on whole CD and sd disks go as SCSI
 * commands through runSg, everything else through positional reads and writes. Medium changes and
 * locked CD doors are kept in process-wide tables that every caller, and the crash path, can see.
 */
#include "device/VMIO.h"

#include <climits>  // before linux/cdrom.h: CDSL_CURRENT uses INT_MAX
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/sysmacros.h>

#include "base/DebugLog.h"
#include "device/LinuxVMIOPlatform.h"
#include "platform/Clock.h"
#include "platform/NativePath.h"
#include "platform/SystemInfo.h"

namespace {

// The platform installed by setPlatform; while it is null, platform() falls back to its own Linux
// instance.
std::atomic<VMIOPlatform*> g_platform{nullptr};
// OpenDevice sets this to 1 and keeps the value it replaced in g_savedErrorMode; CloseDrive writes
// that saved value back.
std::atomic<int> g_errorMode{0};
std::atomic<int> g_savedErrorMode{0};
// Lets logVersionOnce log the version at most once per process, from whichever entry point runs
// first.
std::once_flag g_versionLogged;

// The largest device GetBlockDeviceCapacity accepts, so that at 512-byte sectors the block count
// still fits the 32-bit blocks field.
constexpr uint64_t kMaxDiskBytes = 2199023255040ULL;  // (2^32 - 1) * 512
// Per-command SCSI timeouts: one minute for reads and probes, 100 minutes (6000000 ms) for writes.
constexpr uint32_t kReadTimeoutMs = 60000;
constexpr uint32_t kWriteTimeoutMs = 6000000;

const wchar_t* tf(bool b) { return b ? L"TRUE" : L"FALSE"; }

std::wstring wideOf(const std::string& s) { return tw::fromNativePath(s); }

void logVersionOnce(const wchar_t* who) {
    std::call_once(g_versionLogged, [who] {
        LogMessageW(L"%ls VMIO Version: %ls\n", who, wideOf(VMIO::VERSION).c_str());
    });
}

// Reads a big-endian 32-bit value, the byte order SCSI replies use; the bytes 00 00 01 00 give
// 256.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Stores a value in the same big-endian order that be32 reads.
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The device majors this code counts as sd disks; classify uses them to allow SCSI commands.
bool isSdMajor(unsigned maj) {
    return maj == 8 || (maj >= 65 && maj <= 71) || (maj >= 128 && maj <= 135);
}

constexpr unsigned kCdMajor = 11;
constexpr unsigned kFloppyMajor = 2;

// What sysfs tells about a block device.
struct DeviceClass {
    // classify picks this in order: 2 for a CD, 4 for a floppy, 3 for a network disk, 1 for a
    // removable or USB disk, and 3 for anything else.
    int type = 3;
    bool partition = false;
    bool cd = false;
    bool floppy = false;
    bool removable = false;
    bool usb = false;
    bool network = false;
    bool sgCapable = false;  // whole sd/sr disk: SCSI commands allowed
    // The whole disk's device number; for a partition classify replaces it with its parent's,
    // otherwise it stays the device's own.
    uint64_t diskRdev = 0;
};

// Parses sysfs's "major:minor" text, so "8:16" gives makedev(8, 16); it is false when either
// number is missing.
bool parseDevNumber(const std::string& s, uint64_t* rdev) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &maj, &min) != 2) return false;
    *rdev = makedev(maj, min);
    return true;
}

// Returns the last path component, or the whole string when there is no slash: "/sys/block/sda"
// gives "sda".
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the disk's attributes even when rdev is a partition, so a partition on a USB stick is
// classed like the stick itself. The type order puts CD first, so a removable CD drive still gets
// 2.
DeviceClass classify(uint64_t rdev) {
    VMIOPlatform& p = VMIO::platform();
    DeviceClass c;
    c.diskRdev = rdev;
    // Only partitions have this attribute; its presence decides, not its value.
    c.partition = p.readSysAttr(rdev, "partition").has_value();
    if (c.partition) {
        // A partition answers with its disk's attributes.
        if (auto parent = p.readSysAttr(rdev, "../dev")) {
            uint64_t d = 0;
            if (parseDevNumber(*parent, &d)) c.diskRdev = d;
        }
    }
    // The major of the whole disk, so a partition is tested by its disk's number.
    const unsigned maj = major(static_cast<dev_t>(c.diskRdev));
    int scsiType = -1;
    if (auto t = p.readSysAttr(c.diskRdev, "device/type")) {
        // SCSI devices give a number; mmc devices give "SD" or "MMC".
        char* end = nullptr;
        long v = std::strtol(t->c_str(), &end, 10);
        // Only text that parses completely as a decimal number counts: "5" gives 5, while "SD"
        // parses nothing and "5x" leaves a tail, so both keep -1.
        if (end != t->c_str() && *end == '\0') scsiType = static_cast<int>(v);
    }
    const std::string sysPath = p.sysDevicePath(c.diskRdev);
    const std::string name = baseName(sysPath);
    c.cd = maj == kCdMajor || scsiType == 5;
    c.floppy = maj == kFloppyMajor;
    // Major 43 or a name starting with nbd or rbd marks a network disk; rfind(x, 0) tests only the
    // start of the name.
    c.network = maj == 43 || name.rfind("nbd", 0) == 0 || name.rfind("rbd", 0) == 0;
    auto removable = p.readSysAttr(c.diskRdev, "removable");
    c.removable = removable && *removable == "1";
    // A sysfs path that runs through a USB controller marks the disk as USB.
    c.usb = sysPath.find("/usb") != std::string::npos;
    // SCSI commands go only to whole CD or sd disks, never to a partition.
    c.sgCapable = !c.partition && (maj == kCdMajor || isSdMajor(maj));
    if (c.cd) c.type = 2;
    else if (c.floppy) c.type = 4;
    else if (c.network) c.type = 3;
    else if (c.removable || c.usb) c.type = 1;
    else c.type = 3;
    return c;
}

// Block device behind a handle; false for files and bad handles.
bool classifyHandle(VMIO::Handle h, DeviceClass* out) {
    // Files, directories and bad handles give a kind other than Block, so they are never
    // classified.
    VMIOPlatform::NodeInfo info = VMIO::platform().statHandle(h);
    if (info.kind != VMIOPlatform::NodeKind::Block) return false;
    *out = classify(info.rdev);
    return true;
}

enum class SgResult { Ok, NotSupported, Failed };

// The status bytes and sense keys that judge checks; any driver status bit other than kDriverSense
// counts as a failure.
constexpr int kScsiGood = 0x00;
constexpr int kScsiCheckCondition = 0x02;
constexpr int kDriverSense = 0x08;  // the driver byte only says sense data follows
constexpr int kSenseRecovered = 0x1;
constexpr int kSenseNotReady = 0x2;
constexpr int kSenseUnitAttention = 0x6;
// A unit attention is reported once and the command is not run; a drive
// becoming ready answers within seconds. Both are asked again a few times.
constexpr int kSgAttempts = 5;
// How long to pause before asking again when the device says it is becoming ready.
constexpr int64_t kBecomingReadyWaitMs = 500;

// A field holding -1 means the sense data was too short, or in an unknown format, to carry it.
struct Sense {
    int key = -1;
    int asc = -1;
    int ascq = -1;
};

// Fixed (0x70/0x71) or descriptor (0x72/0x73) format.
Sense senseOf(const VMIOPlatform::SgCommand& cmd) {
    Sense s;
    // Never reads past the sense buffer, even when senseLength claims more.
    const int n = std::min<int>(cmd.senseLength, int(sizeof cmd.sense));
    if (n < 1) return s;
    // The top bit is masked off, so a response code of 0xF0 reads as fixed format 0x70.
    const int code = cmd.sense[0] & 0x7F;
    // In fixed format the key is the low nibble of byte 2, with ASC and ASCQ in bytes 12 and 13;
    // descriptor format uses bytes 1, 2 and 3. Each field is read only when the data reaches it.
    if ((code == 0x70 || code == 0x71) && n >= 3) {
        s.key = cmd.sense[2] & 0x0F;
        if (n >= 13) s.asc = cmd.sense[12];
        if (n >= 14) s.ascq = cmd.sense[13];
    } else if ((code == 0x72 || code == 0x73) && n >= 2) {
        s.key = cmd.sense[1] & 0x0F;
        if (n >= 3) s.asc = cmd.sense[2];
        if (n >= 4) s.ascq = cmd.sense[3];
    }
    return s;
}

// Medium changes seen on each device (by device number) by any command or
// query of this process: a change is reported once to whoever asks first,
// so it is recorded where every user of the device can see it.
std::mutex g_changeMutex;
// Changes counted per device number; a device that has never changed is absent and reads as 0.
std::map<uint64_t, uint32_t> g_mediaChanges;

// Only block devices are counted; a change seen on a file handle is dropped.
void noteMediumChange(VMIO::Handle h) {
    const VMIOPlatform::NodeInfo info = VMIO::platform().statHandle(h);
    if (info.kind != VMIOPlatform::NodeKind::Block) return;
    std::lock_guard<std::mutex> lock(g_changeMutex);
    ++g_mediaChanges[info.rdev];
}

// The CD/DVD driver takes a drive's unit attentions itself and keeps a
// media-changed state instead; asking clears it, so every answer is noted.
void askCdMediaChanged(VMIO::Handle h) {
    // Any answer other than 1, whether no change or an error, is not counted.
    if (VMIO::platform().cdromMediaChanged(h) == 1) noteMediumChange(h);
}

// Only a unit attention with ASC 0x28 counts as a medium change; other unit attentions are retried
// and not counted.
bool isMediumChange(const Sense& s) { return s.key == kSenseUnitAttention && s.asc == 0x28; }

enum class SgOutcome { Done, Again, Failed };

// What a command that reached the device came to: done (also when the
// device recovered from an error itself), worth asking again, or failed.
SgOutcome judge(const VMIOPlatform::SgCommand& cmd, int64_t* waitMs) {
    *waitMs = 0;
    // A host error, or any driver status beyond the sense flag, fails without a retry before the
    // SCSI status is looked at.
    if (cmd.hostStatus != 0 || (cmd.driverStatus & ~kDriverSense) != 0) return SgOutcome::Failed;
    if (cmd.scsiStatus == kScsiGood) return SgOutcome::Done;
    if (cmd.scsiStatus != kScsiCheckCondition) return SgOutcome::Failed;
    const Sense s = senseOf(cmd);
    if (s.key == kSenseRecovered) return SgOutcome::Done;
    // Every unit attention is judged worth asking again; runSg first decides whether a medium
    // change forbids it.
    if (s.key == kSenseUnitAttention) return SgOutcome::Again;
    // Only not-ready with ASC/ASCQ 04/01 earns a wait and a retry; every other not-ready state
    // fails at once.
    if (s.key == kSenseNotReady && s.asc == 0x04 && s.ascq == 0x01) {
        *waitMs = kBecomingReadyWaitMs;
        return SgOutcome::Again;
    }
    return SgOutcome::Failed;
}

// Whether a command may be asked again after the device reported that its
// medium may have changed: yes while probing, never on a mapped medium,
// whose next command would read or write another medium.
enum class OnMediumChange { Retry, Fail };

// Runs one command; Ok when the device carried it out (asked again a few
// times after a unit attention or while it becomes ready). bytes = what was
// really transferred.
SgResult runSg(VMIO::Handle h, VMIOPlatform::SgCommand& cmd, uint32_t* bytes,
               OnMediumChange onChange = OnMediumChange::Retry) {
    *bytes = 0;
    // attempt counts from 1, so a command that keeps returning a unit attention is sent
    // kSgAttempts (5) times and then fails with EIO.
    for (int attempt = 1;; ++attempt) {
        if (VMIO::platform().sgIo(h, cmd) != 0) {
            const int e = tw::lastError();
            // These errors mean the handle takes no SCSI commands at all, so callers fall back to
            // plain I/O instead of treating the call as a failure.
            if (e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return SgResult::NotSupported;
            return SgResult::Failed;
        }
        int64_t waitMs = 0;
        const SgOutcome outcome = judge(cmd, &waitMs);
        if (outcome == SgOutcome::Done) break;
        // The sense data is decoded again here for the log and the medium-change test, since judge
        // returns only the outcome.
        const Sense s = senseOf(cmd);
        LogMessageW(L"%ls opcode 0x%02x status %d host %d driver %d sense %x/%02x/%02x (attempt %d)\n",
                    L"VMIO::runSg:", int(cmd.cdb[0]), cmd.scsiStatus, cmd.hostStatus, cmd.driverStatus, s.key,
                    s.asc, s.ascq, attempt);
        // The change is recorded on the Retry path too, so the MediaChangeCount of every user of
        // the device goes up.
        if (isMediumChange(s)) {
            noteMediumChange(h);
            // ESTALE tells the caller that the medium changed under it; this check comes before
            // the outcome and the attempt count are looked at.
            if (onChange == OnMediumChange::Fail) {
                tw::setLastError(ESTALE);
                return SgResult::Failed;
            }
        }
        // A failure, or running out of attempts, ends with EIO whatever error the device reported.
        if (outcome == SgOutcome::Failed || attempt >= kSgAttempts) {
            tw::setLastError(EIO);
            return SgResult::Failed;
        }
        if (waitMs > 0) tw::Clock::sleepMs(waitMs);
    }
    // Bytes moved are the requested length minus the residual the driver reports, clamped to
    // 0..dataLength: 4096 requested with a residual of 512 gives 3584.
    int64_t n = int64_t(cmd.dataLength) - cmd.residual;
    if (n < 0) n = 0;
    if (n > int64_t(cmd.dataLength)) n = cmd.dataLength;
    *bytes = static_cast<uint32_t>(n);
    return SgResult::Ok;
}

// Reads until count bytes, end of file or an error (-1).
int64_t readFully(VMIO::Handle h, uint64_t offset, uint32_t count, void* buffer) {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // Positional reads, so a short read only moves the offset forward; EINTR repeats the same
    // call.
    while (done < count) {
        ssize_t n = VMIO::platform().readAt(h, p + done, count - done, offset + done);
        if (n < 0) {
            if (tw::lastError() == EINTR) continue;
            return -1;
        }
        // End of file ends the loop early, and the count returned is then smaller than the count
        // asked for.
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Writes until count bytes or an error: what landed before an error (a
// full file system) is counted, -1 only when nothing did.
int64_t writeFully(VMIO::Handle h, uint64_t offset, uint32_t count, const void* buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = VMIO::platform().writeAt(h, p + done, count - done, offset + done);
        if (n < 0) {
            if (tw::lastError() == EINTR) continue;
            return done > 0 ? int64_t(done) : -1;
        }
        // A write that takes no bytes would loop forever, so it is turned into EIO.
        if (n == 0) {
            tw::setLastError(EIO);
            return done > 0 ? int64_t(done) : -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Fills a 10-byte command: the opcode, the big-endian block address in bytes 2–5 and the block
// count in bytes 7–8. The count field has 16 bits, so callers keep blocks at or below 0xFFFF.
void fillRw10(VMIOPlatform::SgCommand& cmd, uint8_t op, uint32_t lba, uint32_t blocks) {
    cmd.cdbLength = 10;
    cmd.cdb[0] = op;
    putBe32(cmd.cdb + 2, lba);
    cmd.cdb[7] = uint8_t(blocks >> 8);
    cmd.cdb[8] = uint8_t(blocks);
}

// Opened non-blocking so a drive without a medium can still be opened for probing, and
// close-on-exec so child processes do not inherit the handle.
VMIO::Handle openReadOnly(const std::string& path) {
    return VMIO::platform().openNode(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// TOC through READ TOC with the given CDB; 0 on failure.
int readToc(const wchar_t* who, const wchar_t* path, uint8_t* buffer, const uint8_t cdb[10]) {
    // Each TOC read opens the device itself, read-only and without locking, and closes it on every
    // return path.
    VMIO::Handle h = VMIO::OpenDevice(path, false, false);
    if (h == VMIO::INVALID_HANDLE) return 0;
    // Zeroed, so any bytes the device does not fill stay 0.
    uint8_t toc[VMIO::TOC_BUFFER_BYTES] = {};
    VMIOPlatform::SgCommand cmd;
    std::memcpy(cmd.cdb, cdb, 10);
    cmd.cdbLength = 10;
    cmd.direction = VMIOPlatform::SgDirection::FromDevice;
    cmd.data = toc;
    cmd.dataLength = sizeof toc;
    cmd.timeoutMs = kReadTimeoutMs;
    DeviceClass c;
    uint32_t got = 0;
    SgResult r = SgResult::NotSupported;
    // Only a whole CD or sd disk gets the command; anything else fails with ENOTTY, which the log
    // then shows.
    if (classifyHandle(h, &c) && c.sgCapable) r = runSg(h, cmd, &got);
    else tw::setLastError(ENOTTY);
    // At least 4 bytes are needed: the length field plus the first and last track numbers the log
    // prints.
    if (r != SgResult::Ok || got < 4) {
        LogMessageW(L"%ls with SCSI_PASS_THROUGH_DIRECT for TOC command failed. dwLastError=%d\n", who,
                    r == SgResult::Ok ? EIO : tw::lastError());
        VMIO::platform().closeNode(h);
        return 0;
    }
    // The device's length field may claim more than the buffer or the transfer.
    uint32_t length = ((uint32_t(toc[0]) << 8) | toc[1]) + 2;
    // The caller's buffer therefore receives at most TOC_BUFFER_BYTES bytes.
    length = std::min({length, VMIO::TOC_BUFFER_BYTES, got});
    LogMessageW(L"%ls toc.FirstTrack=%d  toc.LastTrack=%d  toc.length=%d\n", who, toc[2], toc[3],
                static_cast<int>(length));
    std::memcpy(buffer, toc, length);
    VMIO::platform().closeNode(h);
    return static_cast<int>(length);
}

}  // namespace

// Installs a platform for every later call and returns the previous one; passing null goes back to
// the built-in Linux platform.
VMIOPlatform* VMIO::setPlatform(Platform* p) { return g_platform.exchange(p); }

// The built-in instance is made on first use and lives until exit; an installed platform is used
// in its place on every call.
VMIOPlatform& VMIO::platform() {
    static LinuxVMIOPlatform real;
    VMIOPlatform* p = g_platform.load();
    return p ? *p : real;
}

int VMIO::savedErrorMode() { return g_savedErrorMode.load(); }

// Writes the prefix "\\.\" followed by name into out, which must hold 160 wide characters. out is
// cleared first, so it is left empty when name is too long. The size needed is the name plus four
// prefix characters plus two: a 150-character name needs 156 and fits.
void VMIO::AddPrefix(wchar_t* out, const wchar_t* name) {
    static const wchar_t* who = L"VMIO::AddPrefix:";
    if (!out || !name) {
        LogMessageW(L"%ls The input parameters is incorrect.\n", who);
        return;
    }
    std::wmemset(out, 0, 160);
    const size_t need = std::wcslen(name) + 4 + 2;
    if (need > 160) {
        LogMessageW(L"%ls The output buffer(%d) is not enough. Need: %d.\n", who, 160, static_cast<int>(need));
        return;
    }
    std::wcscpy(out, L"\\\\.\\");
    std::wcscat(out, name);
}

// The narrow form uses an 80-byte buffer and one spare byte: a 76-byte name needs 81 bytes and
// leaves out empty.
void VMIO::AddPrefixA(char* out, const char* name) {
    static const wchar_t* who = L"VMIO::AddPrefixA:";
    if (!out || !name) {
        LogMessageW(L"%ls The input parameters is incorrect.\n", who);
        return;
    }
    std::memset(out, 0, 80);
    const size_t need = std::strlen(name) + 4 + 1;
    if (need > 80) {
        LogMessageW(L"%ls The output buffer(%d) is not enough. Need: %d.\n", who, 80, static_cast<int>(need));
        return;
    }
    std::strcpy(out, "\\\\.\\");
    std::strcat(out, name);
}

namespace {

// Media check on a handle whose device class is known (null: not a device).
bool checkDrive(VMIO::Handle h, const DeviceClass* c, OnMediumChange onChange = OnMediumChange::Retry) {
    // Tries one probe per device kind, in order: CD drive status, a floppy's first sector, TEST
    // UNIT READY, and then the size query. The first probe that can answer decides. With no class
    // nothing is probed and the result is false.
    static const wchar_t* who = L"VMIO::CheckDrive:";
    VMIOPlatform& p = VMIO::platform();
    bool ok = false;
    int status = -1;
    if (c) {
        bool decided = false;
        if (c->cd) {
            // A negative status means the query itself failed, so the next probe is tried.
            status = p.cdromDriveStatus(h);
            if (status >= 0) {
                ok = status == CDS_DISC_OK;
                decided = true;
                if (ok) {
                    // Comparing the counts before and after asking the driver shows whether this
                    // query found a change.
                    const uint32_t before = VMIO::MediaChangeCount(h, false);
                    askCdMediaChanged(h);
                    // With Fail, a change found here makes the check fail with ESTALE, so a read
                    // or write does not go ahead on a swapped disc.
                    if (onChange == OnMediumChange::Fail && VMIO::MediaChangeCount(h, false) != before) {
                        tw::setLastError(ESTALE);
                        ok = false;
                    }
                }
            }
        }
        if (!decided && c->floppy) {
            // A legacy floppy reports its nominal size with no disk in it.
            uint8_t block[512];
            // The medium counts as present only when the whole 512-byte first sector is read.
            ok = readFully(h, 0, sizeof block, block) == int64_t(sizeof block);
            status = ok ? 0 : -1;
            decided = true;
        }
        if (!decided && c->sgCapable) {
            VMIOPlatform::SgCommand tur;  // TEST UNIT READY: six zero bytes
            tur.cdbLength = 6;
            tur.direction = VMIOPlatform::SgDirection::None;
            tur.timeoutMs = kReadTimeoutMs;
            uint32_t n = 0;
            SgResult r = runSg(h, tur, &n, onChange);
            // A device that takes no SCSI commands leaves decided false and falls through to the
            // size test.
            if (r != SgResult::NotSupported) {
                ok = r == SgResult::Ok;
                // status logs the SCSI status byte, which is 0 when good.
                status = tur.scsiStatus;
                decided = true;
            }
        }
        if (!decided) {
            uint64_t size = 0;
            if (p.blkSize64(h, &size) == 0) {
                // A size of 0 means no medium.
                ok = size > 0;
            } else {
                // A device that cannot tell its size is taken to hold its
                // medium; any other failure means it was taken out.
                const int e = tw::lastError();
                ok = e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
            }
            status = ok ? 0 : -1;
        }
    }
    LogMessageW(L"%ls handle: %i status: %i changeCount %d\n", who, static_cast<int>(h), status, 0);
    return ok;
}

}  // namespace

// Returns how many medium changes this process has seen on the handle's device, or 0 for invalid
// or non-block handles. With askDrive set, a CD drive is polled first so a pending change is
// included. checkDrive compares two counts rather than reading one value alone.
uint32_t VMIO::MediaChangeCount(Handle h, bool askDrive) {
    if (h == INVALID_HANDLE) return 0;
    const VMIOPlatform::NodeInfo info = platform().statHandle(h);
    if (info.kind != VMIOPlatform::NodeKind::Block) return 0;
    if (askDrive) {
        DeviceClass c;
        if (classifyHandle(h, &c) && c.cd) askCdMediaChanged(h);
    }
    std::lock_guard<std::mutex> lock(g_changeMutex);
    auto it = g_mediaChanges.find(info.rdev);
    return it == g_mediaChanges.end() ? 0 : it->second;
}

// The class is looked up here, and Retry mode is used, so a medium change is recorded but does not
// fail the check; a handle that is not a block device reports false.
bool VMIO::CheckDrive(Handle h) {
    if (h == INVALID_HANDLE) return false;
    DeviceClass c;
    return checkDrive(h, classifyHandle(h, &c) ? &c : nullptr);
}

// Opens the path read-only just for the check and closes it again, so the caller needs no handle.
bool VMIO::StorageCheckVerify(const wchar_t* path) {
    static const wchar_t* who = L"VMIO::StorageCheckVerify:";
    logVersionOnce(who);
    if (!path) return false;
    Handle h = openReadOnly(tw::toNativePath(path));
    if (h == INVALID_HANDLE) {
        LogMessageW(L"%ls CreateFile failed: %i\n", who, tw::lastError());
        return false;
    }
    bool ok = CheckDrive(h);
    platform().closeNode(h);
    return ok;
}

// Fills the table with drives worth offering, sorted by name so the order stays the same between
// calls, and returns the count. CDs, floppies and removable disks are always added; network and
// non-USB fixed disks are skipped; a USB disk needs 512-byte sectors and a medium, or an EACCES
// open. Stops at MAX_DRIVES entries.
int VMIO::FindDrives(DriveTable* table) {
    static const wchar_t* who = L"VMIO::FindDrives:";
    logVersionOnce(who);
    if (!table) return 0;
    table->count = 0;
    Platform& p = platform();
    std::vector<VMIOPlatform::BlockDeviceName> disks = p.listBlockDevices();
    std::sort(disks.begin(), disks.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Each entry is zeroed and copied with one byte to spare, so a name longer than its field is
    // cut short but still ends in a zero byte.
    auto add = [&](const std::string& name, const std::string& target) {
        DriveTableEntry& e = table->entries[table->count];
        std::memset(&e, 0, sizeof e);
        std::strncpy(e.name, name.c_str(), sizeof e.name - 1);
        std::strncpy(e.target, target.c_str(), sizeof e.target - 1);
        table->count++;
    };
    for (const auto& d : disks) {
        if (table->count >= MAX_DRIVES) {
            LogMessageW(L"%ls drive table full (%d entries), ignoring the rest\n", who, MAX_DRIVES);
            break;
        }
        const std::string name = "/dev/" + d.name;
        const std::wstring wname = wideOf(name);
        const std::string target = p.sysDevicePath(d.rdev);
        const std::wstring wtarget = wideOf(target);
        DeviceClass c = classify(d.rdev);
        // These are added without being opened, whether or not a medium is present.
        if (c.cd || c.floppy || c.removable) {
            LogMessageW(L"%ls device is a CD, floppy or harddisk namePtr: %ls\n", who, wtarget.c_str());
            add(name, target);
            continue;
        }
        if (c.network) {
            LogMessageW(L"%ls This is a network drive, skipping (%ls)\n", who, wname.c_str());
            continue;
        }
        // Non-USB fixed disks leave here.
        if (!c.usb) continue;  // fixed disks, loop, dm, md, zram, ...
        if (auto lbs = p.readSysAttr(d.rdev, "queue/logical_block_size")) {
            long bs = std::strtol(lbs->c_str(), nullptr, 10);
            // Only 512-byte logical blocks are offered; when the attribute is missing this is only
            // logged and the disk is still probed.
            if (bs != 512) {
                LogMessageW(L"The sector size of Drive: %ls is not supported BytesPerSector=%ld\n",
                            wname.c_str(), bs);
                continue;
            }
        } else {
            LogMessageW(L"GetDiskFreeSpace driveName=%ls fail\n", wname.c_str());
        }
        Handle h = openReadOnly(name);
        if (h == INVALID_HANDLE) {
            // A disk the process may not open (EACCES) is still listed as locked; every other open
            // error drops it.
            if (tw::lastError() == EACCES) {
                LogMessageW(L"%ls Adding LOCKED drive driveName=%ls namePtr=%ls\n", who, wname.c_str(),
                            wtarget.c_str());
                add(name, target);
            } else {
                LogMessageW(L"%ls CreateFile FAILED (open) driveName=%ls namePtr=%ls\n", who,
                            wname.c_str(), wtarget.c_str());
            }
            continue;
        }
        if (CheckDrive(h)) {
            LogMessageW(L"%ls Adding USB Device: %ls\n", who, wname.c_str());
            add(name, target);
        } else {
            LogMessageW(L"%ls Device has no media: Not Adding Device: %ls\n", who, wname.c_str());
        }
        p.closeNode(h);
    }
    LogMessageW(L"%ls found: %i drives\n", who, static_cast<int>(table->count));
    return table->count;
}

// Block count is the size in bytes divided by the logical sector size: 64 GiB at 512 bytes gives
// 134217728 blocks. A zero size or sector size, or a size over kMaxDiskBytes, fails and leaves
// capacity unchanged.
bool VMIO::GetBlockDeviceCapacity(const wchar_t* path, Capacity* capacity) {
    static const wchar_t* who = L"VMIO::GetBlockDeviceCapacity:";
    if (!path || !capacity) return false;
    Handle h = OpenDevice(path, false, false);
    if (h == INVALID_HANDLE) return false;
    Platform& p = platform();
    uint64_t size = 0;
    int sectorSize = 0;
    bool ok = p.blkSize64(h, &size) == 0 && p.blkSectorSize(h, &sectorSize) == 0 && size > 0 &&
              sectorSize > 0;
    if (ok && size > kMaxDiskBytes) {
        LogMessageW(L"%ls QuadPart too big %lld\n", who, static_cast<long long>(size));
        ok = false;
    }
    if (ok) {
        capacity->blocks = static_cast<uint32_t>(size / static_cast<uint64_t>(sectorSize));
        capacity->blockSize = static_cast<uint32_t>(sectorSize);
    }
    LogMessageW(L"%ls HANDLE CLOSING %d cdDrivename %ls capacity(blocks) %lu blockSize: %lu\n", who,
                static_cast<int>(h), path, static_cast<unsigned long>(capacity->blocks),
                static_cast<unsigned long>(capacity->blockSize));
    p.closeNode(h);
    return ok;
}

// Image files open non-blocking and close-on-exec, read-write when write is set; anything that is
// not a regular file is closed again and rejected with EINVAL.
VMIO::Handle VMIO::OpenFile(const wchar_t* path, bool write) {
    if (!path) return INVALID_HANDLE;
    Platform& p = platform();
    Handle h = p.openNode(tw::toNativePath(path), (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (h == INVALID_HANDLE) {
        LogLastError(L"VMIO::OpenFile");
        return INVALID_HANDLE;
    }
    // A FIFO or directory named like an image is no image.
    if (p.statHandle(h).kind != VMIOPlatform::NodeKind::Regular) {
        p.closeNode(h);
        tw::setLastError(EINVAL);
        LogLastError(L"VMIO::OpenFile");
        return INVALID_HANDLE;
    }
    return h;
}

VMIO::Handle VMIO::OpenDevice(const wchar_t* path, bool lock, bool write) {
    static const wchar_t* who = L"VMIO::OpenDevice:";
    if (!path) return INVALID_HANDLE;
    // Writes add O_DSYNC, so each write has reached the device before it returns.
    int flags = (write ? (O_RDWR | O_DSYNC) : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    // A device is never written without holding it exclusively.
    if (lock || write) {
        // On a Linux block device, O_EXCL makes the open fail while the device is mounted or held
        // exclusively elsewhere.
        flags |= O_EXCL;
        LogMessageW(L"%ls Locking drive for drivename=%ls\n", who, path);
    }
    Handle h = platform().openNode(tw::toNativePath(path), flags);
    if (h == INVALID_HANDLE) {
        LogLastError(L"VMIO::OpenDevice");
        return INVALID_HANDLE;
    }
    // Only a successful open sets the error mode to 1; the value it replaced is saved for
    // CloseDrive.
    g_savedErrorMode.store(g_errorMode.exchange(1));
    return h;
}

VMIO::Handle VMIO::OpenDrive(bool lock, const wchar_t* path, int openKind, bool write) {
    static const wchar_t* who = L"VMIO::OpenDrive:";
    LogMessageW(L"%ls (Type: %i) %ls Write[%ls] Lock[%ls]\n", who, openKind, path ? path : L"(null)",
                tf(write), tf(lock));
    if (!path) return INVALID_HANDLE;
    // openKind 1 opens the path as an image file and ignores lock; every other kind opens a
    // device.
    if (openKind == 1) return OpenFile(path, write);
    return OpenDevice(path, lock, write);
}

namespace {

// Doors this process locked, for the crash path: Linux keeps a door locked
// after the last close. Lock-free so a signal handler can walk it.
constexpr int kDoorSlots = 8;
// Free slots hold -1; writes to the slots go through atomic exchange or compare-exchange, so two
// threads cannot claim the same slot.
std::atomic<intptr_t> g_lockedDoors[kDoorSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

// A handle already remembered is not stored twice. The first free slot is claimed by
// compare-exchange, and when all eight are taken the door is only logged.
void rememberDoor(VMIO::Handle h) {
    for (auto& slot : g_lockedDoors) {
        if (slot.load() == h) return;
    }
    for (auto& slot : g_lockedDoors) {
        intptr_t empty = VMIO::INVALID_HANDLE;
        if (slot.compare_exchange_strong(empty, h)) return;
    }
    LogMessageW(L"%ls more than %d doors locked; handle %d is not unlocked after a crash\n", L"VMIO::LockCD:",
                kDoorSlots, static_cast<int>(h));
}

// Clears every slot that holds h; the failed exchange leaves slots holding other handles
// unchanged.
void forgetDoor(VMIO::Handle h) {
    for (auto& slot : g_lockedDoors) {
        intptr_t held = h;
        slot.compare_exchange_strong(held, VMIO::INVALID_HANDLE);
    }
}

// Only a CD/DVD drive has a door: for images and disks the lock calls
// answer false without an error.
bool hasDoor(VMIO::Handle h) {
    DeviceClass c;
    return classifyHandle(h, &c) && c.cd;
}

}  // namespace

// Puts back the error mode OpenDevice saved, then flushes: a file is fsynced, and a device closed
// with locked set is synced, has its cache dropped and is flushed. The handle is closed whatever
// the flush gave.
void VMIO::CloseDrive(Handle h, bool locked) {
    if (h == INVALID_HANDLE) return;
    // The number may be reused once closed.
    forgetDoor(h);
    Platform& p = platform();
    g_errorMode.store(g_savedErrorMode.load());
    VMIOPlatform::NodeInfo info = p.statHandle(h);
    if (info.kind == VMIOPlatform::NodeKind::Regular) {
        if (p.syncNode(h) != 0)
            LogMessageW(L"VMIO::CloseDrive fsync FAILED %ls\n", wideOf(tw::errorText(tw::lastError())).c_str());
    } else if (locked) {
        // Writes through SCSI went around the kernel's cache of the device:
        // flush it and drop what it holds so the next reader sees the disk.
        bool ok = p.syncNode(h) == 0;
        // Each call is placed before "&& ok", so every step still runs after an earlier one has
        // failed; a single log line covers any failure.
        ok = p.dropCache(h) == 0 && ok;
        ok = p.blkFlush(h) == 0 && ok;
        if (!ok)
            LogMessageW(L"VMIO::CloseDrive DeviceIoControl to dismount volume FAILED %ls\n",
                        wideOf(tw::errorText(tw::lastError())).c_str());
    }
    if (p.closeNode(h) != 0) LogLastError(L"VMIO::CloseDrive DeviceIoControl to CloseHandle FAILED");
}

bool VMIO::LockCD(Handle h) {
    if (h == INVALID_HANDLE) {
        LogMessageW(L"%ls calling (Prevent Removal) INVALID HANDLE\n", L"VMIO::LockCD:");
        return false;
    }
    // Disks and images return false without trying; only a door locked here is remembered for the
    // crash path.
    if (!hasDoor(h)) return false;  // nothing to lock or unlock, and nothing wrong
    if (platform().cdromLockDoor(h, true) != 0) {
        LogLastError(L"VMIO::LockCd (Prevent removal) error");
        return false;
    }
    rememberDoor(h);
    return true;
}

bool VMIO::UnlockCD(Handle h) {
    if (h == INVALID_HANDLE) {
        LogMessageW(L"%ls calling (Allow Removal) INVALID HANDLE\n", L"VMIO::UnlockCD:");
        return false;
    }
    if (!hasDoor(h)) return false;  // nothing to lock or unlock, and nothing wrong
    if (platform().cdromLockDoor(h, false) != 0) {
        LogLastError(L"VMIO::UnlockCD: error (Allow Removal) error");
        return false;
    }
    forgetDoor(h);
    return true;
}

void VMIO::UnlockDoorsNow() {
    for (auto& slot : g_lockedDoors) {
        // Each slot is emptied by exchange, so a handle is unlocked once even if two calls
        // overlap; the unlock result is not checked.
        const intptr_t h = slot.exchange(INVALID_HANDLE);
        if (h != INVALID_HANDLE) platform().cdromLockDoor(h, false);
    }
}

// Reads whole blocks from startBlock after a media check that fails on any medium change. bytes is
// capped at MAX_READ_BYTES and cut to whole blocks, at most 0xFFFF: 5000 bytes of 2048-byte blocks
// reads 2 blocks, 4096 bytes. Returns the bytes read, or 0 on any failure.
int VMIO::ReadSectors(Handle h, uint32_t bytes, uint32_t blockSize, uint32_t startBlock, void* buffer) {
    static const wchar_t* who = L"VMIO::ReadSectors:";
    if (h == INVALID_HANDLE || !buffer || blockSize == 0) return 0;
    LogMessageW(L"%ls handle=%ld, bs=%ld, bytes=%ld, start=%ld\n", who, static_cast<long>(h),
                static_cast<long>(blockSize), static_cast<long>(bytes), static_cast<long>(startBlock));
    // Cleared so the error callers see afterwards comes from this call only.
    tw::setLastError(0);
    DeviceClass c;
    const bool device = classifyHandle(h, &c);
    if (!checkDrive(h, device ? &c : nullptr, OnMediumChange::Fail)) return 0;
    if (bytes > MAX_READ_BYTES) {
        LogMessageW(L"%ls Number of bytes greater than 65536! limiting read (%ld)\n", who, static_cast<long>(bytes));
        bytes = MAX_READ_BYTES;
    }
    uint32_t blocks = std::min<uint32_t>(bytes / blockSize, 0xFFFF);
    if (blocks == 0) return 0;
    const uint32_t length = blocks * blockSize;
    if (device && c.sgCapable) {
        VMIOPlatform::SgCommand cmd;
        fillRw10(cmd, 0x28, startBlock, blocks);
        cmd.direction = VMIOPlatform::SgDirection::FromDevice;
        cmd.data = buffer;
        cmd.dataLength = length;
        cmd.timeoutMs = kReadTimeoutMs;
        uint32_t got = 0;
        SgResult r = runSg(h, cmd, &got, OnMediumChange::Fail);
        if (r == SgResult::Ok) return static_cast<int>(std::min(bytes, got));
        // NotSupported falls through to the plain read below.
        if (r == SgResult::Failed) {
            LogMessageW(L"%ls DeviceIOControl with SCSI_PASS_THROUGH_DIRECT command failed. dwLastError=%d\n",
                        who, tw::lastError());
            return 0;
        }
    }
    // The block number is widened to 64 bits before multiplying, so block 3000000 at 2048 bytes,
    // past 4 GiB, does not wrap.
    int64_t got = readFully(h, uint64_t(startBlock) * blockSize, length, buffer);
    if (got < 0) {
        LogMessageW(L"%ls read error GetLastError=%d\n", who, tw::lastError());
        return 0;
    }
    return static_cast<int>(std::min<int64_t>(bytes, got));
}

// Writes whole blocks from startBlock after the same media check as ReadSectors, then returns the
// bytes written.
int VMIO::WriteSectors(Handle h, uint32_t bytes, uint32_t blockSize, uint32_t startBlock, const void* buffer) {
    static const wchar_t* who = L"VMIO::WriteSectors:";
    if (h == INVALID_HANDLE || !buffer || blockSize == 0) return 0;
    tw::setLastError(0);
    DeviceClass c;
    const bool device = classifyHandle(h, &c);
    if (!checkDrive(h, device ? &c : nullptr, OnMediumChange::Fail)) return 0;
    if (bytes > MAX_WRITE_BYTES)
        LogMessageW(L"%ls Attempting to write too much data using SCSI passthrough. length=%i\n", who,
                    static_cast<int>(bytes));
    // One command carries at most 65535 bytes of whole blocks; larger
    // requests are split so nothing is dropped.
    const uint32_t perCommand = std::min<uint32_t>(MAX_WRITE_BYTES / blockSize, 0xFFFF);
    if (perCommand == 0) return 0;
    // A tail smaller than one block is not written: 1000 bytes at 512-byte blocks writes 512.
    const uint32_t totalBlocks = bytes / blockSize;
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint64_t written = 0;
    uint32_t doneBlocks = 0;
    bool useSg = device && c.sgCapable;
    while (useSg && doneBlocks < totalBlocks) {
        const uint32_t n = std::min(perCommand, totalBlocks - doneBlocks);
        VMIOPlatform::SgCommand cmd;
        fillRw10(cmd, 0x2A, startBlock + doneBlocks, n);
        cmd.direction = VMIOPlatform::SgDirection::ToDevice;
        cmd.data = const_cast<uint8_t*>(src + uint64_t(doneBlocks) * blockSize);
        cmd.dataLength = n * blockSize;
        cmd.timeoutMs = kWriteTimeoutMs;
        uint32_t got = 0;
        SgResult r = runSg(h, cmd, &got, OnMediumChange::Fail);
        // Plain writes take over only when the very first command is refused; a refusal after that
        // stops the loop with what was already written.
        if (r == SgResult::NotSupported && doneBlocks == 0) {
            useSg = false;
            break;
        }
        if (r != SgResult::Ok) {
            LogMessageW(L"%ls DeviceIOControl with SCSI_PASS_THROUGH_DIRECT command failed. dwLastError=%d\n",
                        who, tw::lastError());
            break;
        }
        written += got;
        // A short transfer stops the loop, so written stays a continuous run from startBlock.
        if (got < cmd.dataLength) break;
        doneBlocks += n;
    }
    // Reached when the device takes no SCSI commands or refused the first one; writeFully counts a
    // partial write.
    if (!useSg && totalBlocks > 0) {
        int64_t n = writeFully(h, uint64_t(startBlock) * blockSize, totalBlocks * blockSize, src);
        if (n < 0) LogMessageW(L"%ls write failed: %d\n", who, tw::lastError());
        else written = static_cast<uint64_t>(n);
    }
    LogMessageW(L"%ls wrote %i bytes", who, static_cast<int>(written));
    return static_cast<int>(written);
}

int VMIO::GetCdToc(const wchar_t* path, uint8_t* buffer) {
    if (!path || !buffer) return 0;
    // Bytes 7–8 hold the allocation length 0x0324, big-endian; all other fields are zero.
    const uint8_t cdb[10] = {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0};
    return readToc(L"VMIO::GetCdToc:", path, buffer, cdb);
}

int VMIO::GetAlternateCdToc(const wchar_t* path, uint8_t* buffer, int msf, int format, int track) {
    if (!path || !buffer) return 0;
    // A bad msf or format gives -1, unlike the 0 returned on failure; msf 1 puts the value 2 into
    // byte 1.
    if ((msf != 0 && msf != 1) || format < 0 || format > 5) return -1;
    const uint8_t cdb[10] = {0x43, uint8_t(msf * 2), uint8_t(format), 0, 0, 0, uint8_t(track), 0x03, 0x24, 0};
    return readToc(L"VMIO::GetAlternateCdToc:", path, buffer, cdb);
}

bool VMIO::GetCdCapacity(const wchar_t* path, Capacity* capacity) {
    static const wchar_t* who = L"VMIO::GetCdCapacity:";
    if (!path || !capacity) return false;
    Handle h = OpenDevice(path, false, false);
    if (h == INVALID_HANDLE) {
        // A drive that may not be opened (EACCES) is reported as a success with 0 blocks of 2048
        // bytes.
        if (tw::lastError() == EACCES) {
            *capacity = Capacity{0, 2048};
            return true;
        }
        LogMessageW(L"%ls OpenDevice error %d\n", who, tw::lastError());
        return false;
    }
    uint8_t data[8] = {};
    VMIOPlatform::SgCommand cmd;
    cmd.cdbLength = 10;
    cmd.cdb[0] = 0x25;
    cmd.direction = VMIOPlatform::SgDirection::FromDevice;
    cmd.data = data;
    cmd.dataLength = sizeof data;
    cmd.timeoutMs = kReadTimeoutMs;
    DeviceClass c;
    uint32_t got = 0;
    SgResult r = SgResult::NotSupported;
    bool checkCondition = false;
    if (classifyHandle(h, &c) && c.sgCapable) {
        r = runSg(h, cmd, &got);
        // Checks status 2, the check-condition status; the outcome is kept before the handle is
        // closed.
        checkCondition = r == SgResult::Failed && cmd.scsiStatus == 2;
    } else {
        tw::setLastError(ENOTTY);
    }
    // The error is saved before closeNode can overwrite it.
    const int err = tw::lastError();
    platform().closeNode(h);
    if (r == SgResult::Ok && got >= 8) {
        // The reply holds the last block address and then the block size, both big-endian. blocks
        // is last + 1, so 0x0001869F gives 100000; a last address with the top bit set gives 0
        // blocks.
        const uint32_t last = be32(data);
        capacity->blocks = (last & 0x80000000u) ? 0 : last + 1;
        capacity->blockSize = be32(data + 4);
        return true;
    }
    LogMessageW(L"%ls with SCSI_PASS_THROUGH_DIRECT for GetCapacity command failed. dwLastError=%d\n", who,
                r == SgResult::Ok ? EIO : err);
    // A drive that is not ready or fails the transfer has no readable disc.
    if (checkCondition || (r == SgResult::Failed && err == EIO)) {
        *capacity = Capacity{0, 2048};
        return true;
    }
    return false;
}

// Classifies by path: true for removable or USB disks, false for anything that is not a block
// device; only the removable case is logged.
bool VMIO::IsDriveRemovable(const char* deviceName) {
    static const wchar_t* who = L"VMIO::IsDriveRemovable:";
    if (!deviceName) return false;
    VMIOPlatform::NodeInfo info = platform().statPath(deviceName);
    if (info.kind != VMIOPlatform::NodeKind::Block) return false;
    DeviceClass c = classify(info.rdev);
    if (c.removable) LogMessageW(L"%ls Device is removable: %ls\n", who, wideOf(deviceName).c_str());
    return c.removable || c.usb;
}

bool VMIO::IsDeviceWritable(Handle h) {
    static const wchar_t* who = L"VMIO::IsDeviceWritable:";
    int ro = 1;
    // Writable only when the read-only query succeeds and answers 0; a failed query counts as not
    // writable.
    bool ok = h != INVALID_HANDLE && platform().blkReadOnly(h, &ro) == 0 && ro == 0;
    LogMessageW(L"%ls result=%ls\n", who, tf(ok));
    return ok;
}

// Byte-offset read with no media check and no block rounding; returns the bytes read, fewer at end
// of file, or 0 on an error.
uint32_t VMIO::ReadDriveEx(Handle h, uint64_t offset, uint32_t bytes, void* buffer) {
    static const wchar_t* who = L"VMIO::ReadDriveEx:";
    if (h == INVALID_HANDLE || !buffer) return 0;
    tw::setLastError(0);
    // Offsets above INT64_MAX cannot be given as a file offset, so they are refused.
    if (offset > uint64_t(INT64_MAX)) {
        LogMessageW(L"%ls seek FAILED requested position=%ld\n", who, static_cast<long>(offset));
        return 0;
    }
    int64_t n = readFully(h, offset, bytes, buffer);
    if (n < 0) {
        LogMessageW(L"%ls read error GetLastError=%d\n", who, tw::lastError());
        return 0;
    }
    LogMessageW(L"%ls done, handle: %i bytes read: %i\n", who, static_cast<int>(h), static_cast<int>(n));
    return static_cast<uint32_t>(n);
}

uint32_t VMIO::WriteDriveEx(Handle h, uint64_t offset, uint32_t bytes, const void* buffer) {
    static const wchar_t* who = L"VMIO::WriteDriveEx:";
    if (h == INVALID_HANDLE || !buffer) return 0;
    tw::setLastError(0);
    if (offset > uint64_t(INT64_MAX)) {
        LogMessageW(L"%ls seek FAILED requested position=%ld\n", who, static_cast<long>(offset));
        return 0;
    }
    VMIOPlatform::NodeInfo info = platform().statHandle(h);
    // A write past an image's end would silently grow the file.
    if (info.kind == VMIOPlatform::NodeKind::Regular && offset + bytes > info.size) {
        tw::setLastError(ENOSPC);
        LogMessageW(L"%ls write failed: %d\n", who, tw::lastError());
        return 0;
    }
    int64_t n = writeFully(h, offset, bytes, buffer);
    if (n < 0) {
        LogMessageW(L"%ls write failed: %d\n", who, tw::lastError());
        return 0;
    }
    // A partial write returns its count and logs the error that stopped it.
    if (uint64_t(n) < bytes)
        LogMessageW(L"%ls write failed after %u of %u bytes: %d\n", who, static_cast<unsigned>(n), bytes,
                    tw::lastError());
    return static_cast<uint32_t>(n);
}

// Lower-cases the last four characters (ASCII letters only) and compares them: "DISK.IMG" gives 6,
// "a.iso" gives 5, and any other name, or a path under four characters, gives 0.
int VMIO::CheckForFile(const wchar_t* path) {
    if (!path) return 0;
    const size_t n = std::wcslen(path);
    if (n < 4) return 0;
    wchar_t suffix[5];
    for (int i = 0; i < 4; ++i) {
        wchar_t ch = path[n - 4 + i];
        suffix[i] = (ch >= L'A' && ch <= L'Z') ? wchar_t(ch - L'A' + L'a') : ch;
    }
    suffix[4] = 0;
    if (std::wcscmp(suffix, L".img") == 0) return 6;
    if (std::wcscmp(suffix, L".iso") == 0) return 5;
    return 0;
}

uint64_t VMIO::GetFileSize(const wchar_t* path) {
    if (!path) return 0;
    // Returns 0 for missing paths, devices and directories as well as for empty files.
    VMIOPlatform::NodeInfo info = platform().statPath(tw::toNativePath(path));
    return info.kind == VMIOPlatform::NodeKind::Regular ? info.size : 0;
}

// Returns a type number and fills in the capacity and whether a medium is present. Paths that are
// not block devices are judged by their extension; block devices by classify plus a media check.
// -1 reports a capacity that cannot be read or is too large, and -2 a block size other than 512.
int VMIO::GetLocalDriveType(const wchar_t* path, Capacity* capacityOut, int* hasMediaOut) {
    static const wchar_t* who = L"VMIO::GetLocalDriveType:";
    Capacity local;
    int localMedia = 0;
    // Null outputs are written to locals instead, so every path can assign to them freely.
    Capacity& capacity = capacityOut ? *capacityOut : local;
    int& hasMedia = hasMediaOut ? *hasMediaOut : localMedia;
    LogMessageW(L"%ls Entered path [%ls]\n", who, path ? path : L"(null)");
    // Capacity is reset before the null check, so even a null path leaves zeros behind.
    capacity = Capacity{0, 0};
    if (!path) return 0;
    auto done = [&](int type) {
        LogMessageW(L"%ls Returning returnType=%i\n", who, type);
        return type;
    };
    VMIOPlatform::NodeInfo info = platform().statPath(tw::toNativePath(path));
    if (info.kind != VMIOPlatform::NodeKind::Block) {
        int type = CheckForFile(path);
        // Only a regular file is an image; a missing one has no blocks.
        if (type != 0 && info.kind == VMIOPlatform::NodeKind::Other) type = 0;
        if (type != 0) {
            // .img files count 512-byte blocks and .iso files 2048-byte blocks: a 1474560-byte
            // .img is 2880 blocks.
            const uint32_t bs = type == 6 ? 512 : 2048;
            const uint64_t blocks = info.size / bs;
            // More blocks than 32 bits can hold gives -1, with the block size still filled in.
            if (blocks > 0xFFFFFFFFull) {
                capacity = Capacity{0, bs};
                LogMessageW(L"%ls Returning drive capacity error: %ls\n", who, path);
                return done(-1);
            }
            capacity = Capacity{static_cast<uint32_t>(blocks), bs};
            // An .img larger than FLOPPY_MAX_BLOCKS becomes type 7 rather than 6.
            if (type == 6 && blocks > FLOPPY_MAX_BLOCKS) type = 7;
        }
        // For files, hasMedia follows the type: 1 for a usable image, 0 otherwise.
        hasMedia = type != 0;
        return done(type);
    }
    DeviceClass c = classify(info.rdev);
    // A fixed disk is offered to no server drive, but the user named it:
    // it is probed like any disk so that what is said about it is true.
    if (StorageCheckVerify(path)) hasMedia = 1;
    // CDs: with a medium, the capacity comes from the drive and a failure gives -1; without one,
    // the result is 0 blocks of 2048 bytes and type 2.
    if (c.type == 2) {
        if (hasMedia) {
            if (GetCdCapacity(path, &capacity)) return done(2);
            capacity = Capacity{0, 2048};
            return done(-1);
        }
        capacity = Capacity{0, 2048};
        return done(2);
    }
    // Every other device is measured by the size queries; a failure gives -1 with 512-byte blocks.
    if (!GetBlockDeviceCapacity(path, &capacity)) {
        capacity = Capacity{0, 512};
        LogMessageW(L"%ls Returning drive capacity error: %ls\n", who, path);
        return done(-1);
    }
    // Blocks other than 512 bytes cannot be offered as a disk or floppy.
    if (capacity.blockSize != 512) return done(-2);
    if (c.type == 3) return done(3);
    // Type 3 stays 3. The rest become 4 up to FLOPPY_MAX_BLOCKS blocks and 1 above it, so a small
    // USB stick also counts as 4.
    return done(capacity.blocks <= FLOPPY_MAX_BLOCKS ? 4 : 1);
}
