#include "pkzip/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkzip/member_names.h"
#include "pkzip/safe_replace.h"
#include "pkzip/zip_format.h"
#include "pkzip/zip_writer.h"
#include "dos/dos_clock.h"
#include "dos/short_names.h"

namespace kestra::pkzip {

namespace {

using zip::Archive;
using zip::Entry;

// A failed command: its exit code and the reason for the error line.
struct CommandError {
    ExitCode code;
    std::string reason;
};

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

// How long a lock held by another program is waited for: 40 times 50 ms.
constexpr int lockAttempts = 40;
constexpr long lockPauseNanoseconds = 50'000'000;

// Everything one command works on.
struct Context {
    const Streams* streams;
    std::string_view action;
    std::string archiveArgument;
    std::vector<std::string> operands;
    std::string display;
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

// The archive, opened, locked and read, or the name a new one will take.
class ArchiveFile {
public:
    ~ArchiveFile() {
        if (fd_ >= 0) ::close(fd_);
        if (folderFd_ >= 0) ::close(folderFd_);
    }

    // Opens and reads the archive; with mayCreate a missing one is an empty archive to be.
    void open(Context& context, bool mayCreate) {
        std::string name = withDefaultExtension(context.archiveArgument);
        ResolvedName resolved = resolveArchiveName(name);
        folder_ = resolved.folder;
        hostName_ = resolved.hostName;
        std::size_t slash = name.rfind('/');
        context.display = zip::printableHost(slash == std::string::npos ? hostName_ : name.substr(0, slash + 1) + hostName_);
        folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd_ < 0) throw CommandError{ExitCode::badArchive, "its folder: " + errorText(errno)};

        // The lock keeps two runs from both rewriting the same archive and
        // losing one's change; after the wait the name must still be the file locked.
        for (int attempt = 0; attempt < 20; ++attempt) {
            struct stat named {};
            if (::fstatat(folderFd_, hostName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT && mayCreate) {
                    exists_ = false;
                    return;
                }
                if (errno == ENOENT) throw CommandError{ExitCode::badArchive, "no such archive"};
                throw CommandError{ExitCode::badArchive, errorText(errno)};
            }
            if (S_ISLNK(named.st_mode)) throw CommandError{ExitCode::badArchive, "it is a symbolic link; name the file it points to"};
            if (!S_ISREG(named.st_mode)) throw CommandError{ExitCode::badArchive, "it is not a regular file"};
            // O_NONBLOCK: a FIFO put there in the meantime must not hang the open.
            fd_ = ::openat(folderFd_, hostName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) throw CommandError{ExitCode::badArchive, errorText(errno)};
            if (::fstat(fd_, &stat_) != 0) throw CommandError{ExitCode::badArchive, errorText(errno)};
            if (!S_ISREG(stat_.st_mode)) throw CommandError{ExitCode::badArchive, "it is not a regular file"};
            lockOrGiveUp();
            struct stat after {};
            if (::fstatat(folderFd_, hostName_.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && after.st_dev == stat_.st_dev &&
                after.st_ino == stat_.st_ino) {
                if (::fstat(fd_, &stat_) != 0) throw CommandError{ExitCode::badArchive, errorText(errno)};
                exists_ = true;
                read();
                return;
            }
            ::close(fd_);
            fd_ = -1;
        }
        throw CommandError{ExitCode::badArchive, "it keeps being replaced by another program"};
    }

    bool exists() const { return exists_; }

    // Anyone who may read the archive may lock it: a lock held longer than
    // a short wait is someone else's work in progress, or a hold meant to
    // stall the batch, and this archive is passed over rather than waited on.
    void lockOrGiveUp() {
        for (int attempt = 0;; ++attempt) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            if (errno == EINTR) continue;
            // A file system without locks: go on unlocked, as before locks.
            if (errno != EWOULDBLOCK) return;
            if (attempt >= lockAttempts)
                throw CommandError{ExitCode::writeFailed, "another program holds it; left as it is"};
            struct timespec pause {0, lockPauseNanoseconds};
            ::nanosleep(&pause, nullptr);
        }
    }
    const Archive& archive() const { return archive_; }

