// Serving the server's block reads and writes and its table-of-contents
// requests. Everything a request touches is looked up and used under the
// session's mapping lock, so no other thread can close or remap the drive
// while its handle is in use; the lock is let go before a read waits for
// the socket, and callbacks run after it is let go.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "api/VMConstants.h"
#include "api/VMRemoteDrive.h"
#include "base/SessionError.h"
#include "base/DebugLog.h"
#include "device/VMDriveList.h"
#include "device/VMIO.h"
#include "device/VMLocalDrive.h"
#include "protocol/ClientStatusMessage.h"
#include "protocol/PacketBytes.h"
#include "protocol/ReadRequest.h"
#include "protocol/ReadResponse.h"
#include "protocol/VDiskGetAlternateTocData.h"
#include "protocol/VDiskWrite.h"
#include "session/ReadAnswer.h"
#include "session/SendThread.h"
#include "session/RequestProcessor.h"
#include "session/SessionHost.h"
#include "session/ZELKSession.h"

namespace {

constexpr uint32_t kChunk = 0x8000;
constexpr uint32_t kStatusRefused = 7;
// Every line the read path logs names the handler.
constexpr const char* kReadWho = "RequestProcessor::process(ReadRequest):";
// How often a read waiting for its last piece to be written looks at the session.
constexpr int64_t PIECE_WAIT_STEP_MS = 50;

// Blocks of the view the server is given: the partition of a floppy view,
// else the whole medium (a CD/DVD has no geometry view at all).
unsigned viewBlocks(const VMLocalDrive& ld) { return ld.getMapAsFloppy() ? ld.getBlocks() : ld.getNumberOfBlocks(); }

bool isScsiType(int type) {
    return type == VMLocalDrive::LOCAL_DRIVE_IS_REMOVABLE || type == VMLocalDrive::LOCAL_DRIVE_IS_CD;
}

bool isCdType(int type) {
    return type == VMLocalDrive::LOCAL_DRIVE_IS_CD || type == VMLocalDrive::LOCAL_DRIVE_IS_CD_IMAGE;
}

// Where the data of one read request sits in its answer: packets of
// perPacket blocks, each behind its 20-byte head.
struct AnswerLayout {
    uint64_t blockSize;
    uint64_t perPacket;

    uint64_t packetBytes() const { return perPacket * blockSize; }
    uint64_t stride() const { return ReadAnswer::RESPONSE_HEADER + packetBytes(); }
    // Wire offset of data byte d.
    uint64_t wireOffset(uint64_t d) const {
        const uint64_t k = d / packetBytes();
        return k * stride() + ReadAnswer::RESPONSE_HEADER + (d - k * packetBytes());
    }
    // Bytes left in the packet that holds data byte d.
    uint64_t roomAt(uint64_t d) const { return packetBytes() - d % packetBytes(); }
    uint64_t packetsFor(uint64_t blocks) const { return (blocks + perPacket - 1) / perPacket; }
    uint64_t wireBytes(uint64_t blocks) const {
        return packetsFor(blocks) * ReadAnswer::RESPONSE_HEADER + blocks * blockSize + ReadAnswer::STATUS_SIZE;
    }
};

void writeStatus(uint8_t* at, int deviceIndex, uint32_t status) {
    ClientStatusMessage message(deviceIndex, int(status));
    message.writeHeader(at);
    message.writeBody(at + ZELKPacket::HEADER_SIZE);
}

}  // namespace

// One read being answered: the request, where its data goes in the answer,
// and how far the answer got.
struct RequestProcessor::ReadState {
    ReadState(ReadRequest& packet, const ReadTarget& target);
    // Packets and pieces of the answer (needs a block size).
    void planPieces(uint64_t pieceBytes);
    // One device command: chunk bytes at data byte at of the request.
    int64_t readChunk(uint8_t* into, uint32_t chunk, uint64_t at) const;
    // Heads of a piece's packets for its whole blocks; returns the bytes
    // they span with their data.
    uint64_t writeHeads(uint8_t* wire, uint64_t blocks) const;

