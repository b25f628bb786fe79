#include "pkzip/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/posix_io.h"
#include "dos/redirection.h"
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

// The archive as the operations so far leave it, to be written once.
struct Draft {
    zip::Plan plan;
    // Whether it is an archive: on disk, or one that an operation before creates.
    bool exists = false;
};

// The files to add, all opened before anything is written, so that a
// missing one leaves the archive untouched.
struct OpenedFiles {
    std::vector<zip::NewMember> members;
    OpenedFiles() = default;
    OpenedFiles(const OpenedFiles&) = delete;
    OpenedFiles& operator=(const OpenedFiles&) = delete;
    ~OpenedFiles() { clear(); }
    void clear() {
        for (auto& m : members)
            if (m.fd >= 0) ::close(m.fd);
        members.clear();
    }
};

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
    // A Ctrl-C prints this command's own line; a run of several sets the lines of them all itself.
    bool ownInterruptLine = true;
    // The archive the command changes, in memory.
    Draft* draft = nullptr;
    // The files an addition took in, held until the archive is written.
    OpenedFiles files;
    // Set by a command that changed the draft: its lines, said once the archive is written.
    std::function<void(const zip::WrittenArchive&)> report;
    // The comment as read, or why it could not be: its input is read once,
    // however often the command is applied.
    std::optional<std::string> comment;
    std::optional<Error> commentFailure;

    // Makes the command ready to be applied again, to a draft from the archive on disk.
    void restart() {
        draft = nullptr;
        files.clear();
        report = nullptr;
    }
};

// The error line for an archive: "pkzip: can't <action> '<archive>': <reason>".
std::string errorLine(std::string_view action, std::string_view archive, const std::string& reason) {
    return "pkzip: can't " + std::string(action) + " '" + zip::printableHost(archive) + "': " + reason + "\n";
}

// The line a Ctrl-C prints for an operation: the archive is left as it was.
std::string interruptedLine(std::string_view action, std::string_view archive) {
    return errorLine(action, archive, "interrupted; left as it was");
}

// Names the archive in every message from here on, the line of a Ctrl-C included.
void nameArchive(Context& context, const std::string& display) {
    context.display = display;
    if (context.ownInterruptLine) zip::setInterruptLine(interruptedLine(context.action, display));
}

// Clears the line of a Ctrl-C when the command is over, however it ends.
struct InterruptLineGuard {
    ~InterruptLineGuard() {
        zip::setInterruptLine("");
        zip::setSignalTexts({});
    }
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

// An operation that needs an archive finds none where none is, nor created by an operation before.
void requireArchive(const Context& context) {
    if (!context.draft->exists) throw Error(ErrorKind::input, "no such archive");
}

zip::Plan keepAll(const Archive& archive) {
    zip::Plan plan;
    plan.items.reserve(archive.entries.size());
    for (const auto& entry : archive.entries) plan.items.push_back({&entry, nullptr});
    plan.comment = archive.comment;
    return plan;
}

// The name of a member of the archive to be: as stored, or as the file to add is named.
std::u32string memberName(const zip::PlanItem& item) {
    return item.kept ? zip::decodeStoredName(*item.kept) : zip::decodeHostText(item.added->name);
}

void deleteMembers(Context& context) {
    requireArchive(context);
    std::vector<zip::PlanItem>& items = context.draft->plan.items;
    std::vector<std::u32string> specs;
    for (const auto& spec : context.operands) specs.push_back(zip::decodeHostText(spec));
    std::vector<bool> specUsed(specs.size(), false);
    // The names deleted, one a line, in one string: a wildcard may delete most
    // of a large archive, and a string for each name would cost more than its
    // share of the directory.
    std::string deleted;
    // The members kept move up in place: when none matches, nothing moved.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < items.size(); ++at) {
        std::u32string name = memberName(items[at]);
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
            items[kept++] = items[at];
    }
    if (deleted.empty()) {
        std::string list;
        for (const auto& spec : context.operands) list += (list.empty() ? "'" : ", '") + zip::printableHost(spec) + "'";
        throw Error(ErrorKind::nothingMatched, "no member matches " + list + "; left as it is");
    }
    items.resize(kept);
    auto report = [&context, deleted = std::move(deleted), specUsed = std::move(specUsed)]() {
        // A printable name holds no line break.
        for (std::size_t at = 0, end; at < deleted.size(); at = end + 1) {
            end = deleted.find('\n', at);
            say(context, (context.dryRun ? "would delete " : "deleted ") + deleted.substr(at, end - at));
        }
        for (std::size_t i = 0; i < specUsed.size(); ++i)
            if (!specUsed[i]) say(context, "no member matches '" + zip::printableHost(context.operands[i]) + "'");
    };
    if (context.dryRun)
        report();
    else
        context.report = [report = std::move(report)](const zip::WrittenArchive&) { report(); };
}