    // Writes, checks and installs the planned archive.
    void replace(const zip::Plan& plan) {
        try {
            zip::TempFile temp(folderFd_);
            Archive written = zip::writeArchive(archive_, fd_, plan, temp.fd());
#ifdef SYNC_FILE_RANGE_WRITE
            // Start writing the new archive out now, so the disk works while
            // it is checked; the flush before the rename then waits less.
            (void)::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
            zip::verifyWritten(temp.fd(), written, plan);
            if (exists_) {
                // Owner first: a change of owner clears set-id bits that the mode then restores.
                if (::fchown(temp.fd(), stat_.st_uid, stat_.st_gid) != 0) (void)::fchown(temp.fd(), static_cast<uid_t>(-1), stat_.st_gid);
                if (::fchmod(temp.fd(), stat_.st_mode & 07777) != 0) throw zip::WriteFailure("can't set its permissions", errno);
            } else {
                mode_t mask = ::umask(0);
                ::umask(mask);
                if (::fchmod(temp.fd(), 0666 & ~mask) != 0) throw zip::WriteFailure("can't set its permissions", errno);
            }
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = dosClockNow();
            times[0].tv_nsec = times[1].tv_nsec = 0;
            if (::futimens(temp.fd(), times) != 0) throw zip::WriteFailure("can't set its date", errno);
            if (exists_) {
                struct stat now {};
                if (::fstat(fd_, &now) != 0 || now.st_size != stat_.st_size || now.st_mtim.tv_sec != stat_.st_mtim.tv_sec ||
                    now.st_mtim.tv_nsec != stat_.st_mtim.tv_nsec)
                    throw CommandError{ExitCode::writeFailed, "it changed while being rewritten; left as it is"};
            }
            temp.commit(hostName_, exists_, &stat_);
        } catch (const zip::WriteFailure& e) {
            throw CommandError{ExitCode::writeFailed, std::string(e.what()) + ": " + errorText(e.errorNumber)};
        } catch (const zip::ReplaceFailure& e) {
            throw CommandError{ExitCode::writeFailed, e.what + ": " + errorText(e.errorNumber)};
        } catch (const zip::ReadFailure& e) {
            throw CommandError{ExitCode::badArchive, std::string(e.what()) + ": " + errorText(e.errorNumber)};
        } catch (const zip::DamagedArchive& e) {
            throw CommandError{ExitCode::writeFailed, std::string("the new archive failed its check (") + e.what() + "); left as it was"};
        }
    }

private:
    void read() {
        try {
            archive_ = zip::readArchive(zip::FileSource(fd_));
        } catch (const zip::DamagedArchive& e) {
            throw CommandError{ExitCode::badArchive, std::string("damaged or not a ZIP archive: ") + e.what()};
        } catch (const zip::ReadFailure& e) {
            throw CommandError{ExitCode::badArchive, std::string(e.what()) + ": " + errorText(e.errorNumber)};
        }
    }

    std::string folder_;
    std::string hostName_;
    int folderFd_ = -1;
    int fd_ = -1;
    bool exists_ = false;
    struct stat stat_ {};
    Archive archive_;
};

zip::Plan keepAll(const Archive& archive) {
    zip::Plan plan;
    for (const auto& entry : archive.entries) plan.items.push_back({&entry, nullptr});
    plan.comment = archive.comment;
    return plan;
}

void deleteMembers(Context& context) {
    ArchiveFile file;
    file.open(context, false);
    const Archive& archive = file.archive();
    std::vector<std::u32string> specs;
    for (const auto& spec : context.operands) specs.push_back(zip::decodeHostText(spec));
    std::vector<bool> specUsed(specs.size(), false);
    zip::Plan plan;
    plan.comment = archive.comment;
    std::vector<std::string> deleted;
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
            deleted.push_back(zip::printable(name));
        else
            plan.items.push_back({&entry, nullptr});
    }
    if (deleted.empty()) {
        std::string list;
        for (const auto& spec : context.operands) list += (list.empty() ? "'" : ", '") + zip::printableHost(spec) + "'";
        throw CommandError{ExitCode::nothingMatched, "no member matches " + list + "; left as it is"};
    }
    file.replace(plan);
    for (const auto& name : deleted) say(context, "deleted " + name);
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
    ArchiveFile file;
    file.open(context, true);
    OpenedFiles files;
    files.members.reserve(context.operands.size());
    for (const auto& path : context.operands) {
        std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        std::string shown = zip::printableHost(path);
        if (base.empty() || base == "." || base == "..")
            throw CommandError{ExitCode::badArguments, "'" + shown + "' is not a file"};
        if (base.size() > 0xFFFF) throw CommandError{ExitCode::badArguments, "'" + shown + "': name too long"};
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // The name as the folder's listing shows it (upper case, or an
            // alias) names the same file, as it does for the archive.
            std::string folder = base.size() == path.size() ? "." : path.substr(0, path.size() - base.size());
            auto host = resolveShortName(folder, base);
            if (!host.refusal.empty()) throw CommandError{ExitCode::badArguments, "'" + shown + "': " + host.refusal};
            if (host) {
                base = *host;
                fd = ::open((folder + "/" + base).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            } else {
                errno = ENOENT;
            }
        }
        if (fd < 0) throw CommandError{ExitCode::badArguments, "can't open '" + shown + "': " + errorText(errno)};
        zip::NewMember member;
        member.fd = fd;
        member.name = base;
        files.members.push_back(member);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw CommandError{ExitCode::badArguments, "can't examine '" + shown + "': " + errorText(errno)};
        if (!S_ISREG(st.st_mode)) throw CommandError{ExitCode::badArguments, "'" + shown + "' is not a regular file"};
        files.members.back().size = static_cast<std::uint64_t>(st.st_size);
        files.members.back().modified = st.st_mtim.tv_sec;
        files.members.back().mode = st.st_mode;
    }