    const ReadTarget& target;
    const int remoteId;
    const uint64_t blockSize;
    const uint64_t count;
    const uint64_t start;
    const uint64_t position;
    const uint32_t maxBlocks;
    AnswerLayout layout{};
    uint64_t pieceBlocks = 0;
    // Every response carries the position after the read. A read in one
    // piece tells the position it reached; the first pieces of a longer
    // one leave before the rest is read, so all of its responses tell the
    // position it is to reach (a failure is still told by status 2).
    bool inPieces = false;
    // The connection the read was asked on: the answer goes there or nowhere.
    std::shared_ptr<ByteStream> stream;
    // Pass-through commands go in chunks of kChunk; a positioned read
    // fills a whole answer packet at once. After a failed read the rest
    // goes in chunks too, so a medium error loses no more data than a
    // chunked read would have.
    bool chunked;
    bool abandoned = false;
    // The device reported another medium: the answer ends with status 7
    // and the mapping with it.
    bool mediumChanged = false;
    uint64_t bytesRead = 0;
    uint64_t bytesSent = 0;
    uint32_t status = 0;
};

RequestProcessor::ReadState::ReadState(ReadRequest& packet, const ReadTarget& target)
    : target(target),
      remoteId(target.remoteId),
      blockSize(target.blockSize),
      count(packet.getBlockCount()),
      start(packet.getStartBlock()),
      position(start + target.lbaStart),
      maxBlocks(packet.getMaxBlocks()),
      chunked(target.scsi) {}

void RequestProcessor::ReadState::planPieces(uint64_t pieceBytes) {
    // Packets of at most the server's maximum, and small enough that one
    // fits in a piece beside the status; a piece is whole packets.
    const uint64_t overhead = ReadAnswer::RESPONSE_HEADER + ReadAnswer::STATUS_SIZE;
    const uint64_t fitting = pieceBytes > overhead ? (pieceBytes - overhead) / blockSize : 0;
    const uint64_t perPacket =
        std::max<uint64_t>(1, std::min<uint64_t>(maxBlocks == 0 ? count : std::min<uint64_t>(count, maxBlocks),
                                                 fitting));
    layout = AnswerLayout{blockSize, perPacket};
    const uint64_t packetsPerPiece =
        std::max<uint64_t>(1, pieceBytes > ReadAnswer::STATUS_SIZE
                                  ? (pieceBytes - ReadAnswer::STATUS_SIZE) / layout.stride()
                                  : 0);
    pieceBlocks = packetsPerPiece * perPacket;
    inPieces = count > pieceBlocks;
}

int64_t RequestProcessor::ReadState::readChunk(uint8_t* into, uint32_t chunk, uint64_t at) const {
    if (target.scsi) {
        const int64_t n = VMIO::ReadSectors(target.handle, chunk, uint32_t(blockSize),
                                            uint32_t(position + at / blockSize), into);
        // Block-addressed: only whole blocks count as progress.
        return n - n % int64_t(blockSize);
    }
    return VMIO::ReadDriveEx(target.handle, position * blockSize + at, chunk, into);
}

uint64_t RequestProcessor::ReadState::writeHeads(uint8_t* wire, uint64_t blocks) const {
    const uint32_t endValue = uint32_t(position + (inPieces ? count : bytesRead / blockSize));
    uint64_t end = 0;
    for (uint64_t k = 0, left = blocks; left > 0; ++k) {
        const uint64_t n = std::min(left, layout.perPacket);
        uint8_t* head = wire + k * layout.stride();
        ReadResponse response(remoteId);
        response.setLength(int(ReadAnswer::RESPONSE_HEADER + n * blockSize));
        response.writeHeader(head);
        WriteUInt32BE(endValue, head, ZELKPacket::HEADER_SIZE);
        WriteUInt32BE(uint32_t(n), head, ZELKPacket::HEADER_SIZE + 4);
        end = k * layout.stride() + ReadAnswer::RESPONSE_HEADER + n * blockSize;
        left -= n;
    }
    return end;
}