void addFiles(Context& context) {
    OpenedFiles& files = context.files;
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

    zip::Plan& plan = context.draft->plan;
    std::vector<std::pair<const zip::NewMember*, std::string>> effects;
    for (const auto& member : files.members) {
        std::u32string name = zip::decodeHostText(member.name);
        auto same = [&](const zip::PlanItem& item) { return zip::sameNameIgnoringCase(memberName(item), name); };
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
    const bool created = !context.draft->exists;
    context.draft->exists = true;
    if (context.dryRun) {
        // The sizes as the files' status gives them: nothing is read.
        if (created) say(context, "would be created as a new archive");
        for (const auto& [member, effect] : effects)
            say(context, effect + " (" + std::to_string(member->size) + " bytes)");
        return;
    }
    context.report = [&context, effects = std::move(effects), created](const zip::WrittenArchive& written) {
        // The size is what was read and stored: a file whose size its status
        // does not tell (those of /proc say 0) or that grew meanwhile is
        // reported as it went in.
        auto storedSize = [&](const zip::NewMember* member) {
            for (const auto& added : written.added)
                if (added.member == member) return added.uncompressedSize;
            return member->size;
        };
        if (created) say(context, "created as a new archive");
        for (const auto& [member, effect] : effects)
            say(context, effect + " (" + std::to_string(storedSize(member)) + " bytes)");
    };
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
    requireArchive(context);
    if (!context.comment && !context.commentFailure) {
        try {
            context.comment = readComment(context);
        } catch (const Error& e) {
            context.commentFailure = e;
        }
    }
    if (context.commentFailure) throw *context.commentFailure;
    const std::string& comment = *context.comment;
    std::string& now = context.draft->plan.comment;
    if (comment == now) {
        say(context, "comment unchanged");
        return;
    }
    if (context.dryRun) {
        const std::string sizes =
            std::to_string(now.size()) + " bytes now, " + std::to_string(comment.size()) + " bytes new";
        say(context, (comment.empty() ? "would remove the comment (" : "would replace the comment (") + sizes + ")");
        return;
    }
    now = comment;
    context.report = [&context, size = comment.size()](const zip::WrittenArchive&) {
        say(context, size == 0 ? "comment removed" : "comment replaced (" + std::to_string(size) + " bytes)");
    };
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

// Runs several operations on one archive in one rewrite, its arguments after --ops.
int runOperations(const std::vector<std::string>& args, bool dryRun, const Streams& streams);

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
    text += wrapped("  pkzip [-n] --ops ARCHIVE [--status FD] OP...", summaryColumn, "");
    text += wrapped("", summaryColumn,
                    "several operations on ARCHIVE in one rewrite, each seeing the ones before, each with the "
                    "output and exit code of a run of its own; the exit codes one a line on FD");
    text += wrapped("    OP: [--out FD] [--err FD] [--in FD | --from FILE] -d|-a|-z COUNT OPERAND...", 0, "");
    text += wrapped("", summaryColumn,
                    "COUNT operands follow; --out, --err and --in give the operation's own standard output, error "
                    "and input (the comment), --from FILE opens FILE for its input as the interpreter opens <FILE");
    text += wrapped("  pkzip --serve-forks FD N", summaryColumn,
                    "internal to kestra, which starts it: forks its --ops runs, N ahead, on the socket FD");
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
    if (operation[0] == "--ops") return runOperations({operation.begin() + 1, operation.end()}, dryRun, streams);
    return runOperation(operation, dryRun, streams);
}

namespace {

// The archive that the operations of a run work on: found and opened once,
// when the first one needs it, and written once after the last. What stops
// the opening stops every operation that needs the archive, each with a line
// of its own, as it would stop a run of each.
class SharedArchive {
public:
    SharedArchive(std::string argument, bool dryRun)
        : argument_(std::move(argument)),
          given_(zip::printableHost(withDefaultExtension(argument_))),
          dryRun_(dryRun) {}

    // The archive as messages name it: the name on disk once it is known.
    const std::string& display() const { return display_.empty() ? given_ : display_; }

    // The archive in memory as the operations before leave it; from here on
    // the operation's messages name it as it is on disk. Throws what stopped
    // the opening. A dry run changes nothing, so each of its operations sees
    // the archive as it is on disk, as a run of its own would.
    Draft& draftFor(Context& context) {
        if (!opened_) open(context);
        if (!display_.empty()) nameArchive(context, display_);
        if (failure_) throw *failure_;
        if (dryRun_ || !draft_) draft_ = Draft{keepAll(file_->archive()), file_->exists()};
        return *draft_;
    }

    // Writes the draft as the new archive, once.
    zip::WrittenArchive write() { return file_->replace(std::move(draft_->plan)); }

    // The next draft is the archive as it is on disk: after a write that
    // failed before it let the archive's directory go.
    void restart() { draft_.reset(); }

private:
    void open(Context& context) {
        opened_ = true;
        try {
            file_.emplace(argument_);
            display_ = file_->displayName();
            // Named before the archive is locked: a Ctrl-C from then on names it as it is on disk.
            nameArchive(context, display_);
            // Always as for an addition: an operation that needs an archive
            // finds none unless one before creates it.
            file_->open(true, dryRun_);
        } catch (const Error& e) {
            failure_ = e;
        } catch (const std::bad_alloc&) {
            failure_ = Error(ErrorKind::write, "out of memory; left as it was");
        }
    }

    std::string argument_;
    std::string given_;
    bool dryRun_;
    bool opened_ = false;
    std::optional<ArchiveFile> file_;
    std::string display_;
    std::optional<Error> failure_;
    std::optional<Draft> draft_;
};

// Writes the error line of an operation and gives its exit code.
int failOperation(const Context& context, ExitCode code, const std::string& reason) {
    std::fflush(context.streams->out);
    std::fputs(errorLine(context.action, context.display, reason).c_str(), context.streams->err);
    return static_cast<int>(code);
}

// The refusal of arguments that no run of the operation could use, with its
// exit code; nothing when they may be used.
std::optional<int> refusedArguments(const Command& command, const std::vector<std::string>& args,
                                    const Streams& streams) {
    auto fail = [&](std::string_view target, const std::string& reason) {
        std::fputs(errorLine(command.action, target, reason).c_str(), streams.err);
        return static_cast<int>(ExitCode::badArguments);
    };
    if (args.size() < 2 || args[1].empty()) return fail("", "no archive named (see pkzip --help)");
    std::string display = zip::printableHost(withDefaultExtension(args[1]));
    if (!command.requiredOperand.empty() && args.size() == 2)
        return fail(display, "no " + std::string(command.requiredOperand) + " given; nothing done");
    if (command.requiredOperand.empty() && args.size() > 2)
        return fail(display, "unexpected operand '" + zip::printableHost(args[2]) + "'; nothing done");
    return std::nullopt;
}

// The context of an operation whose arguments may be used.
void prepare(Context& context, const Command& command, const std::vector<std::string>& args, bool dryRun,
             const Streams& streams) {
    context.streams = &streams;
    context.action = command.action;
    context.dryRun = dryRun;
    context.archiveArgument = args[1];
    context.operands.assign(args.begin() + 2, args.end());
}

// Applies the operation to the archive in memory; its exit code, 0 also
// when the change waits for the archive's writing (context.report).
int apply(const Command& command, Context& context, SharedArchive& archive) {
    try {
        nameArchive(context, zip::printableHost(withDefaultExtension(context.archiveArgument)));
        (void)handedDownClock();
        context.draft = &archive.draftFor(context);
        command.run(context);
    } catch (const Error& e) {
        return failOperation(context, exitCodeOf(e), e.message());
    } catch (const std::bad_alloc&) {
        return failOperation(context, ExitCode::writeFailed, "out of memory; left as it was");
    }
    std::fflush(context.streams->out);
    return static_cast<int>(ExitCode::done);
}

// Writes the archive that the operations changed and gives each its report
// and exit code: when the write fails, each fails with its reason. With
// unreadable, a file to add that could not be read is left to the caller
// there, and nothing is reported (the codes are empty).
std::vector<int> writeChanges(const std::vector<Context*>& changers, SharedArchive& archive,
                              std::optional<Error>* unreadable = nullptr) {
    std::vector<int> codes(changers.size(), static_cast<int>(ExitCode::done));
    try {
        zip::WrittenArchive written = archive.write();
        for (Context* context : changers) {
            context->report(written);
            std::fflush(context->streams->out);
        }
    } catch (const Error& e) {
        if (unreadable != nullptr && e.kind == ErrorKind::usage) {
            *unreadable = e;
            return {};
        }
        for (std::size_t i = 0; i < changers.size(); ++i)
            codes[i] = failOperation(*changers[i], exitCodeOf(e), e.message());
    } catch (const std::bad_alloc&) {
        for (std::size_t i = 0; i < changers.size(); ++i)
            codes[i] = failOperation(*changers[i], ExitCode::writeFailed, "out of memory; left as it was");
    }
    return codes;
}

const Command* commandNamed(std::string_view option) {
    auto command = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return option == c.option; });
    return command == commands.end() ? nullptr : &*command;
}

