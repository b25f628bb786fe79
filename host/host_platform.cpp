#include "host/host_platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/posix_io.h"
#include "dos/printable.h"
#include "dos/run_listing.h"
#include "host/command.h"
#include "host/line_editor.h"
#include "host/terminal.h"

extern char** environ;

namespace kestra {
namespace {

// How long the rest of an escape sequence may take to arrive before the
// bytes so far are taken as they are (a lone ESC is the Escape key).
constexpr int escapeWaitMilliseconds = 30;
// How long a terminal may take to report its cursor.
constexpr int cursorReportWaitMilliseconds = 500;
// The report's pause before it throws typed keys away: long enough for
// keys typed before its prompt showed to arrive, short enough that a key
// pressed on seeing the prompt is not among them.
constexpr long typedAheadPauseMilliseconds = 30;

// The screen cannot fail on DOS; output a vanished terminal or a closed
// pipe cannot take is dropped.
void writeScreen(int fd, std::string_view bytes) { static_cast<void>(writeAll(fd, bytes)); }

// Waits up to timeoutMilliseconds (-1: without limit) for fd to be readable;
// the poll's events, 0 on a timeout or a signal.
short waitReadable(int fd, int timeoutMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&entry, 1, timeoutMilliseconds);
        // A signal (the continue after a stop) ends the wait as if nothing
        // came, so that the caller looks again at what it waits for.
        if (n < 0 && errno == EINTR) return 0;
        if (n < 0) return POLLERR;
        return n == 0 ? 0 : entry.revents;
    }
}

// Set by the interrupt that came while a command ran.
volatile std::sig_atomic_t interruptNoted = 0;

void noteInterrupt(int) { interruptNoted = 1; }

// The CP437 text of bytes that came as UTF-8; characters CP437 cannot hold
// and bytes that are no character are left out, never replaced.
Text streamTextToCp437(std::string_view bytes) { return *utf8ToCp437(bytes, Unmappable::drop); }

// Finds a cursor position report (ESC [ row ; column R) in bytes and takes
// it out; keys typed around it stay.
std::optional<std::pair<int, int>> takeCursorReport(std::string& bytes) {
    for (std::size_t start = bytes.find('\x1b'); start != std::string::npos; start = bytes.find('\x1b', start + 1)) {
        std::size_t i = start + 1;
        if (i >= bytes.size() || bytes[i] != '[') continue;
        int values[2] = {0, 0};
        int index = 0;
        bool digits = false;
        for (++i; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c >= '0' && c <= '9') {
                if (values[index] < 10000) values[index] = values[index] * 10 + (c - '0');
                digits = true;
            } else if (c == ';' && index == 0 && digits) {
                index = 1;
                digits = false;
            } else {
                break;
            }
        }
        if (i < bytes.size() && bytes[i] == 'R' && index == 1 && digits) {
            bytes.erase(start, i + 1 - start);
            return std::make_pair(values[0], values[1]);
        }
    }
    return std::nullopt;
}

// A signal that ends the tool: the running command first, then the flush
// of the folder that the commands left to the tool.
void finishCommandsOnSignal(int signalNumber) noexcept {
    endRunningCommand(signalNumber);
    flushFolderIfCommandRan();
}

} // namespace

HostPlatform::HostPlatform(HostOptions options)
    : options_(std::move(options)),
      inputIsTerminal_(options_.rawKeyboard && terminal::enterRawMode(options_.inputFd)),
      quitByte_(terminal::quitByte()),
      interruptByte_(terminal::interruptByte()),
      suspendByte_(terminal::suspendByte()),
      screen_(isatty(options_.outputFd) == 1),
      clock_(options_.now) {
    if (options_.installSignalHandlers) terminal::installSignalHandlers(&finishCommandsOnSignal);
}

HostPlatform::~HostPlatform() {
    if (listingFd_ >= 0) ::close(listingFd_);
    files_.closeAll();
    flushFolderIfCommandRan();
    leaveFolder();
    if (startFolderFd_ >= 0) ::close(startFolderFd_);
    flushScreen();
    terminal::restore();
}

char** HostPlatform::environment() const { return options_.environment != nullptr ? options_.environment : environ; }