void RequestProcessor::process(ReadRequest& packet) {
    const int connection = m_vmAPI != nullptr ? m_vmAPI->getConnectionStatus() : VMConstants::VMAPI_DISCONNECTED;
    LogMessage("%s connectionStatus %d\n", kReadWho, connection);
    if (!isConnectedStatus(connection)) {
        LogMessage("%s ReadRequest packet not processed, not connected.\n", kReadWho);
        return;
    }
    if (m_driveList == nullptr) {
        LogMessage("%s invalid VMDriveList\n", kReadWho);
        return;
    }
    // What the answer needs is copied under the lock; the medium is read
    // piece by piece under it, and the socket is waited for without it.
    ReadTarget target;
    if (!lookUpReadTarget(packet.getDeviceIndex(), target)) return;
    if (serveRead(packet, target)) {
        m_session->callDriveCallback(VMConstants::DRIVE_LIST_UPDATE);
        m_lastReadCallback.store(ZELKSession::nowSeconds());
    }
}

bool RequestProcessor::lookUpReadTarget(int index, ReadTarget& target) {
    std::lock_guard<std::recursive_mutex> lock(m_session->getMappingMutex());
    VMRemoteDrive* rd = m_session->remoteDriveForRequest(index);
    if (rd == nullptr) {
        // Refused like an unmapped drive: the server waits for an answer.
        LogMessage("%s Read request for unknown or unmapped vdisk with id: %i\n", kReadWho, index);
        sendClientStatus(index, kStatusRefused);
        return false;
    }
    const int mappedTo = rd->getMappedTo();
    const int remoteId = rd->getDriveId();
    if (rd->getStatus() != VMRemoteDrive::REMOTE_DRIVE_ATTACHED || mappedTo == -1) {
        LogMessage("%s Read request for unknown or unmapped vdisk with id: %i\n", kReadWho, remoteId);
        sendClientStatus(remoteId, kStatusRefused);
        m_driveList->releaseRemoteDrive(rd);
        return false;
    }
    VMLocalDrive* ld = mappedTo < 0 ? nullptr : m_driveList->getLocalDriveByID(mappedTo);
    if (ld == nullptr) {
        if (mappedTo < 0)
            LogMessage("%s Read request for unmapped drive: %i\n", kReadWho, remoteId);
        else
            LogMessage("%s Read request for deleted drive: %i\n", kReadWho, remoteId);
        m_driveList->setLastRemoteAction(VMDriveList::DRIVE_ERROR);
        sendClientStatus(remoteId, kStatusRefused);
        m_driveList->releaseRemoteDrive(rd);
        return false;
    }
    target.remoteId = remoteId;
    target.localId = mappedTo;
    target.handle = ld->getFileHandle();
    target.blockSize = ld->getBlockSize();
    target.lbaStart = ld->getLBAStart();
    target.viewBlocks = viewBlocks(*ld);
    target.scsi = isScsiType(ld->getLocalDriveType());
    target.mapGeneration = ld->getMapGeneration();
    target.changeCount = ld->getMappedChangeCount();
    m_driveList->releaseRemoteDrive(rd);
    m_driveList->releaseLocalDrive(ld);
    return true;
}

bool RequestProcessor::withMappedDrive(const ReadTarget& target,
                                       const std::function<void(VMRemoteDrive&, VMLocalDrive&)>& use) {
    std::lock_guard<std::recursive_mutex> lock(m_session->getMappingMutex());
    VMRemoteDrive* rd = m_session->remoteDriveForRequest(target.remoteId);
    if (rd == nullptr) return false;
    VMLocalDrive* ld = nullptr;
    // Let go however use() ends: a hold kept after an exception would
    // refuse every later request for these drives.
    struct Release {
        VMDriveList* list;
        VMRemoteDrive* rd;
        VMLocalDrive*& ld;
        ~Release() {
            if (ld != nullptr) list->releaseLocalDrive(ld);
            list->releaseRemoteDrive(rd);
        }
    } release{m_driveList, rd, ld};
    if (rd->getStatus() == VMRemoteDrive::REMOTE_DRIVE_ATTACHED && rd->getMappedTo() == target.localId)
        ld = m_driveList->getLocalDriveByID(target.localId);
    // The handle alone does not tell: an unmap frees its number for the
    // next open, which may be the same path mapped again.
    const bool same = ld != nullptr && ld->getMappedTo() == target.remoteId &&
                      ld->getMapGeneration() == target.mapGeneration && ld->getFileHandle() == target.handle;
    if (same) use(*rd, *ld);
    return same;
}

