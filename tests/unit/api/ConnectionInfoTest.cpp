/*
 * Unit tests for VMConnectionInfo, the connection settings object: its defaults, its int and text
 * setters, its redaction of secrets from the log and stdout, its proxy-session rule, its pointer
 * copy versus full assignment, and how it parses and owns PEM certificates and keys through
 * OpenSSL. twtest::LogSandbox captures the log text at the level it is given, and twtest::TestPem
 * supplies a certificate, a key and an encrypted key whose subject CN can be read back with cnOf.
 * Most tests set values, then read them back through the getters and look for exact
 * "\r\n"-terminated log lines.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "api/VMConnectionInfo.h"
#include "support/LogSandbox.h"
#include "support/TestPem.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Among the getters checked, only the web port (443) and the five timeouts start non-zero; the
// port, every flag and every number start at 0.
TEST(VMConnectionInfo, Defaults) {
    VMConnectionInfo c;
    EXPECT_EQ(c.getPort(), 0);
    EXPECT_EQ(c.getWebPort(), 443);
    EXPECT_EQ(c.getCallbackTimeout(), 30);
    EXPECT_EQ(c.getConnectTimeout(), 30);
    EXPECT_EQ(c.getRemoteDriveResponseTimeout(), 30);
    EXPECT_EQ(c.getHeartbeatTimeout(), 10);
    EXPECT_EQ(c.getReconnectTimeout(), 60);
    // Unset text fields read back as null pointers, not as empty strings.
    for (const char* t : {c.getUserId(), c.getPassword(), c.getIpAddress(), c.getWebUrl(),
                          c.getCertPath(), c.getApplianceID(), c.getCipherList()})
        EXPECT_EQ(t, nullptr);
    for (void* p : {c.getPrivateCert(), c.getManagedCert(), c.getCertKey()}) EXPECT_EQ(p, nullptr);
    for (int f : {c.isProxied(), c.isFloppyReversed(), c.getVMStyle(), c.forceEncryption(),
                  c.getCredentialType(), c.getRunFindDrivesMethod(), c.getStopOnCertificateError(),
                  c.getRandomClientNumber(), c.getRandomApplianceNumber(), c.getAskWhenPlain(),
                  c.getWaitOnCancel(), c.getSecureVMedia(), c.getReconnectMethod(),
                  c.getAppliancePort(), c.getApplianceChannel()})
        EXPECT_EQ(f, 0);
    EXPECT_EQ(c.getSessionProxyOnly(), 0);
}

// Pairs a setter/getter member-pointer pair with the field name the setter is expected to write
// into its log line.
struct IntField {
    void (VMConnectionInfo::*set)(int);
    int (VMConnectionInfo::*get)() const;
    const char* logName;
};

// Every int setter stores into its own field and logs that field's name.
TEST(VMConnectionInfo, IntSettersStoreAndLogTheirField) {
    const IntField fields[] = {
        {&VMConnectionInfo::setPort, &VMConnectionInfo::getPort, "m_port"},
        {&VMConnectionInfo::setWebPort, &VMConnectionInfo::getWebPort, "m_webPort"},
        {&VMConnectionInfo::setAppliancePort, &VMConnectionInfo::getAppliancePort, "m_appliancePort"},
        {&VMConnectionInfo::setApplianceChannel, &VMConnectionInfo::getApplianceChannel, "m_applianceChannel"},
        {&VMConnectionInfo::setCallbackTimeout, &VMConnectionInfo::getCallbackTimeout, "m_callbackTimeout"},
        {&VMConnectionInfo::setConnectTimeout, &VMConnectionInfo::getConnectTimeout, "m_connectTimeout"},
        {&VMConnectionInfo::setRemoteDriveResponseTimeout, &VMConnectionInfo::getRemoteDriveResponseTimeout,
         "m_remoteDriveResponseTimeout"},
        {&VMConnectionInfo::setReconnectTimeout, &VMConnectionInfo::getReconnectTimeout, "m_reconnectTimeout"},
        {&VMConnectionInfo::setFloppyReversed, &VMConnectionInfo::isFloppyReversed, "m_floppyReversed"},
        {&VMConnectionInfo::setVMStyle, &VMConnectionInfo::getVMStyle, "m_vmStyle"},
        {&VMConnectionInfo::setEncyption, &VMConnectionInfo::forceEncryption, "m_forceEncryption"},
        {&VMConnectionInfo::setCredentialType, &VMConnectionInfo::getCredentialType, "m_nCredentialsType"},
        {&VMConnectionInfo::setRunFindDrivesMethod, &VMConnectionInfo::getRunFindDrivesMethod,
         "m_findDrivesMethod"},
        {&VMConnectionInfo::setStopOnCertificateError, &VMConnectionInfo::getStopOnCertificateError,
         "m_stopOnCertificateError"},
        {&VMConnectionInfo::setRandomClientNumber, &VMConnectionInfo::getRandomClientNumber, "m_nClientRandom"},
        {&VMConnectionInfo::setRandomApplianceNumber, &VMConnectionInfo::getRandomApplianceNumber,
         "m_nApplianceRandom"},
        {&VMConnectionInfo::setAskWhenPlain, &VMConnectionInfo::getAskWhenPlain, "m_askWhenPlain"},
        {&VMConnectionInfo::setWaitOnCancel, &VMConnectionInfo::getWaitOnCancel, "m_bWaitOnCancel"},
        {&VMConnectionInfo::setSecureVMedia, &VMConnectionInfo::getSecureVMedia, "m_bSecureVMedia"},
        {&VMConnectionInfo::setReconnectMethod, &VMConnectionInfo::getReconnectMethod, "m_reconnectMethod"},
    };
    twtest::LogSandbox log(1);
    VMConnectionInfo c;
    // Each setter gets a distinct value, so the 20 entries are set to 1001 through 1020 in table
    // order; the first line logged is then "VMConnectionInfo:: m_port=1001\r\n".
    int value = 1000;
    for (const IntField& f : fields) {
        ++value;
        (c.*f.set)(value);
        EXPECT_EQ((c.*f.get)(), value) << f.logName;
        EXPECT_TRUE(contains(log.logText(), std::string("VMConnectionInfo:: ") + f.logName + "=" +
                                                std::to_string(value) + "\r\n"))
            << f.logName;
    }
    // Each setter touched only its own field: all values are still distinct.
    value = 1000;
    // Walking the table again with the same numbering catches any setter that wrote another
    // entry's field, since it would have overwritten an earlier distinct value.
    for (const IntField& f : fields) EXPECT_EQ((c.*f.get)(), ++value) << f.logName;
}

TEST(VMConnectionInfo, TextSetters) {
    VMConnectionInfo c;
    std::string host = "bmc.example";
    c.setIpAddress(host.c_str());
    // Changing the caller's string after the call must not reach the stored host, so the setter
    // must have copied the text.
    host[0] = 'X';  // the object keeps its own copy
    EXPECT_STREQ(c.getIpAddress(), "bmc.example");
    c.setIpAddress(nullptr);
    EXPECT_EQ(c.getIpAddress(), nullptr);

    c.setCipherList("HIGH:!aNULL");
    EXPECT_STREQ(c.getCipherList(), "HIGH:!aNULL");
    // An empty cipher list is stored as null, the same as never setting it.
    c.setCipherList("");
    EXPECT_EQ(c.getCipherList(), nullptr);

    // setAppliance sets the ID, the appliance port and the channel in one call.
    c.setAppliance("rip-7", 5, 9);
    EXPECT_STREQ(c.getApplianceID(), "rip-7");
    EXPECT_EQ(c.getAppliancePort(), 5);
    EXPECT_EQ(c.getApplianceChannel(), 9);
}

// Uses a plain function pointer rather than a member pointer because setAppliance takes two extra
// arguments; a captureless lambda converts to such a pointer.
struct TextField {
    const char* name;
    void (*set)(VMConnectionInfo&, const char*);
    const char* (VMConnectionInfo::*get)() const;
};

// A setter handed its own field's text (or a part of it) keeps that text:
// the old copy must not go before the new one is made.
TEST(VMConnectionInfo, TextSettersTakeTheirOwnText) {
    const TextField fields[] = {
        {"userId", [](VMConnectionInfo& c, const char* s) { c.setUserId(s); }, &VMConnectionInfo::getUserId},
        {"password", [](VMConnectionInfo& c, const char* s) { c.setPassword(s); }, &VMConnectionInfo::getPassword},
        {"ipAddress", [](VMConnectionInfo& c, const char* s) { c.setIpAddress(s); }, &VMConnectionInfo::getIpAddress},
        {"webUrl", [](VMConnectionInfo& c, const char* s) { c.setWebUrl(s); },
         &VMConnectionInfo::getWebUrl},
        {"certPath", [](VMConnectionInfo& c, const char* s) { c.setCertPath(s); }, &VMConnectionInfo::getCertPath},
        {"applianceID", [](VMConnectionInfo& c, const char* s) { c.setApplianceID(s); },
         &VMConnectionInfo::getApplianceID},
        {"cipherList", [](VMConnectionInfo& c, const char* s) { c.setCipherList(s); },
         &VMConnectionInfo::getCipherList},
        {"appliance", [](VMConnectionInfo& c, const char* s) { c.setAppliance(s, 1, 2); },
         &VMConnectionInfo::getApplianceID},
    };
    // Longer than any in-place string buffer: the text lives on the heap.
    const std::string value = "a-text-long-enough-to-be-allocated-" + std::string(64, 'x') + "-end";
    for (const TextField& f : fields) {
        VMConnectionInfo c;
        f.set(c, value.c_str());
        // Passes the field's own stored pointer back in; if the old copy were freed before the new
        // copy were made, this would read freed memory.
        f.set(c, (c.*f.get)());
        EXPECT_STREQ((c.*f.get)(), value.c_str()) << f.name;
        // An interior pointer two characters into the stored text takes the same path, and the
        // result must be the text minus its first two characters.
        f.set(c, (c.*f.get)() + 2);
        EXPECT_STREQ((c.*f.get)(), value.c_str() + 2) << f.name;
    }
}

// Captures both the log (at level 15) and stdout around a block that sets credentials and PEM
// data, copies by pointer and assigns, so the logging done by the setters, the copy constructor,
// the assignment and the destructors all falls inside the capture.
TEST(VMConnectionInfo, SecretsNeverReachTheLog) {
    twtest::LogSandbox log(15);
    twtest::TestPem pem;
    testing::internal::CaptureStdout();
    {
        VMConnectionInfo c;
        c.setUserId("operator-name");
        c.setPassword("pw-s3cr3t-42");
        c.setCertKeyString(pem.key.c_str());
        c.setCertPrivateString(pem.cert.c_str());
        VMConnectionInfo copy(&c);
        VMConnectionInfo other;
        other = copy;
    }
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = log.logText();
    // The user-ID setter logs the field name with no value, and key parsing logs only whether it
    // passed.
    EXPECT_TRUE(contains(file, "VMConnectionInfo:: m_userId\r\n"));
    EXPECT_TRUE(contains(file, "PEM_read_bio_PrivateKey passed."));
    // A 40-character slice from inside the key text stands for the key's contents; neither the log
    // file nor the console may contain it, the password or the user name.
    const std::string keyBody = pem.key.substr(30, 40);
    for (const std::string& secret : {std::string("pw-s3cr3t-42"), std::string("operator-name"), keyBody}) {
        EXPECT_FALSE(contains(file, secret)) << secret;
        EXPECT_FALSE(contains(console, secret)) << secret;
    }
}

// setSessionProxyOnly is refused while the proxied flag is clear; setSessionProxy(0, n) clears the
// flag but keeps the earlier number (0x123456789 survives the 5), while setSessionProxy(1, n)
// stores n.
TEST(VMConnectionInfo, ProxySetters) {
    VMConnectionInfo c;
    c.setSessionProxyOnly(77);  // refused: not proxied
    EXPECT_EQ(c.isProxied(), 0);
    EXPECT_EQ(c.getSessionProxyOnly(), 0);

    c.setSessionProxied(1);
    c.setSessionProxyOnly(0x123456789LL);
    EXPECT_EQ(c.isProxied(), 1);
    EXPECT_EQ(c.getProxySession(), 0x123456789LL);

    c.setSessionProxy(0, 5);  // clears the flag, keeps the number
    EXPECT_EQ(c.isProxied(), 0);
    EXPECT_EQ(c.getSessionProxyOnly(), 0x123456789LL);
    c.setSessionProxy(1, 5);
    EXPECT_EQ(c.getSessionProxied(), 1);
    EXPECT_EQ(c.getSessionProxyOnly(), 5);
}

// The refused call logs its advice line, and the later accepted call and the getter each log the
// stored number.
TEST(VMConnectionInfo, ProxyRefusalIsLogged) {
    twtest::LogSandbox log(1);
    VMConnectionInfo c;
    c.setSessionProxyOnly(3);
    c.setSessionProxied(1);
    c.setSessionProxyOnly(4);
    (void)c.getProxySession();
    const std::string text = log.logText();
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: Could not set m_proxySession, please call "
                               "setSessionProxied as true.\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: m_proxied=1\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: m_proxySession=4\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo::getProxySession: m_proxySession=4\r\n"));
}

// The getter returns the full 64-bit value but logs it as a signed 32-bit number, keeping only its
// low 32 bits. For example, 0x123456789 keeps 0x23456789, which is 591751049; 0x1FFFFFFFF keeps
// 0xFFFFFFFF, which is -1; and 0x7FFFFFFF80000000 keeps 0x80000000, which is -2147483648.
TEST(VMConnectionInfo, ProxySessionGetterLogsTheLow32Bits) {
    struct Case {
        int64_t session;
        const char* logged;
    } cases[] = {{4, "4"},
                 {0x123456789LL, "591751049"},
                 {0x1FFFFFFFFLL, "-1"},
                 {0x7FFFFFFF80000000LL, "-2147483648"},
                 {-5, "-5"}};
    for (const Case& c : cases) {
        twtest::LogSandbox log(1);
        VMConnectionInfo info;
        info.setSessionProxy(1, c.session);
        EXPECT_EQ(info.getProxySession(), c.session);
        EXPECT_TRUE(contains(log.logText(), std::string("VMConnectionInfo::getProxySession: m_proxySession=") +
                                                c.logged + "\r\n"))
            << c.logged << "\n"
            << log.logText();
    }
}

// Fills every text field, a port, the certificate-error flag, the proxy session and all three PEM
// objects, so the copy tests can tell which fields carry over.
VMConnectionInfo filledSettings(const twtest::TestPem& pem) {
    VMConnectionInfo c;
    c.setUserId("user");
    c.setPassword("secret");
    c.setIpAddress("10.0.0.1");
    c.setWebUrl("https://appliance/");
    c.setCertPath("/etc/tarnwick/certs");
    c.setApplianceID("rip");
    c.setCipherList("HIGH");
    c.setPort(2068);
    c.setStopOnCertificateError(1);
    c.setSessionProxied(1);
    c.setSessionProxyOnly(99);
    c.setVMStyle(VMConnectionInfo::VM_STYLE_MOSKA);
    c.setCertPrivateString(pem.cert.c_str());
    c.setCertMAString(pem.cert.c_str());
    c.setCertKeyString(pem.key.c_str());
    return c;
}

// The pointer copy sets stopOnCertificateError to 0 and carries over the proxied flag and the
// number 99. Yet a later setSessionProxyOnly on the copy leaves isProxied at 0, so the copy's own
// request flag starts clear.
TEST(VMConnectionInfo, PointerCopyDuplicatesTextsAndResetsThreeFields) {
    twtest::TestPem pem("original");
    auto* source = new VMConnectionInfo(filledSettings(pem));
    VMConnectionInfo copy(source);
    EXPECT_EQ(copy.getStopOnCertificateError(), 0);
    EXPECT_EQ(copy.isProxied(), 1);  // the in-use flag and number are carried over
    EXPECT_EQ(copy.getSessionProxyOnly(), 99);
    // The copy holds the same X509 pointer as the source, yet it still reads "original" after the
    // source replaces its certificate and is deleted, so the copy must hold its own reference to
    // that object.
    EXPECT_EQ(copy.getPrivateCert(), source->getPrivateCert());  // shared, not duplicated
    // The proxied request is not: a fresh request is refused.
    copy.setSessionProxyOnly(5);
    EXPECT_EQ(copy.isProxied(), 0);

    // The application replaces its certificate and then goes away.
    twtest::TestPem other("replacement");
    source->setCertPrivateString(other.cert.c_str());
    source->setIpAddress("changed");
    delete source;

    EXPECT_STREQ(copy.getUserId(), "user");
    EXPECT_STREQ(copy.getPassword(), "secret");
    EXPECT_STREQ(copy.getIpAddress(), "10.0.0.1");
    EXPECT_STREQ(copy.getWebUrl(), "https://appliance/");
    EXPECT_STREQ(copy.getCertPath(), "/etc/tarnwick/certs");
    EXPECT_STREQ(copy.getApplianceID(), "rip");
    EXPECT_STREQ(copy.getCipherList(), "HIGH");
    EXPECT_EQ(copy.getPort(), 2068);
    // VM_STYLE_MOSKA is stored and read back as 3.
    EXPECT_EQ(copy.getVMStyle(), 3);
    EXPECT_EQ(twtest::TestPem::cnOf(copy.getPrivateCert()), "original");
    EXPECT_EQ(twtest::TestPem::cnOf(copy.getManagedCert()), "original");
    EXPECT_NE(copy.getCertKey(), nullptr);
}

TEST(VMConnectionInfo, NullPointerCopyGivesDefaults) {
    // A null source pointer yields the same defaults as a default-constructed object, with no
    // dereference.
    VMConnectionInfo copy(static_cast<const VMConnectionInfo*>(nullptr));
    EXPECT_EQ(copy.getWebPort(), 443);
    EXPECT_EQ(copy.getIpAddress(), nullptr);
}

// Unlike the pointer copy, assignment keeps stopOnCertificateError at 1. The self-assignment at
// the next step must leave the texts intact, and later changes to the source or its destruction
// must not reach the target.
TEST(VMConnectionInfo, AssignmentIsDeepAndKeepsEveryField) {
    twtest::TestPem pem("assigned");
    VMConnectionInfo target;
    target.setIpAddress("old");
    // The temporary TestPem is gone after this statement, so the certificate must have been parsed
    // from the text during the call.
    target.setCertPrivateString(twtest::TestPem("old").cert.c_str());
    {
        VMConnectionInfo source = filledSettings(pem);
        target = source;
        target = target;
        source.setPassword("other");
    }
    EXPECT_STREQ(target.getPassword(), "secret");
    EXPECT_STREQ(target.getIpAddress(), "10.0.0.1");
    EXPECT_EQ(target.getStopOnCertificateError(), 1);  // a full copy keeps it
    EXPECT_EQ(twtest::TestPem::cnOf(target.getPrivateCert()), "assigned");
}

TEST(VMConnectionInfo, PemParsing) {
    twtest::TestPem pem("first");
    twtest::LogSandbox log(1);
    VMConnectionInfo c;

    c.setCertPrivateString(pem.cert.c_str());
    ASSERT_NE(c.getPrivateCert(), nullptr);
    void* held = c.getPrivateCert();

    const std::string truncated = pem.cert.substr(0, pem.cert.size() / 2);
    // Junk, a certificate cut in half, an empty string and null each fail to parse, and each
    // leaves the previously held certificate in place rather than clearing it.
    for (const char* bad : {"not a certificate", truncated.c_str(), "", static_cast<const char*>(nullptr)}) {
        c.setCertPrivateString(bad);
        EXPECT_EQ(c.getPrivateCert(), held);  // kept
    }
    // A private key handed to the managed-certificate setter is not read as a certificate, so that
    // field stays null.
    c.setCertMAString(pem.key.c_str());  // a key is no certificate
    EXPECT_EQ(c.getManagedCert(), nullptr);

    // With no passphrase given, loading the encrypted key must fail and leave the key null rather
    // than wait for input.
    c.setCertKeyString(pem.encryptedKey.c_str());  // must fail, not prompt
    EXPECT_EQ(c.getCertKey(), nullptr);
    c.setCertKeyString(pem.key.c_str());
    EXPECT_NE(c.getCertKey(), nullptr);
    // A second successful load must replace the first key and release it.
    c.setCertKeyString(pem.key.c_str());  // replaces the old key (ASan sees a leak otherwise)
    EXPECT_NE(c.getCertKey(), nullptr);

    const std::string text = log.logText();
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: PEM_read_bio_X509 passed.\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: Error in PEM_read_bio_X509.\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: Error in PEM_read_bio_PrivateKey.\r\n"));
    EXPECT_TRUE(contains(text, "VMConnectionInfo:: PEM_read_bio_PrivateKey passed.\r\n"));
}

// X509_up_ref gives this test an extra reference, which setPrivateCert takes over. Setting the
// same pointer a second time must not drop it, and clearing with nullptr releases only that
// reference, so probe's certificate stays readable with its CN intact.
TEST(VMConnectionInfo, ObjectSettersTakeOwnership) {
    twtest::TestPem pem;
    VMConnectionInfo c;
    VMConnectionInfo probe;
    probe.setCertPrivateString(pem.cert.c_str());
    X509* cert = static_cast<X509*>(probe.getPrivateCert());
    X509_up_ref(cert);  // the reference handed over below
    c.setPrivateCert(cert);
    c.setPrivateCert(cert);  // the same object again changes nothing
    EXPECT_EQ(c.getPrivateCert(), cert);
    c.setPrivateCert(nullptr);
    EXPECT_EQ(c.getPrivateCert(), nullptr);
    EXPECT_EQ(twtest::TestPem::cnOf(probe.getPrivateCert()), "tarnwick-test");
}

}  // namespace
