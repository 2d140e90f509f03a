// Send and receive threads, stop and teardown, certificate prompts.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "SessionRig.h"
#include "api/VMSessionStatus.h"
#include "protocol/ZELKPacket.h"
#include "session/ReceiveThread.h"
#include "tls/CertHandler.h"
#include "tls/CertificatePrompt.h"

using namespace sessiontest;

namespace {

// A packet of any length, its body filled with one byte.
class SizedPacket : public ZELKPacket {
public:
    // The type 0x0999 and the length go to the base packet; the length counts a 12-byte header, so
    // SizedPacket(2, 5000) carries a 4988-byte body.
    SizedPacket(int param, int length) : ZELKPacket(0x0999, length), m_param(param) {}
    std::string getName() const override { return "Sized"; }
    // The parameter is cut to 16 bits in the header; the tests keep it below 65536 (at most 3049
    // below), so it reads back as Sent::param unchanged.
    void writeHeader(uint8_t* header) override { writeHeaderWithParam(header, uint16_t(m_param)); }
    void writeBody(uint8_t* body) override {
        // Every body byte is the low byte of m_param; a 12-byte packet has an empty body and the
        // loop does not run.
        for (int i = 0; i < m_length - 12; ++i) body[i] = uint8_t(m_param);
    }

private:
    int m_param;
};

// Hands out a script of reads: a failure, or the bytes of one packet; then
// either fails every read or blocks until closed.
class ScriptedStream : public ByteStream {
public:
    // What readFully does once the script is used up: Fail returns -1 on every read, Block holds
    // the caller until close() and then returns -1, Throw raises a std::runtime_error.
    enum class End { Fail, Block, Throw };
    ScriptedStream(std::vector<Bytes> script, End end) : m_script(std::move(script)), m_end(end) {}
    int write(const char*, int length) override { return length; }
    // Bytes left from the current step are served first; otherwise the next step is taken, an
    // empty step counting as one failed read and a non-empty one being queued and read from its
    // front.
    int readFully(char* buffer, int count) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_pending.empty()) return take(buffer, count);
        if (m_next < m_script.size()) {
            const Bytes& step = m_script[m_next++];
            if (step.empty()) return -1;
            m_pending.assign(step.begin(), step.end());
            return take(buffer, count);
        }
        if (m_end == End::Throw) throw std::runtime_error("not a text");
        if (m_end == End::Fail) return -1;
        // A blocked reader neither fails nor succeeds, so the receive thread's failure count stays
        // where the script left it until teardown calls close() through the closer given to
        // setStreamForTesting.
        m_changed.wait(lock, [&] { return m_closed; });
        return -1;
    }
    // Sets the flag under the mutex before notifying, so a reader that checks the predicate cannot
    // miss the wake-up.
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

private:
    // All or nothing: a request for more bytes than are queued returns -1; otherwise exactly count
    // bytes leave the front of the queue.
    int take(char* buffer, int count) {
        if (m_pending.size() < size_t(count)) return -1;
        for (int i = 0; i < count; ++i) {
            buffer[i] = char(m_pending.front());
            m_pending.pop_front();
        }
        return count;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_script;
    size_t m_next = 0;
    std::deque<uint8_t> m_pending;
    End m_end;
    bool m_closed = false;
};

// n empty steps, each of which makes one readFully return -1.
std::vector<Bytes> Failures(int n) { return std::vector<Bytes>(size_t(n), Bytes{}); }

}  // namespace

class ThreadsTest : public testing::Test {
protected:
    // Scales the library's clock for every test in this fixture; CancelledConnectReleasesNothing
    // overrides it with 1.0 for its own run.
    ClockScale scale{0.001};
};

// Four threads send 50 packets each with parameter t*1000+i, so param/1000 names the sender and
// param%1000 its index; senders may interleave, but each one's packets must come out in its own
// order.
TEST_F(ThreadsTest, SendKeepsEachSendersOrder) {
    Rig rig;
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) rig.session->getSendThread()->send(new SizedPacket(t * 1000 + i, 12));
        });
    for (auto& s : senders) s.join();
    std::vector<Sent> sent = rig.sent();
    ASSERT_EQ(sent.size(), size_t(kThreads * kEach));
    // next[t] is the index expected next from sender t; it starts at 0 for all four.
    int next[kThreads] = {};
    for (const Sent& s : sent) {
        const int t = s.param / 1000;
        EXPECT_EQ(s.param % 1000, next[t]++);
    }
    EXPECT_TRUE(rig.session->getSendThread()->isAllSent());
}

