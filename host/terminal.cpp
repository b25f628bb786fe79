#include "host/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "dos/posix_io.h"

namespace kestra::terminal {
namespace {

// Everything the restore needs sits in plain static storage, prepared
// before any signal can want it, so that the handler only reads it.
struct State {
    volatile std::sig_atomic_t modeChanged = 0;
    volatile std::sig_atomic_t screenSetUp = 0;
    // A stop (Ctrl-Z in a child's mode, kill -TSTP) and the continue after
    // it happened: the screen is to be shown again.
    volatile std::sig_atomic_t resumed = 0;
    // The mode the process is in: raw (false) or a child's (true).
    volatile std::sig_atomic_t inChildMode = 0;
    // The stop handler is installed.
    volatile std::sig_atomic_t handlesStops = 0;
    // A title is pushed on the terminal's title stack and shown; the restore pops it.
    volatile std::sig_atomic_t titlePushed = 0;
    int inputFd = -1;
    int outputFd = -1;
    // The sequence that shows the title, for showing it again after a continue.
    char titleBytes[512] = {};
    std::size_t titleLength = 0;
    termios saved{};
    termios raw{};
    termios child{};
    bool haveSaved = false;
    // Called first by the handler of a signal that ends the process.
    BeforeSignalEnd beforeEnd = nullptr;
    // A signal that ends the process is being handled.
    volatile std::sig_atomic_t ending = 0;
    // SIGTERM and SIGHUP stop the run rather than end the process at once.
    volatile std::sig_atomic_t deferring = 0;
    // The first SIGTERM or SIGHUP that came while deferring; 0 while none.
    volatile std::sig_atomic_t noted = 0;
    // Called with a signal noted while deferring.
    BeforeSignalEnd onNoted = nullptr;
};
State state;

// CAN first: it ends an escape sequence that a signal may have cut in two,
// so the rest is read as meant. The scroll region reset homes the cursor,
// hence the save and restore of the cursor around it.
constexpr char restoreBytes[] =
    "\x18\x1b[0m\x1b"
    "7\x1b[r\x1b"
    "8\x1b[?7h\x1b[?25h";
// xterm's window operations: push the title on the title stack, pop it back.
// CAN first again: a title cut in two by a signal is cancelled, not shown.
constexpr std::string_view pushTitleBytes = "\x1b[22;2t";
constexpr std::string_view popTitleBytes = "\x18\x1b[23;2t";

constexpr int fatalSignals[] = {SIGTERM, SIGHUP, SIGINT,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGSEGV,   SIGBUS,
                                SIGFPE,  SIGILL, SIGABRT, SIGTRAP, SIGSYS,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

void setMode(const termios& mode) {
    while (tcsetattr(state.inputFd, TCSADRAIN, &mode) < 0 && errno == EINTR) {}
}

termios makeRawMode() {
    termios raw = state.saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// The signals that may come while a command runs and are passed on to it
// (see beforeEnd): a second one must still get through.
bool isPassedOn(int signalNumber) { return signalNumber == SIGTERM || signalNumber == SIGHUP; }

// Ends the process by the signal, the terminal restored first.
void endBy(int signalNumber) {
    restore();
    // The signal raised again takes its default action: at once for a
    // signal handled with SA_NODEFER, else once this handler returns (it
    // was installed with SA_RESETHAND).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signalNumber, &fallback, nullptr);
    raise(signalNumber);
}

void onFatalSignal(int signalNumber) {
    int savedErrno = errno;
    // The first one is the run's to stop on; a second one, while that stop is under way, ends it at once.
    if (isPassedOn(signalNumber) && state.deferring && !state.noted && !state.ending) {
        state.noted = signalNumber;
        if (state.onNoted != nullptr) state.onNoted(signalNumber);
        errno = savedErrno;
        return;
    }
    if (!state.ending) {
        state.ending = 1;
        // After one noted, the commands have had the signal once and are still not done: they are told
        // again, and not waited for a second time.
        if (state.noted && state.onNoted != nullptr)
            state.onNoted(signalNumber);
        else if (!state.noted && state.beforeEnd != nullptr)
            state.beforeEnd(signalNumber);
    }
    endBy(signalNumber);
    errno = savedErrno;
}

void installStopHandler();

void pushAndShowTitle() {
    writeAll(state.outputFd, pushTitleBytes);
    writeAll(state.outputFd, std::string_view(state.titleBytes, state.titleLength));
}

// A stop gives the terminal back as it was found, as the shell that takes
// over expects; the continue takes the tool's mode again and has the screen
// and the title shown anew.
void onStop(int) {
    int savedErrno = errno;
    bool hadMode = state.modeChanged != 0;
    bool hadScreen = state.screenSetUp != 0;
    bool hadTitle = state.titlePushed != 0;
    restore();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
    raise(SIGTSTP);
    // Here the process has been continued.
    installStopHandler();
    if (hadMode) {
        state.modeChanged = 1;
        setMode(state.inChildMode ? state.child : state.raw);
    }
    if (hadScreen) {
        state.screenSetUp = 1;
        state.resumed = 1;
    }
    if (hadTitle) {
        state.titlePushed = 1;
        pushAndShowTitle();
    }
    errno = savedErrno;
}

void installStopHandler() {
    struct sigaction handler {};
    handler.sa_handler = onStop;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGTSTP, &handler, nullptr);
    state.handlesStops = 1;
}

} // namespace

bool enterRawMode(int inputFd) {
    if (!isatty(inputFd)) return false;
    termios found{};
    if (tcgetattr(inputFd, &found) < 0) return false;
    state.inputFd = inputFd;
    state.saved = found;
    state.raw = makeRawMode();
    state.child = state.saved;
    state.child.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    state.haveSaved = true;
    state.inChildMode = 0;
    state.modeChanged = 1;
    setMode(state.raw);
    return true;
}

void resumeRawMode() {
    if (!state.haveSaved) return;
    state.inChildMode = 0;
    state.modeChanged = 1;
    setMode(state.raw);
}

void enterChildMode() {
    if (!state.haveSaved) return;
    state.inChildMode = 1;
    state.modeChanged = 1;
    setMode(state.child);
}

bool takeResumed() {
    if (!state.resumed) return false;
    state.resumed = 0;
    return true;
}

unsigned char quitByte() {
    if (!state.haveSaved || state.saved.c_cc[VQUIT] == _POSIX_VDISABLE) return 0x1C;
    return state.saved.c_cc[VQUIT];
}

unsigned char interruptByte() {
    if (!state.haveSaved || state.saved.c_cc[VINTR] == _POSIX_VDISABLE) return 0x03;
    return state.saved.c_cc[VINTR];
}

std::optional<unsigned char> suspendByte() {
    if (!state.haveSaved || state.saved.c_cc[VSUSP] == _POSIX_VDISABLE) return std::nullopt;
    return state.saved.c_cc[VSUSP];
}

void suspend() {
    // Unhandled, the stop would leave the terminal raw behind it.
    if (state.handlesStops) raise(SIGTSTP);
}

void noteScreenSetUp(int outputFd) {
    state.outputFd = outputFd;
    state.screenSetUp = 1;
}

void showTitle(int outputFd, std::string_view title) {
    // The stop handler shows the title again after a continue: it must
    // never find half of one.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &old);
    constexpr std::string_view start = "\x1b]2;", end = "\x07";
    std::size_t room = sizeof state.titleBytes - start.size() - end.size();
    if (title.size() > room) {
        // Cut before a character, never inside one.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
        title = title.substr(0, cut);
    }
    std::size_t length = 0;
    for (std::string_view part : {start, title, end}) {
        for (char c : part) state.titleBytes[length++] = c;
    }
    state.titleLength = length;
    state.outputFd = outputFd;
    // Noted before the push is on the terminal, so that a signal in
    // between pops rather than leaves a pushed title behind.
    if (!state.titlePushed) {
        state.titlePushed = 1;
        writeAll(outputFd, pushTitleBytes);
    }
    writeAll(outputFd, std::string_view(state.titleBytes, state.titleLength));
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void restore() noexcept {
    if (state.screenSetUp) {
        state.screenSetUp = 0;
        // writeAll only writes, so it is safe in a signal handler.
        writeAll(state.outputFd, std::string_view(restoreBytes, sizeof restoreBytes - 1));
    }
    if (state.titlePushed) {
        state.titlePushed = 0;
        writeAll(state.outputFd, popTitleBytes);
    }
    if (state.modeChanged) {
        state.modeChanged = 0;
        setMode(state.saved);
    }
}

void installSignalHandlers(BeforeSignalEnd beforeEnd) {
    state.beforeEnd = beforeEnd;
    // The screen cannot fail on DOS: output that a closed pipe or a vanished
    // terminal cannot take is dropped, and the batch goes on.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    // A stop ignored at start (no job control) stays ignored.
    if (sigaction(SIGTSTP, nullptr, &stop) == 0 && ((stop.sa_flags & SA_SIGINFO) || stop.sa_handler != SIG_IGN))
        installStopHandler();
    for (int signalNumber : fatalSignals) {
        struct sigaction old {};
        if (sigaction(signalNumber, nullptr, &old) < 0) continue;
        // Ignored at start (nohup, a parent's choice): stays ignored.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = onFatalSignal;
        sigemptyset(&handler.sa_mask);
        // A signal passed on to a running command waits for it; the same
        // signal again must reach this handler then, not wait behind it.
        handler.sa_flags = isPassedOn(signalNumber) ? SA_NODEFER : SA_RESETHAND;
        sigaction(signalNumber, &handler, nullptr);
    }
}

void deferEndingSignals(BeforeSignalEnd onNoted) {
    sigset_t ending, saved;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, &saved);
    state.onNoted = onNoted;
    state.deferring = 1;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int endingSignal() { return static_cast<int>(state.noted); }

void endByNotedSignal() {
    if (state.noted == 0) return;
    state.ending = 1;
    const int signalNumber = static_cast<int>(state.noted);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, signalNumber);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    endBy(signalNumber);
}

const char* restoreSequence() { return restoreBytes; }

std::string_view popTitleSequence() { return popTitleBytes; }

} // namespace kestra::terminal