bool RequestProcessor::serveRead(ReadRequest& packet, const ReadTarget& target) {
    ReadState read(packet, target);
    if (!admitRead(read)) return false;
    bool answered = false;
    try {
        answered = answerRead(read);
    } catch (...) {
        // Taken first: reporting the exception may change it.
        const int lastError = errno;
        refuseAfterException(read.remoteId, lastError);
        return false;
    }
    if (read.mediumChanged) {
        // After the answer: the server hears the refusal, then the release.
        m_session->endMappingOfChangedMedium(target.remoteId, target.mapGeneration);
        return m_session->getDriveCallback() != nullptr;
    }
    return answered && readCallbackDue(read);
}

bool RequestProcessor::admitRead(const ReadState& read) {
    LogMessage("%s passed all checks...now reading\n", kReadWho);
    LogMessage("%s Reading %i blocks at offset %i with bs=%i and max blocks=%i\n", kReadWho, int(read.count),
               int(read.position), int(read.blockSize), int(read.maxBlocks));
    if (read.count == 0) {
        m_driveList->setLastRemoteAction(VMDriveList::DRIVE_READ_ERROR);
        sendClientStatus(read.remoteId, kStatusRefused);
        return false;
    }
    // Only the mapped view is served: the partition of a floppy view, else
    // the whole medium (a CD/DVD has no geometry view at all).
    if (read.blockSize == 0 || read.start + read.count > read.target.viewBlocks) {
        // Refused, not failed: the drive itself is fine, so nothing is
        // reported as a drive error (which would end a console session).
        LogMessage("%s Read of %i blocks at %i is outside the drive (%u blocks)\n", kReadWho, int(read.count),
                   int(read.start), unsigned(read.target.viewBlocks));
        sendClientStatus(read.remoteId, kStatusRefused);
        return false;
    }
    return true;
}

bool RequestProcessor::answerRead(ReadState& read) {
    read.planPieces(m_readPieceBytes.load());
    read.stream = m_session->getStream();
    for (uint64_t first = 0;;) {
        const uint64_t blocks = std::min(read.pieceBlocks, read.count - first);
        if (!answerPiece(read, first, blocks)) break;
        first += blocks;
    }
    if (read.abandoned) {
        LogMessage("%s answer given up after %llu bytes\n", kReadWho,
                   static_cast<unsigned long long>(read.bytesSent));
        return false;
    }
    if (read.status == 0) m_driveList->setLastRemoteAction(VMDriveList::DRIVE_IO);
    return true;
}

bool RequestProcessor::answerPiece(ReadState& read, uint64_t first, uint64_t blocks) {
    auto piece = std::make_unique<ReadAnswer>();
    uint8_t* wire = piece->reserve(size_t(read.layout.wireBytes(blocks)));
    uint64_t done = 0;  // bytes of this piece
    if (!readPiece(read, wire, blocks * read.blockSize, done)) return false;
    read.bytesRead += done;
    const bool last = read.status != 0 || first + blocks >= read.count;
    const uint64_t blocksRead = done / read.blockSize;
    if (blocksRead * read.blockSize != done)
        LogMessage("%s dropping %d bytes after the last whole block\n", kReadWho,
                   int(done - blocksRead * read.blockSize));
    uint64_t end = read.writeHeads(wire, blocksRead);
    if (last) end = appendStatus(read, wire, end);
    if (end > 0) {
        piece->setUsed(size_t(end));
        if (!handOverPiece(std::move(piece), first == 0, read.stream, read.target)) {
            read.abandoned = true;
            return false;
        }
        const uint64_t sent = blocksRead * read.blockSize;
        read.bytesSent += sent;
        // A piece at a time: the counter takes an int.
        withMappedDrive(read.target, [&](VMRemoteDrive& rd, VMLocalDrive&) { rd.addReadBytes(int(sent)); });
    }
    return !last;
}

bool RequestProcessor::readPiece(ReadState& read, uint8_t* wire, uint64_t bytes, uint64_t& done) {
    // The handle is used only while the drive is still mapped as it
    // was; an unmap meanwhile ends the answer.
    const bool mapped = withMappedDrive(
        read.target, [&](VMRemoteDrive&, VMLocalDrive& ld) { done = readPieceData(read, wire, bytes, ld); });
    if (!mapped) {
        // The server still waits for an answer to this request.
        LogMessage("%s drive %i unmapped during the read\n", kReadWho, read.remoteId);
        sendClientStatus(read.remoteId, kStatusRefused);
        read.abandoned = true;
    }
    return !read.abandoned;
}