void HostPlatform::flushScreen() {
    std::string bytes = screen_.takeOutput();
    if (bytes.empty()) return;
    // The restore must know about the set-up before the set-up is on the
    // terminal, or a signal in between would leave it behind.
    if (screen_.setUp() && screen_.ansi() && !screenSetUpNoted_) {
        terminal::noteScreenSetUp(options_.outputFd);
        screenSetUpNoted_ = true;
    }
    writeScreen(options_.outputFd, bytes);
}

bool HostPlatform::consoleIsInteractive() { return isatty(options_.inputFd) == 1 && isatty(options_.outputFd) == 1; }

void HostPlatform::closeAllFiles() {
    files_.closeAll();
    // The reports' way out: the edits done so far are put on the disk too.
    flushFolderIfCommandRan();
}

void HostPlatform::pauseBriefly() {
    flushScreen();
    timespec pause{0, typedAheadPauseMilliseconds * 1'000'000};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {}
}

void HostPlatform::restoreConsole() {
    flushScreen();
    terminal::restore();
}

void HostPlatform::stopOnEndingSignals() {
    if (options_.installSignalHandlers) terminal::deferEndingSignals(&passOnEndingSignal);
}

Interrupted HostPlatform::stopRequest(int commandStatus) const {
    switch (terminal::endingSignal()) {
    case SIGTERM: return Interrupted(commandStatus, "SIGTERM", 128 + SIGTERM);
    case SIGHUP: return Interrupted(commandStatus, "SIGHUP", 128 + SIGHUP);
    default: return Interrupted(commandStatus);
    }
}

void HostPlatform::doClearScreen() {
    screen_.clear();
    flushScreen();
}

void HostPlatform::doPrint(const Text& text, bool endLine) {
    screen_.print(text, endLine);
    flushScreen();
}

void HostPlatform::doPrintRunOn(const Text& text) {
    screen_.printRunOn(text);
    flushScreen();
}

