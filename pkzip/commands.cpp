#include "pkzip/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/short_names.h"
#include "pkzip/archive_file.h"
#include "pkzip/member_names.h"
#include "pkzip/safe_replace.h"
#include "pkzip/zip_format.h"
#include "pkzip/zip_writer.h"

namespace kestra::pkzip {

namespace {

using zip::Archive;
using zip::Entry;
using zip::Error;
using zip::ErrorKind;
using zip::ExitCode;

// Everything one command works on.
struct Context {
    const Streams* streams;
    // How the error line names the operation: "can't <action> '<archive>'".
    std::string_view action;
    std::string archiveArgument;
    std::vector<std::string> operands;
    // The archive as messages name it; the name on disk once it is known.
    std::string display;
    // Everything is read and checked as for the edit, and what it would do is said; nothing is written.
    bool dryRun = false;
};

// The error line for an archive: "pkzip: can't <action> '<archive>': <reason>".
std::string errorLine(std::string_view action, std::string_view archive, const std::string& reason) {
    return "pkzip: can't " + std::string(action) + " '" + zip::printableHost(archive) + "': " + reason + "\n";
}

// Names the archive in every message from here on, the line of a Ctrl-C included.
void nameArchive(Context& context, const std::string& display) {
    context.display = display;
    zip::setInterruptLine(errorLine(context.action, display, "interrupted; left as it was"));
}

// Clears the line of a Ctrl-C when the command is over, however it ends.
struct InterruptLineGuard {
    ~InterruptLineGuard() { zip::setInterruptLine(""); }
};

// One line per effect, led by the archive's name: in a batch over many
// archives the lines of one run are told apart by it.
void say(const Context& context, const std::string& line) {
    if (!context.display.empty()) {
        std::fputs(context.display.c_str(), context.streams->out);
        std::fputs(": ", context.streams->out);
    }
    std::fputs(line.c_str(), context.streams->out);
    std::fputc('\n', context.streams->out);
}

// The archive named on the command line, opened; from here on messages name it as it is on disk.
void openArchive(Context& context, ArchiveFile& file, bool mayCreate) {
    nameArchive(context, file.displayName());
    file.open(mayCreate, context.dryRun);
}

zip::Plan keepAll(const Archive& archive) {
    zip::Plan plan;
    plan.items.reserve(archive.entries.size());
    for (const auto& entry : archive.entries) plan.items.push_back({&entry, nullptr});
    plan.comment = archive.comment;
    return plan;
}

void deleteMembers(Context& context) {
    ArchiveFile file(context.archiveArgument);
    openArchive(context, file, false);
    const Archive& archive = file.archive();
    std::vector<std::u32string> specs;
    for (const auto& spec : context.operands) specs.push_back(zip::decodeHostText(spec));
    std::vector<bool> specUsed(specs.size(), false);
    zip::Plan plan;
    plan.items.reserve(archive.entries.size());
    plan.comment = archive.comment;
    // The names deleted, one a line, in one string: a wildcard may delete most
    // of a large archive, and a string for each name would cost more than its
    // share of the directory.
    std::string deleted;
    for (const auto& entry : archive.entries) {
        std::u32string name = zip::decodeStoredName(entry);
        bool matched = false;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (zip::wildcardMatch(specs[i], name)) {
                specUsed[i] = true;
                matched = true;
            }
        }
        if (matched)
            deleted += zip::printable(name) + '\n';
        else
            plan.items.push_back({&entry, nullptr});
    }
    if (deleted.empty()) {
        std::string list;
        for (const auto& spec : context.operands) list += (list.empty() ? "'" : ", '") + zip::printableHost(spec) + "'";
        throw Error(ErrorKind::nothingMatched, "no member matches " + list + "; left as it is");
    }
    if (!context.dryRun) file.replace(std::move(plan));
    // A printable name holds no line break.
    for (std::size_t at = 0, end; at < deleted.size(); at = end + 1) {
        end = deleted.find('\n', at);
        say(context, (context.dryRun ? "would delete " : "deleted ") + deleted.substr(at, end - at));
    }
    for (std::size_t i = 0; i < specs.size(); ++i)
        if (!specUsed[i]) say(context, "no member matches '" + zip::printableHost(context.operands[i]) + "'");
}

// The files to add, all opened before anything is written, so that a
// missing one leaves the archive untouched.
struct OpenedFiles {
    std::vector<zip::NewMember> members;
    ~OpenedFiles() {
        for (auto& m : members)
            if (m.fd >= 0) ::close(m.fd);
    }
};

void addFiles(Context& context) {
    // The archive first, so that every message names it as it is on disk.
    ArchiveFile file(context.archiveArgument);
    openArchive(context, file, true);
    OpenedFiles files;
    files.members.reserve(context.operands.size());
    for (const auto& path : context.operands) {
        std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        std::string shown = zip::printableHost(path);
        if (base.empty() || base == "." || base == "..") throw Error(ErrorKind::usage, "'" + shown + "' is not a file");
        if (base.size() > 0xFFFF) throw Error(ErrorKind::usage, "'" + shown + "': name too long");
        // The name as the folder's listing shows it (upper case, or an
        // alias) names the same file, as it does for the archive.
        OpenedByDosName opened = openByDosName(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!opened.refusal.empty()) throw Error(ErrorKind::usage, "'" + shown + "': " + opened.refusal);
        int fd = opened.fd;
        errno = opened.error;
        if (fd >= 0) base = opened.hostName;
        if (fd < 0) throw Error(ErrorKind::usage, "can't open '" + shown + "'", errno);
        zip::NewMember member;
        member.fd = fd;
        member.name = base;
        member.shown = shown;
        files.members.push_back(member);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw Error(ErrorKind::usage, "can't examine '" + shown + "'", errno);
        if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::usage, "'" + shown + "' is not a regular file");
        files.members.back().size = static_cast<std::uint64_t>(st.st_size);
        files.members.back().modified = st.st_mtim.tv_sec;
        files.members.back().mode = st.st_mode;
    }

