#include "session/ReceiveThread.h"

#include <cerrno>
#include <cstdio>

#include "api/VMSessionStatus.h"
#include "base/SessionError.h"
#include "base/ByteStream.h"
#include "base/DebugLog.h"
#include "platform/Clock.h"
#include "protocol/PacketReceiver.h"
#include "session/RequestProcessor.h"
#include "session/SendThread.h"
#include "session/ZELKSession.h"

namespace {
const char* const kRun = "ReceiveThread::run:";
}

ReceiveThread::ReceiveThread(ZELKSession* session)
    : m_session(session), m_receiver(std::make_unique<PacketReceiver>()) {
    LogMessage("%s Entered.\n", "ReceiveThread::ReceiveThread:");
    LogMessage("%s Created\n", "ReceiveThread::ReceiveThread:");
}

ReceiveThread::~ReceiveThread() {
    LogMessage("%s Entered. %d\n", "ReceiveThread::~ReceiveThread:", int(m_running.load()));
    // The owner has stopped and joined the thread.
}

void ReceiveThread::stopThread() {
    if (m_stop.load()) {
        LogMessage("%s Already stopped %d\n", "ReceiveThread::stopThread:", int(m_running.load()));
        return;
    }
    m_stop.store(true);
    LogMessage("%s Stopping. %p %d\n", "ReceiveThread::stopThread:", static_cast<void*>(this), int(m_running.load()));
    // The receiver's own stop wait is bounded; a read blocked on the socket
    // ends when the session shuts the socket down.
    m_receiver->stop();
    m_receiver->setHold(false);
    m_suspendThread.store(false);
    m_pause.release();
    LogMessage("%s exiting. %p %d\n", "ReceiveThread::stopThread:", static_cast<void*>(this), int(m_running.load()));
}

void ReceiveThread::setReconnecting(int reconnecting) {
    LogMessage("%s Entered %p. reconnecting %d\n", "ReceiveThread::setReconnecting:", static_cast<void*>(this),
               reconnecting);
    m_reconnecting.store(reconnecting != 0);
}

bool ReceiveThread::handleSessionError(const SessionError& error) {
    const char* text = error.what();
    LogMessage("%s ZELK Session is reconnecting=%c\n", kRun, m_session->isReconnecting() ? 'T' : 'F');
    if (!m_stop.load()) {
        LogMessage("%s const Exception: %s\n", kRun, text);
        m_lastMalformed = PacketReceiver::isMalformedHeaderError(error);
        // The retries of a dead connection would repeat it once a second.
        if (!m_errorShown) {
            std::printf("Error: %s\n", text);
            std::fflush(stdout);
            m_errorShown = true;
        }
        if (m_session->isReconnecting()) {
            LogMessage("%s Exception m_suspendThread=%c\n", kRun, m_suspendThread.load() ? 'T' : 'F');
            LogMessage("%s Pausing thread after exception.\n", kRun);
            waitIfSuspended();
            m_errorShown = false;  // a new connection's failures are news
        }
        if (m_session->isReconnectAvailable()) {
            LogMessage("%s Reconnect available. Waiting for ReconnectThread to handle this.\n", kRun);
            if (m_session->getCancelReconnect()) return false;
        }
        if (!m_session->isStopping() && !m_session->isReconnectAvailable()) {
            // Retries wait for a connection that may recover; one that has
            // ended (the server closed it) never does: it is reported at once.
            const std::shared_ptr<ByteStream> stream = m_session->getStream();
            const int failures = m_failures.fetch_add(1) + 1;
            if (failures > MAX_FAILURES || (stream && stream->connectionEnded())) {
                LogMessage("%s %d consecutive failures, stopping the session.\n", kRun, failures);
                // 999: the connection failed; 998: it works, but what the
                // server sends cannot be read.
                endSession(m_lastMalformed ? 998 : 999);
                return false;
            }
        }
    }
    tw::Clock::sleepMs(RETRY_WAIT_MS);
    return true;
}

void ReceiveThread::endSession(int reason) {
    auto* status = new VMSessionStatus(VMSessionStatus::DISCONNECT_REQUESTED, "", 0);
    status->setDisconnectReason(reason);
    status->setDisconnectTimeout(0);
    m_session->setSessionStatus(status);
    m_session->callSessionCallback(200);
    // Nothing can take over a dead connection: the session ends
    // (stopSession knows it runs on this thread and skips its waits).
    m_session->stopSession();
}

