#pragma once
// In-memory block devices with sysfs attributes and a small SCSI target, for
// tests of the device layer and of everything above it. Paths that are not
// fake devices, and handles that are not fake, go to the real system, so
// image files keep working next to fake devices.
//
//   FakeDevicePlatform fake;
//   auto& sdb = fake.addDisk("/fake/sdb", 8, 16, 16 << 20);
//   sdb.usb = true;
//   ScopedPlatform use(fake);   // VMIO now sees /fake/sdb
#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <linux/cdrom.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/sysmacros.h>
#include <thread>
#include <utility>
#include <vector>

#include "device/LinuxVMIOPlatform.h"
#include "device/VMIO.h"

class FakeDevicePlatform : public LinuxVMIOPlatform {
public:
    // One scripted answer to a SCSI command, as a drive or the kernel gives
    // it: status bytes, fixed-format sense data and the residual count.
    struct Answer {
        int op = -1;                // operation code it answers (0x00 TEST UNIT READY, 0x28 READ(10), ...); -1 any
        int scsiStatus = 0x02;      // CHECK CONDITION
        int hostStatus = 0;
        int driverStatus = 0x08;    // sense data follows
        int key = 0, asc = 0, ascq = 0;  // no sense data when all three are 0
        bool carriedOut = false;    // the command moved its data before this answer (RECOVERED ERROR)
        int residual = -1;          // >= 0: this residual; else all (not carried out) or what the command left
        // The brace order is op, scsiStatus, hostStatus, driverStatus, key, asc, ascq, carriedOut.
        // Every factory leaves residual at -1.
        static Answer unitAttention(int op, int asc = 0x29) { return {op, 0x02, 0, 0x08, 0x6, asc, 0x00}; }
        static Answer becomingReady(int op) { return {op, 0x02, 0, 0x08, 0x2, 0x04, 0x01}; }
        static Answer mediumError(int op) { return {op, 0x02, 0, 0x08, 0x3, 0x11, 0x00}; }
        // carriedOut true makes sgIo run carryOut first and then lay this status and sense over
        // the result. goodWithSense keeps SCSI status 0 but still adds sense data.
        static Answer recovered(int op) { return {op, 0x02, 0, 0x08, 0x1, 0x17, 0x01, true}; }
        static Answer goodWithSense(int op) { return {op, 0x00, 0, 0x08, 0x1, 0x18, 0x00, true}; }
    };

    // One fake node. A whole disk owns its bytes in data. A partition has empty data and reaches
    // its parent's bytes through bytes().
    struct Disk {
        std::string path;
        std::vector<std::string> aliases;
        std::string kernelName;
        uint64_t rdev = 0;
        std::vector<uint8_t> data;
        uint32_t blockSize = 512;
        // sysfs
        bool removable = false;
        bool usb = false;
        std::string deviceType = "0";  // "device/type": "0" disk, "5" CD, "SD", "" none
        Disk* parent = nullptr;         // set for a partition
        uint64_t partitionStartBlock = 0;
        uint64_t partitionBlocks = 0;
        // state and faults
        bool readOnly = false;           // BLKROGET; WRITE(10) gets DATA PROTECT
        bool refuseWriteOpen = false;    // EROFS on a write open when readOnly
        bool mediaPresent = true;
        bool mounted = false;            // O_EXCL opens fail with EBUSY
        int openErrno = 0;               // every open fails with this
        bool scsi = true;                // SG_IO understood (else ENOTTY)
        int sgErrno = 0;                 // SG_IO ioctl fails with this
        bool checkCondition = false;     // every command: CHECK CONDITION, NOT READY
        int readResidual = 0;            // READ(10) leaves this many bytes untransferred
        std::vector<uint8_t> toc;        // READ TOC answer (length field as given)
        int64_t capacityLastLba = -1;    // READ CAPACITY override
        int ioErrno = 0;                 // pread/pwrite fail with this
        int sizeErrno = 0;               // BLKGETSIZE64 fails with this
        size_t maxChunk = 0;             // pread/pwrite move at most this much per call
        bool blkFlushFails = false;
        std::function<void()> onClose;  // runs inside closeNode
        std::deque<Answer> script;       // each taken by the first command it matches, in order
        std::atomic<int> commandDelayMs{0};  // every SCSI command takes this long
        bool mediaChanged = false;       // CDROM_MEDIA_CHANGED answers 1 once
        // records
        bool doorLocked = false;
        int exclusiveOpens = 0;
        int syncs = 0, cacheDrops = 0, flushes = 0;
        std::vector<int> openFlags;