int runOperation(const std::vector<std::string>& args, bool dryRun, const Streams& streams) {
    const Command* command = commandNamed(args[0]);
    if (command == nullptr) {
        std::fputs(errorLine("run", args[0], "unknown operation (see pkzip --help)").c_str(), streams.err);
        std::fputs(usageText().c_str(), streams.err);
        return static_cast<int>(ExitCode::badArguments);
    }
    if (std::optional<int> refused = refusedArguments(*command, args, streams)) return *refused;
    Context context;
    prepare(context, *command, args, dryRun, streams);
    SharedArchive archive(args[1], dryRun);
    InterruptLineGuard interruptLine;
    int code = apply(*command, context, archive);
    if (code == static_cast<int>(ExitCode::done) && context.report) code = writeChanges({&context}, archive)[0];
    return code;
}

// What an operation of a run of several writes, held in memory until every
// operation is over.
class HeldOutput {
public:
    HeldOutput() { open(); }
    ~HeldOutput() { close(); }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        return std::string(data_, size_);
    }

    // Forgets what was written.
    void clear() {
        close();
        open();
    }

private:
    void open() {
        file_ = ::open_memstream(&data_, &size_);
        if (file_ == nullptr) throw std::bad_alloc();
    }
    void close() {
        std::fclose(file_);
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_ = nullptr;
};

