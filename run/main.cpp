#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "dos/posix_io.h"
#include "host/command.h"
#include "host/files.h"
#include "host/folder_walk.h"
#include "host/host_platform.h"
#include "host/kept_archives.h"
#include "host/log_platform.h"
#include "host/terminal.h"
#include "host/unattended_answers.h"
#include "run/run_driver.h"

namespace {

constexpr std::string_view usage =
    "usage:\n"
    "  kestra            ask what to do, then change the .ZIP archives here\n"
    "  kestra FOLDER     the same in FOLDER (paths typed at the questions are taken\n"
    "                    from the folder kestra starts in)\n"
    "  kestra [--erase PATTERN] [--add FILE] [--comment FILE] [--dry-run] [-r]\n"
    "         [--jobs N] [--keep-old KEPT] [--] [FOLDER...]\n"
    "                    change them unattended, as the options say:\n"
    "  --erase PATTERN   erase the members matching PATTERN (* and ?, any case)\n"
    "  --add FILE        add FILE, replacing a member of its name\n"
    "  --comment FILE    replace the comment with FILE's text; - for standard input\n"
    "  --dry-run         say what each archive would get, and change nothing\n"
    "  -r, --recursive   every folder below each FOLDER too (links not followed)\n"
    "  --jobs N          change up to N archives side by side (default 0: one per\n"
    "                    processor, at most 4 on a SCSI or ATA disk that rotates,\n"
    "                    1 with COMSPEC set)\n"
    "  --keep-old KEPT   keep each archive's old file in the folder KEPT (a hard\n"
    "                    link, on the archives' file system; made when missing),\n"
    "                    with a manifest, so that --put-back can take the batch\n"
    "                    back; with the questions too (kestra --keep-old KEPT)\n"
    "  --                the arguments after it are folders\n"
    "  kestra --put-back KEPT [--dry-run]\n"
    "                    put back the old archives kept in KEPT, each only where\n"
    "                    its archive is still the file the batch made; the others\n"
    "                    are left and named at the end\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "Each FOLDER is a run of its own, one summary at the end. Paths are taken from\n"
    "the current folder; the answers are checked before anything is touched.\n"
    "Only files named .ZIP (in any case) are archives to kestra: .jar, .whl and\n"
    "other files of the ZIP format under other names are passed over. A folder\n"
    "that can't be entered, listed or written is named at the end as failed.\n"
    "pkzip runs through the command interpreter once per archive and operation.\n"
    "exit status:\n"
    "  0    done\n"
    "  1    an operation failed in some archives, named at the end; or a folder was\n"
    "       left as it was (another run is working in it, or it can't be used);\n"
    "       or --put-back left some archive as it is, named at the end\n"
    "  2    an argument or answer that can't be used, or no kestra-shell to be\n"
    "       found; nothing was touched\n"
    "  130  Ctrl-C (after the summary of what was done, in a batch); 129, 143 after\n"
    "       SIGHUP, SIGTERM (in a batch after the summary too)\n"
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

// What the command line asks for.
struct Options {
    std::optional<std::string> erase, add, comment;
    bool dryRun = false;
    bool recursive = false;
    // The archives side by side, as --jobs gives them; 0 without it, for the folder's default (defaultJobs).
    int jobs = 0;
    std::vector<std::string> folders;
    // The folder the old archives are kept in (--keep-old), or put back from (--put-back).
    std::optional<std::string> keepOld, putBack;
    // Set when the command line was answered already (help, version) or refused: the exit status.
    std::optional<int> done;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    auto finish = [&](int status) {
        options.done = status;
        return options;
    };
    bool optionsEnded = false;
    bool sawJobs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || !argument.starts_with('-') || argument == "-") {
            // A lone "-" was never a folder name without "--" before it.
            if (!optionsEnded && argument == "-") return finish(refuse("unknown option '-' (see kestra --help)"));
            options.folders.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h" || argument == "--version") {
            // Each answers alone: with another argument the command line says something else was meant.
            if (argc > 2)
                return finish(refuse(argument + " takes no other argument, not '" + argv[i == 1 ? 2 : 1] +
                                     "' (see kestra --help)"));
            kestra::writeAll(STDOUT_FILENO,
                             argument == "--version" ? std::string_view("kestra " KESTRA_VERSION "\n") : usage);
            return finish(0);
        } else if (argument == "--dry-run") {
            options.dryRun = true;
        } else if (argument == "-r" || argument == "--recursive") {
            options.recursive = true;
        } else if (std::string name = argument.substr(0, argument.find('=')); name == "--jobs") {
            std::string value;
            if (argument.size() > name.size()) {
                value = argument.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return finish(refuse("--jobs needs a value (see kestra --help)"));
            }
            if (sawJobs) return finish(refuse("--jobs given twice (see kestra --help)"));
            sawJobs = true;
            const bool digits =
                !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos;
            const int jobs = digits ? std::stoi(value) : -1;
            if (jobs < 0 || jobs > kestra::maxSideCommands)
                return finish(refuse("--jobs takes a number from 0 to " + std::to_string(kestra::maxSideCommands) +
                                     ", not '" + value + "'"));
            options.jobs = jobs;
        } else {
            std::optional<std::string>* answer = nullptr;
            if (name == "--erase") answer = &options.erase;
            if (name == "--add") answer = &options.add;
            if (name == "--comment") answer = &options.comment;
            if (name == "--keep-old") answer = &options.keepOld;
            if (name == "--put-back") answer = &options.putBack;
            if (answer == nullptr) return finish(refuse("unknown option '" + argument + "' (see kestra --help)"));
            if (answer->has_value()) return finish(refuse(name + " given twice (see kestra --help)"));
            if (argument.size() > name.size()) {
                *answer = argument.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                *answer = argv[++i];
            } else {
                return finish(refuse(name + " needs a value (see kestra --help)"));
            }
        }
    }
    return options;
}