        // A partition's size comes from its block count, not its own data. For example, 100 blocks
        // on a 512-byte parent gives 51200 bytes. With no medium the size is 0.
        uint64_t size() const {
            if (!mediaPresent) return 0;
            if (parent) return partitionBlocks * parent->blockSize;
            return data.size();
        }
        // A partition starts partitionStartBlock * blockSize bytes into its parent. For example,
        // start 2048 with 512-byte blocks is offset 1048576.
        uint8_t* bytes() { return parent ? parent->data.data() + partitionStartBlock * parent->blockSize : data.data(); }
    };

    FakeDevicePlatform() = default;

    // A whole disk of `bytes` zero bytes.
    Disk& addDisk(const std::string& path, unsigned maj, unsigned min, uint64_t bytes, uint32_t blockSize = 512) {
        auto d = std::make_unique<Disk>();
        d->path = path;
        // The kernel name is the text after the last '/', so "/fake/sdb" gives "sdb". A path with
        // no '/' gives npos + 1 = 0, which keeps the whole path.
        d->kernelName = path.substr(path.find_last_of('/') + 1);
        d->rdev = makedev(maj, min);
        d->data.assign(bytes, 0);
        d->blockSize = blockSize;
        // Major 11 marks a CD. isCd checks the same number, and "device/type" then reads "5".
        if (maj == 11) d->deviceType = "5";
        m_disks.push_back(std::move(d));
        return *m_disks.back();
    }

    // The partition gets its parent's major and its own minor. listBlockDevices leaves it out; it
    // appears only through its path, rdev and the parent's sysfs tree.
    Disk& addPartition(Disk& parent, const std::string& path, unsigned min, uint64_t startBlock, uint64_t blocks) {
        auto d = std::make_unique<Disk>();
        d->path = path;
        d->kernelName = path.substr(path.find_last_of('/') + 1);
        d->rdev = makedev(major(parent.rdev), min);
        d->parent = &parent;
        d->partitionStartBlock = startBlock;
        d->partitionBlocks = blocks;
        d->blockSize = parent.blockSize;
        m_disks.push_back(std::move(d));
        return *m_disks.back();
    }