    zip::Plan plan = keepAll(file.archive());
    std::vector<std::pair<const zip::NewMember*, std::string>> effects;
    for (const auto& member : files.members) {
        std::u32string name = zip::decodeHostText(member.name);
        auto same = [&](const zip::PlanItem& item) {
            return zip::sameNameIgnoringCase(
                item.kept ? zip::decodeStoredName(*item.kept) : zip::decodeHostText(item.added->name), name);
        };
        auto first = std::find_if(plan.items.begin(), plan.items.end(), same);
        bool replacing = first != plan.items.end();
        if (replacing) {
            *first = {nullptr, &member};
            plan.items.erase(std::remove_if(first + 1, plan.items.end(), same), plan.items.end());
        } else {
            plan.items.push_back({nullptr, &member});
        }
        const char* effect =
            context.dryRun ? (replacing ? "would replace " : "would add ") : (replacing ? "replaced " : "added ");
        effects.emplace_back(&member, effect + zip::printable(name));
    }
    if (context.dryRun) {
        // The sizes as the files' status gives them: nothing is read.
        if (!file.exists()) say(context, "would be created as a new archive");
        for (const auto& [member, effect] : effects)
            say(context, effect + " (" + std::to_string(member->size) + " bytes)");
        return;
    }
    zip::WrittenArchive written = file.replace(std::move(plan));
    // The size is what was read and stored: a file whose size its status
    // does not tell (those of /proc say 0) or that grew meanwhile is
    // reported as it went in.
    auto storedSize = [&](const zip::NewMember* member) {
        for (const auto& added : written.added)
            if (added.member == member) return added.uncompressedSize;
        return member->size;
    };
    if (!file.exists()) say(context, "created as a new archive");
    for (const auto& [member, effect] : effects)
        say(context, effect + " (" + std::to_string(storedSize(member)) + " bytes)");
}

std::string readComment(const Context& context) {
    const Streams& streams = *context.streams;
    if (streams.commentClosed) throw Error(ErrorKind::usage, "no standard input to read the comment from");
    if (::isatty(streams.commentFd))
        std::fputs("Type the new comment; end it with Ctrl-D at the start of a line.\n", streams.err);
    std::string comment;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(streams.commentFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error(ErrorKind::usage, "can't read the comment", errno);
        }
        if (got == 0) break;
        // A DOS text file ends at its first end-of-file mark (1Ah).
        const char* mark = static_cast<const char*>(std::memchr(buffer, 0x1A, static_cast<std::size_t>(got)));
        comment.append(buffer, mark ? static_cast<std::size_t>(mark - buffer) : static_cast<std::size_t>(got));
        if (comment.size() > zip::maxCommentLength)
            throw Error(ErrorKind::usage, "the comment is longer than 65,535 bytes; left as it is");
        if (mark) break;
    }
    if (zip::holdsEndRecordSignature(comment))
        throw Error(ErrorKind::usage,
                    "the comment holds a ZIP end record's signature (PK 05 06), which readers would take for the "
                    "archive's own; left as it is");
    return comment;
}

