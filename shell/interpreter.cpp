#include "shell/interpreter.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/ascii.h"
#include "dos/error_numbers.h"
#include "dos/posix_io.h"
#include "dos/command_line.h"
#include "shell/dir_listing.h"
#include "dos/program_search.h"
#include "dos/redirection.h"

namespace kestra {
namespace {

// The interpreter's own failures end with the DOS error number that fits,
// so the caller can tell a failed listing from an empty one; a program it
// runs ends with that program's own status.
constexpr int usageError = 2;
constexpr int syntaxError = 2;

// Writes the message and gives the status to exit with.
int fail(std::string_view message, int status) {
    std::string line(message);
    line += "\r\n";
    writeAll(STDERR_FILENO, line);
    return status;
}

const char usageSynopsis[] =
    "usage: kestra-shell /C COMMAND-LINE\n"
    "       kestra-shell --help\n"
    "       kestra-shell --version\n";

const char usageDetails[] =
    "\n"
    "The command interpreter kestra runs its command lines through. COMMAND-LINE\n"
    "is a program and its arguments, or the built-in DIR, which lists the current\n"
    "folder under DOS 8.3 names. <FILE, >FILE and >>FILE redirect; double quotes\n"
    "group words; no other character has a meaning. A program is looked for beside\n"
    "kestra-shell, then along PATH; the current folder only where PATH has \".\".\n"
    "\n"
    "Exit status: that of the program run, or\n"
    "   0  DIR, or the redirections alone, done\n"
    "   2  usage error, or a command line with no file name after < or >\n"
    "   5  invalid parameter (DIR with an argument)\n"
    "   7  not enough memory to start the program\n"
    "  53  file not found: the input file, or the program (Bad command or file name)\n"
    "  57  device I/O error while writing\n"
    "  61  disk full while writing the listing or making an output file\n"
    "  67  too many open files\n"
    "  70  permission denied: a read-only file system, or a file in use\n"
    "  75  path/file access error: a file or folder it may not use, a link, FIFO,\n"
    "      device or another user's file at an output name, a program it may not run\n"
    "  76  path not found\n";

// The redirections in the order DOS checks them: a missing input stops the
// command before any output file is created or emptied.
struct Channels {
    int input = -1;
    int output = -1;
    std::string error;
    int errorNumber = 0;
};

Channels openChannels(const CommandLine& command) {
    Channels channels;
    if (command.inputPath) {
        RedirectedFile in = openRedirectedInput(*command.inputPath);
        if (in.fd < 0) {
            channels.error = in.error;
            channels.errorNumber = in.errorNumber;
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
            channels.errorNumber = out.errorNumber;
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

int failChannels(const Channels& channels) { return fail(channels.error, channels.errorNumber); }

int runDir(const CommandLine& command, Channels& channels) {
    if (channels.input >= 0) ::close(channels.input);
    int out = channels.output >= 0 ? channels.output : STDOUT_FILENO;
    auto closeOutput = [&] {
        bool closed = channels.output < 0 || ::close(channels.output) == 0;
        channels.output = -1;
        return closed;
    };
    if (command.words.size() > 1) {
        closeOutput();
        return fail("Invalid parameter - " + command.words[1], illegalFunctionCall);
    }
    // A listing handed down that can't be used is never written to.
    const RunListing& run = RunListing::handedDown();
    if (!run.refusal().empty()) {
        closeOutput();
        return fail(run.refusal(), pathFileAccessError);
    }
    std::vector<ListedFile> shown;
    std::optional<std::string> listing = listCurrentFolder(run.named() ? &shown : nullptr);
    if (!listing) {
        int error = errno;
        closeOutput();
        return fail(error == ENOENT || error == ENOTDIR ? "Path not found" : "Access denied",
                    error == ENOENT ? pathNotFound : errorNumberFromErrno(error, true));
    }
    // The commands after this one resolve the names shown here to the
    // files shown here.
    bool written = !run.named() || run.write(shown);
    written = written && writeAll(out, *listing);
    int error = errno;
    if (!closeOutput() && written) {
        written = false;
        error = errno;
    }
    return written ? 0 : fail("Insufficient disk space", errorNumberFromErrno(error, false));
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
    if (error == E2BIG || error == ENOMEM) std::_Exit(fail("Insufficient memory", outOfMemory));
    if (error == EACCES || error == EPERM) std::_Exit(fail("Access denied", pathFileAccessError));
    std::_Exit(fail("Bad command or file name", fileNotFound));
}

} // namespace

int runShell(int argc, const char* const* argv) {
    if (argc == 2 && argv[1] && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "/?")) {
        if (writeAll(STDOUT_FILENO, std::string(usageSynopsis) + usageDetails)) return 0;
        return fail("Insufficient disk space", errorNumberFromErrno(errno, false));
    }
    if (argc == 2 && argv[1] && std::string_view(argv[1]) == "--version") {
        if (writeAll(STDOUT_FILENO, "kestra-shell " KESTRA_SHELL_VERSION "\n")) return 0;
        return fail("Insufficient disk space", errorNumberFromErrno(errno, false));
    }
    auto text = commandTextFromArguments(argc, argv);
    if (!text) {
        writeAll(STDERR_FILENO, usageSynopsis);
        return usageError;
    }
    // Started with a standard channel closed, the first file opened would take
    // its number and a program would write its output into a redirected input.
    keepStandardDescriptorsOpen();
    ParsedCommandLine parsed = parseCommandLine(*text);
    if (!parsed.ok()) return fail(parsed.error, syntaxError);
    const CommandLine& command = parsed.command;

    if (command.words.empty()) {
        Channels channels = openChannels(command);
        if (!channels.error.empty()) return failChannels(channels);
        if (channels.input >= 0) ::close(channels.input);
        if (channels.output >= 0) ::close(channels.output);
        return 0;
    }
    if (equalsIgnoringAsciiCase(command.words.front(), "dir")) {
        Channels channels = openChannels(command);
        if (!channels.error.empty()) return failChannels(channels);
        return runDir(command, channels);
    }

    // Without /proc, the folder the program was started from, as the
    // starting shell found it.
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    auto ownFolder = [argv0] {
        std::string folder = ownExecutableFolder();
        return folder.empty() ? launchFolder(argv0, ::getenv("PATH")) : folder;
    };
    SearchPlaces places{splitPathVariable(::getenv("PATH")), ownFolder};
    auto program = findProgram(command.words.front(), places);
    if (!program) return fail("Bad command or file name", fileNotFound);
    Channels channels = openChannels(command);
    if (!channels.error.empty()) return failChannels(channels);
    if (!moveTo(channels.input, STDIN_FILENO) || !moveTo(channels.output, STDOUT_FILENO))
        return fail("Access denied", errorNumberFromErrno(errno, false));
    execute(*program, command);
}

} // namespace kestra