// A null packet is not queued, leaves the thread counting everything as sent, and writes nothing.
TEST_F(ThreadsTest, NullPacketsAreIgnored) {
    Rig rig;
    rig.session->getSendThread()->send(nullptr);
    EXPECT_EQ(rig.session->getSendThread()->queuedCount(), 0u);
    EXPECT_TRUE(rig.session->getSendThread()->isAllSent());
    EXPECT_TRUE(rig.sent().empty());
}

// Without a stream the queue still drains, so waitAllSent returns true, yet isAllSent stays false
// because the three packets were dropped rather than written.
TEST_F(ThreadsTest, PacketsWithoutATransportAreDropped) {
    Rig rig(3, false);
    rig.session->setStreamForTesting(nullptr);
    SendThread* send = rig.session->getSendThread();
    send->start();
    for (int i = 0; i < 3; ++i) send->send(new SizedPacket(i, 12));
    ASSERT_TRUE(send->waitAllSent(1000000));
    EXPECT_FALSE(send->isAllSent());
    std::shared_ptr<PipeStream> p = rig.pipe;
    // The closer lambda holds its own reference to the pipe; after the stream is attached, only
    // packet 7 arrives, so dropped packets are not sent later.
    rig.session->setStreamForTesting(rig.pipe, [p] { p->close(); });
    send->send(new SizedPacket(7, 12));
    ASSERT_TRUE(send->waitAllSent(1000000));
    EXPECT_TRUE(send->isAllSent());
    ASSERT_EQ(rig.pipe->sent().size(), 1u);
    EXPECT_EQ(rig.pipe->sent()[0].param, 7);
}

// The 100-byte packet fits the initial buffer, the 5000-byte one grows it to exactly 5000, and the
// 3000-byte one after it does not shrink it; the bodies show the smaller packet is written without
// leftovers from the larger one.
TEST_F(ThreadsTest, SendBufferGrowsToTheLargestPacket) {
    Rig rig;
    SendThread* send = rig.session->getSendThread();
    send->send(new SizedPacket(1, 100));
    ASSERT_TRUE(send->waitAllSent(1000000));
    EXPECT_EQ(send->bufferSize(), size_t(SendThread::INITIAL_BUFFER_SIZE));
    send->send(new SizedPacket(2, 5000));
    send->send(new SizedPacket(3, 3000));
    ASSERT_TRUE(send->waitAllSent(1000000));
    EXPECT_EQ(send->bufferSize(), 5000u);
    std::vector<Sent> sent = rig.pipe->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].body, Bytes(4988, 2));
    EXPECT_EQ(sent[2].body, Bytes(2988, 3));
}

// All five packets are queued before the thread starts; stopping and joining still writes all of
// them before the thread ends.
TEST_F(ThreadsTest, StoppingWritesWhatIsQueued) {
    Rig rig(3, false);
    SendThread* send = rig.session->getSendThread();
    for (int i = 0; i < 5; ++i) send->send(new SizedPacket(i, 12));
    send->start();
    send->stopThread();
    send->join();
    EXPECT_EQ(rig.pipe->sent().size(), 5u);
    EXPECT_FALSE(send->isRunning());
}