void replaceComment(Context& context) {
    ArchiveFile file(context.archiveArgument);
    openArchive(context, file, false);
    std::string comment = readComment(context);
    if (comment == file.archive().comment) {
        say(context, "comment unchanged");
        return;
    }
    if (context.dryRun) {
        const std::string sizes = std::to_string(file.archive().comment.size()) + " bytes now, " +
                                  std::to_string(comment.size()) + " bytes new";
        say(context, (comment.empty() ? "would remove the comment (" : "would replace the comment (") + sizes + ")");
        return;
    }
    zip::Plan plan = keepAll(file.archive());
    plan.comment = comment;
    file.replace(std::move(plan));
    say(context,
        comment.empty() ? "comment removed" : "comment replaced (" + std::to_string(comment.size()) + " bytes)");
}

struct Command {
    std::string_view option;
    std::string_view operands;
    std::string_view summary;
    // How the error line names the operation: "can't <action> '<archive>'".
    std::string_view action;
    // The operand that must be given at least once after ARCHIVE, if any.
    std::string_view requiredOperand;
    void (*run)(Context&);
};

constexpr std::array<Command, 3> commands{{
    {"-d", "ARCHIVE SPEC...", "delete the members whose names match a SPEC (* and ? wildcards, any case)",
     "delete from", "SPEC", deleteMembers},
    {"-a", "ARCHIVE FILE...", "add each FILE under its base name, replacing a member of that name", "add to", "FILE",
     addFiles},
    {"-z", "ARCHIVE <TEXT", "replace the comment with standard input (to its end or a 1Ah byte)", "comment", "",
     replaceComment},
}};

struct ExitCodeText {
    ExitCode code;
    std::string_view meaning;
};

constexpr std::array<ExitCodeText, 8> exitCodes{{
    {ExitCode::done, "done"},
    {ExitCode::nothingMatched, "nothing matched: no member was deleted"},
    {ExitCode::badArguments,
     "bad arguments: unknown operation, missing operands, or a file to add, a comment "
     "or a DOS clock offset (KESTRA_DOS_CLOCK_OFFSET) that can't be used"},
    {ExitCode::badArchive, "the archive is missing, unreadable, damaged or ambiguous, or it is not a regular file"},
    {ExitCode::writeFailed,
     "the new archive could not be written, or may not replace the old one (permission "
     "denied, or held or changed by another program); the old one is left as it was"},
    {ExitCode::diskFull,
     "the disk is full (or the user's quota used up): no room for the new archive; the old one "
     "is left as it was"},
    {ExitCode::symbolicLink, "the archive's name is a symbolic link, which is not followed; left as it was"},
    {ExitCode::changedSinceListed,
     "the name the run's listing (KESTRA_LISTING_FD) showed is another file since, or gone; left as it was"},
}};

// The usage's width: it fits a terminal of 80 columns without touching its last one.
constexpr std::size_t usageWidth = 79;

// Text in words after a left column of the given width, wrapped at the
// usage's width with every further line indented to that column.
std::string wrapped(std::string left, std::size_t column, std::string_view text) {
    left.resize(std::max(left.size(), column), ' ');
    std::string out = left, line = left;
    bool lineHasWord = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (lineHasWord && line.size() + 1 + word.size() > usageWidth) {
            out += '\n';
            out.append(column, ' ');
            line.assign(column, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) out += ' ', line += ' ';
        out += word, line += word;
        lineHasWord = true;
    }
    return out + "\n";
}

// The exit code an error ends the process with: its kind's, and for a write
// the disk's lack of room apart, which the caller may mend by making room.
ExitCode exitCodeOf(const Error& error) {
    switch (error.kind) {
    case ErrorKind::nothingMatched: return ExitCode::nothingMatched;
    case ErrorKind::usage: return ExitCode::badArguments;
    case ErrorKind::damaged:
    case ErrorKind::ambiguous:
    case ErrorKind::input: return ExitCode::badArchive;
    case ErrorKind::symbolicLink: return ExitCode::symbolicLink;
    case ErrorKind::changedSinceListed: return ExitCode::changedSinceListed;
    case ErrorKind::write: break;
    }
    if (error.systemError == ENOSPC || error.systemError == EDQUOT) return ExitCode::diskFull;
    return ExitCode::writeFailed;
}

// Runs one operation, its arguments from the operation on.
int runOperation(const std::vector<std::string>& args, bool dryRun, const Streams& streams);

} // namespace

