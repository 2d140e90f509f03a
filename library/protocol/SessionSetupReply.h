#pragma once
#include <cstdint>
#include <vector>

// The server's answer to a session request, read from its bytes alone.
// Both parsers log what they refuse and throw SessionError; neither keeps
// state or touches a socket.
struct SessionSetupReply {
    static constexpr int HEADER_LENGTH = 10;
    static constexpr int TYPE_REPLY = 0x8100;
    static constexpr int TYPE_RECONNECT_REPLY = 0x8101;

    struct Header {
        int type = 0;
        uint32_t length = 0;
    };
    // head: HEADER_LENGTH bytes. Checks the signature.
    static Header parseHeader(const uint8_t* head);
    // Refuses a length outside [minLength, maxLength].
    static void checkLength(uint32_t length, uint32_t minLength, uint32_t maxLength);
    // reply: the whole reply, header included, of the length its header gave.
    static SessionSetupReply parse(const std::vector<uint8_t>& reply);

    int type = 0;
    int peerTuvoVersion = 0;
    int zelkMajor = 0;
    int zelkMinor = 0;
    uint32_t capabilities = 0;
    int newPort = 0;
    // A reply to a first request that offers reconnection (type 0x8100 only).
    bool reconnectOffered = false;
    bool clearTextReconnect = false;
    // The server's random, when the reply holds all of it.
    std::vector<uint8_t> random;
    // -1: not in this reply.
    int firstTimeout = -1;
    int secondTimeout = -1;
};
