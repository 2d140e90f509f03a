#pragma once

class ZELKSession;

// Whose work the calling thread is doing, for the facade: a session's (one
// of its threads, or a thread handing on one of its events) or the
// application's (an application thread, or the application's callback on
// whatever thread it runs). The facade drops what a session it no longer
// holds asks of it, and never lets a session go on one of its own threads.
class EventContext {
public:
    // The session the calling thread works for; null on an application
    // thread and inside the application's callback.
    static ZELKSession* callingSession();

    // While it lives, the calling thread hands on an event of the session.
    class SessionScope {
    public:
        explicit SessionScope(ZELKSession* session);
        ~SessionScope();
        SessionScope(const SessionScope&) = delete;
        SessionScope& operator=(const SessionScope&) = delete;

    private:
        ZELKSession* m_previous;
        bool m_application;
    };

    // While it lives, the calling thread runs the application's callback:
    // what it calls is the application's call, whichever thread it is on.
    class ApplicationScope {
    public:
        ApplicationScope();
        ~ApplicationScope();
        ApplicationScope(const ApplicationScope&) = delete;
        ApplicationScope& operator=(const ApplicationScope&) = delete;

    private:
        bool m_previous;
    };
};