HostPlatform::ReadResult HostPlatform::readTerminal(int timeoutMilliseconds) {
    short events = waitReadable(options_.inputFd, timeoutMilliseconds);
    if (events == 0) return ReadResult::nothing;
    char buffer[256];
    ssize_t n;
    do {
        n = ::read(options_.inputFd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return ReadResult::data;
    }
    if (n < 0 && errno == EAGAIN) return ReadResult::nothing;
    // A terminal that has hung up reports end of file for ever.
    return ReadResult::ended;
}

std::optional<DecodedKey> HostPlatform::takeTerminalKey(int timeoutMilliseconds) {
    // Asked to end, the run waits for no key (a hung-up terminal sends none): the stop goes on.
    if (terminal::endingSignal() != 0) throw stopRequest(-1);
    showAgainIfResumed();
    if (pending_.empty()) {
        ReadResult result = readTerminal(timeoutMilliseconds);
        if (result == ReadResult::ended) throw Failure(inputPastEndOfFile);
        if (pending_.empty()) return std::nullopt;
    }
    for (;;) {
        DecodedKey key = decodeKey(pending_, true, quitByte_, suspendByte_);
        if (key.kind == DecodedKey::Kind::incomplete) {
            // The rest of a sequence follows its first byte within a few
            // milliseconds; if it does not, the bytes are what was typed.
            if (readTerminal(escapeWaitMilliseconds) == ReadResult::data) continue;
            key = decodeKey(pending_, false, quitByte_, suspendByte_);
        }
        pending_.erase(0, key.length);
        if (key.kind == DecodedKey::Kind::suspendKey) {
            // The terminal's signals are off so that Ctrl-C is a key; the
            // suspend key stops the tool as the terminal would have, and
            // the wait goes on once the screen is shown again.
            terminal::suspend();
            showAgainIfResumed();
            return std::nullopt;
        }
        return key;
    }
}

std::optional<char> HostPlatform::takeStreamByte(int timeoutMilliseconds) {
    if (terminal::endingSignal() != 0) throw stopRequest(-1);
    short events = waitReadable(options_.inputFd, timeoutMilliseconds);
    if (events == 0) return std::nullopt;
    // One byte at a time: what the run has not asked for stays in the pipe
    // or file for the commands it starts.
    char byte;
    ssize_t n;
    do {
        n = ::read(options_.inputFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return byte;
    if (n < 0 && errno == EAGAIN) return std::nullopt;
    // DOS would wait for ever for input that has ended, spinning a
    // processor; the run ends with its failure report instead. The keys and
    // lines read from a stream are the opening key and the answers, so a
    // script (or cron, with no input at all) learns how to give them.
    throw Failure(inputPastEndOfFile,
                  "standard input ended before the questions were answered; an unattended "
                  "run takes the answers as --erase, --add or --comment (see kestra --help)");
}

void HostPlatform::showAgainIfResumed() {
    if (!terminal::takeResumed()) return;
    screen_.repaint();
    flushScreen();
}

Text HostPlatform::doPollKey() {
    flushScreen();
    if (!inputIsTerminal_) {
        auto byte = takeStreamByte(options_.keyWaitMilliseconds);
        return byte ? Text(1, *byte) : Text();
    }
    // The short wait keeps the run's polling loops from spinning a core.
    auto key = takeTerminalKey(options_.keyWaitMilliseconds);
    // The break key, refused characters and unknown sequences give nothing.
    if (!key || key->kind != DecodedKey::Kind::key) return "";
    return key->text;
}

Text HostPlatform::inputTerminalLine() {
    LineEditor editor(screen_);
    screen_.showCursor(true);
    flushScreen();
    for (;;) {
        auto key = takeTerminalKey(-1);
        if (!key) continue;
        LineEditor::Outcome outcome = editor.key(*key);
        if (outcome == LineEditor::Outcome::editing) {
            flushScreen();
            continue;
        }
        editor.finish();
        if (outcome == LineEditor::Outcome::breakRequested) {
            // The cursor is hidden again: line input is over, and the report
            // that follows waits with it hidden, as every other wait does.
            // Keys typed after the break are not for whatever comes next.
            screen_.showCursor(false);
            tcflush(options_.inputFd, TCIFLUSH);
            pending_.clear();
            flushScreen();
            throw BreakRequested();
        }
        screen_.showCursor(false);
        screen_.newLine();
        flushScreen();
        return editor.text();
    }
}

Text HostPlatform::inputStreamLine() {
    std::string bytes;
    bool any = false;
    for (;;) {
        std::optional<char> byte;
        try {
            byte = takeStreamByte(-1);
        } catch (const Failure&) {
            // A last line without LF still counts; the next read fails.
            if (!any) throw;
            break;
        }
        if (!byte) continue;
        any = true;
        if (*byte == '\n') break;
        bytes += *byte;
    }
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    Text text = streamTextToCp437(bytes);
    if (text.size() > LineEditor::maxLength) text.resize(LineEditor::maxLength);
    // Echoed as if it had been typed, so the screen reads the same.
    for (char c : text) screen_.writeAtCursor(c);
    screen_.newLine();
    flushScreen();
    return text;
}

Text HostPlatform::doInputLine(const Text& prompt) {
    screen_.print(prompt, false);
    flushScreen();
    return inputIsTerminal_ ? inputTerminalLine() : inputStreamLine();
}

void HostPlatform::doOpenFile(const Text& name, int channel, FileMode mode) { files_.open(name, channel, mode); }

bool HostPlatform::doAtEnd(int channel) { return files_.atEnd(channel); }

Text HostPlatform::doReadChannelLine(int channel) { return files_.readLine(channel); }

void HostPlatform::doWriteChannelLine(int channel, const Text& text) { files_.writeLine(channel, text); }

void HostPlatform::doCloseChannel(int channel) { files_.close(channel); }

void HostPlatform::doDeleteFile(const Text& name) { files_.remove(name); }

std::optional<std::pair<int, int>> HostPlatform::queryTerminalCursor() {
    // A terminal that did not answer once will not answer later either;
    // it is not made to cost every command a wait.
    if (!terminalReportsCursor_) return std::nullopt;
    writeScreen(options_.outputFd, "\x1b[6n");
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (auto report = takeCursorReport(pending_)) return report;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (elapsed >= cursorReportWaitMilliseconds ||
            readTerminal(static_cast<int>(cursorReportWaitMilliseconds - elapsed)) == ReadResult::ended) {
            terminalReportsCursor_ = false;
            return std::nullopt;
        }
    }
}

int HostPlatform::doRunCommandLine(const Text& commandLine, bool interruptible) {
    if (std::optional<AheadResult> ahead = interruptible ? takeAhead(commandLine) : std::nullopt) {
        // What the command printed goes to the screen now, as if it printed it now.
        screen_.prepareForChild();
        flushScreen();
        // The terminal treats the bytes as it treats a child's: in the child's mode, where Ctrl-C is a
        // signal to every command still running ahead, and one the tool notes.
        struct sigaction ignore {
        }, noted{}, oldInterrupt{}, oldQuit{};
        if (inputIsTerminal_) {
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            noted.sa_handler = noteInterrupt;
            sigemptyset(&noted.sa_mask);
            interruptNoted = 0;
            sigaction(SIGINT, ignoredAtStart(SIGINT) ? &ignore : &noted, &oldInterrupt);
            sigaction(SIGQUIT, &ignore, &oldQuit);
            terminal::enterChildMode();
        }
        static_cast<void>(writeAll(options_.outputFd, ahead->output));
        if (!ahead->errors.empty()) static_cast<void>(writeAll(STDERR_FILENO, ahead->errors));
        if (inputIsTerminal_) {
            terminal::resumeRawMode();
            sigaction(SIGINT, &oldInterrupt, nullptr);
            sigaction(SIGQUIT, &oldQuit, nullptr);
            if (interruptNoted) noteAheadInterrupt(false);
        }
        if (screen_.ansi() && screen_.setUp()) {
            std::optional<std::pair<int, int>> cursor;
            if (inputIsTerminal_ && isatty(options_.outputFd) == 1) cursor = queryTerminalCursor();
            screen_.resync(cursor);
            flushScreen();
        }
        if (ahead->interrupted) throw stopRequest(ahead->status);
        return ahead->status;
    }
    // Typed while the tool itself worked between two commands, Ctrl-C waits
    // in the terminal's input: it stops the batch before the next command.
    if (interruptible && interruptTyped()) throw stopRequest(-1);
    char** env = environment();
    std::string program = comspecFrom(env).value_or(bundledInterpreter(options_.argv0.c_str()));
    std::string text = cp437ToUtf8(commandLine, false);
    std::vector<std::string> childEnv = childEnvironment(env, clock_.offset(), runListingDescriptor());

    screen_.prepareForChild();
    flushScreen();
    if (inputIsTerminal_) terminal::enterChildMode();
    // Ctrl-C at the terminal is for the child now: it ends the child, and
    // when the command may be interrupted, the tool notes it and stops once
    // the child has ended. The quit key is the child's alone. Ignored at the
    // tool's start, Ctrl-C is ignored by the tool and the child alike.
    struct sigaction ignore {
    }, noted{}, oldInterrupt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    noted.sa_handler = noteInterrupt;
    sigemptyset(&noted.sa_mask);
    interruptNoted = 0;
    sigaction(SIGINT, interruptible && !ignoredAtStart(SIGINT) ? &noted : &ignore, &oldInterrupt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    auto afterChild = [&] {
        // Raw again first: a Ctrl-C from now on is a key, never a signal that
        // could end the tool halfway through the stop of its batch.
        if (inputIsTerminal_) terminal::resumeRawMode();
        sigaction(SIGINT, &oldInterrupt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        // The child's output has moved the terminal's cursor: the model
        // goes on where the terminal says it is.
        if (screen_.ansi() && screen_.setUp()) {
            std::optional<std::pair<int, int>> cursor;
            if (inputIsTerminal_ && isatty(options_.outputFd) == 1) cursor = queryTerminalCursor();
            screen_.resync(cursor);
            flushScreen();
        }
    };
    int waitStatus = 0;
    try {
        waitStatus = runInterpreter(program, text, childEnv, options_.inputFd, options_.outputFd);
    } catch (...) {
        afterChild();
        throw;
    }
    afterChild();
    const int status = exitStatusOf(waitStatus);
    if (interruptible && (interruptNoted || terminal::endingSignal() != 0)) throw stopRequest(status);
    // A command the run cannot go on without most often fails for want of
    // a folder the files of the run may be made in: said as the host would.
    if (!interruptible && status != 0 && ::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0) {
        int error = errno;
        std::string folder = ".";
        if (char* here = ::getcwd(nullptr, 0)) {
            folder = here;
            ::free(here);
        }
        throw Failure(commandErrorNumber(status),
                      "can't write in the folder " + printableHost(folder) + ": " + std::strerror(error));
    }
    return status;
}

void HostPlatform::tellUser(const std::string& line) { static_cast<void>(writeAll(STDERR_FILENO, line + "\n")); }

int HostPlatform::runListingDescriptor() {
    if (listingFd_ < 0) {
        // The run's listing: what the listing command shows is what the
        // names mean to every command after it, and it dies with the run.
        int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        listingFd_ = folder >= 0 ? createRunListing(folder) : -1;
        int error = errno;
        if (folder >= 0) ::close(folder);
        if (listingFd_ < 0)
            throw Failure(errorNumberFromErrno(error, false),
                          std::string("can't make the run's listing: ") + std::strerror(error));
    }
    return listingFd_;
}

bool HostPlatform::interruptTyped() {
    if (terminal::endingSignal() != 0) return true;
    if (!inputIsTerminal_) return false;
    while (readTerminal(0) == ReadResult::data) {}
    const std::size_t at = pending_.find(static_cast<char>(interruptByte_));
    if (at == std::string::npos) return false;
    pending_.erase(at, 1);
    return true;
}

namespace {

// The path that leads from one absolute folder to another: ".." for each
// component of from past what they share, then the rest of to.
std::string relativePath(const std::string& from, const std::string& to) {
    auto components = [](const std::string& path) {
        std::vector<std::string> parts;
        for (std::size_t at = 0; at < path.size();) {
            std::size_t next = path.find('/', at);
            if (next == std::string::npos) next = path.size();
            if (next > at) parts.push_back(path.substr(at, next - at));
            at = next + 1;
        }
        return parts;
    };
    std::vector<std::string> a = components(from), b = components(to);
    std::size_t shared = 0;
    while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
    std::string out;
    for (std::size_t i = shared; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
    for (std::size_t i = shared; i < b.size(); ++i) out += (out.empty() ? "" : "/") + b[i];
    return out.empty() ? "." : out;
}

} // namespace

Text HostPlatform::doPathFromStartFolder(const Text& typed) {
    if (options_.startFolder.empty()) return typed;
    // A path in double quotes is one word to the interpreter, and stays one.
    const bool quoted = typed.size() >= 2 && typed.front() == '"' && typed.back() == '"';
    const Text path = quoted ? typed.substr(1, typed.size() - 2) : typed;
    // Absolute paths, DOS drive paths and what is no plain path are taken as typed.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != Text::npos ||
        path.find('"') != Text::npos || path.find('<') != Text::npos || path.find('>') != Text::npos)
        return typed;
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return typed;
    const std::string runFolder = here;
    ::free(here);
    if (runFolder == options_.startFolder) return typed;
    std::optional<std::string> way = utf8ToCp437(relativePath(runFolder, options_.startFolder), Unmappable::refuse);
    if (!way) return typed;
    const Text reached = *way == "." ? path : *way + "/" + path;
    return quoted || reached.find(' ') != Text::npos ? "\"" + reached + "\"" : reached;
}

Text HostPlatform::doReadDate() { return clock_.readDate(); }

Text HostPlatform::doReadTime() { return clock_.readTime(); }

void HostPlatform::doSetDate(const DosDate& date) { clock_.setDate(date); }

void HostPlatform::doSetTime(const DosTime& time) { clock_.setTime(time); }

// The commands leave the flush of the folder they rename in to the tool,
// which flushes it once for all the edits of an archive.
void HostPlatform::doFlushFolder() {
    // An archive done ahead had its renames flushed before its screen was shown; the commands still
    // running ahead are flushed in their turn.
    if (archiveFlushedAhead_) {
        archiveFlushedAhead_ = false;
        return;
    }
    flushFolderIfCommandRan();
}

DosVersion HostPlatform::doDosVersion() { return {6, 22}; }

std::optional<std::string> HostPlatform::listedHostName(const Text& dosName) const {
    if (listingFd_ < 0) return std::nullopt;
    std::optional<ListedFile> listed = RunListing::atDescriptor(listingFd_, runListingVariable).find(dosName);
    if (!listed) return std::nullopt;
    return listed->hostName;
}

void HostPlatform::doPrintListedName(const Text& dosName) {
    if (std::optional<std::string> host = listedHostName(dosName))
        screen_.printHostText(printableHost(*host));
    else
        screen_.print(dosName, false);
    flushScreen();
}

void HostPlatform::doShowProgress(int number, int total, const Text& dosName) {
    // Only a terminal has a title; a file or a pipe gets none of this.
    if (!screen_.ansi()) return;
    flushScreen();
    std::string title = "kestra " + std::to_string(number) + " of " + std::to_string(total) + ": ";
    if (std::optional<std::string> host = listedHostName(dosName)) {
        // Made printable, so that no byte of a name can act on the terminal.
        title += printableHost(*host);
    } else {
        // As glyphs, for the same reason.
        for (char c : cp437ToUtf8(dosName, true))
            if (c != '\0') title += c;
    }
    terminal::showTitle(options_.outputFd, title);
}

Text HostPlatform::doEnterFolder(const Text& folder, bool keepTimes) {
    if (interruptTyped()) throw stopRequest(-1);
    leaveFolder();
    if (startFolderFd_ < 0) {
        startFolderFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (startFolderFd_ < 0) throw Failure(errorNumberFromErrno(errno, false));
    }
    // Entered by descriptor, never by path: a folder swapped for a link since the walk found it is refused.
    FolderWalk::Opened opened;
    if (options_.folders) {
        opened = options_.folders->open(folder);
        if (opened.fd < 0) return opened.refusal;
    } else {
        // Without a walk, the folder is named from where the run started.
        opened.fd = ::openat(startFolderFd_, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (opened.fd < 0) {
            const int error = errno;
            throw Failure(error == ENOENT || error == ENOTDIR ? pathNotFound : errorNumberFromErrno(error, false));
        }
    }
    const int entered = ::fchdir(opened.fd);
    const int enterError = errno;
    ::close(opened.fd);
    if (entered != 0) return std::string("can't enter this folder: ") + std::strerror(enterError);
    // The listing reads the folder and the work files are made in it: a folder that allows neither is left
    // as it was, before anything in it is touched.
    const int listable = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listable < 0) return std::string("can't list this folder: ") + std::strerror(errno);
    ::close(listable);
    if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0)
        return std::string("can't write in this folder: ") + std::strerror(errno);
    if (keepTimes) {
        struct stat found {};
        if (::stat(".", &found) != 0) throw Failure(errorNumberFromErrno(errno, false));
        keptFolderTimes_ = std::array<timespec, 2>{found.st_atim, found.st_mtim};
    }
    folderChanged_ = false;
    folderLock_ = std::make_unique<FolderLock>(".");
    if (folderLock_->heldElsewhere()) {
        // A user's or a process's name that the code page cannot hold is shown in part.
        const Text holder = utf8ToCp437(folderLock_->holder(), Unmappable::question).value_or(Text());
        folderLock_.reset();
        keptFolderTimes_.reset();
        return "another run is working in this folder" + (holder.empty() ? Text() : ", held by " + holder) +
               "; left as it was";
    }
    // The folder's own listing and clock: nothing of the last folder's run carries over.
    if (listingFd_ >= 0) ::close(listingFd_);
    listingFd_ = -1;
    clock_ = HostClock(options_.now);
    return "";
}

void HostPlatform::leaveFolder() noexcept {
    abandonAhead();
    folderJobs_ = 0;
    flushFolderIfCommandRan();
    // The work files came and went, and no archive changed: the folder shows the times it had.
    if (keptFolderTimes_ && !folderChanged_) static_cast<void>(::utimensat(AT_FDCWD, ".", keptFolderTimes_->data(), 0));
    keptFolderTimes_.reset();
    folderChanged_ = false;
    folderLock_.reset();
}

void HostPlatform::doEndRun() {
    for (int channel = 1; channel <= HostFiles::channelCount; ++channel) files_.close(channel);
    flushFolderIfCommandRan();
    leaveFolder();
    restoreConsole();
}

std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0, std::string startFolder, int jobs) {
    HostOptions options;
    options.jobs = jobs;
    options.argv0 = argv0 != nullptr ? argv0 : "";
    options.startFolder = std::move(startFolder);
    options.installSignalHandlers = true;
    return std::make_unique<HostPlatform>(std::move(options));
}

} // namespace kestra