    // Every CDB sent, in order.
    std::vector<std::vector<uint8_t>> cdbLog() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_cdbs;
    }
    void clearCdbLog() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_cdbs.clear();
    }
    // CDBs with this operation code.
    std::vector<std::vector<uint8_t>> cdbs(uint8_t op) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& c : cdbLog())
            if (!c.empty() && c[0] == op) out.push_back(c);
        return out;
    }
    // Counts fake handles not yet closed; real descriptors opened through the base class are not
    // counted.
    int openHandles() {
        std::lock_guard<std::mutex> g(m_mutex);
        return static_cast<int>(m_handles.size());
    }

    // A path matches a disk's own path or one of its aliases. A match is reported as a block node
    // with that disk's rdev.
    NodeInfo statPath(const std::string& path) override {
        if (Disk* d = byPath(path)) {
            NodeInfo i;
            i.kind = NodeKind::Block;
            i.rdev = d->rdev;
            return i;
        }
        return LinuxVMIOPlatform::statPath(path);
    }
    // A handle in the fake range that is no longer open gives EBADF and a default NodeInfo.
    NodeInfo statHandle(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::statHandle(h);
        Disk* d = byHandle(h);
        if (!d) {
            errno = EBADF;
            return NodeInfo{};
        }
        NodeInfo i;
        i.kind = NodeKind::Block;
        i.rdev = d->rdev;
        return i;
    }
    intptr_t openNode(const std::string& path, int flags) override {
        Disk* d = byPath(path);
        if (!d) return LinuxVMIOPlatform::openNode(path, flags);
        std::lock_guard<std::mutex> g(m_mutex);
        // The flags are recorded before any check, so openFlags also lists opens that then fail.
        d->openFlags.push_back(flags);
        if (d->openErrno) return fail(d->openErrno);
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        // EROFS needs both readOnly and refuseWriteOpen. A readOnly disk alone still opens for
        // writing, and its writes then fail in writeAt.
        if (write && d->readOnly && d->refuseWriteOpen) return fail(EROFS);
        if (flags & O_EXCL) {
            // A partition also counts as busy while its parent is held with O_EXCL.
            if (d->mounted || d->exclusiveOpens > 0 || (d->parent && d->parent->exclusiveOpens > 0)) return fail(EBUSY);
            d->exclusiveOpens++;
        }
        // Handles only count upward and are never reused, so a closed handle stays unknown
        // afterwards.
        intptr_t h = m_nextHandle++;
        m_handles[h] = Open{d, flags};
        return h;
    }
    int closeNode(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::closeNode(h);
        // onClose runs before the lock is taken, so the hook may call methods that lock m_mutex.
        if (Disk* d = byHandle(h))
            if (d->onClose) d->onClose();
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_handles.find(h);
        if (it == m_handles.end()) return fail(EBADF);
        // Only O_EXCL opens give back the exclusive count that openNode took.
        if (it->second.flags & O_EXCL) it->second.disk->exclusiveOpens--;
        m_handles.erase(it);
        return 0;
    }
    // Reads are clipped at the end of the disk, and an offset at or past the end returns 0.
    // maxChunk clips further: count 4096 with maxChunk 1000 returns 1000, so callers must loop.
    ssize_t readAt(intptr_t h, void* buf, size_t count, uint64_t offset) override {
        if (!isFake(h)) return LinuxVMIOPlatform::readAt(h, buf, count, offset);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if (d->ioErrno) return fail(d->ioErrno);
        if (!d->mediaPresent) return fail(ENOMEDIUM);
        const uint64_t size = d->size();
        if (offset >= size) return 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
        if (d->maxChunk) n = std::min(n, d->maxChunk);
        std::memcpy(buf, d->bytes() + offset, n);
        return static_cast<ssize_t>(n);
    }
    // Unlike readAt, writing at or past the end gives ENOSPC. A handle opened O_RDONLY gives
    // EBADF. The order of checks decides which errno a test sees when several faults are set.
    ssize_t writeAt(intptr_t h, const void* buf, size_t count, uint64_t offset) override {
        if (!isFake(h)) return LinuxVMIOPlatform::writeAt(h, buf, count, offset);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if ((flagsOf(h) & O_ACCMODE) == O_RDONLY) return fail(EBADF);
        if (d->ioErrno) return fail(d->ioErrno);
        if (d->readOnly) return fail(EPERM);
        const uint64_t size = d->size();
        if (offset >= size) return fail(ENOSPC);
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
        if (d->maxChunk) n = std::min(n, d->maxChunk);
        std::memcpy(d->bytes() + offset, buf, n);
        return static_cast<ssize_t>(n);
    }
    // Only counts the call; the bytes in memory are already final.
    int syncNode(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::syncNode(h);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        d->syncs++;
        return 0;
    }
    int dropCache(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::dropCache(h);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        d->cacheDrops++;
        return 0;
    }
    // Reports size(), so a disk with no medium reads as 0 bytes.
    int blkSize64(intptr_t h, uint64_t* bytes) override {
        if (!isFake(h)) return LinuxVMIOPlatform::blkSize64(h, bytes);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if (d->sizeErrno) return fail(d->sizeErrno);
        *bytes = d->size();
        return 0;
    }
    int blkSectorSize(intptr_t h, int* bytes) override {
        if (!isFake(h)) return LinuxVMIOPlatform::blkSectorSize(h, bytes);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        *bytes = static_cast<int>(d->blockSize);
        return 0;
    }
    // A partition reports its parent's readOnly flag here. writeAt and WRITE(10) check the
    // partition's own flag.
    int blkReadOnly(intptr_t h, int* ro) override {
        if (!isFake(h)) return LinuxVMIOPlatform::blkReadOnly(h, ro);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        *ro = (d->parent ? d->parent->readOnly : d->readOnly) ? 1 : 0;
        return 0;
    }
    // The flush is counted even when blkFlushFails makes it fail.
    int blkFlush(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::blkFlush(h);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        d->flushes++;
        return d->blkFlushFails ? fail(EACCES) : 0;
    }
    // Any disk that isCd does not accept gets EINVAL, the same as the other CD-ROM calls.
    int cdromLockDoor(intptr_t h, bool lock) override {
        if (!isFake(h)) return LinuxVMIOPlatform::cdromLockDoor(h, lock);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if (!isCd(*d)) return fail(EINVAL);
        d->doorLocked = lock;
        return 0;
    }
    int cdromDriveStatus(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::cdromDriveStatus(h);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if (!isCd(*d)) return fail(EINVAL);
        return d->mediaPresent ? CDS_DISC_OK : CDS_NO_DISC;
    }
    // A "../" prefix moves to the parent, so a partition's "../removable" is its disk's
    // "removable". On a whole disk it gives nullopt. Unknown names give nullopt too.
    std::optional<std::string> readSysAttr(uint64_t rdev, const std::string& rel) override {
        Disk* d = byRdev(rdev);
        if (!d) return LinuxVMIOPlatform::readSysAttr(rdev, rel);
        if (rel.rfind("../", 0) == 0) {
            if (!d->parent) return std::nullopt;
            return readSysAttr(d->parent->rdev, rel.substr(3));
        }
        // Only partitions have this attribute, and its value is always "1".
        if (rel == "partition") return d->parent ? std::optional<std::string>("1") : std::nullopt;
        if (rel == "dev") return std::to_string(major(d->rdev)) + ":" + std::to_string(minor(d->rdev));
        if (rel == "removable") return std::string(d->removable ? "1" : "0");
        if (rel == "queue/logical_block_size") return std::to_string(d->blockSize);
        if (rel == "device/type") {
            if (d->deviceType.empty()) return std::nullopt;
            return d->deviceType;
        }
        return std::nullopt;
    }
    // A partition's path nests under its parent's, for example .../block/sdb/sdb1. The usb flag
    // chooses which bus segment the disk appears under.
    std::string sysDevicePath(uint64_t rdev) override {
        Disk* d = byRdev(rdev);
        if (!d) return LinuxVMIOPlatform::sysDevicePath(rdev);
        if (d->parent) return sysDevicePath(d->parent->rdev) + "/" + d->kernelName;
        const std::string bus = d->usb ? "/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0" : "/ata1/host0/target0:0:0/0:0:0:0";
        return "/sys/devices/pci0000:00/0000:00:14.0" + bus + "/block/" + d->kernelName;
    }
    std::vector<BlockDeviceName> listBlockDevices() override {
        std::vector<BlockDeviceName> out;
        for (auto& d : m_disks)
            if (!d->parent) out.push_back(BlockDeviceName{d->kernelName, d->rdev});
        return out;
    }

    // The CDB is logged before the scsi and sgErrno checks, so commands the ioctl refuses still
    // show in cdbLog.
    int sgIo(intptr_t h, SgCommand& cmd) override {
        if (!isFake(h)) return LinuxVMIOPlatform::sgIo(h, cmd);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_cdbs.emplace_back(cmd.cdb, cmd.cdb + cmd.cdbLength);
        }
        if (!d->scsi) return fail(ENOTTY);
        if (d->sgErrno) return fail(d->sgErrno);
        // commandDelayMs is atomic, so a test can change it while another thread is inside sgIo.
        if (d->commandDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d->commandDelayMs));
        cmd.scsiStatus = cmd.hostStatus = cmd.driverStatus = 0;
        cmd.senseLength = 0;
        // The residual starts at the full length. An answer that is not carried out therefore
        // reports that no data moved, unless the answer sets its own residual.
        cmd.residual = static_cast<int>(cmd.dataLength);
        std::optional<Answer> answer = takeAnswer(*d, cmd.cdb[0]);
        if (answer && !answer->carriedOut) return give(cmd, *answer);
        const int rc = carryOut(*d, cmd);
        // The answer replaces status and sense only when carryOut returned 0. If the answer's
        // residual is -1, carryOut's residual stays.
        if (answer && rc == 0) give(cmd, *answer);
        return rc;
    }

    // Another medium in the drive, told as the drive and its driver tell
    // it: a disk's next command of any kind gets UNIT ATTENTION 06/28/00; a
    // CD/DVD drive's driver takes that itself and sets its media-changed
    // state.
    void changeMedium(Disk& d, std::vector<uint8_t> data) {
        // The new bytes replace data whole, under the lock that sgIo's script lookup also takes.
        std::lock_guard<std::mutex> g(m_mutex);
        d.data = std::move(data);
        if (isCd(d))
            d.mediaChanged = true;
        else
            d.script.push_front(Answer::unitAttention(-1, 0x28));
    }
    // The exchange makes the change report 1 once and clears it for later calls.
    int cdromMediaChanged(intptr_t h) override {
        if (!isFake(h)) return LinuxVMIOPlatform::cdromMediaChanged(h);
        Disk* d = byHandle(h);
        if (!d) return fail(EBADF);
        if (!isCd(*d)) return fail(EINVAL);
        std::lock_guard<std::mutex> g(m_mutex);
        return std::exchange(d->mediaChanged, false) ? 1 : 0;
    }

    // Scripted answers left over.
    size_t scriptLeft(Disk& d) {
        std::lock_guard<std::mutex> g(m_mutex);
        return d.script.size();
    }
    void addAnswers(Disk& d, const std::vector<Answer>& answers) {
        // Appended answers come after those already waiting, and each is taken in turn by the
        // first command it matches.
        std::lock_guard<std::mutex> g(m_mutex);
        d.script.insert(d.script.end(), answers.begin(), answers.end());
    }

    int carryOut(Disk& disk, SgCommand& cmd) {
        Disk* d = &disk;
        // This check comes before any opcode, so even TEST UNIT READY fails when checkCondition is
        // set or the medium is gone.
        if (d->checkCondition || !d->mediaPresent) return checkCondition(cmd, 0x02, 0x3A);
        const uint8_t* c = cmd.cdb;
        auto* data = static_cast<uint8_t*>(cmd.data);
        switch (c[0]) {
            case 0x00:  // TEST UNIT READY
                cmd.residual = 0;
                return 0;
            case 0x28:    // READ(10)
            case 0x2A: {  // WRITE(10)
                // The LBA is big-endian in bytes 2-5 and the block count in bytes 7-8. For
                // example, LBA 16 and count 8 on 512-byte blocks move 4096 bytes starting at
                // offset 8192.
                const uint64_t lba = be32(c + 2), n = (uint32_t(c[7]) << 8) | c[8];
                const uint64_t bytes = n * d->blockSize;
                // The check fails if the blocks run past the end of the disk or the buffer is too
                // small for them.
                if ((lba + n) * d->blockSize > d->size() || bytes > cmd.dataLength) return checkCondition(cmd, 0x05, 0x21);
                if (c[0] == 0x2A && d->readOnly) return checkCondition(cmd, 0x07, 0x27);
                if (c[0] == 0x28) {
                    // readResidual shortens what is copied. For example, 4096 bytes with
                    // readResidual 512 copies 3584 bytes, and the residual becomes dataLength -
                    // 3584.
                    const uint64_t moved = bytes - std::min<uint64_t>(bytes, d->readResidual);
                    std::memcpy(data, d->bytes() + lba * d->blockSize, moved);
                    cmd.residual = static_cast<int>(cmd.dataLength - moved);
                } else {
                    std::memcpy(d->bytes() + lba * d->blockSize, data, bytes);
                    cmd.residual = static_cast<int>(cmd.dataLength - bytes);
                }
                return 0;
            }
            case 0x43: {  // READ TOC
                // A disk's own toc is returned as given. An empty toc means defaultToc. Either one
                // is clipped to the buffer, and the residual reports the unused rest.
                std::vector<uint8_t> toc = d->toc;
                if (toc.empty()) toc = defaultToc();
                const size_t n = std::min<size_t>(toc.size(), cmd.dataLength);
                std::memcpy(data, toc.data(), n);
                cmd.residual = static_cast<int>(cmd.dataLength - n);
                return 0;
            }
            case 0x25: {  // READ CAPACITY(10)
                const uint64_t blocks = d->size() / d->blockSize;
                // The last LBA is the block count minus one unless capacityLastLba overrides it.
                // For example, 16 MiB at 512 bytes is 32768 blocks, so the last LBA is 32767. An
                // empty disk gives 0.
                const uint32_t last = d->capacityLastLba >= 0 ? uint32_t(d->capacityLastLba) : uint32_t(blocks ? blocks - 1 : 0);
                putBe32(data, last);
                putBe32(data + 4, d->blockSize);
                cmd.residual = static_cast<int>(cmd.dataLength - std::min<uint32_t>(8, cmd.dataLength));
                return 0;
            }
            default:
                // Any opcode not handled above fails with the same key 0x05 as a bad range, but
                // with asc 0x20.
                return checkCondition(cmd, 0x05, 0x20);
        }
    }

    // A one-track TOC (data track 1, lead-out after the disc).
    static std::vector<uint8_t> defaultToc() {
        return {0x00, 0x12, 0x01, 0x01, 0, 0x14, 0x01, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0, 0, 0x10, 0};
    }

