/*
 * Runs the kelvane command end to end in a scratch directory and checks its return code, what it
 * prints, which files it leaves and what the resulting SKU.BIN holds. Each fixture test writes
 * SKU.xml and calls kv::kelvane_main through run(), which captures stdout into m_out. entriesOf
 * then splits SKU.BIN into its FRU image and its gzip document. The gzip document is inflated and
 * compared with an edited copy of the example, and the FRU image is parsed with frulib. The clock
 * is fixed in SetUp and cleared in TearDown, so the time stamped into both entries is the same on
 * every run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane.h"
#include "KelvaneClock.h"
#include "ScratchDir.h"
#include "XmlDocument.h"
#include "frulib.h"

namespace {

constexpr std::time_t FIXED_TIME = 1790000000;  // 2026-09-21 14:13:20 UTC
// Installed as the clock source by the fixture's SetUp, so every time stamp a run writes comes
// from FIXED_TIME.
std::time_t fixedTime() { return FIXED_TIME; }

// Reads the example document from the source tree; each test writes it, or an edited copy, as
// SKU.xml in the scratch directory.
std::string exampleSku() {
    return twtest::readFile(std::string(TW_SOURCE_DIR) + "/examples/sku/SKU.xml");
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // Each search resumes after the inserted text, so a replacement that contains the searched
    // text is not matched again and the loop ends. For example, adding a second newline after "?>"
    // does not match the new text.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// The example without the line holding `<element>`.
std::string exampleWithout(const std::string& element) {
    std::string s = exampleSku();
    // Tries the bare open tag first, then the tag followed by a space, for an element with
    // attributes.
    size_t p = s.find("<" + element + ">");
    if (p == std::string::npos) p = s.find("<" + element + " ");
    // When the element is on the first line, rfind gives npos and adding 1 wraps to 0, so the
    // erase starts at the beginning. The erase runs through the line's own newline.
    size_t b = s.rfind('\n', p) + 1;
    s.erase(b, s.find('\n', p) + 1 - b);
    return s;
}

std::string gunzip(const std::vector<uint8_t>& gz) {
    z_stream z{};
    // Window bits 15 plus 16 tell zlib to expect a gzip header and trailer rather than a raw zlib
    // stream.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // Inflates in a single Z_FINISH call into a fixed 1 MiB buffer. A document that inflates to
    // more than that does not reach Z_STREAM_END, and the second expectation fails. total_out then
    // trims the buffer to the bytes actually produced.
    std::string out(1 << 20, '\0');
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Builds runs of a multibyte character, for length limits that count bytes.
std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// Reads a little-endian 24-bit field, the width SKU.BIN uses for its offsets and lengths.
uint32_t u24(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}

struct Entries {
    std::vector<uint8_t> fru, gz;
};
// Cuts the FRU image and the gzip document out of a SKU.BIN using their table entries. Each entry
// is 32 bytes, with a 24-bit offset at +24 and a 24-bit length at +27. So 216 and 219 belong to
// the entry at 192, and 248 and 251 to the entry at 224. A file shorter than 256 bytes, the end of
// the entry table, yields two empty vectors.
Entries entriesOf(const std::vector<uint8_t>& bin) {
    Entries e;
    if (bin.size() < 256) return e;
    e.fru.assign(bin.begin() + u24(bin, 216), bin.begin() + u24(bin, 216) + u24(bin, 219));
    e.gz.assign(bin.begin() + u24(bin, 248), bin.begin() + u24(bin, 248) + u24(bin, 251));
    return e;
}

class KelvaneRun : public ScratchDir {
protected:
    // Sets the fixed clock after the scratch directory exists. TearDown clears it before the
    // directory goes, so the real clock (the null source) is back for later tests.
    void SetUp() override {
        ScratchDir::SetUp();
        kv::KelvaneClock::setSource(&fixedTime);
    }
    void TearDown() override {
        kv::KelvaneClock::setSource(nullptr);
        ScratchDir::TearDown();
    }

    // Takes args by value so the strings outlive the call, because argv points into them. argv[0]
    // is the program name, and the array ends with a null pointer as for main. All stdout printed
    // during the call replaces the previous run's output in m_out.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "kelvane");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        int rc = kv::kelvane_main(static_cast<int>(args.size()), argv.data());
        m_out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    // Searches the last run's output for a substring, so several printed lines can be matched as
    // one block.
    bool printed(const std::string& s) const { return m_out.find(s) != std::string::npos; }

    std::string m_out;
};

// Directory listings expected after a refused run, where only the input remains, and after a
// successful one. After a success no intermediate file such as mysku.xml or mysku.xml.gz survives.
const std::vector<std::string> ONLY_SKU = {"SKU.xml"};
const std::vector<std::string> ONLY_BIN = {"SKU.BIN", "SKU.xml"};

}  // namespace

TEST(Vercmp, ValuesMajorAndMinorLikeAtoi) {
    struct Case { const char* a; const char* b; int result; };
    // vercmp(a, b) is expected to give -1 only when b counts as newer than a, and 0 otherwise; no
    // case expects 1. An empty or non-numeric b is not newer, while a huge major number in b is.
    const Case cases[] = {
        {"0.16", "0.17", -1}, {"0.16", "0.16", 0}, {"0.16", "0.15", 0},
        {"0.16", "0.9", 0},   {"0.16", "1.2", -1}, {"0.16", "10.5", -1},
        {"10.5", "10.0", 0},  // both 1000: the minor part starts at ".5"
        {"0.16", "1", -1},    {"0.16", "", 0},     {"0.16", "x", 0},
        {"1", "0.16", 0},     {"0.16", "99999999999999999999", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::vercmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(SprintfMacaddr, ColonFormKeepsCaseAndStopsAtTwelve) {
    // A colon goes after each pair of characters and letters keep their case. Input past twelve
    // characters is dropped, and an odd tail stays as a single character.
    EXPECT_STREQ(kv::sprintf_macaddr("001122334455"), "00:11:22:33:44:55");
    EXPECT_STREQ(kv::sprintf_macaddr("aAbBcCdDeEfF99"), "aA:bB:cC:dD:eE:fF");
    EXPECT_STREQ(kv::sprintf_macaddr("00112"), "00:11:2");
    EXPECT_STREQ(kv::sprintf_macaddr(""), "");
}

TEST(GetFrutime, MinutesSince1996) {
    // 3600 + 59 = 3659 seconds past the base; whole minutes truncate that to 60.
    kv::KelvaneClock::setSource([] { return std::time_t(820454400 + 3600 + 59); });
    EXPECT_EQ(kv::get_frutime(), 60u);
    kv::KelvaneClock::setSource([] { return std::time_t(600); });
    EXPECT_EQ(kv::get_frutime(), 10u);  // a clock before 1996: its own minutes
    // Clearing the source falls back to the real clock; the bound only checks that a present-day
    // time is used.
    kv::KelvaneClock::setSource(nullptr);
    EXPECT_GT(kv::get_frutime(), 15000000u);
}

TEST_F(KelvaneRun, WholeRunMatchesGzipAndTheFruLibrary) {
    writeFile("SKU.xml", exampleSku());
    // Every write-back argument is given once. WS selects FRU_PRD_AREA, which is written into the
    // document but, per the last check, never printed.
    ASSERT_EQ(run({"CSN=C1234", "BSN=B5678", "PSN=P9012", "ASSET=A1", "PN=Widget",
                   "MainMAC=001122334455", "ShareMAC=aabbccddeeff", "WS=FRU_PRD_AREA", "RU=3",
                   "NU=4", "PB=5"}),
              0)
        << m_out;
    EXPECT_EQ(files(), ONLY_BIN);
    Entries e = entriesOf(readFile("SKU.BIN"));

    // The document comes back with every value written and in the printed layout.
    std::string expected = exampleSku();
    // The rewritten document gains a blank line after the XML declaration and after each comment.
    replaceAll(expected, "?>\n", "?>\n\n");
    replaceAll(expected, "-->\n", "-->\n\n");
    replaceAll(expected, "CSN-UNSET", "C1234");
    replaceAll(expected, "BSN-UNSET", "B5678");
    replaceAll(expected, "PSN-UNSET", "P9012");
    replaceAll(expected, "<AssetTag>Unassigned", "<AssetTag>A1");
    replaceAll(expected, "<ProductName>Harrowgate R120", "<ProductName>Widget");
    replaceAll(expected, "<WriteSelection>FRU_AREA", "<WriteSelection>FRU_PRD_AREA");
    // Both MAC elements start as all zeros. The first occurrence is the main MAC and the second
    // the shared one, so their order in the example matters.
    size_t mac = expected.find("00:00:00:00:00:00");
    expected.replace(mac, 17, "00:11:22:33:44:55");
    expected.replace(expected.find("00:00:00:00:00:00"), 17, "aa:bb:cc:dd:ee:ff");
    replaceAll(expected, "<RMCUnit>0", "<RMCUnit>3");
    replaceAll(expected, "<NodeUnit>0", "<NodeUnit>4");
    replaceAll(expected, "<PowerBank>0", "<PowerBank>5");
    // The inflated gz entry must equal the example with every edit above applied.
    std::string doc = gunzip(e.gz);
    EXPECT_EQ(doc, expected);

    // Byte for byte what the gzip command makes of that file with that time.
    writeFile("mysku.xml", doc);
    // gzip records the file name and modification time in its header. The file must therefore be
    // named mysku.xml and carry FIXED_TIME for the bytes to match. gzip -q replaces the file with
    // mysku.xml.gz.
    struct utimbuf times = {FIXED_TIME, FIXED_TIME};
    ASSERT_EQ(utime("mysku.xml", &times), 0);
    ASSERT_EQ(std::system("gzip -q mysku.xml"), 0);
    EXPECT_EQ(readFile("mysku.xml.gz"), e.gz);

    FruDocPtr fru(frulib_open_doc_from_memory(e.fru.data(), e.fru.size()));
    ASSERT_EQ(frulib_parse_doc(fru.get()), 0);
    // Minutes since the base: (1790000000 - 820454400) / 60 = 16159093. That fits in the three
    // little-endian bytes of the board manufacturing date.
    const uint32_t minutes = static_cast<uint32_t>((FIXED_TIME - 820454400) / 60);
    EXPECT_EQ(fru->boardMfgDate[0], minutes & 0xFF);
    EXPECT_EQ(fru->boardMfgDate[1], (minutes >> 8) & 0xFF);
    EXPECT_EQ(fru->boardMfgDate[2], (minutes >> 16) & 0xFF);
    EXPECT_EQ(fru->chassisType, 0x17);
    EXPECT_EQ(fru->chassisSerialNumber, "C1234");
    EXPECT_EQ(fru->chassisPartNumber, "HG-CH-1U-04");
    EXPECT_EQ(fru->boardSerialNumber, "B5678");
    EXPECT_EQ(fru->boardExtra, "Rev B");
    EXPECT_EQ(fru->productSerialNumber, "P9012");
    EXPECT_EQ(fru->productAssetTag, "A1");
    EXPECT_EQ(fru->productName, "Widget");
    EXPECT_EQ(fru->productVersion, "A1");

    // Starred lines are the fields the arguments write; the board ID and rand code come from the
    // document.
    EXPECT_TRUE(printed("              Board ID     : HG-2S1U\n"
                        "             Rand Code     : R7Q2X9\n"
                        "      Main MAC Address     : 00:11:22:33:44:55\n"
                        "     Share MAC Address     : aa:bb:cc:dd:ee:ff\n"
                        "\n"
                        " Chassis Serial Number *   : C1234\n"
                        " Board Serial Number *     : B5678\n"
                        " Product Serial Number *   : P9012\n"
                        " ASSET TAG *   : A1\n"
                        " Product Name *   : Widget\n"
                        " RMC Unit *   : 3\n"
                        " Node Unit *   : 4\n"
                        " Power Bank *   : 5\n"))
        << m_out;
    EXPECT_FALSE(printed("FRU_PRD_AREA"));
}

TEST_F(KelvaneRun, ArgumentsMatchByPrefixInTableOrder) {
    writeFile("SKU.xml", exampleSku());
    // PNXabc shows that the character after a key is skipped whatever it is, and MainMAC: uses a
    // colon. A repeated BSN keeps the last value, and a bare CSN gives an empty value. An unknown
    // key is ignored without failing the run.
    ASSERT_EQ(run({"PSN=123", "PNXabc", "MainMAC:001122334455", "BSN=first", "BSN=second",
                   "CSN", "unknown=1"}),
              0)
        << m_out;
    EXPECT_TRUE(printed(" Product Serial Number *   : 123\n")) << m_out;
    EXPECT_TRUE(printed(" Product Name *   : abc\n"));
    EXPECT_TRUE(printed("      Main MAC Address     : 00:11:22:33:44:55\n"));
    EXPECT_TRUE(printed(" Board Serial Number *     : second\n"));
    EXPECT_TRUE(printed(" Chassis Serial Number *   : \n"));  // only the key: empty value
    Entries e = entriesOf(readFile("SKU.BIN"));
    std::string doc = gunzip(e.gz);
    // An empty value is written as a self-closing element.
    EXPECT_NE(doc.find("<ChassisSerialNumber/>"), std::string::npos);
    EXPECT_NE(doc.find("<ProductName>abc</ProductName>"), std::string::npos);
}

TEST_F(KelvaneRun, HelpEndsTheRunBeforeAnyFileIsRead) {
    writeFile("SKU.BIN", "old");
    // help stops the run with 0 before SKU.xml is looked for, which is why no missing-file message
    // appears even though SKU.xml was never written.
    EXPECT_EQ(run({"CSN=1", "help", "BSN=2"}), 0);
    EXPECT_TRUE(printed("\nUsage: kelvane [OPTION]\n"));
    EXPECT_TRUE(printed("                    UPDATE\n"));
    EXPECT_FALSE(printed("No Such File"));
    EXPECT_TRUE(files().empty());  // the old image is gone all the same
}

TEST_F(KelvaneRun, VersionGate) {
    struct Case { const char* required; int rc; };
    // A required version above 0.16 gives return code 5, both error lines and no SKU.BIN. An
    // equal, older or empty requirement passes.
    for (const Case& c : {Case{"0.17", 5}, Case{"1.0", 5}, Case{"0.16", 0}, Case{"0.15", 0},
                          Case{"", 0}}) {
        std::string sku = exampleSku();
        replaceAll(sku, "<Kelvane>0.16</Kelvane>", std::string("<Kelvane>") + c.required + "</Kelvane>");
        writeFile("SKU.xml", sku);
        EXPECT_EQ(run({"RU=1"}), c.rc) << c.required;
        bool refused = printed("Error! kelvane.exe Version 0.16 is old\n"
                               "Error! The SKU.xml requires kelvane.exe Version " +
                               std::string(c.required) + "\n");
        EXPECT_EQ(refused, c.rc == 5) << c.required << m_out;
        EXPECT_EQ(files(), c.rc ? ONLY_SKU : ONLY_BIN) << c.required;
    }
    writeFile("SKU.xml", exampleWithout("Kelvane"));  // no requirement at all
    EXPECT_EQ(run({"RU=1"}), 0) << m_out;
}

TEST_F(KelvaneRun, MissingWriteBackElementStopsBeforeAnyOutput) {
    struct Case { const char* arg; const char* element; const char* message; };
    const Case cases[] = {
        {"WS=FRU_AREA", "WriteSelection", "Error! Not found \"WriteSelection\" in SKU.xml"},
        {"MainMAC=001122334455", "Interface1", "Error! Not found Dedicated MAC Address in SKU.xml\n"},
        {"ShareMAC=001122334455", "Interface2", "Error! Not found Shared MAC Address in SKU.xml\n"},
        {"CSN=C1", "ChassisSerialNumber", "Error! Not found Chassis Serial Number in SKU.xml\n"},
        {"BSN=B1", "BoardSerialNumber", "Error! Not found Board Serial Number in SKU.xml\n"},
        {"PSN=P1", "ProductSerialNumber", "Error! Not found Product Serial Number in SKU.xml\n"},
        {"ASSET=A1", "AssetTag", "Error! Not found AssetTag in SKU.xml\n"},
        {"PN=N1", "ProductName", "Error! Not found Product Name in SKU.xml\n"},
        {"RU=1", "RMCUnit", "Error! Not found RMC Unit in SKU.xml\n"},
        {"NU=1", "NodeUnit", "Error! Not found Node Unit in SKU.xml\n"},
        {"PB=1", "PowerBank", "Error! Not found Power bank in SKU.xml\n"},
    };
    for (const Case& c : cases) {
        std::string sku = exampleWithout(c.element);
        if (std::string(c.element).rfind("Interface", 0) == 0) {
            // Drop the whole interface block, not only its first line.
            sku = exampleSku();
            size_t b = sku.find(std::string("<") + c.element);
            // "</Interface1>" is 13 characters, so adding 14 also removes the newline after the
            // closing tag.
            size_t e = sku.find(std::string("</") + c.element + ">") + 14;
            sku.erase(b, e - b);
        }
        writeFile("SKU.xml", sku);
        // Return code 2 with only SKU.xml left: the run stops before any output file is made.
        EXPECT_EQ(run({c.arg}), 2) << c.arg;
        // The message is the last thing printed.
        const std::string msg = c.message;
        // min keeps substr in range when the output is shorter than the message. The
        // WriteSelection message has no trailing newline.
        EXPECT_EQ(m_out.substr(m_out.size() - std::min(m_out.size(), msg.size())), msg) << c.arg;
        EXPECT_EQ(files(), ONLY_SKU) << c.arg;
    }
}

TEST_F(KelvaneRun, MissingOrEmptyFruElementsGiveEmptyFields) {
    std::string sku = exampleWithout("ChassisType");
    replaceAll(sku, "<ProductVersion>A1</ProductVersion>", "<ProductVersion/>");
    replaceAll(sku, "<BoardExtra>Rev B</BoardExtra>", "");
    replaceAll(sku, "<RandCode>R7Q2X9</RandCode>", "");
    const std::string longId(40, 'I');  // well past 15 characters: kept whole
    replaceAll(sku, "<ID>HG-2S1U</ID>", "<ID>" + longId + "</ID>");
    writeFile("SKU.xml", sku);
    ASSERT_EQ(run({"RU=3"}), 0) << m_out;
    EXPECT_TRUE(printed("             Rand Code     : \n"));
    EXPECT_TRUE(printed("              Board ID     : " + longId + "\n"));
    Entries e = entriesOf(readFile("SKU.BIN"));
    FruDocPtr fru(frulib_open_doc_from_memory(e.fru.data(), e.fru.size()));
    ASSERT_EQ(frulib_parse_doc(fru.get()), 0);
    // A missing ChassisType reads back as 0, and missing or empty strings read back as empty
    // fields, while the run still succeeds.
    EXPECT_EQ(fru->chassisType, 0);
    EXPECT_EQ(fru->productVersion, "");
    EXPECT_EQ(fru->boardExtra, "");
    EXPECT_EQ(fru->productSerialNumber, "PSN-UNSET");  // the rest from the document
    EXPECT_NE(gunzip(e.gz).find("<RMCUnit>3</RMCUnit>"), std::string::npos);
}

TEST_F(KelvaneRun, RefusedValuesWriteNothing) {
    struct Case { std::vector<std::string> args; const char* message; };
    // Lengths count bytes against a 63-byte limit. 63 P's, and 31 two-byte characters plus one
    // byte, pass further down; 64 bytes fail. Literals are split after \x01 and \xa9 so the next
    // character is not read as more hex digits. The MainMAC value is 12 bytes, but a colon lands
    // between \xc3 and \xa9.
    const Case cases[] = {
        {{"PSN=" + std::string(64, 'P')}, "Error! ProductSerialNumber is longer than 63 bytes\n"},
        {{"ASSET=" + std::string(100, 'A')}, "Error! AssetTag is longer than 63 bytes\n"},
        // 32 characters, 64 bytes: the FRU length counts bytes.
        {{"PN=" + repeat("\xc3\xa9", 32)}, "Error! ProductName is longer than 63 bytes\n"},
        {{"MainMAC=00112233"}, "Error! MAC Address 00112233 is shorter than 12 characters\n"},
        {{"ShareMAC="}, "Error! MAC Address  is shorter than 12 characters\n"},
        // No XML document can hold these; written back they would break it.
        {{"CSN=a\x01" "b"}, "Error! The value of CSN cannot be written in this UTF-8 document\n"},
        {{"RU=\xff"}, "Error! The value of RU cannot be written in this UTF-8 document\n"},
        {{"PB=\xc3"}, "Error! The value of PB cannot be written in this UTF-8 document\n"},
        // Valid UTF-8 that the colon form cuts in two.
        {{"MainMAC=0\xc3\xa9" "123456789"},
         "Error! The value of MainMAC cannot be written in this UTF-8 document\n"},
    };
    // Each refused value returns 2 before any output, leaving only SKU.xml.
    for (const Case& c : cases) {
        writeFile("SKU.xml", exampleSku());
        EXPECT_EQ(run(c.args), 2) << c.args[0];
        EXPECT_TRUE(printed(c.message)) << m_out;
        EXPECT_EQ(files(), ONLY_SKU) << c.args[0];
    }
    std::string sku = exampleSku();
    // A value already in the document that is too long is refused the same way, even though no
    // argument touches it.
    replaceAll(sku, "HG-CH-1U-04", std::string(64, 'c'));
    writeFile("SKU.xml", sku);
    EXPECT_EQ(run({"RU=1"}), 2);
    EXPECT_TRUE(printed("Error! ChassisPartNumber is longer than 63 bytes\n")) << m_out;

    writeFile("SKU.xml", exampleSku());
    EXPECT_EQ(run({"PSN=" + std::string(63, 'P')}), 0) << m_out;
    writeFile("SKU.xml", exampleSku());
    EXPECT_EQ(run({"PN=" + repeat("\xc3\xa9", 31) + "x"}), 0) << m_out;
    writeFile("SKU.xml", exampleSku());
    // Tab and carriage return are allowed in XML text, so they pass where \x01 was refused.
    EXPECT_EQ(run({"PB=caf\xc3\xa9\t\r"}), 0) << m_out;
}

// A value is text in the document's declared encoding: refused only when
// that encoding (or XML) cannot hold it. The tree, and so the written
// document, holds it as the same characters.
TEST_F(KelvaneRun, ValuesAreTakenInTheDocumentsEncoding) {
    // Each case's declaration replaces this one. An empty declaration removes it, and the document
    // is then treated as UTF-8.
    const std::string utf8Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    struct Case {
        const char* declaration;  // replaces the example's; "" for none
        std::string arg;
        const char* stored;       // the product name read back (UTF-8), or null when refused
        const char* message;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "PN=Caf\xe9", "Caf\xc3\xa9", nullptr},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", "PN=\xa9\xff", "\xc2\xa9\xc3\xbf", nullptr},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "PN=a\x01",
         nullptr, "Error! The value of PN cannot be written in this ISO-8859-1 document\n"},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "PN=Cafe", "Cafe", nullptr},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "PN=Caf\xe9",
         nullptr, "Error! The value of PN cannot be written in this US-ASCII document\n"},
        {"", "PN=Caf\xc3\xa9", "Caf\xc3\xa9", nullptr},
        {"", "PN=Caf\xe9", nullptr, "Error! The value of PN cannot be written in this UTF-8 document\n"},
    };
    for (const Case& c : cases) {
        std::string sku = exampleSku();
        replaceAll(sku, utf8Decl, c.declaration);
        writeFile("SKU.xml", sku);
        const int rc = run({c.arg});
        SCOPED_TRACE(std::string(c.declaration) + " " + c.arg);
        if (c.stored == nullptr) {
            EXPECT_EQ(rc, 2);
            EXPECT_TRUE(printed(c.message)) << m_out;
            EXPECT_EQ(files(), ONLY_SKU);
            continue;
        }
        ASSERT_EQ(rc, 0) << m_out;
        Entries e = entriesOf(readFile("SKU.BIN"));
        kv::XmlDocument doc;
        // The written document is loaded again, and values come back as UTF-8 whatever the
        // declared encoding. For example, the ISO-8859-1 byte \xe9 returns as \xc3\xa9.
        ASSERT_EQ(doc.loadText(gunzip(e.gz)), kv::XmlDocument::LOADED);
        const char* name = kv::get_xmlval(doc.root(), "/QMSKU/FRU/ProductName");
        EXPECT_STREQ(name, c.stored);
        // The FRU image takes the value's bytes as given.
        FruDocPtr fru(frulib_open_doc_from_memory(e.fru.data(), e.fru.size()));
        ASSERT_EQ(frulib_parse_doc(fru.get()), 0);
        // substr(3) drops the "PN=" prefix. The FRU field holds the argument's raw bytes, so
        // Caf\xe9 keeps one byte per character there.
        EXPECT_EQ(fru->productName, c.arg.substr(3));
    }
}

TEST_F(KelvaneRun, MissingOrBrokenDocument) {
    writeFile("SKU.BIN", "stale image");
    writeFile("mysku.xml.gz", "stale document");
    writeFile("mysku.xml", "stale");
    // With SKU.xml absent the run returns -2, and the stale outputs are still removed because
    // clearing them comes first.
    EXPECT_EQ(run({"RU=1"}), -2);
    EXPECT_TRUE(printed("SKU.xml: No Such File or Directory!\n"));
    EXPECT_TRUE(files().empty());

    writeFile("SKU.xml", "<QMSKU><FRU></QMSKU>");
    EXPECT_EQ(run({"RU=1"}), 2);
    EXPECT_TRUE(printed("Unable to parse SKU.xml!\n"));

    // A million nested elements: refused, not a crash.
    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += "<QMSKU>";
    for (int i = 0; i < 1000000; ++i) deep += "</QMSKU>";
    writeFile("SKU.xml", deep);
    m_out.clear();
    // Return code 2 and no outputs, the same as for the malformed document above.
    EXPECT_EQ(run({"RU=1"}), 2);
    EXPECT_TRUE(printed("Unable to parse SKU.xml!\n")) << m_out;
    EXPECT_EQ(files(), ONLY_SKU);
}

// An old output that cannot be removed (here a directory that is not empty)
// stops the run at its start, saying so; SKU.BIN goes first, so no image of
// an earlier run is left behind unless it is the one that stays.
TEST_F(KelvaneRun, OldOutputThatCannotBeRemovedStopsTheRun) {
    // Makes each old output name in turn a non-empty directory, which removal cannot delete.
    for (const char* blocked : {"SKU.BIN", "SKU.BIN.new", "SKU.ZIP", "mysku.xml", "mysku.xmz", "mysku.xml.gz"}) {
        SCOPED_TRACE(blocked);
        std::filesystem::create_directories(std::string(blocked) + "/keep");
        // When another name is blocked, an earlier SKU.BIN is placed so the check below can show
        // it was removed before the run stopped.
        if (std::string(blocked) != "SKU.BIN") writeFile("SKU.BIN", "earlier image");
        writeFile("SKU.xml", exampleSku());
        // Return code 4, with the one error line as the whole output.
        EXPECT_EQ(run({"RU=1"}), 4);
        EXPECT_EQ(m_out, std::string("Error! Can't remove the old ") + blocked + ": Directory not empty\n");
        EXPECT_EQ(std::filesystem::is_directory("SKU.BIN"), std::string(blocked) == "SKU.BIN");
        EXPECT_FALSE(std::filesystem::is_regular_file("SKU.BIN"));
        // Cleared so the next iteration blocks only its own name; SKU.xml is rewritten each time.
        std::filesystem::remove_all(blocked);
    }
}

// Only a regular file is read, and only up to a bound: a device would be
// read without end, a FIFO would wait for a writer.
TEST_F(KelvaneRun, SkuXmlMustBeARegularFileOfBoundedSize) {
    struct Case {
        const char* what;
        // A captureless lambda converts to this plain function pointer.
        void (*make)();
        const char* why;
    };
    const Case cases[] = {
        {"link to /dev/zero", [] { std::filesystem::create_symlink("/dev/zero", "SKU.xml"); },
         "Error! SKU.xml is not a regular file\n"},
        {"FIFO", [] { ASSERT_EQ(mkfifo("SKU.xml", 0600), 0); }, "Error! SKU.xml is not a regular file\n"},
        {"directory", [] { std::filesystem::create_directory("SKU.xml"); },
         "Error! SKU.xml is not a regular file\n"},
        {"larger than the bound",
         [] {
             writeFile("SKU.xml", exampleSku());
             // resize_file pads with zero bytes to one past the bound, which the message shows to
             // be 16777216.
             std::filesystem::resize_file("SKU.xml", kv::XmlDocument::MAX_FILE_SIZE + 1);
         },
         "Error! SKU.xml is larger than 16777216 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(run({"RU=1"}), 2);
        // The reason comes first, then the usual parse failure, with return code 2.
        EXPECT_TRUE(printed(std::string(c.why) + "Unable to parse SKU.xml!\n")) << m_out;
        std::filesystem::remove_all("SKU.xml");
        // An empty listing once SKU.xml is removed shows that nothing else was written.
        EXPECT_TRUE(files().empty());
    }
    // A link to a regular file is that file.
    writeFile("doc.xml", exampleSku());
    std::filesystem::create_symlink("doc.xml", "SKU.xml");
    EXPECT_EQ(run({"RU=1"}), 0) << m_out;
}

TEST_F(KelvaneRun, CompressionFailureRemovesPartialOutput) {
    writeFile("mysku.xml", "<QMSKU/>\n");
    // Writes through a link to /dev/full fail for lack of space, so compression fails partway.
    std::filesystem::create_symlink("/dev/full", "mysku.xml.gz");
    kv::KelvaneContext ctx;
    ::testing::internal::CaptureStdout();
    // Called directly with a fresh context; it returns 1 and prints the error without a newline.
    EXPECT_EQ(kv::gzip_skuxml(ctx), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error! Can't compress mysku.xml.gz");
    // The failed output link is removed, the input stays, and the context holds no compressed
    // bytes.
    EXPECT_FALSE(std::filesystem::is_symlink("mysku.xml.gz"));
    EXPECT_TRUE(std::filesystem::exists("mysku.xml"));
    EXPECT_TRUE(ctx.compressed.empty());
}