uint64_t RequestProcessor::readPieceData(ReadState& read, uint8_t* wire, uint64_t bytes, VMLocalDrive& ld) {
    uint64_t done = 0;
    while (done < bytes) {
        // A stop does not wait for the rest of a long read on a
        // slow device: the releases are due before the server gives up.
        if (m_session->isStopping()) {
            read.abandoned = true;
            break;
        }
        const uint64_t limit = read.chunked ? kChunk : bytes;
        const uint32_t chunk = uint32_t(std::min<uint64_t>({bytes - done, limit, read.layout.roomAt(done)}));
        const int64_t n = read.readChunk(wire + read.layout.wireOffset(done), chunk, read.bytesRead + done);
        // A device tells of a new medium on the first command after the
        // change: this chunk may be the new medium's, those before are not.
        // (A CD/DVD drive is asked after the chunk: its driver may have
        // taken the report while the chunk was read.)
        if (read.target.scsi && ZELKSession::hasMediumChanged(ld)) {
            LogMessage("%s medium of drive %i changed during the read\n", kReadWho, read.remoteId);
            read.mediumChanged = true;
            read.status = kStatusRefused;
            break;
        }
        // Only a positioned read is ever unchunked.
        if (n <= 0 && !read.chunked && chunk > kChunk) {
            read.chunked = true;
            continue;
        }
        if (n <= 0) {
            LogMessage("%s ## READ FAILED: SENT STATUS <>0 ##\n", kReadWho);
            m_driveList->setLastRemoteAction(VMDriveList::DRIVE_READ_ERROR);
            m_driveList->setLastLocalAction(VMDriveList::DRIVE_IO);
            ld.setLastError(VMDriveList::DRIVE_READ_ERROR);
            read.status = 2;
            break;
        }
        done += uint64_t(n);
    }
    return done;
}

uint64_t RequestProcessor::appendStatus(const ReadState& read, uint8_t* wire, uint64_t end) {
    if (!isConnected()) {
        LogMessage("%s ClientStatusMessage not sent, not connected.\n", "RequestProcessor::sendClientStatus:");
        return end;
    }
    writeStatus(wire + end, read.remoteId, read.status);
    return end + ReadAnswer::STATUS_SIZE;
}

void RequestProcessor::refuseAfterException(int remoteId, int lastError) {
    try {
        throw;
    } catch (const SessionError& error) {
        LogMessage("%s const Exception: %s\n", kReadWho, error.what());
        std::printf("%s\n", error.what());
        std::fflush(stdout);
    } catch (int code) {
        LogMessage("%s int Exception : %i\n", kReadWho, code);
        std::printf("Exception %i\n", code);
        std::fflush(stdout);
    } catch (unsigned int code) {
        LogMessage("%s unsigned int Exception : %i\n", kReadWho, int(code));
        std::printf("Exception: %i\n", int(code));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        LogMessage("%s exception e : %s\n", kReadWho, e.what());
        std::printf("exception: %s\n", e.what());
        std::fflush(stdout);
    } catch (...) {
        LogMessage("%s ... Exception: %i\n", kReadWho, lastError);
    }
    sendClientStatus(remoteId, kStatusRefused);
}

bool RequestProcessor::readCallbackDue(const ReadState& read) const {
    if (m_session->getDriveCallback() == nullptr) return false;
    const bool nearEnd = read.count * read.blockSize - read.bytesRead <= kChunk;
    return nearEnd || ZELKSession::nowSeconds() - m_lastReadCallback.load() >= 1;
}