// One operation of a run of several: its command line as a run of its own
// would have it, and where its output, errors and input go.
struct Operation {
    const Command* command = nullptr;
    // The operation, the archive and the operands.
    std::vector<std::string> args;
    int outFd = STDOUT_FILENO;
    int errFd = STDERR_FILENO;
    int inFd = STDIN_FILENO;
    // The file its input comes from, opened as the interpreter opens <FILE.
    std::optional<std::string> from;
    int fromFd = -1;
    HeldOutput out;
    // Apart from out only where errors go to another descriptor than the output.
    std::optional<HeldOutput> err;
    Streams streams;
    Context context;
    // Its exit code, once known.
    std::optional<int> code;
    // Applied to the archive in memory (its input and arguments could be used).
    bool applied = false;

    // Where a run of its own would write its output and errors.
    void holdOutput() {
        streams.out = out.file();
        streams.err = err ? err->file() : out.file();
    }
    // Applies it again, to a draft from the archive on disk, with what it wrote forgotten.
    void restart() {
        out.clear();
        if (err) err->clear();
        holdOutput();
        context.restart();
    }
    ~Operation() {
        if (fromFd >= 0) ::close(fromFd);
    }
};

// A descriptor given on the command line: digits, open in this process.
std::optional<int> openDescriptor(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int fd = std::stoi(text);
    if (::fcntl(fd, F_GETFD) == -1) return std::nullopt;
    return fd;
}

