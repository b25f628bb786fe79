/*
 * Drives a HostPlatform whose input is a pipe and whose output is a plain file, so keys and lines
 * are read as they are when no terminal is there. The fixture opens both before each test; a test
 * then puts bytes into the pipe, reads them back as keys or lines, and looks at the file for the
 * echo. One thread does both, so the bytes, or the end of input, must be in place before a line is
 * asked for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/host/host_test_support.h"
#include "platform/failure_report.h"
#include "host/host_platform.h"

namespace kestra {
namespace {

using hosttest::failureOf;
using hosttest::readFile;
using hosttest::TempFolder;

// A HostPlatform reading a pipe and writing a file: neither is a terminal.
class PipedInput : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
        screenFd = open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        HostOptions options;
        options.inputFd = readEnd;
        options.outputFd = screenFd;
        platform = std::make_unique<HostPlatform>(options);
    }
    void TearDown() override {
        // The platform goes first, while the descriptors it was given are still open.
        platform.reset();
        close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
        close(screenFd);
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void endInput() {
        close(writeEnd);
        // Tells TearDown that this end is closed, so that its number is not closed a second time.
        writeEnd = -1;
    }

    TempFolder folder;
    // Uses folder, so it must stay declared after it.
    std::string screenFile = folder / "screen";
    int readEnd = -1, writeEnd = -1, screenFd = -1;
    std::unique_ptr<HostPlatform> platform;
};

TEST_F(PipedInput, EachPollTakesTheNextByte) {
    EXPECT_EQ(platform->pollKey(), "");
    type("y\x03\n");
    EXPECT_EQ(platform->pollKey(), "y");
    EXPECT_EQ(platform->pollKey(), "\x03");
    EXPECT_EQ(platform->pollKey(), "\n");
    EXPECT_EQ(platform->pollKey(), "");
}

TEST_F(PipedInput, LinesAreEchoedAfterThePromptAsIfTyped) {
    // Three ways for a line to end: CR LF, LF alone, and the end of the input. The ü is typed as
    // UTF-8, returned as the CP437 byte 0x81, and echoed as UTF-8 again.
    type("README.TXT\r\ngr\xC3\xBCn\xE2\x82\xAC.txt\nlast");
    endInput();
    EXPECT_EQ(platform->inputLine("Member? "), "README.TXT");
    // A character CP437 cannot hold is left out, never made a "?".
    EXPECT_EQ(platform->inputLine("File? "), "gr\x81n.txt");
    EXPECT_EQ(platform->inputLine("Comment? "), "last");
    EXPECT_EQ(readFile(screenFile), "Member? README.TXT\nFile? gr\u00FCn.txt\nComment? last\n");
}

TEST_F(PipedInput, ALineTakesAtMost255Characters) {
    type(std::string(300, 'q') + "\n");
    EXPECT_EQ(platform->inputLine("? "), std::string(255, 'q'));
}

TEST_F(PipedInput, InputThatEndsFailsWith62InsteadOfWaitingForEver) {
    // A byte written before the close is still delivered; the failure comes only once the pipe is
    // empty.
    type("k");
    endInput();
    EXPECT_EQ(platform->pollKey(), "k");
    EXPECT_EQ(failureOf([&] { platform->pollKey(); }), inputPastEndOfFile);
    EXPECT_EQ(failureOf([&] { platform->inputLine("Name? "); }), inputPastEndOfFile);
}

TEST_F(PipedInput, TheRunEndsWithTheFailureReport) {
    endInput();
    int code = 0;
    try {
        platform->printLine("Press any key to continue.");
        // Only the exception ends this loop, as no key will ever come.
        while (platform->pollKey().empty()) {}
    } catch (const Failure& failure) {
        code = reportFailure(*platform, failure);
    }
    EXPECT_EQ(code, inputPastEndOfFile);
    std::string screen = readFile(screenFile);
    EXPECT_NE(screen.find("Press any key to continue.\n\nInput past end of file in module KESTRA   at address "),
              std::string::npos)
        << screen;
    EXPECT_FALSE(platform->consoleIsInteractive());
}

TEST(HostPlatform, PassesTheVersionCheck) {
    HostPlatform platform(HostOptions{});
    DosVersion version = platform.dosVersion();
    // Version 2.10 counts as 210, the lowest that passes here.
    EXPECT_GE(version.major * 100 + version.minor, 210);
}

} // namespace
} // namespace kestra