std::string usageText() {
    constexpr std::size_t summaryColumn = 28;
    std::string text = "usage:\n";
    for (const auto& c : commands)
        text += wrapped("  pkzip " + std::string(c.option) + " " + std::string(c.operands) + "  ", summaryColumn,
                        c.summary);
    text += wrapped("  pkzip -n -d|-a|-z ...", summaryColumn,
                    "a dry run (also --dry-run): read and check as the operation does, say what it would do, "
                    "write nothing");
    text += wrapped("  pkzip --help", summaryColumn, "this text");
    text += wrapped("  pkzip --version", summaryColumn, "the version");
    text +=
        "An ARCHIVE without an extension means ARCHIVE.ZIP; its name may be the\n"
        "short name or alias that a DOS listing shows, in any case.\n"
        "A new archive is dated by the DOS clock (KESTRA_DOS_CLOCK_OFFSET); where that\n"
        "clock reads the minute a DOS listing shows for the old one, it keeps the old\n"
        "one's own time, to the nanosecond.\n"
        "An archive that readers could read differently is refused and left as it is\n"
        "(exit code 3): an end record in its comment, another archive appended to it,\n"
        "or a member whose local header disagrees with its directory entry.\n"
        "exit codes:\n";
    for (const auto& e : exitCodes)
        text += wrapped("  " + std::to_string(static_cast<int>(e.code)) + "  ", 5, e.meaning);
    return text;
}

std::string versionText() { return std::string("pkzip ") + KESTRA_PKZIP_VERSION + "\n"; }

int runPkzip(const std::vector<std::string>& args, const Streams& streams) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "-?")) {
        std::fputs(usageText().c_str(), streams.out);
        return static_cast<int>(ExitCode::done);
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::fputs(versionText().c_str(), streams.out);
        return static_cast<int>(ExitCode::done);
    }
    if (args.empty()) {
        std::fputs("pkzip: no operation given: -d, -a or -z, then an ARCHIVE (see pkzip --help)\n", streams.err);
        std::fputs(usageText().c_str(), streams.err);
        return static_cast<int>(ExitCode::badArguments);
    }
    // A dry run is asked for before the operation, which then takes the usual arguments.
    const bool dryRun = args[0] == "-n" || args[0] == "--dry-run";
    const std::vector<std::string> operation(args.begin() + (dryRun ? 1 : 0), args.end());
    if (operation.empty()) {
        std::fputs("pkzip: no operation after the dry run's flag: -d, -a or -z (see pkzip --help)\n", streams.err);
        return static_cast<int>(ExitCode::badArguments);
    }
    return runOperation(operation, dryRun, streams);
}

namespace {

int runOperation(const std::vector<std::string>& args, bool dryRun, const Streams& streams) {
    auto command =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return args[0] == c.option; });
    auto fail = [&](ExitCode code, std::string_view action, std::string_view target, const std::string& reason) {
        std::fputs(errorLine(action, target, reason).c_str(), streams.err);
        return static_cast<int>(code);
    };
    if (command == commands.end()) {
        int code = fail(ExitCode::badArguments, "run", args[0], "unknown operation (see pkzip --help)");
        std::fputs(usageText().c_str(), streams.err);
        return code;
    }
    if (args.size() < 2 || args[1].empty())
        return fail(ExitCode::badArguments, command->action, "", "no archive named (see pkzip --help)");
    Context context;
    context.streams = &streams;
    context.action = command->action;
    context.dryRun = dryRun;
    context.archiveArgument = args[1];
    context.operands.assign(args.begin() + 2, args.end());
    std::string display = zip::printableHost(withDefaultExtension(args[1]));
    if (!command->requiredOperand.empty() && context.operands.empty())
        return fail(ExitCode::badArguments, command->action, display,
                    "no " + std::string(command->requiredOperand) + " given; nothing done");
    if (command->requiredOperand.empty() && !context.operands.empty())
        return fail(ExitCode::badArguments, command->action, display,
                    "unexpected operand '" + zip::printableHost(context.operands[0]) + "'; nothing done");
    InterruptLineGuard interruptLine;
    try {
        nameArchive(context, display);
        (void)handedDownClock();
        command->run(context);
    } catch (const Error& e) {
        std::fflush(streams.out);
        return fail(exitCodeOf(e), command->action, context.display, e.message());
    } catch (const std::bad_alloc&) {
        return fail(ExitCode::writeFailed, command->action, context.display, "out of memory; left as it was");
    }
    std::fflush(streams.out);
    return static_cast<int>(ExitCode::done);
}

} // namespace

} // namespace kestra::pkzip
