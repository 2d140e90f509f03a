#pragma once
#include <exception>

// A failure of the connection or of what travels on it: the text the log
// and the user see, and what it means for the caller. Thrown by value,
// caught by const reference.
class SessionError : public std::exception {
public:
    enum class Code {
        FAILED,               // the attempt failed; another attempt may succeed
        CERTIFICATE_REFUSED,  // the user (or nobody) refused the certificate: no retry
        MALFORMED,            // a header no packet can have
        INVALID_ARGUMENT,     // what the caller gave cannot be sent
    };

    // text: a string literal (kept by pointer).
    explicit SessionError(const char* text, Code code = Code::FAILED) noexcept
        : m_text(text), m_code(code) {}

    const char* what() const noexcept override { return m_text; }
    Code code() const noexcept { return m_code; }

private:
    const char* m_text;
    Code m_code;
};
