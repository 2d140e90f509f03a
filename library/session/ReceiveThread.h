#pragma once
#include <atomic>
#include <memory>

#include "base/AThread.h"

class PacketReceiver;
class SessionError;
class ZELKSession;

// Reads one packet at a time from the session's transport and hands it to
// the session's request processor, on this thread.
class ReceiveThread : public AThread {
public:
    // Consecutive transport failures after which, with no reconnection to
    // take over, the session counts as disconnected.
    static constexpr int MAX_FAILURES = 30;
    static constexpr int64_t RETRY_WAIT_MS = 1000;
    // How often a wait for room in the send queue looks at the stop flags.
    static constexpr int64_t ROOM_WAIT_STEP_MS = 50;
    // Read requests that must wait behind a request, already read ahead,
    // before the answers leave together. Fewer in flight are answered one
    // by one: the server would wait for the first answer longer than one
    // wake-up saves it (measured on loopback: 2 lost on one CPU, 4 and 8
    // gained alike).
    static constexpr size_t GATHER_THRESHOLD = 4;

    explicit ReceiveThread(ZELKSession* session);
    ~ReceiveThread() override;

    void run() override;
    void stopThread() override;
    void setReconnecting(int reconnecting);

    bool isReconnecting() const { return m_reconnecting.load(); }
    bool isProcessing() const { return m_processing.load(); }
    bool isRunEnded() const { return m_runEnded.load(); }
    int getFailureCount() const { return m_failures.load(); }
    // The hold and expecting-login flags live here.
    PacketReceiver& getReceiver() { return *m_receiver; }

private:
    // A transport or framing error: report, count, wait. False: leave the loop.
    bool handleSessionError(const SessionError& error);
    // Returns once the send queue has room, or the thread or session stops
    // or pauses.
    void waitForSendRoom();
    // Holds answers back or lets them go, after what waits behind the packet.
    void gatherAnswers(bool on);
    // Records a lost connection (999), tells the application, stops the session.
    void endSession(int reason);

    ZELKSession* m_session;
    std::unique_ptr<PacketReceiver> m_receiver;
    std::atomic<bool> m_runEnded{true};
    std::atomic<bool> m_reconnecting{false};
    std::atomic<bool> m_processing{false};
    std::atomic<int> m_failures{0};
    bool m_lastMalformed = false;  // the last failure was a header no packet can have
    bool m_errorShown = false;  // since the last good packet; this thread's own
    bool m_gathering = false;   // answers are held; this thread's own
};
