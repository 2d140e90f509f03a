#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "MOSKA.h"
#include "PrintUsage.h"
#include "SignalHandler.h"
#include "TerminalState.h"
#include "api/VMConstants.h"
#include "base/SessionError.h"

namespace {

// A standard descriptor the process was started without would be taken by
// the first file or socket opened, and console text would go into it (into
// the server connection): /dev/null holds each such place. False when one
// cannot be held.
bool holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: the closed ones below were filled first.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!holdStandardDescriptors()) return 1;

    // A pipe would otherwise hold back prompts and lose lines on _exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc <= 1) {
        std::printf("Required arguments are missing!\n\n");
        PrintUsage(1);
        return 1;
    }

    // Before any thread exists, so every thread inherits the signal mask.
    // Without the signal thread Ctrl-C could not release the media: no run.
    if (!InstallSignalHandling()) {
        std::printf("Cannot watch for Ctrl-C (no signal thread): stopping\n");
        return 1;
    }

    // Declared outside the guard: an escaping exception ends the process
    // without tearing down a library whose threads may still run.
    std::unique_ptr<MOSKA> moska;
    int status = 1;
    try {
        moska = std::make_unique<MOSKA>(argc, argv);
        if (moska->checkOptions() == VMConstants::API_SUCCESS) moska->run();
        status = moska->exitStatus();
    } catch (const SessionError& error) {
        TerminalState::restore();
        std::printf("\nTerminated with Exception: %s\n", error.what());
        std::fflush(stdout);
        _exit(1);
    } catch (...) {
        TerminalState::restore();
        std::printf("\nTerminated.\n");
        std::fflush(stdout);
        _exit(1);
    }
    moska.reset();
    return status;
}