// What a run of several that is found wrong as a whole says; nothing is done then.
struct FormError {
    std::string reason;
};

// Reads "ARCHIVE [--status FD] OPERATION..." into the operations; throws FormError.
std::string parseOperations(const std::vector<std::string>& args, std::deque<Operation>& operations,
                            std::optional<int>& statusFd) {
    if (args.empty()) throw FormError{"no ARCHIVE given"};
    std::size_t at = 1;
    auto value = [&](const std::string& option) -> const std::string& {
        if (at + 1 >= args.size()) throw FormError{"no value after " + option};
        at += 2;
        return args[at - 1];
    };
    auto descriptor = [&](const std::string& option) {
        const std::string& text = value(option);
        std::optional<int> fd = openDescriptor(text);
        if (!fd) throw FormError{option + " " + zip::printableHost(text) + ": no open descriptor"};
        return *fd;
    };
    if (at < args.size() && args[at] == "--status") statusFd = descriptor("--status");
    while (at < args.size()) {
        Operation& operation = operations.emplace_back();
        for (bool option = true; option && at < args.size();) {
            const std::string& word = args[at];
            if (word == "--out")
                operation.outFd = descriptor(word);
            else if (word == "--err")
                operation.errFd = descriptor(word);
            else if (word == "--in")
                operation.inFd = descriptor(word), operation.from.reset();
            else if (word == "--from")
                operation.from = value(word);
            else
                option = false;
        }
        if (at == args.size()) throw FormError{"no operation after its options"};
        operation.command = commandNamed(args[at]);
        if (operation.command == nullptr) throw FormError{"unknown operation '" + zip::printableHost(args[at]) + "'"};
        const std::string& count = value(args[at]);
        if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos)
            throw FormError{"no count of operands after " + std::string(operation.command->option)};
        std::size_t operands = std::stoul(count);
        if (operands > args.size() - at)
            throw FormError{"fewer operands than " + count + " after " + std::string(operation.command->option)};
        operation.args = {std::string(operation.command->option), args[0]};
        operation.args.insert(operation.args.end(), args.begin() + static_cast<std::ptrdiff_t>(at),
                              args.begin() + static_cast<std::ptrdiff_t>(at + operands));
        at += operands;
    }
    if (operations.empty()) throw FormError{"no operation given"};
    return args[0];
}

// What a signal that ends the run before the archive is replaced writes: the
// output of each operation settled without the write, as its run would have
// written it, and for every other one (changes waiting for the write, those
// not yet applied) the line of a Ctrl-C that says the archive is as it was.
void holdSignalTexts(const std::deque<Operation>& operations, const SharedArchive& archive) {
    std::vector<zip::SignalText> texts;
    for (const Operation& operation : operations) {
        if (operation.code && !operation.context.report) {
            texts.push_back({operation.outFd, operation.out.text(), false});
            if (operation.err) texts.push_back({operation.errFd, operation.err->text(), false});
        } else {
            std::string_view action = operation.command->action;
            texts.push_back({operation.errFd, interruptedLine(action, archive.display()), true});
        }
    }
    zip::setSignalTexts(std::move(texts));
}

