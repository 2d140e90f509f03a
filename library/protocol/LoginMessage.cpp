/*
 * Builds the login packet in one of two layouts, chosen by server version. setCredentials checks
 * and stores the strings and sets m_length. setRipId parses the hex id into eight bytes. writeBody
 * lays everything out at fixed offsets for the fixed type, or behind a 64-byte block of lengths
 * and offsets for the variable type. The password is wiped with OPENSSL_cleanse whenever it is
 * replaced, cut or destroyed.
 */
#include "protocol/LoginMessage.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/SessionError.h"
#include "protocol/PacketBytes.h"

namespace {
// Value of one hex digit in either case, or -1 so callers can reject the character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

// Version 113 and below take the fixed type; the variable type starts at its 64-byte minimum until
// credentials are set.
LoginMessage::LoginMessage(int version) : ZELKPacket(version <= 113 ? TYPE_FIXED : TYPE_VARIABLE, 153) {
    if (m_type == TYPE_VARIABLE) m_length = 64;
}

LoginMessage::~LoginMessage() {
    if (!m_password.empty()) OPENSSL_cleanse(m_password.data(), m_password.size());
}

void LoginMessage::setCredentials(const char* user, const char* password) {
    size_t u = user ? std::strlen(user) : 0;
    size_t p = password ? std::strlen(password) : 0;
    // Every check runs before anything is assigned, so a throw leaves the stored credentials and
    // length as they were.
    const SessionError badUser("Invalid username specified for login request.", SessionError::Code::INVALID_ARGUMENT);
    if (m_type == TYPE_FIXED) {
        if (u > size_t(MAX_FIXED_USER)) throw badUser;
    } else {
        // Lengths and offsets travel in 16 bits.
        if (64 + u > 0xFFFF) throw badUser;
        if (64 + u + p > 0xFFFF)
            throw SessionError("Invalid password specified for login request.", SessionError::Code::INVALID_ARGUMENT);
    }
    if (!m_password.empty()) OPENSSL_cleanse(m_password.data(), m_password.size());
    m_user.assign(user ? user : "", u);
    m_password.assign(password ? password : "", p);
    if (m_type == TYPE_FIXED) {
        if (m_password.size() > size_t(m_authLength)) {
            OPENSSL_cleanse(m_password.data() + m_authLength, m_password.size() - size_t(m_authLength));
            m_password.resize(size_t(m_authLength));
        }
        m_length = 153;
    } else {
        // A user of 10 bytes and a password of 20 give a length of 94.
        m_length = int(64 + u + p);
    }
}

void LoginMessage::setRipId(const char* ripId) {
    if (ripId == nullptr || *ripId == '\0') {
        m_hasRipId = false;
        std::memset(m_ripId, 0, sizeof m_ripId);
        return;
    }
    std::string digits(ripId);
    size_t dash = digits.find('-');
    // Only the first dash is removed; a second one then fails the hex check below.
    if (dash != std::string::npos) digits.erase(dash, 1);
    for (char c : digits)
        if (HexValue(c) < 0)
            throw SessionError("RIP ID contains non-hex characters", SessionError::Code::INVALID_ARGUMENT);
    if (digits.size() != 16) throw SessionError("RIP ID must be 16 hex digits", SessionError::Code::INVALID_ARGUMENT);
    // Two digits per byte, high nibble first: "1A" becomes 0x1A.
    for (int i = 0; i < 8; ++i)
        m_ripId[i] = uint8_t(HexValue(digits[size_t(2 * i)]) << 4 | HexValue(digits[size_t(2 * i + 1)]));
    m_hasRipId = true;
}

void LoginMessage::writeBody(uint8_t* body) {
    // The offsets below count from the start of the packet, header included.
    uint8_t* packet = body - HEADER_SIZE;
    if (m_type == TYPE_FIXED) {
        std::memset(body, 0, 141);
        // setCredentials keeps the name within bounds; guard the buffer anyway.
        size_t n = m_user.size() > size_t(MAX_FIXED_USER) ? size_t(MAX_FIXED_USER) : m_user.size();
        body[0] = uint8_t(n);
        std::memcpy(body + 1, m_user.data(), n);
        std::memcpy(body + 97, m_password.data(), m_password.size() < 32 ? m_password.size() : 32);
        if (m_hasRipId) {
            std::memcpy(body + 129, m_ripId, 8);
            // Port and channel keep only their low 8 bits.
            body[137] = uint8_t(m_appliancePort);
            body[138] = uint8_t(m_applianceChannel);
        }
        body[140] = m_preempt ? 1 : 0;
        return;
    }
    uint16_t u = uint16_t(m_user.size());
    uint16_t p = uint16_t(m_password.size());
    std::memset(body, 0, 52);
    WriteUInt16BE(u, packet, 12);
    // With u=10, p=20 and m_length=94: user length 10 at 12, user offset 64 at 14, password length
    // 20 at 16, password offset 74 at 18.
    WriteUInt16BE(uint16_t(m_length - u - p), packet, 14);
    WriteUInt16BE(p, packet, 16);
    WriteUInt16BE(uint16_t(m_length - p), packet, 18);
    if (m_hasRipId) {
        std::memcpy(packet + 52, m_ripId, 8);
        packet[60] = uint8_t(m_appliancePort);
        packet[61] = uint8_t(m_applianceChannel);
    }
    packet[63] = m_preempt ? 1 : 0;
    std::memcpy(packet + 64, m_user.data(), u);
    std::memcpy(packet + 64 + u, m_password.data(), p);
}
