#pragma once

// What the session set-up learned from the server, handed over with the
// connection it was learned on.
struct SetupResult {
    bool secure = false;
    bool reconnectCapable = false;
    bool clearTextReconnect = false;
    int capabilities = 13;
    int peerTuvoVersion = 0;
    int zelkMajor = 1;
    int zelkMinor = 14;
    int firstTimeout = 20;
    int secondTimeout = 120;
};