// Applies the operations in order to the archive in memory, then writes it once.
int runOperations(const std::vector<std::string>& args, bool dryRun, const Streams& streams) {
    std::deque<Operation> operations;
    std::optional<int> statusFd;
    std::string archiveArgument;
    try {
        archiveArgument = parseOperations(args, operations, statusFd);
    } catch (const FormError& e) {
        std::fputs(("pkzip: --ops: " + e.reason + "; nothing done (see pkzip --help)\n").c_str(), streams.err);
        return static_cast<int>(ExitCode::badArguments);
    }
    SharedArchive archive(archiveArgument, dryRun);
    InterruptLineGuard interruptLine;
    std::vector<Context*> changers;
    for (Operation& operation : operations) {
        holdSignalTexts(operations, archive);
        if (operation.errFd != operation.outFd) operation.err.emplace();
        operation.holdOutput();
        operation.streams.commentFd = operation.inFd;
        operation.streams.commentClosed = operation.inFd == STDIN_FILENO && streams.commentClosed;
        operation.context.ownInterruptLine = false;
        if (operation.from) {
            // Where the interpreter would have opened <FILE for the operation's
            // own run: what stops it is the interpreter's line and status.
            RedirectedFile in = openRedirectedInput(*operation.from);
            if (in.fd < 0) {
                std::fputs((in.error + "\r\n").c_str(), operation.streams.err);
                operation.code = in.errorNumber;
                continue;
            }
            operation.fromFd = operation.streams.commentFd = in.fd;
            operation.streams.commentClosed = false;
        }
        if (std::optional<int> refused = refusedArguments(*operation.command, operation.args, operation.streams)) {
            operation.code = *refused;
            continue;
        }
        prepare(operation.context, *operation.command, operation.args, dryRun, operation.streams);
        operation.applied = true;
        operation.code = apply(*operation.command, operation.context, archive);
    }
    for (;;) {
        std::vector<Context*> changers;
        for (Operation& operation : operations)
            if (operation.applied && operation.context.report) changers.push_back(&operation.context);
        if (changers.empty()) break;
        holdSignalTexts(operations, archive);
        std::optional<Error> unreadable;
        std::vector<int> codes = writeChanges(changers, archive, &unreadable);
        // A file to add that could not be read fails its addition alone, as
        // in a run of its own: the others are applied again without it.
        std::vector<Operation*> failed;
        if (unreadable)
            for (Operation& operation : operations)
                if (operation.applied && operation.context.report)
                    for (const auto& member : operation.context.files.members)
                        if (unreadable->reason.find("'" + member.shown + "'") != std::string::npos) {
                            failed.push_back(&operation);
                            break;
                        }
        // Not told apart (no file named as one added): every change fails with it.
        if (unreadable && failed.empty())
            for (std::size_t i = 0; i < changers.size(); ++i)
                codes.push_back(failOperation(*changers[i], exitCodeOf(*unreadable), unreadable->message()));
        if (!unreadable || failed.empty()) {
            for (std::size_t i = 0; i < changers.size(); ++i)
                for (Operation& operation : operations)
                    if (changers[i] == &operation.context) operation.code = codes[i];
            break;
        }
        for (Operation* operation : failed) {
            operation->applied = false;
            operation->code = failOperation(operation->context, exitCodeOf(*unreadable), unreadable->message());
            operation->context.restart();
        }
        archive.restart();
        for (Operation& operation : operations) {
            if (!operation.applied) continue;
            operation.restart();
            operation.code = apply(*operation.command, operation.context, archive);
        }
    }
    zip::setSignalTexts({});
    int code = static_cast<int>(ExitCode::done);
    std::string statuses;
    for (const Operation& operation : operations) {
        (void)writeAll(operation.outFd, operation.out.text());
        if (operation.err) (void)writeAll(operation.errFd, operation.err->text());
        statuses += std::to_string(*operation.code) + "\n";
        if (code == static_cast<int>(ExitCode::done)) code = *operation.code;
    }
    if (statusFd) (void)writeAll(*statusFd, statuses);
    return code;
}

} // namespace

} // namespace kestra::pkzip
