#include "shell/interpreter.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dos/ascii.h"
#include "dos/posix_io.h"
#include "shell/command_line.h"
#include "shell/dir_listing.h"
#include "shell/program_search.h"
#include "shell/redirection.h"

namespace kestra {
namespace {

int fail(std::string_view message) {
    std::string line(message);
    line += "\r\n";
    writeAll(STDERR_FILENO, line);
    return 1;
}

// The redirections in the order DOS checks them: a missing input stops the
// command before any output file is created or emptied.
struct Channels {
    int input = -1;
    int output = -1;
    std::string error;
};

Channels openChannels(const CommandLine& command) {
    Channels channels;
    if (command.inputPath) {
        RedirectedFile in = openRedirectedInput(*command.inputPath);
        if (in.fd < 0) {
            channels.error = in.error;
            return channels;
        }
        channels.input = in.fd;
    }
    if (command.outputPath) {
        RedirectedFile out = openRedirectedOutput(*command.outputPath, command.appendOutput);
        if (out.fd < 0) {
            if (channels.input >= 0) ::close(channels.input);
            channels.input = -1;
            channels.error = out.error;
            return channels;
        }
        channels.output = out.fd;
    }
    return channels;
}

bool moveTo(int& fd, int target) {
    if (fd < 0) return true;
    if (fd == target) {
        fd = -1;
        return ::fcntl(target, F_SETFD, 0) == 0;
    }
    bool ok = ::dup2(fd, target) == target;
    ::close(fd);
    fd = -1;
    return ok;
}

int runDir(const CommandLine& command, Channels& channels) {
    if (command.words.size() > 1) return fail("Invalid parameter - " + command.words[1]);
    if (channels.input >= 0) ::close(channels.input);
    int out = channels.output >= 0 ? channels.output : STDOUT_FILENO;
    bool written = writeAll(out, listCurrentFolder());
    if (channels.output >= 0 && ::close(channels.output) != 0) written = false;
    return written ? 0 : fail("Insufficient disk space");
}

[[noreturn]] void execute(const FoundProgram& program, const CommandLine& command) {
    std::vector<char*> arguments;
    arguments.reserve(command.words.size() + 1);
    for (const std::string& word : command.words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    ::execveat(program.fd, "", arguments.data(), environ, AT_EMPTY_PATH);
    if (errno == ENOENT) {
        // A script is handed to its interpreter as /dev/fd/N, which a
        // close-on-exec descriptor no longer names; keep it open for that.
        ::fcntl(program.fd, F_SETFD, 0);
        ::execveat(program.fd, "", arguments.data(), environ, AT_EMPTY_PATH);
    }
    int error = errno;
    if (error == E2BIG || error == ENOMEM) std::_Exit(fail("Insufficient memory"));
    if (error == EACCES || error == EPERM) std::_Exit(fail("Access denied"));
    std::_Exit(fail("Bad command or file name"));
}

} // namespace

int runShell(int argc, const char* const* argv) {
    auto text = commandTextFromArguments(argc, argv);
    if (!text) {
        writeAll(STDERR_FILENO, "usage: kestra-shell /C command-line\n");
        return 2;
    }
    // Started with a standard channel closed, the first file opened would take
    // its number and a program would write its output into a redirected input.
    keepStandardDescriptorsOpen();
    ParsedCommandLine parsed = parseCommandLine(*text);
    if (!parsed.ok()) return fail(parsed.error);
    const CommandLine& command = parsed.command;

    if (command.words.empty()) {
        Channels channels = openChannels(command);
        if (!channels.error.empty()) return fail(channels.error);
        if (channels.input >= 0) ::close(channels.input);
        if (channels.output >= 0) ::close(channels.output);
        return 0;
    }
    if (equalsIgnoringAsciiCase(command.words.front(), "dir")) {
        Channels channels = openChannels(command);
        if (!channels.error.empty()) return fail(channels.error);
        return runDir(command, channels);
    }

    SearchPlaces places{splitPathVariable(::getenv("PATH")), ownExecutableFolder};
    auto program = findProgram(command.words.front(), places);
    if (!program) return fail("Bad command or file name");
    Channels channels = openChannels(command);
    if (!channels.error.empty()) return fail(channels.error);
    if (!moveTo(channels.input, STDIN_FILENO) || !moveTo(channels.output, STDOUT_FILENO))
        return fail("Access denied");
    execute(*program, command);
}

} // namespace kestra
