// The keyboard: keys read from a terminal in raw mode or from a stream, and the lines typed at a prompt.

#include "host/host_platform.h"

#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "host/line_editor.h"
#include "host/terminal.h"

namespace kestra {
namespace {

// How long the rest of an escape sequence may take to arrive before the
// bytes so far are taken as they are (a lone ESC is the Escape key).
constexpr int escapeWaitMilliseconds = 30;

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

// The CP437 text of bytes that came as UTF-8; characters CP437 cannot hold
// and bytes that are no character are left out, never replaced.
Text streamTextToCp437(std::string_view bytes) { return *utf8ToCp437(bytes, Unmappable::drop); }

} // namespace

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
    if (terminal::endingSignal() != 0) throw stopRequest(Interrupted::noCommandRan);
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
    if (terminal::endingSignal() != 0) throw stopRequest(Interrupted::noCommandRan);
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

bool HostPlatform::interruptTyped() {
    if (terminal::endingSignal() != 0) return true;
    if (!inputIsTerminal_) return false;
    while (readTerminal(0) == ReadResult::data) {}
    const std::size_t at = pending_.find(static_cast<char>(interruptByte_));
    if (at == std::string::npos) return false;
    pending_.erase(at, 1);
    return true;
}

} // namespace kestra
