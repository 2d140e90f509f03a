/*
 * Keeps the process's single front-end object in a global guarded by g_instanceLock, so the signal
 * thread can reach it through the static calls. The constructor sets the connection defaults and
 * registers the object; the destructor unregisters it before freeing the library. run parses the
 * options, handles -h, -v and -i, runs one mode, and turns that mode's result and the
 * lost-connection and lost-release flags into the exit status.
 */
#include "MOSKA.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ArgumentParser.h"
#include "PrintUsage.h"
#include "api/VMConstants.h"
#include "facade/RP_VMAPI_LIB.h"

namespace {

// The signal thread reaches the object only under this lock, so the
// destructor cannot run while terminate() does.
std::mutex g_instanceLock;
// Null before construction and after destruction; the static queries read it only under the lock.
MOSKA* g_instance = nullptr;

// Names checkOptions accepts after the dash, matched whole: "-fw" is known, "-fx" is not.
const char* const kOptionNames[] = {"a", "u", "f", "c", "r", "v", "h", "p", "i", "fw", "rw", "o"};

}  // namespace

MOSKA::MOSKA(int argc, char** argv) : m_argc(argc), m_argv(argv) {
    m_lib = std::make_unique<RP_VMAPI_LIB>();
    m_settings.setVMStyle(VMConnectionInfo::VM_STYLE_MOSKA);
    m_settings.setPort(VMConnectionInfo::DEFAULT_VM_PORT);
    m_settings.setReconnectTimeout(0);
    m_settings.setReconnectMethod(VMConnectionInfo::RECONNECT_METHOD_FIRMWARE);
    m_currentLocalDriveId = 0;
    // Registering last means a signal never reaches an object whose library is not yet built.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    g_instance = this;
}

MOSKA::~MOSKA() {
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        // Clears the global only if it still points here, so another object's registration stays.
        if (g_instance == this) g_instance = nullptr;
    }
    // Freed only after unregistering, so terminate() can no longer reach m_lib.
    m_options.reset();
    m_lib.reset();
}

bool MOSKA::terminateInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_instance == nullptr) return false;
    g_instance->terminate();
    return true;
}

bool MOSKA::instanceExists() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instance != nullptr;
}

bool MOSKA::instanceHasSession() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instance != nullptr && g_instance->m_sessionStarted.load() && g_instance->m_lib &&
           g_instance->m_lib->isSessionRunning() != 0;
}

int MOSKA::checkOptions() {
    for (int i = 1; i < m_argc; ++i) {
        const char* arg = m_argv[i];
        // Values and arguments like "-5" are skipped; a lone "-" is compared as an empty name and
        // rejected.
        if (arg == nullptr || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) continue;
        bool known = false;
        for (const char* name : kOptionNames)
            if (std::strcmp(arg + 1, name) == 0) known = true;
        if (!known) {
            std::printf("Unsupported options %s provided.\n", arg);
            m_exitStatus = 1;
            return VMConstants::API_ERROR;
        }
    }
    return VMConstants::API_SUCCESS;
}

void MOSKA::run() {
    m_options = std::make_unique<ArgumentParser>(m_argc, m_argv);
    if (m_options->hasKey("h")) {
        PrintUsage(0);
        m_exitStatus = 0;
        return;
    }
    if (m_options->hasKey("v")) printVersion();
    if (m_options->hasKey("i")) m_interactive = 1;
    const int result = m_interactive == 1 ? interactiveMode() : commandLineMode();
    if (result != 0) {
        std::printf("Stopping due to errors\n");
        // A lost connection outranks lost releases: with both flags set the status is 2.
        m_exitStatus = m_connectionLost ? EXIT_CONNECTION_LOST : m_releasesLost ? EXIT_NOT_RELEASED : 1;
    } else {
        m_exitStatus = 0;
    }
}

void MOSKA::terminate() {
    m_terminated.store(true);
    std::printf("\nTerminating\n");
    std::fflush(stdout);
    if (m_lib) m_lib->disconnect();
}

void MOSKA::printVersion() {
    std::printf("MOSKA. Version: %s\n"
                "Copyright (c) the Tarnwick developers. All rights reserved.\n"
                "Use of this program is subject to the terms of its licence.\n"
                "\n",
                RP_VMAPI_LIB::VERSION);
    std::fflush(stdout);
}

int MOSKA::portFromOption(const char* value) {
    if (value == nullptr) return 0;
    long port = 0;
    // "8080x" gives 8080; "70000" gives 0 at its fifth digit. Checking after each digit keeps the
    // long from overflowing.
    for (const char* p = value; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        port = port * 10 + (*p - '0');
        if (port > 65535) return 0;
    }
    return static_cast<int>(port);
}