void ReceiveThread::waitForSendRoom() {
    SendThread* sender = m_session->getSendThread();
    if (sender == nullptr) return;
    bool waited = false;
    while (!sender->waitForRoom(ROOM_WAIT_STEP_MS)) {
        if (!waited) {
            LogMessage("%s %zu bytes wait to be sent: reading no further request.\n", kRun, sender->queuedBytes());
            waited = true;
        }
        if (m_stop.load() || m_suspendThread.load() || m_session->isStopping() || m_session->isStopped()) return;
    }
    if (waited) LogMessage("%s the server reads again.\n", kRun);
}

void ReceiveThread::gatherAnswers(bool on) {
    if (on == m_gathering) return;
    m_gathering = on;
    if (SendThread* sender = m_session->getSendThread()) sender->setGathering(on);
}

void ReceiveThread::run() {
    LogMessage("%s Entered %p.\n", kRun, static_cast<void*>(this));
    RequestProcessor* processor = m_session->getRequestProcessor();
    m_runEnded.store(false);
    m_failures.store(0);
    m_errorShown = false;
    while (!m_stop.load()) {
        std::unique_ptr<ZELKPacket> packet;
        try {
            // Held answers leave before this thread pauses or waits for the
            // server: it waits for them.
            if (m_receiver->readRequestsBuffered() == 0 || m_suspendThread.load()) gatherAnswers(false);
            if (m_suspendThread.load()) {
                LogMessage("%s Pausing thread.\n", kRun);
                waitIfSuspended();
            }
            if (!m_session->isClearTextReconnectPending() && (m_session->isStopping() || m_session->isStopped())) {
                LogMessage("%s breaking out of thread. %d %d\n", kRun, int(m_session->isStopping()),
                           int(m_session->isStopped()));
                break;
            }
            // Nothing more is read while the server leaves its answers unread.
            waitForSendRoom();
            std::shared_ptr<ByteStream> stream = m_session->getStream();
            packet = m_receiver->receive(stream.get());
            if (m_suspendThread.load()) {
                gatherAnswers(false);
                LogMessage("%s Pausing thread.\n", kRun);
                waitIfSuspended();
            }
            // A packet of a connection that a reconnection replaced meanwhile
            // is not handled on the new one.
            if (packet && m_session->getStream() != stream) {
                LogMessage("%s dropping a packet of the old connection.\n", kRun);
                packet.reset();
            }
            stream.reset();
            if (packet) {
                // The answers to a run of requests the server sent together
                // leave together: the server is woken once for them.
                const size_t behind = m_receiver->readRequestsBuffered();
                if (behind >= GATHER_THRESHOLD) gatherAnswers(true);
                m_processing.store(true);
                if (!m_stop.load() && processor != nullptr) processor->process(packet.get());
                packet.reset();
                m_processing.store(false);
                notifyWaiters();
                m_failures.store(0);
                m_errorShown = false;
            }
        } catch (const SessionError& error) {
            packet.reset();
            gatherAnswers(false);
            m_processing.store(false);
            notifyWaiters();
            if (!handleSessionError(error)) break;
        } catch (...) {
            packet.reset();
            gatherAnswers(false);
            m_processing.store(false);
            notifyWaiters();
            if (m_stop.load()) continue;
            const int code = errno;
            LogMessage("%s ... Exception: %i\n", kRun, code);
            std::printf("Receive Thread Error");
            std::fflush(stdout);
            if (code != 0) LogMessage("%s le=%i\n", kRun, code);
            // Ends the thread. A reconnection, which notices that nothing
            // is read any more, starts it again; without one the session
            // ends rather than running on unable to read.
            if (!m_session->isReconnectAvailable() && !m_session->isStopping() && !m_session->isStopped()) {
                LogMessage("%s no reconnection to take over, stopping the session.\n", kRun);
                endSession(999);
            }
            break;
        }
    }
    gatherAnswers(false);
    m_runEnded.store(true);
    m_running.store(false);
    LogMessage("%s stopped. %p\n", kRun, static_cast<void*>(this));
}
