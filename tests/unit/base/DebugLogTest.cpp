/*
 * Tests debug logging, which InitLoggingFrom configures from a kxrtdebug.cfg in a given root
 * directory and a given current directory. Each test writes a config into its own temporary fake
 * root or cwd, reinitialises, logs through the narrow and wide loggers, and checks captured stdout
 * and the log file. Init can be called again at any time to pick up a new config. Tests that
 * depend on state held once per process, such as the first-open truncation or a blocking open, run
 * in a child process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "base/DebugLog.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A fake "/" and a fake current directory, each with an optional kxrtdebug.cfg.
class DebugLogTest : public testing::Test {
protected:
    // root and cwd lie under this fixture's own temporary directory, so configs and logs never
    // carry over between tests.
    void SetUp() override {
        root = dir.sub("root");
        cwd = dir.sub("cwd");
    }
    // Points both lookups at a directory with no config, so logging is off again for the next
    // test.
    void TearDown() override { InitLoggingFrom(dir.sub("off"), dir.sub("off")); }

    void config(const std::string& where, const std::string& value) {
        // The value is written exactly as given, so tests can pass negatives or non-numbers.
        twtest::writeFile(where + "/kxrtdebug.cfg", "[DEBUG]\r\nVirtualMedia=" + value + "\r\n");
    }
    // The two file names differ in case and are checked exactly: ".LOG" in the current directory,
    // ".log" in the root.
    std::string cwdLog() const { return cwd + "/VirtualMedia.LOG"; }
    std::string rootLog() const { return root + "/VirtualMedia.log"; }
    bool exists(const std::string& p) const { return std::filesystem::exists(p); }

    // Logs one narrow and one wide line; returns what reached the console.
    std::string logBoth() {
        testing::internal::CaptureStdout();
        LogMessage("%s narrow %d\n", "Test::narrow:", 1);
        LogMessageW(L"%ls wide %d\n", L"Test::wide:", 2);
        return testing::internal::GetCapturedStdout();
    }

    twtest::TempDir dir;
    std::string root, cwd;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Matches text against a pattern in which '9' stands for one digit and '+'
// for one or more digits; returns the length matched, or npos.
size_t matchDigits(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (char p : pattern) {
        // The bounds check makes a pattern longer than the text return npos instead of reading
        // past the end.
        auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
        if (p == '9') {
            if (!digit(t)) return std::string::npos;
            ++t;
        } else if (p == '+') {
            // '+' is greedy with no backtracking, so a '9' placed right after it can never match.
            if (!digit(t)) return std::string::npos;
            while (digit(t)) ++t;
        } else {
            if (t >= text.size() || text[t] != p) return std::string::npos;
            ++t;
        }
    }
    return t;
}

TEST_F(DebugLogTest, OffWritesNothingAnywhere) {
    // An empty value means no config file at all; "0", "-3" and "abc" in the current directory all
    // read as level 0.
    for (const char* value : {"", "0", "-3", "abc"}) {
        if (*value) config(cwd, value);
        InitLoggingFrom(root, cwd);
        EXPECT_EQ(DebugLogLevel(), 0) << value;
        EXPECT_EQ(LogMessage("%s x\n", "T:"), 0);
        EXPECT_EQ(LogMessageW(L"%ls x\n", L"T:"), 0);
        EXPECT_EQ(logBoth(), "") << value;
        EXPECT_FALSE(exists(cwdLog())) << value;
        EXPECT_FALSE(exists(rootLog())) << value;
    }
}

struct LevelCase {
    int level;
    bool wideToConsole, wideToFile;
};

TEST_F(DebugLogTest, LevelBitsRouteTheTwoLoggers) {
    // Narrow lines reach both console and file at any nonzero level. Bit 2 sends wide lines to the
    // file and bit 4 sends them to the console, so 6 sends them to both.
    const LevelCase cases[] = {{1, false, false}, {2, false, true}, {4, true, false}, {6, true, true}};
    for (const LevelCase& c : cases) {
        // Removed first so each case reads only its own lines.
        std::filesystem::remove(cwdLog());
        config(cwd, std::to_string(c.level));
        InitLoggingFrom(root, cwd);
        ASSERT_EQ(DebugLogLevel(), c.level);
        EXPECT_EQ(DebugLogPath(), cwdLog());
        const std::string console = logBoth();
        const std::string file = twtest::readFile(cwdLog());
        EXPECT_TRUE(has(console, "::Test::narrow: narrow 1\n")) << c.level;
        EXPECT_TRUE(has(file, "]:Test::narrow: narrow 1\r\n")) << c.level;
        // Only wide console lines carry the "VirtualMedia::" prefix.
        EXPECT_EQ(has(console, "VirtualMedia::TID["), c.wideToConsole) << c.level;
        EXPECT_EQ(has(console, "::Test::wide: wide 2\n"), c.wideToConsole) << c.level;
        EXPECT_EQ(has(file, "]:Test::wide: wide 2\r\n"), c.wideToFile) << c.level;
        EXPECT_FALSE(exists(rootLog()));
    }
}

TEST_F(DebugLogTest, LineFormats) {
    config(cwd, "1");
    InitLoggingFrom(root, cwd);
    const std::string console = logBoth();
    const size_t c = matchDigits(console, "TID[+]::");
    ASSERT_NE(c, std::string::npos) << console;
    EXPECT_EQ(console.substr(c), "Test::narrow: narrow 1\n");

    const std::string file = twtest::readFile(cwdLog());
    // File lines add a date and a millisecond time, and use a single colon after the thread id.
    const size_t f = matchDigits(file, "99-99-9999 99:99:99.999 TID[+]:");
    ASSERT_NE(f, std::string::npos) << file;
    EXPECT_EQ(file.substr(f), "Test::narrow: narrow 1\r\n");

    config(cwd, "4");
    InitLoggingFrom(root, cwd);
    const std::string wide = logBoth();
    // The wide line is located first, since something may come before its prefix.
    const size_t w = wide.find("VirtualMedia::");
    ASSERT_NE(w, std::string::npos) << wide;
    const size_t n = matchDigits(wide.substr(w), "VirtualMedia::TID[+]::");
    ASSERT_NE(n, std::string::npos) << wide;
    EXPECT_EQ(wide.substr(w + n), "Test::wide: wide 2\n");
}

TEST_F(DebugLogTest, RootFileWinsAndNegativeCountsThere) {
    config(cwd, "1");
    // A nonzero root value takes precedence, and -1 there is kept as the level and logs, unlike a
    // negative value in the current directory.
    for (const char* value : {"1", "-1"}) {
        config(root, value);
        InitLoggingFrom(root, cwd);
        EXPECT_EQ(DebugLogLevel(), std::stoi(value));
        EXPECT_EQ(DebugLogPath(), rootLog());
        logBoth();
        EXPECT_TRUE(has(twtest::readFile(rootLog()), "Test::narrow: narrow 1\r\n"));
        EXPECT_FALSE(exists(cwdLog()));
    }
    config(root, "0");  // zero in the root file: the current directory decides
    InitLoggingFrom(root, cwd);
    EXPECT_EQ(DebugLogPath(), cwdLog());
}

TEST_F(DebugLogTest, MessageTextIsNotReformattedAndIsCut) {
    config(cwd, "6");
    InitLoggingFrom(root, cwd);
    testing::internal::CaptureStdout();
    // The "%d" and "%s" in the argument must appear literally, not be expanded a second time.
    LogMessage("%s %s\n", "T:", "100%d sure %s");
    // Only 1023 characters of a 2000-character message survive, for narrow and wide alike.
    LogMessage("%s\n", std::string(2000, 'n').c_str());
    LogMessageW(L"%ls\n", std::wstring(2000, L'w').c_str());
    LogMessageW(L"%ls caf\u00e9\n", L"T:");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = twtest::readFile(cwdLog());
    for (const std::string& out : {console, file}) {
        EXPECT_TRUE(has(out, "T: 100%d sure %s")) << out;
        EXPECT_TRUE(has(out, std::string(1023, 'n')));
        EXPECT_FALSE(has(out, std::string(1024, 'n')));
        EXPECT_TRUE(has(out, std::string(1023, 'w')));
        EXPECT_FALSE(has(out, std::string(1024, 'w')));
        EXPECT_TRUE(has(out, "T: caf\xC3\xA9"));  // wide text reaches the file as UTF-8
    }
}

TEST_F(DebugLogTest, LoggingKeepsTheLastError) {
    config(cwd, "6");
    InitLoggingFrom(root, cwd);
    testing::internal::CaptureStdout();
    // Logging must leave errno unchanged. LogLastError prints 13 with its strerror text.
    errno = EACCES;
    LogMessage("%s x\n", "T:");
    EXPECT_EQ(errno, EACCES);
    LogMessageW(L"%ls x\n", L"T:");
    EXPECT_EQ(errno, EACCES);
    LogLastError("VMIO::CheckDrive");
    EXPECT_EQ(errno, EACCES);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(console, "VMIO::CheckDrive Error: 13: Permission denied\n"));
    EXPECT_TRUE(has(twtest::readFile(cwdLog()), "VMIO::CheckDrive Error: 13: Permission denied\r\n"));
}

TEST_F(DebugLogTest, LastErrorIsPrintedEvenWhenTheLogIsOff) {
    // No config file, so logging is off, yet LogLastError still prints to the console but writes
    // no file.
    InitLoggingFrom(root, cwd);
    testing::internal::CaptureStdout();
    errno = ENOENT;
    LogLastError(L"VMIO::Open");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VMIO::Open Error: 2: No such file or directory\n");
    EXPECT_FALSE(exists(cwdLog()));
}

// Bit 8 truncates on the first open of the process only, so this runs in a
// fresh process of its own, which checks the file itself.
TEST_F(DebugLogTest, Bit8TruncatesOnTheFirstOpenOnly) {
    // "threadsafe" runs the death-test body in a freshly executed copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    twtest::writeFile(cwdLog(), "old line\r\n");
    // 14 is 8|4|2: truncation, plus wide lines to both console and file.
    config(cwd, "14");
    EXPECT_EXIT(
        {
            InitLoggingFrom(root, cwd);
            LogMessage("%s first\n", "T:");
            LogMessage("%s second\n", "T:");
            InitLoggingFrom(root, cwd);  // a second init does not re-arm the truncation
            LogMessage("%s third\n", "T:");
            const std::string file = twtest::readFile(cwdLog());
            const bool ok = !has(file, "old line") && has(file, "T: first\r\n") &&
                            has(file, "T: second\r\n") && has(file, "T: third\r\n");
            _exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A FIFO without a reader at the log's path, with the truncating level: the
// loggers skip it instead of waiting in the open for a reader that never
// comes. Runs in a child, which is killed if it hangs there.
TEST_F(DebugLogTest, FifoAtTheLogPathIsSkippedWithoutBlocking) {
    // Opening a FIFO for writing blocks until a reader appears, and this test never opens one.
    ASSERT_EQ(mkfifo(cwdLog().c_str(), 0600), 0);
    // 9 is 8|1: the truncating bit plus plain narrow logging.
    config(cwd, "9");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        InitLoggingFrom(root, cwd);
        LogMessage("%s narrow\n", "T:");
        LogMessageW(L"%ls wide\n", L"T:");
        LogMessage("%s again\n", "T:");
        _exit(0);
    }
    int status = -1;
    // Polls the child without blocking. If it never ends, it is killed and reaped so the test
    // itself cannot hang.
    const bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "logging blocked on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    ASSERT_EQ(stat(cwdLog().c_str(), &st), 0);
    // The path must still be a FIFO, so the loggers neither replaced nor removed it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