// Each case runs on a fresh rig; the count of failed reads must exceed 30 before the session
// stops, and a good packet resets it.
TEST_F(ThreadsTest, TransportFailuresEndTheSessionFromThe31stOn) {
    struct {
        std::vector<Bytes> script;
        ScriptedStream::End end;
        bool stops;
        size_t shown;  // "Error: ..." lines: one per run of failures
    } cases[] = {
        // Thirty failures after a good packet: still connected.
        {[] {
             // Case one: 20 failures, a good packet, then 30 failures and a blocked read, giving
             // two runs of failures, a count of exactly 30, and no stop.
             std::vector<Bytes> s = Failures(20);
             s.push_back(Packet("TUVO", 0x0400, 0));
             for (const Bytes& f : Failures(30)) s.push_back(f);
             return s;
         }(),
         ScriptedStream::End::Block, false, 2},
        // Failures without end: the 31st stops the session.
        {Failures(0), ScriptedStream::End::Fail, true, 1},
        // A good packet resets the count; then 31 more are needed.
        {[] {
             // Case three: 25 failures, a good packet resetting the count, then failures without
             // end; 31 of those stop the session, and the two runs print two error lines.
             std::vector<Bytes> s = Failures(25);
             s.push_back(Packet("TUVO", 0x0400, 0));
             return s;
         }(),
         ScriptedStream::End::Fail, true, 2},
    };
    for (auto& c : cases) {
        Rig rig;
        // The closer wakes a Block-ending stream, so the rig's teardown is not held by a reader
        // waiting forever.
        auto stream = std::make_shared<ScriptedStream>(c.script, c.end);
        rig.session->setStreamForTesting(stream, [stream] { stream->close(); });
        // Capture starts before the threads do, so every error line printed by the receive thread
        // is caught.
        testing::internal::CaptureStdout();
        rig.session->startForTesting();
        ReceiveThread* receive = rig.session->getReceiveThread();
        if (c.stops) {
            // Polls for up to 2000 × 5 ms, ten seconds, before the expectation fails.
            for (int i = 0; i < 2000 && !rig.session->isStopped(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(rig.session->isStopped());
            std::unique_ptr<VMSessionStatus> st = rig.session->copySessionStatus();
            ASSERT_TRUE(st);
            EXPECT_EQ(st->getStatus(), VMSessionStatus::VM_SESSION_CLOSED);
            EXPECT_EQ(st->getDisconnectReason(), 999);
            // The status callback once for the dead link, then once for the close.
            EXPECT_EQ(CallbackLog::get(0), (std::vector<int>{200, 999}));
            EXPECT_EQ(rig.host.status.load(), VMConstants::VMAPI_DISCONNECTED);
        } else {
            // Waits for the 30th failure, then 50 ms more to show that no stop follows it.
            for (int i = 0; i < 2000 && receive->getFailureCount() < 30; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(receive->getFailureCount(), 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(rig.session->isStopped());
            EXPECT_FALSE(rig.session->hasSessionStatus());
            EXPECT_TRUE(CallbackLog::get(0).empty());
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error: Socket Closed by peer reading header.\n"), std::string::npos);
        size_t shown = 0;
        // Restarting each search one past the last hit counts every "Error: " occurrence once.
        for (size_t at = out.find("Error: "); at != std::string::npos; at = out.find("Error: ", at + 1)) ++shown;
        EXPECT_EQ(shown, c.shown) << out;
    }
}

// Any other failure (a bad_alloc, say) ends the thread; with no
// reconnection to start it again the session ends too, instead of running
// on and heartbeating while nothing is read.
TEST_F(ThreadsTest, OtherReceiveErrorsEndTheThreadAndTheSession) {
    // The empty script with End::Throw makes the very first read throw.
    Rig rig;
    auto stream = std::make_shared<ScriptedStream>(std::vector<Bytes>{}, ScriptedStream::End::Throw);
    rig.session->setStreamForTesting(stream, [stream] { stream->close(); });
    testing::internal::CaptureStdout();
    rig.session->startForTesting();
    ReceiveThread* receive = rig.session->getReceiveThread();
    // Waits first for the receive thread to end and then for the session to stop, each for up to
    // ten seconds.
    for (int i = 0; i < 2000 && receive->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 2000 && !rig.session->isStopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The whole captured output is the one message, with no newline and no "Error: " line from the
    // failure count.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Receive Thread Error");
    EXPECT_TRUE(receive->isRunEnded());
    EXPECT_TRUE(rig.session->isStopped());
    std::unique_ptr<VMSessionStatus> st = rig.session->copySessionStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->getDisconnectReason(), 999);
    EXPECT_EQ(CallbackLog::get(0), (std::vector<int>{200, 999}));
}

// Stopping before any start only marks the session stopped: no host status change and no status
// callback.
TEST_F(ThreadsTest, StopSessionOnANeverConnectedSessionDoesNothing) {
    Rig rig;
    rig.session->stopSession();
    EXPECT_TRUE(rig.session->isStopped());
    EXPECT_EQ(rig.host.statusChanges.load(), 0);
    EXPECT_TRUE(CallbackLog::get(0).empty());
}

// Four threads call stopSession at once; a single callback with 999 and a single pair of host
// status changes show the teardown ran once.
TEST_F(ThreadsTest, StopSessionOnceWhoeverAsks) {
    Rig rig;
    rig.session->startForTesting();
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { rig.session->stopSession(); });
    for (auto& t : stoppers) t.join();
    for (int i = 0; i < 1000 && !rig.session->isStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(rig.session->isStopped());
    EXPECT_EQ(CallbackLog::get(0), std::vector<int>{999});
    // DISCONNECTING, then DISCONNECTED: one teardown.
    EXPECT_EQ(rig.host.statusChanges.load(), 2);
    EXPECT_EQ(rig.host.status.load(), VMConstants::VMAPI_DISCONNECTED);
}

TEST_F(ThreadsTest, CancelledConnectReleasesNothing) {
    // The send queue's drain before the close is bounded in library time;
    // in real time its 2 s are far more than writing one release takes on a
    // loaded machine (a fifth of it was not, once).
    ClockScale slower(1.0);
    // An image of four 2048-byte blocks, mapped to drive 0 below.
    twtest::TempDir dir;
    twtest::writeFile(dir.file("a.iso"), std::string(2048 * 4, 'a'));
    // Without cancelling, stopping prints the release message, writes one 0x0220 packet and sets
    // the drive's mapping to -1; after cancelConnect none of these happen and the mapping stays 0.
    for (bool cancelled : {false, true}) {
        Rig rig;
        rig.session->startForTesting();
        rig.deliver(Rig::vdiskInfo({2}));
        VMLocalDrive* ld = rig.mapImage(dir.file("a.iso"), 0);
        if (cancelled) rig.session->cancelConnect();
        testing::internal::CaptureStdout();
        rig.session->stopSession();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), cancelled ? "" : "\nAll drives released.\n");
        EXPECT_EQ(rig.pipe->countType(0x0220), cancelled ? 0u : 1u);
        EXPECT_EQ(ld->getMappedTo(), cancelled ? 0 : -1);
    }
}

// The stop here starts on the receive thread itself; if it hung, the ten-second poll would run out
// and isStopped would fail.
TEST_F(ThreadsTest, AHandlerCanStopItsOwnSession) {
    ClockScale slower(0.2);
    twtest::TempDir dir;
    twtest::writeFile(dir.file("a.iso"), std::string(2048 * 4, 'a'));
    Rig rig;
    auto stream = std::make_shared<PipeStream>();
    rig.session->setStreamForTesting(stream, [stream] { stream->close(); });
    rig.session->startForTesting();
    stream->feed(Rig::vdiskInfo({2}));
    // Mapping waits until the receive thread has handled the drive list fed above.
    for (int i = 0; i < 2000 && rig.session->getDriveListUpdates() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.mapImage(dir.file("a.iso"), 0);
    testing::internal::CaptureStdout();
    // The server releases the only drive: the receive thread stops the session.
    stream->feed(Packet("ZELK", 0x8240, 0));
    for (int i = 0; i < 2000 && !rig.session->isStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rig.session->isStopped());
    EXPECT_NE(out.find("All Virtual Media Released.\nTerminating.\n"), std::string::npos);
    // The stop still writes one 0x0220 packet to the stream before it closes.
    EXPECT_EQ(stream->countType(0x0220), 1u);
}

namespace {
// The callback is a plain function pointer, so its session, call count and answer live in globals
// that each test resets before use.
ZELKSession* g_promptSession = nullptr;
std::atomic<int> g_promptCalls{0};
std::atomic<int> g_promptAnswer{-1};  // -1: do not answer
// Only CERTIFICATE_RETURNED is counted; the answer is given from inside the callback, before
// CallbackCertificateSave returns.
void PromptCallback(int code) {
    if (code != VMConstants::CERTIFICATE_RETURNED) return;
    g_promptCalls.fetch_add(1);
    if (g_promptAnswer.load() >= 0) g_promptSession->setCertificateResponse(g_promptAnswer.load());
}
}  // namespace

// Without a callback the prompt gets ANSWER_RUN_ONCE; answers 0, 1 and 2 give RUN_ONCE, RUN and
// CANCEL, 7 also gives CANCEL, and no answer gives TIMEOUT.
TEST_F(ThreadsTest, CertificatePromptAnswers) {
    struct {
        bool callback;
        int answer;        // what the application answers (-1 nothing)
        int expected;      // answer in the record
        uint32_t keptHash;
    } cases[] = {
        {false, -1, CertHandler::ANSWER_RUN_ONCE, 0},
        {true, 0, CertHandler::ANSWER_RUN_ONCE, 0x1234},
        {true, 1, CertHandler::ANSWER_RUN, 0x1234},
        {true, 2, CertHandler::ANSWER_CANCEL, 0},
        {true, 7, CertHandler::ANSWER_CANCEL, 0},
        {true, -1, CertHandler::ANSWER_TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        g_promptSession = rig.session.get();
        g_promptCalls = 0;
        g_promptAnswer = c.answer;
        if (c.callback) rig.session->registerCertificateCallback(&PromptCallback);
        CertificatePrompt prompt{};
        prompt.hash = 0x1234;
        rig.session->CallbackCertificateSave(&prompt);
        EXPECT_EQ(prompt.answer, c.expected) << c.answer;
        EXPECT_EQ(g_promptCalls.load(), c.callback ? 1 : 0);
        // Only answer 2 cancels the connect; 7 gives ANSWER_CANCEL in the record but leaves the
        // connect alone.
        EXPECT_EQ(rig.session->isConnectCancelled(), c.answer == 2);
    }
}

// The first prompt times out unanswered; the answer that comes afterwards must not be taken as the
// answer to the second prompt.
TEST_F(ThreadsTest, ALateCertificateAnswerDoesNotAnswerTheNextPrompt) {
    Rig rig;
    g_promptSession = rig.session.get();
    g_promptAnswer = -1;
    rig.session->registerCertificateCallback(&PromptCallback);
    CertificatePrompt first{};
    rig.session->CallbackCertificateSave(&first);
    EXPECT_EQ(first.answer, CertHandler::ANSWER_TIMEOUT);
    rig.session->setCertificateResponse(0);  // too late
    CertificatePrompt second{};
    rig.session->CallbackCertificateSave(&second);
    EXPECT_EQ(second.answer, CertHandler::ANSWER_TIMEOUT);
}

// The certificate accepted for the session never reaches a prompt while
// reconnecting (its handshakes know it). Whatever does is the user's to
// answer, also under a fingerprint accepted before: a prompt shows the
// certificate where verification failed, which may be an issuer that other
// servers' certificates share.
TEST_F(ThreadsTest, APromptWhileReconnectingIsAnsweredOnlyByTheUser) {
    Rig rig;
    g_promptSession = rig.session.get();
    g_promptCalls = 0;
    g_promptAnswer = 0;
    rig.session->registerCertificateCallback(&PromptCallback);
    // snprintf cuts the fingerprint to the field's size and always terminates it.
    const auto prompt = [](uint32_t hash, const char* fingerprint) {
        CertificatePrompt p{};
        p.hash = hash;
        std::snprintf(p.sha256Fingerprint, sizeof p.sha256Fingerprint, "%s", fingerprint);
        return p;
    };
    CertificatePrompt first = prompt(0xBEEF, "AA11");
    rig.session->CallbackCertificateSave(&first);
    ASSERT_EQ(first.answer, CertHandler::ANSWER_RUN_ONCE);
    g_promptAnswer = -1;  // nobody answers now
    // From here every prompt, including one repeating the accepted hash and fingerprint, goes to
    // the callback and, with nobody answering, times out.
    rig.session->setReconnecting(1);
    for (CertificatePrompt other :
         {prompt(0xBEEF, "AA11"), prompt(0xBEEF, "BB22"), prompt(0xCAFE, "CC33"), prompt(0xBEEF, "")}) {
        rig.session->CallbackCertificateSave(&other);
        EXPECT_EQ(other.answer, CertHandler::ANSWER_TIMEOUT) << other.sha256Fingerprint;
    }
    // One call for the first prompt plus one for each of the four later ones: none was answered
    // without the callback.
    EXPECT_EQ(g_promptCalls.load(), 5);
}