bool RequestProcessor::handOverPiece(std::unique_ptr<ReadAnswer> piece, bool first,
                                     const std::shared_ptr<ByteStream>& stream, const ReadTarget& target) {
    SendThread* sender = m_session->getSendThread();
    if (sender == nullptr || m_session->isStopping()) return false;
    if (!first) {
        // Waits as long as the server takes its data, but gives up when
        // nothing of this connection can be written any more: the session
        // stops, or a reconnection parks the send thread or replaces the
        // connection (the server asks again on the new one).
        while (!sender->waitAllSent(PIECE_WAIT_STEP_MS)) {
            if (m_session->isStopping() || sender->isSuspendRequested() || m_session->getStream() != stream)
                return false;
        }
    }
    if (m_session->isStopping() || m_session->getStream() != stream) return false;
    // The piece takes its place on the wire under the mapping lock, where an
    // unmap queues its release: it goes out before the release or not at
    // all. Written from here when the send thread is idle: no hand-over.
    std::unique_ptr<ZELKPacket> claimed;
    const bool mapped = withMappedDrive(
        target, [&](VMRemoteDrive&, VMLocalDrive&) { claimed = sender->claimOrQueue(piece.release()); });
    if (!mapped) {
        LogMessage("%s drive %i unmapped during the read\n", kReadWho, target.remoteId);
        sendClientStatus(target.remoteId, kStatusRefused);
        return false;
    }
    sender->writeClaimed(std::move(claimed));
    return true;
}

void RequestProcessor::process(VDiskWrite& packet) {
    const char* who = "RequestProcessor::process(VDiskWrite):";
    if (!isConnected()) {
        LogMessage("%s VDiskWrite packet not processed, not connected.\n", who);
        return;
    }
    const int index = packet.getDeviceIndex();
    LogMessage("%s ----Process Write request for remote device: %i.\n", who, index);
    if (m_driveList == nullptr) return;
    const int remoteId = index;
    uint32_t status = kStatusRefused;
    uint64_t changedGeneration = 0;  // the mapping whose medium changed
    {
        std::lock_guard<std::recursive_mutex> lock(m_session->getMappingMutex());
        VMRemoteDrive* rd = m_session->remoteDriveForRequest(index);
        const int mappedTo = rd != nullptr ? rd->getMappedTo() : -1;
        VMLocalDrive* ld = nullptr;
        if (rd == nullptr || rd->getStatus() != VMRemoteDrive::REMOTE_DRIVE_ATTACHED || mappedTo == -1) {
            LogMessage("%s write request for unknown or unmapped vdisk with id: %i\n", who, remoteId);
        } else if (mappedTo < 0) {
            LogMessage("%s write request for unmapped drive: %i\n", who, remoteId);
        } else if ((ld = m_driveList->getLocalDriveByID(mappedTo)) == nullptr) {
            // The server still waits for an answer.
            LogMessage("%s write request for deleted drive: %i\n", who, remoteId);
        } else {
            bool mediumChanged = false;
            status = serveWrite(packet, *rd, *ld, mediumChanged);
            if (mediumChanged) changedGeneration = ld->getMapGeneration();
            m_driveList->releaseLocalDrive(ld);
        }
        if (rd != nullptr) m_driveList->releaseRemoteDrive(rd);
    }
    sendClientStatus(remoteId, status);
    if (changedGeneration != 0) m_session->endMappingOfChangedMedium(remoteId, changedGeneration);
    if (m_session->getDriveCallback() != nullptr &&
        (changedGeneration != 0 || ZELKSession::nowSeconds() - m_lastWriteCallback.load() >= 1)) {
        m_session->callDriveCallback(VMConstants::DRIVE_LIST_UPDATE);
        m_lastWriteCallback.store(ZELKSession::nowSeconds());
    }
}

