#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "dos/posix_io.h"
#include "host/command.h"
#include "host/files.h"
#include "host/host_platform.h"
#include "run/run_driver.h"

namespace {

constexpr std::string_view usage =
    "usage:\n"
    "  kestra            change the .ZIP archives in the current folder\n"
    "  kestra FOLDER     change the .ZIP archives in FOLDER (paths typed at the\n"
    "                    questions are taken from the folder kestra starts in)\n"
    "  kestra --help     this text\n"
    "  kestra --version  the version\n"
    "It asks whether to erase a member, add a file and replace the comment, then\n"
    "runs pkzip through the command interpreter once per archive and operation.\n"
    "exit status:\n"
    "  0    done\n"
    "  1    an operation failed in some archives, named after the closing banner;\n"
    "       or another run is working in this folder, and nothing was touched\n"
    "  2    an argument that can't be used, or no kestra-shell to be found; nothing\n"
    "       was touched\n"
    "  130  Ctrl-C at a typed answer; 129, 143 after SIGHUP, SIGTERM\n"
    "  any other: the error number of the failure report (53 File not found)\n";

// A command line that cannot be used ends here, before the terminal, the
// folder or any file is touched.
int refuse(const std::string& message) {
    kestra::writeAll(STDERR_FILENO, "kestra: " + message + "\n");
    return 2;
}

// argv[0] is the fallback for finding the bundled interpreter when the
// system does not say where the executable is (no /proc): the file the shell
// started, found as it found it, along PATH for a bare name. It is taken
// before the run changes folder, since a relative one would then name
// another file. Empty when argv[0] leads to no file.
std::string startedProgramPath(const char* argv0) {
    std::string folder = kestra::launchFolder(argv0, ::getenv("PATH"));
    if (folder.empty()) return {};
    std::string_view name = argv0;
    return folder + "/" + std::string(name.substr(name.rfind('/') + 1));
}

} // namespace

int main(int argc, char** argv) {
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            kestra::writeAll(STDOUT_FILENO, usage);
            return 0;
        }
        if (argument == "--version") {
            kestra::writeAll(STDOUT_FILENO, "kestra " KESTRA_VERSION "\n");
            return 0;
        }
        if (argument.starts_with('-'))
            return refuse("unknown option '" + std::string(argument) + "' (see kestra --help)");
        if (folder != nullptr)
            return refuse("one folder at most, not '" + std::string(folder) + "' and '" + std::string(argument) +
                          "' (see kestra --help)");
        folder = argv[i];
    }
    const std::string program = startedProgramPath(argv[0]);
    if (!kestra::comspecFrom(environ) && kestra::bundledInterpreter(program.c_str()).empty())
        return refuse("can't find kestra-shell: the system does not say where kestra is (no /proc), and '" +
                      std::string(argv[0] != nullptr ? argv[0] : "") +
                      "' is no file along PATH; start kestra by its full path, or set COMSPEC");
    // Paths typed at the questions name files from where the user stands.
    std::string startFolder;
    if (folder != nullptr) {
        if (char* here = ::getcwd(nullptr, 0)) {
            startFolder = here;
            ::free(here);
        }
    }
    if (folder != nullptr && ::chdir(folder) != 0)
        return refuse("can't enter '" + std::string(folder) + "': " + std::strerror(errno));
    // The run reads every command's exit status; with SIGCHLD ignored, as a
    // parent may hand it down, the system would reap the commands unasked
    // and every one would pass for a success.
    std::signal(SIGCHLD, SIG_DFL);
    // One run per folder, for the whole run: a second one ends here, before
    // it has touched the terminal or the folder.
    kestra::FolderLock folderLock(".");
    if (folderLock.heldElsewhere()) return kestra::refuseSecondRun();
    auto platform = kestra::makeHostPlatform(program.c_str(), startFolder);
    return kestra::runKestra(*platform);
}
