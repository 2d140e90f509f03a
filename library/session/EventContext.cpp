#include "session/EventContext.h"

#include "base/AThread.h"

namespace {

// The session whose event the calling thread is handing on.
thread_local ZELKSession* t_eventSession = nullptr;
// The calling thread runs the application's own code (its callback).
thread_local bool t_application = false;

}  // namespace

ZELKSession* EventContext::callingSession() {
    if (t_application) return nullptr;
    if (t_eventSession != nullptr) return t_eventSession;
    // Only sessions give their threads an owner.
    return static_cast<ZELKSession*>(AThread::callingOwner());
}

EventContext::SessionScope::SessionScope(ZELKSession* session)
    : m_previous(t_eventSession), m_application(t_application) {
    t_eventSession = session;
    t_application = false;
}

EventContext::SessionScope::~SessionScope() {
    t_eventSession = m_previous;
    t_application = m_application;
}

EventContext::ApplicationScope::ApplicationScope() : m_previous(t_application) { t_application = true; }

EventContext::ApplicationScope::~ApplicationScope() { t_application = m_previous; }