    zip::Plan plan = keepAll(file.archive());
    std::vector<std::string> effects;
    for (const auto& member : files.members) {
        std::u32string name = zip::decodeHostText(member.name);
        auto same = [&](const zip::PlanItem& item) {
            return zip::sameNameIgnoringCase(item.kept ? zip::decodeStoredName(*item.kept) : zip::decodeHostText(item.added->name), name);
        };
        auto first = std::find_if(plan.items.begin(), plan.items.end(), same);
        bool replacing = first != plan.items.end();
        if (replacing) {
            *first = {nullptr, &member};
            plan.items.erase(std::remove_if(first + 1, plan.items.end(), same), plan.items.end());
        } else {
            plan.items.push_back({nullptr, &member});
        }
        effects.push_back(std::string(replacing ? "replaced " : "added ") + zip::printable(name) + " (" +
                          std::to_string(member.size) + " bytes)");
    }
    file.replace(plan);
    if (!file.exists()) say(context, "created as a new archive");
    for (const auto& effect : effects) say(context, effect);
}

std::string readComment(const Context& context) {
    const Streams& streams = *context.streams;
    if (streams.commentClosed) throw CommandError{ExitCode::badArguments, "no standard input to read the comment from"};
    if (::isatty(streams.commentFd))
        std::fputs("Type the new comment; end it with Ctrl-D at the start of a line.\n", streams.err);
    std::string comment;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(streams.commentFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw CommandError{ExitCode::badArguments, "can't read the comment: " + errorText(errno)};
        }
        if (got == 0) break;
        // A DOS text file ends at its first end-of-file mark (1Ah).
        const char* mark = static_cast<const char*>(std::memchr(buffer, 0x1A, static_cast<std::size_t>(got)));
        comment.append(buffer, mark ? static_cast<std::size_t>(mark - buffer) : static_cast<std::size_t>(got));
        if (comment.size() > zip::maxCommentLength)
            throw CommandError{ExitCode::badArguments, "the comment is longer than 65,535 bytes; left as it is"};
        if (mark) break;
    }
    return comment;
}

void replaceComment(Context& context) {
    ArchiveFile file;
    file.open(context, false);
    std::string comment = readComment(context);
    if (comment == file.archive().comment) {
        say(context, "comment unchanged");
        return;
    }
    zip::Plan plan = keepAll(file.archive());
    plan.comment = comment;
    file.replace(plan);
    say(context, comment.empty() ? "comment removed" : "comment replaced (" + std::to_string(comment.size()) + " bytes)");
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
    {"-d", "ARCHIVE SPEC...", "delete the members whose names match a SPEC (* and ? wildcards, any case)", "delete from", "SPEC",
     deleteMembers},
    {"-a", "ARCHIVE FILE...", "add each FILE under its base name, replacing a member of that name", "add to", "FILE", addFiles},
    {"-z", "ARCHIVE <TEXT", "replace the comment with standard input (to its end or a 1Ah byte)", "comment", "", replaceComment},
}};

struct ExitCodeText {
    ExitCode code;
    std::string_view meaning;
};

