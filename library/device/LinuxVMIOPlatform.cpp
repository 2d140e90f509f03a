/*
 * Carries out each VMIOPlatform operation with one Linux call. A handle is a file descriptor
 * widened to intptr_t, and stat results become NodeInfo. Block and CD-ROM queries are ioctls, SCSI
 * commands go through SG_IO, and device facts come from files under the sysfs root given at
 * construction. Calls pass the system's result through (as a rule -1 with errno on failure),
 * except where noted below. The sysfs root is the only state kept.
 */
#include "device/LinuxVMIOPlatform.h"

#include <climits>  // before linux/cdrom.h: CDSL_CURRENT uses INT_MAX
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Only a regular file gets a size, and only a block device gets a device number. Every other kind
// is reported as Other with both left at their defaults.
VMIOPlatform::NodeInfo fromStat(const struct stat& st) {
    VMIOPlatform::NodeInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = VMIOPlatform::NodeKind::Regular;
        info.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        info.kind = VMIOPlatform::NodeKind::Block;
        info.rdev = static_cast<uint64_t>(st.st_rdev);
    } else {
        info.kind = VMIOPlatform::NodeKind::Other;
    }
    return info;
}

// Handles come from openNode as plain descriptors widened to intptr_t, so narrowing them back
// loses nothing.
int fdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

LinuxVMIOPlatform::LinuxVMIOPlatform(std::string sysRoot) : m_sysRoot(std::move(sysRoot)) {}

// A path that cannot be stat'ed yields a default NodeInfo rather than an error code, so callers
// look at the kind, not at a return value.
VMIOPlatform::NodeInfo LinuxVMIOPlatform::statPath(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return NodeInfo{};
    return fromStat(st);
}

VMIOPlatform::NodeInfo LinuxVMIOPlatform::statHandle(intptr_t handle) {
    struct stat st{};
    if (::fstat(fdOf(handle), &st) != 0) return NodeInfo{};
    return fromStat(st);
}

// The open is retried while a signal interrupts it. Any other failure returns -1 with errno set.
intptr_t LinuxVMIOPlatform::openNode(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int LinuxVMIOPlatform::closeNode(intptr_t handle) { return ::close(fdOf(handle)); }

ssize_t LinuxVMIOPlatform::readAt(intptr_t handle, void* buf, size_t count, uint64_t offset) {
    return ::pread(fdOf(handle), buf, count, static_cast<off_t>(offset));
}

ssize_t LinuxVMIOPlatform::writeAt(intptr_t handle, const void* buf, size_t count, uint64_t offset) {
    return ::pwrite(fdOf(handle), buf, count, static_cast<off_t>(offset));
}

int LinuxVMIOPlatform::syncNode(intptr_t handle) { return ::fsync(fdOf(handle)); }

// posix_fadvise reports failure as its return value and leaves errno alone. The code is moved into
// errno to give the same -1 convention the other calls use. Offset and length 0 cover the whole
// file.
int LinuxVMIOPlatform::dropCache(intptr_t handle) {
    int rc = ::posix_fadvise(fdOf(handle), 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int LinuxVMIOPlatform::blkSize64(intptr_t handle, uint64_t* bytes) {
    return ::ioctl(fdOf(handle), BLKGETSIZE64, bytes);
}

int LinuxVMIOPlatform::blkSectorSize(intptr_t handle, int* bytes) {
    return ::ioctl(fdOf(handle), BLKSSZGET, bytes);
}

int LinuxVMIOPlatform::blkReadOnly(intptr_t handle, int* readOnly) {
    return ::ioctl(fdOf(handle), BLKROGET, readOnly);
}

int LinuxVMIOPlatform::blkFlush(intptr_t handle) { return ::ioctl(fdOf(handle), BLKFLSBUF, 0); }

// Builds the SG_IO header from cmd and offers the whole sense buffer. Status, residual and sense
// length are copied back only when the ioctl itself succeeds; a nonzero ioctl result leaves those
// fields of cmd as they were.
int LinuxVMIOPlatform::sgIo(intptr_t handle, SgCommand& cmd) {
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmd_len = static_cast<unsigned char>(cmd.cdbLength);
    hdr.cmdp = cmd.cdb;
    switch (cmd.direction) {
        case SgDirection::FromDevice: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
        case SgDirection::ToDevice: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
        default: hdr.dxfer_direction = SG_DXFER_NONE; break;
    }
    hdr.dxferp = cmd.data;
    hdr.dxfer_len = cmd.dataLength;
    hdr.sbp = cmd.sense;
    hdr.mx_sb_len = sizeof cmd.sense;
    hdr.timeout = cmd.timeoutMs;
    int rc = ::ioctl(fdOf(handle), SG_IO, &hdr);
    if (rc != 0) return rc;
    cmd.scsiStatus = hdr.status;
    cmd.hostStatus = hdr.host_status;
    cmd.driverStatus = hdr.driver_status;
    cmd.residual = hdr.resid;
    cmd.senseLength = hdr.sb_len_wr;
    return 0;
}

int LinuxVMIOPlatform::cdromLockDoor(intptr_t handle, bool lock) {
    return ::ioctl(fdOf(handle), CDROM_LOCKDOOR, lock ? 1 : 0);
}

int LinuxVMIOPlatform::cdromDriveStatus(intptr_t handle) {
    return ::ioctl(fdOf(handle), CDROM_DRIVE_STATUS, CDSL_CURRENT);
}

int LinuxVMIOPlatform::cdromMediaChanged(intptr_t handle) {
    return ::ioctl(fdOf(handle), CDROM_MEDIA_CHANGED, CDSL_CURRENT);
}

// Example: an rdev of major 8, minor 16 with the default root gives /sys/dev/block/8:16.
std::string LinuxVMIOPlatform::devDir(uint64_t rdev) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/dev/block/%u:%u", major(static_cast<dev_t>(rdev)),
                  minor(static_cast<dev_t>(rdev)));
    return m_sysRoot + buf;
}

// Reads up to 4096 bytes in one go and strips trailing newlines and spaces, so a file holding
// "512\n" gives "512". The result is nullopt only when the file cannot be opened.
std::optional<std::string> LinuxVMIOPlatform::readSysAttr(uint64_t rdev, const std::string& relPath) {
    const std::string path = devDir(rdev) + "/" + relPath;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Resolves the symbolic link at devDir to the device's real sysfs directory. Returns an empty
// string when it cannot be resolved.
std::string LinuxVMIOPlatform::sysDevicePath(uint64_t rdev) {
    char* real = ::realpath(devDir(rdev).c_str(), nullptr);
    if (!real) return std::string();
    std::string s(real);
    std::free(real);
    return s;
}

// Each entry of <root>/block whose dev file holds "major:minor" is listed. Entries without a
// readable or well-formed dev file are skipped, and an unreadable directory gives an empty list.
std::vector<VMIOPlatform::BlockDeviceName> LinuxVMIOPlatform::listBlockDevices() {
    std::vector<BlockDeviceName> out;
    const std::string dir = m_sysRoot + "/block";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FILE* f = std::fopen((dir + "/" + name + "/dev").c_str(), "re");
        if (!f) continue;
        unsigned maj = 0, min = 0;
        int got = std::fscanf(f, "%u:%u", &maj, &min);
        std::fclose(f);
        if (got != 2) continue;
        // sysfs writes a '/' in a device name as '!', so "cciss!c0d0" becomes "cciss/c0d0".
        for (char& c : name)
            if (c == '!') c = '/';
        out.push_back(BlockDeviceName{name, static_cast<uint64_t>(makedev(maj, min))});
    }
    ::closedir(d);
    return out;
}