// The answers the options give, checked on the host; the refusal of the first that can't be used.
struct CheckedAnswers {
    kestra::Answers answers;
    // The comment read from standard input, handed to every command (-1 for none).
    int commentFd = -1;
    // The folders to run in, as found before anything is touched.
    std::shared_ptr<kestra::FolderWalk> folders;
    std::string refusal;
};

CheckedAnswers checkAnswers(const Options& options) {
    CheckedAnswers checked;
    kestra::Answers& answers = checked.answers;
    auto fail = [&](const std::string& refusal) {
        checked.refusal = refusal;
        return std::move(checked);
    };
    answers.dryRun = options.dryRun;
    if (options.erase) {
        kestra::Checked word = kestra::commandWord(*options.erase, "--erase");
        if (!word.refusal.empty()) return fail(word.refusal);
        answers.eraseMember = word.value;
    }
    if (options.add) {
        kestra::Checked file = kestra::readableFile(*options.add, "--add");
        if (!file.refusal.empty()) return fail(file.refusal);
        kestra::Checked word = kestra::commandWord(file.value, "--add");
        if (!word.refusal.empty()) return fail(word.refusal);
        answers.addPath = word.value;
    }
    if (options.comment && *options.comment == "-") {
        kestra::Checked comment = kestra::commentFrom(STDIN_FILENO, "standard input");
        if (!comment.refusal.empty()) return fail(comment.refusal);
        checked.commentFd = kestra::anonymousFileOf(comment.value);
        if (checked.commentFd < 0) return fail(std::string("can't hold the comment: ") + std::strerror(errno));
        answers.commentPath = "";
        answers.commentOnInput = true;
    } else if (options.comment) {
        kestra::Checked file = kestra::readableFile(*options.comment, "--comment");
        if (!file.refusal.empty()) return fail(file.refusal);
        const int fd = ::open(file.value.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        kestra::Checked comment =
            fd >= 0 ? kestra::commentFrom(fd, "'" + *options.comment + "'")
                    : kestra::Checked{"", "--comment '" + *options.comment + "': " + std::strerror(errno)};
        if (fd >= 0) ::close(fd);
        if (!comment.refusal.empty()) return fail(comment.refusal);
        kestra::Checked word = kestra::commandWord(file.value, "--comment");
        if (!word.refusal.empty()) return fail(word.refusal);
        answers.commentPath = word.value;
    }
    if (kestra::Text refusal = kestra::answersRefusal(answers); !refusal.empty()) return fail(refusal);
    std::vector<std::string> given = options.folders;
    if (given.empty()) given.push_back(".");
    // Each folder is opened here, once, and later entered through what this walk found.
    checked.folders = std::make_shared<kestra::FolderWalk>(given, options.recursive);
    if (!checked.folders->refusal().empty()) return fail(checked.folders->refusal());
    answers.folders.assign(checked.folders->names().begin(), checked.folders->names().end());
    answers.nameFolders = options.recursive || checked.folders->names().size() > 1;
    return checked;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    if (options.done) return *options.done;
    const bool unattended = options.erase || options.add || options.comment;
    if (options.putBack) {
        if (unattended || options.keepOld || options.recursive || options.jobs != 0 || !options.folders.empty())
            return refuse("--put-back takes only --dry-run with it (see kestra --help)");
        // The folder and its manifest are checked, and the folder taken, before anything is touched.
        std::string refusal;
        std::shared_ptr<kestra::PutBackFolder> kept =
            kestra::PutBackFolder::open(*options.putBack, options.dryRun, refusal);
        if (!kept) return refuse(refusal);
        kestra::HostOptions host;
        host.installSignalHandlers = true;
        host.rawKeyboard = false;
        host.putBack = kept;
        int status = 0;
        {
            kestra::LogPlatform platform(std::move(host), -1);
            status = kestra::runPutBack(platform, *options.putBack, options.dryRun);
        }
        // A SIGTERM or SIGHUP stopped it: it ends by that signal, as its parent expects.
        kestra::terminal::endByNotedSignal();
        return status;
    }
    if (!unattended && (options.dryRun || options.recursive))
        return refuse(std::string(options.dryRun ? "--dry-run" : "-r") +
                      " needs --erase, --add or --comment (see kestra --help)");
    if (!unattended && options.folders.size() > 1)
        return refuse("one folder at most for the questions, not '" + options.folders[0] + "' and '" +
                      options.folders[1] + "'; more need --erase, --add or --comment (see kestra --help)");
    const std::string program = startedProgramPath(argv[0]);
    if (!kestra::comspecFrom(environ) && kestra::bundledInterpreter(program.c_str()).empty())
        return refuse("can't find kestra-shell: the system does not say where kestra is (no /proc), and '" +
                      std::string(argv[0] != nullptr ? argv[0] : "") +
                      "' is no file along PATH; start kestra by its full path, or set COMSPEC");
    // The run reads every command's exit status; with SIGCHLD ignored, as a
    // parent may hand it down, the system would reap the commands unasked
    // and every one would pass for a success.
    std::signal(SIGCHLD, SIG_DFL);
    if (unattended) {
        // Every answer is checked before any folder is touched.
        CheckedAnswers checked = checkAnswers(options);
        if (!checked.refusal.empty()) return refuse(checked.refusal);
        std::shared_ptr<kestra::KeptArchives> kept;
        if (options.keepOld) {
            // The folders as the walk found them, for the check that the old files can be linked and lie
            // outside them; a dry run makes nothing.
            std::vector<int> found;
            for (const std::string& name : checked.folders->names())
                if (const int fd = checked.folders->open(name).fd; fd >= 0) found.push_back(fd);
            std::string refusal;
            kept = kestra::KeptArchives::open(*options.keepOld, found, options.dryRun, refusal);
            for (int fd : found) ::close(fd);
            if (!kept) return refuse(refusal);
        }
        kestra::HostOptions host;
        host.argv0 = program;
        host.installSignalHandlers = true;
        host.rawKeyboard = false;
        host.jobs = options.jobs;
        host.folders = checked.folders;
        host.keptArchives = kept;
        int status = 0;
        {
            kestra::LogPlatform platform(std::move(host), checked.commentFd);
            status = kestra::runUnattended(platform, checked.answers);
        }
        // A SIGTERM or SIGHUP stopped the run: it ends by that signal, as its parent expects.
        kestra::terminal::endByNotedSignal();
        return status;
    }
    const char* folder = options.folders.empty() ? nullptr : options.folders[0].c_str();
    // Paths typed at the questions name files from where the user stands.
    std::string startFolder;
    if (folder != nullptr) {
        if (char* here = ::getcwd(nullptr, 0)) {
            startFolder = here;
            ::free(here);
        }
    }
    std::string keepOld = options.keepOld.value_or("");
    if (options.keepOld) {
        // Checked before anything is touched; made once the folder is the run's alone.
        const int found = ::open(folder != nullptr ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (found < 0)
            return refuse("can't enter '" + std::string(folder != nullptr ? folder : ".") +
                          "': " + std::strerror(errno));
        std::string refusal;
        const bool usable = kestra::KeptArchives::open(keepOld, {found}, true, refusal) != nullptr;
        ::close(found);
        if (!usable) return refuse(refusal);
        if (!keepOld.starts_with('/')) {
            if (char* here = ::getcwd(nullptr, 0)) {
                keepOld = std::string(here) + "/" + keepOld;
                ::free(here);
            }
        }
    }
    if (folder != nullptr && ::chdir(folder) != 0)
        return refuse("can't enter '" + std::string(folder) + "': " + std::strerror(errno));
    // One run per folder, for the whole run: a second one ends here, before
    // it has touched the terminal or the folder.
    kestra::FolderLock folderLock(".");
    if (folderLock.heldElsewhere()) return kestra::refuseSecondRun(folderLock.holder());
    std::shared_ptr<kestra::KeptArchives> kept;
    if (options.keepOld) {
        std::string refusal;
        const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        kept = kestra::KeptArchives::open(keepOld, {here}, false, refusal);
        if (here >= 0) ::close(here);
        if (!kept) return refuse(refusal);
    }
    auto platform = kestra::makeHostPlatform(program.c_str(), startFolder, options.jobs, kept);
    const int status = kestra::runKestra(*platform);
    platform.reset();
    kestra::terminal::endByNotedSignal();
    return status;
}