uint32_t RequestProcessor::serveWrite(VDiskWrite& packet, VMRemoteDrive& rd, VMLocalDrive& ld, bool& mediumChanged) {
    const char* who = "RequestProcessor::process(VDiskWrite):";
    const int type = ld.getLocalDriveType();
    // The user's read-only choice, the medium and the kind of drive all
    // have to allow it.
    if (!ld.isWritable() || ld.isInReadOnlyMode() || isCdType(type) || ld.getFileHandle() == VMIO::INVALID_HANDLE) {
        LogMessage("%s write request for read only drive: %i\n", who, rd.getDriveId());
        return kStatusRefused;
    }
    const uint64_t blockSize = ld.getBlockSize();
    const uint64_t count = packet.getBlockCount();
    const uint64_t start = packet.getStartBlock();
    const uint64_t position = start + ld.getLBAStart();
    LogMessage("%s  writing at offset %i, no of blocks %i with bs=%i \n", who, int(position), int(count),
               int(blockSize));
    const uint64_t bytes = count * blockSize;
    if (blockSize == 0 || count == 0 || start + count > viewBlocks(ld)) {
        LogMessage("%s write of %i blocks at %i is outside the drive (%u blocks)\n", who, int(count), int(start),
                   viewBlocks(ld));
        return kStatusRefused;
    }
    if (uint64_t(packet.getDataLength()) < bytes || packet.getData() == nullptr) {
        LogMessage("%s write request carries %d bytes for %d blocks\n", who, packet.getDataLength(), int(count));
        return kStatusRefused;
    }
    const uint8_t* data = packet.getData();
    uint64_t written = 0;
    if (type == VMLocalDrive::LOCAL_DRIVE_IS_REMOVABLE) {
        // Never a byte onto another medium than the one mapped: a change
        // seen before or during the write ends it (the blocks written
        // before the change went to the mapped medium).
        while (written < bytes && !(mediumChanged = ZELKSession::hasMediumChanged(ld))) {
            const uint32_t chunk = uint32_t(std::min<uint64_t>(bytes - written, kChunk));
            int n = VMIO::WriteSectors(ld.getFileHandle(), chunk, uint32_t(blockSize),
                                       uint32_t(position + written / blockSize), data + written);
            n -= n % int(blockSize);
            if (n <= 0) {
                mediumChanged = ZELKSession::hasMediumChanged(ld);
                break;
            }
            written += uint64_t(n);
        }
        if (mediumChanged) {
            LogMessage("%s medium of drive %i changed, write refused\n", who, rd.getDriveId());
            if (written > 0) rd.addWriteBytes(int(written));
            return kStatusRefused;
        }
    } else {
        while (written < bytes) {
            const uint32_t n = VMIO::WriteDriveEx(ld.getFileHandle(), position * blockSize + written,
                                                  uint32_t(std::min<uint64_t>(bytes - written, 1u << 30)),
                                                  data + written);
            if (n == 0) break;
            written += n;
        }
    }
    if (written == bytes) {
        rd.addWriteBytes(int(bytes));
        m_driveList->setLastRemoteAction(VMDriveList::DRIVE_IO);
        m_driveList->setLastLocalAction(VMDriveList::DRIVE_IO);
        return 0;
    }
    if (written > 0) {
        LogMessage("%s ## PARTIAL WRITE: %llu of %llu bytes written ##\n", who, static_cast<unsigned long long>(written),
                   static_cast<unsigned long long>(bytes));
        rd.addWriteBytes(int(written));
        return 0xFFFFFFFFu;
    }
    LogMessage("%s ## WRITE FAILED: SENT STATUS <>0 ##\n", who);
    m_driveList->setLastRemoteAction(VMDriveList::DRIVE_WRITE_ERROR);
    m_driveList->setLastLocalAction(VMDriveList::DRIVE_IO);
    ld.setLastError(VMDriveList::DRIVE_WRITE_ERROR);
    return 3;
}

void RequestProcessor::process(VDiskGetAlternateTocData& packet) {
    const char* who = "RequestProcessor::process(VDiskGetAlternateTocData):";
    if (!isConnected()) {
        LogMessage("%s VDiskGetAlternateTocData packet not processed, not connected.\n", who);
        return;
    }
    LogMessage("%s vDiskID=%i.\n", who, packet.getDeviceIndex());
    LogMessage("%s MSF=%i.\n", who, packet.getMsf());
    LogMessage("%s Format=%i.\n", who, packet.getFormat());
    LogMessage("%s Track=%i.\n", who, packet.getTrack());
    m_session->sendVDiskAlternateTocData(packet.getDeviceIndex(), packet.getMsf(), packet.getFormat(),
                                         packet.getTrack());
}

void RequestProcessor::sendClientStatus(int deviceIndex, uint32_t status) {
    if (!isConnected()) {
        LogMessage("%s ClientStatusMessage not sent, not connected.\n", "RequestProcessor::sendClientStatus:");
        return;
    }
    m_session->sendPacket(new ClientStatusMessage(deviceIndex, int(status)));
}