private:
    // The flags saved at open are read again by writeAt's access check and by closeNode's
    // exclusive release.
    struct Open {
        Disk* disk;
        int flags;
    };
    // Fake handles start at 1048576. This lets every override tell fake handles from real
    // descriptors by value alone.
    static constexpr intptr_t kFirstHandle = 1 << 20;

    // Either the CD major or a "5" device type makes a disk count as a CD drive.
    static bool isCd(const Disk& d) { return major(d.rdev) == 11 || d.deviceType == "5"; }
    static bool isFake(intptr_t h) { return h >= kFirstHandle; }
    static int fail(int e) {
        errno = e;
        return -1;
    }
    static uint32_t be32(const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    static void putBe32(uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
    // Takes the first answer whose op is -1 or equals this opcode, and leaves earlier non-matching
    // answers in place. For example, with a script of [READ(10) answer, any-op answer], TEST UNIT
    // READY takes the second.
    std::optional<Answer> takeAnswer(Disk& d, uint8_t op) {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto it = d.script.begin(); it != d.script.end(); ++it) {
            if (it->op >= 0 && it->op != op) continue;
            Answer a = *it;
            d.script.erase(it);
            return a;
        }
        return std::nullopt;
    }
    // Builds 18 bytes of fixed-format sense (byte 7 gives 10 more bytes) only when key, asc or
    // ascq is set. It returns 0 because the ioctl succeeds and the failure is carried in the
    // status.
    static int give(SgCommand& cmd, const Answer& a) {
        cmd.scsiStatus = a.scsiStatus;
        cmd.hostStatus = a.hostStatus;
        cmd.driverStatus = a.driverStatus;
        if (a.residual >= 0) cmd.residual = a.residual;
        std::memset(cmd.sense, 0, sizeof cmd.sense);
        cmd.senseLength = 0;
        if (a.key || a.asc || a.ascq) {
            cmd.sense[0] = 0x70;
            cmd.sense[2] = uint8_t(a.key);
            cmd.sense[7] = 10;
            cmd.sense[12] = uint8_t(a.asc);
            cmd.sense[13] = uint8_t(a.ascq);
            cmd.senseLength = 18;
        }
        return 0;
    }
    // Sets key and asc but leaves ascq 0. hostStatus and residual stay as sgIo set them.
    static int checkCondition(SgCommand& cmd, uint8_t key, uint8_t asc) {
        cmd.scsiStatus = 0x02;
        cmd.driverStatus = 0x08;  // sense data follows
        std::memset(cmd.sense, 0, sizeof cmd.sense);
        cmd.sense[0] = 0x70;
        cmd.sense[2] = key;
        cmd.sense[7] = 10;
        cmd.sense[12] = asc;
        cmd.senseLength = 18;
        return 0;
    }
    // Path lookups do not take the lock; the first disk whose path or alias matches wins.
    Disk* byPath(const std::string& p) {
        for (auto& d : m_disks) {
            if (d->path == p) return d.get();
            for (auto& a : d->aliases)
                if (a == p) return d.get();
        }
        return nullptr;
    }
    Disk* byRdev(uint64_t rdev) {
        for (auto& d : m_disks)
            if (d->rdev == rdev) return d.get();
        return nullptr;
    }
    Disk* byHandle(intptr_t h) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_handles.find(h);
        return it == m_handles.end() ? nullptr : it->second.disk;
    }

    // An unknown handle gives 0; writeAt has already rejected unknown handles before calling this.
    int flagsOf(intptr_t h) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_handles.find(h);
        return it == m_handles.end() ? 0 : it->second.flags;
    }

    // The disks are held by unique_ptr, so the Disk& that addDisk returns stays valid as more
    // disks are added.
    std::vector<std::unique_ptr<Disk>> m_disks;
    std::map<intptr_t, Open> m_handles;
    intptr_t m_nextHandle = kFirstHandle;
    std::vector<std::vector<uint8_t>> m_cdbs;
    // Guards m_handles, m_nextHandle, m_cdbs, each disk's script, and the media changes made by
    // changeMedium and cdromMediaChanged.
    std::mutex m_mutex;
};

// Puts a platform under VMIO for one scope.
class ScopedPlatform {
public:
    // setPlatform returns the platform it replaces, and the destructor puts that one back. Nested
    // scopes therefore restore in reverse order, and copying is deleted so the restore happens
    // once.
    explicit ScopedPlatform(VMIOPlatform& p) : m_old(VMIO::setPlatform(&p)) {}
    ~ScopedPlatform() { VMIO::setPlatform(m_old); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    VMIOPlatform* m_old;
};