constexpr std::array<ExitCodeText, 5> exitCodes{{
    {ExitCode::done, "done"},
    {ExitCode::nothingMatched, "nothing matched: no member was deleted"},
    {ExitCode::badArguments, "bad arguments: unknown operation, missing operands, a file to add or a comment that can't be used"},
    {ExitCode::badArchive, "the archive is missing, unreadable, damaged or not a regular file"},
    {ExitCode::writeFailed, "the new archive could not be written; the old one is left as it was"},
}};

} // namespace

std::string usageText() {
    std::string text = "usage:\n";
    auto row = [&](std::string left, std::string_view summary) {
        left.resize(std::max<std::size_t>(left.size() + 2, 28), ' ');
        text += left + std::string(summary) + "\n";
    };
    for (const auto& c : commands) row("  pkzip " + std::string(c.option) + " " + std::string(c.operands), c.summary);
    row("  pkzip --help", "this text");
    text += "An ARCHIVE without an extension means ARCHIVE.ZIP; its name may be the\n"
            "short name or alias that a DOS listing shows, in any case.\n"
            "exit codes:\n";
    for (const auto& e : exitCodes) text += "  " + std::to_string(static_cast<int>(e.code)) + "  " + std::string(e.meaning) + "\n";
    return text;
}

std::string withDefaultExtension(std::string_view archive) {
    std::size_t slash = archive.rfind('/');
    std::string_view last = slash == std::string_view::npos ? archive : archive.substr(slash + 1);
    std::string name(archive);
    if (last.find('.') == std::string_view::npos) name += ".ZIP";
    return name;
}

ResolvedName resolveArchiveName(std::string_view archive) {
    ResolvedName resolved;
    std::size_t slash = archive.rfind('/');
    std::string last(slash == std::string_view::npos ? archive : archive.substr(slash + 1));
    resolved.folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(archive.substr(0, slash));
    resolved.hostName = last;
    auto host = resolveShortName(resolved.folder, last);
    if (!host.refusal.empty()) throw CommandError{ExitCode::badArchive, host.refusal + "; left as it was"};
    if (host) {
        resolved.hostName = *host;
        resolved.found = true;
        return resolved;
    }
    // A host name that no 8.3 form could stand for (a long name typed in
    // full) is taken as it is; a name in 8.3 form is only ever what the
    // listing shows, so it never lands on another file than the one listed.
    if (!plainShortName(last)) {
        struct stat st {};
        resolved.found = ::lstat((resolved.folder + "/" + last).c_str(), &st) == 0;
    }
    return resolved;
}

int runPkzip(const std::vector<std::string>& args, const Streams& streams) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "-?")) {
        std::fputs(usageText().c_str(), streams.out);
        return static_cast<int>(ExitCode::done);
    }
    auto command = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return !args.empty() && args[0] == c.option; });
    Context context;
    context.streams = &streams;
    auto fail = [&](ExitCode code, std::string_view action, std::string_view target, const std::string& reason) {
        std::fprintf(streams.err, "pkzip: can't %.*s '%s': %s\n", static_cast<int>(action.size()), action.data(),
                     zip::printableHost(target).c_str(), reason.c_str());
        return static_cast<int>(code);
    };
    if (command == commands.end()) {
        int code = fail(ExitCode::badArguments, "run", args.empty() ? "" : args[0],
                        args.empty() ? "no operation given (see pkzip --help)" : "unknown operation (see pkzip --help)");
        std::fputs(usageText().c_str(), streams.err);
        return code;
    }
    context.action = command->action;
    if (args.size() < 2 || args[1].empty())
        return fail(ExitCode::badArguments, command->action, "", "no archive named (see pkzip --help)");
    context.archiveArgument = args[1];
    context.display = zip::printableHost(withDefaultExtension(args[1]));
    context.operands.assign(args.begin() + 2, args.end());
    if (!command->requiredOperand.empty() && context.operands.empty())
        return fail(ExitCode::badArguments, command->action, context.display,
                    "no " + std::string(command->requiredOperand) + " given; nothing done");
    if (command->requiredOperand.empty() && !context.operands.empty())
        return fail(ExitCode::badArguments, command->action, context.display, "unexpected operand '" + zip::printableHost(context.operands[0]) + "'; nothing done");
    try {
        command->run(context);
    } catch (const CommandError& e) {
        std::fflush(streams.out);
        return fail(e.code, command->action, context.display, e.reason);
    } catch (const std::bad_alloc&) {
        return fail(ExitCode::writeFailed, command->action, context.display, "out of memory; left as it was");
    }
    std::fflush(streams.out);
    return static_cast<int>(ExitCode::done);
}

} // namespace kestra::pkzip
