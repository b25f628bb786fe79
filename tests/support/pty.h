#pragma once
// A pseudo-terminal for the host platform's tests: the test plays the
// terminal at the master side, a reader thread collects what the program
// writes and answers cursor position queries the way a terminal does.

#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace kestra::hosttest {

class PtyTerminal {
public:
    PtyTerminal() {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) < 0) throw std::runtime_error("openpty failed");
        tcgetattr(slave_, &initial_);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~PtyTerminal() {
        stop_ = true;
        reader_.join();
        close(slave_);
        close(master_);
    }
    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    // The program's side of the terminal.
    int slave() const { return slave_; }
    // The terminal's mode as it was when the pty was made.
    const termios& initialMode() const { return initial_; }
    termios currentMode() const {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode;
    }
    // Types bytes at the keyboard.
    void type(const std::string& bytes) const {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("typing failed");
    }
    // Everything the program wrote so far.
    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Waits until the output holds text; false after the time limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The 1-based position reported for the next cursor query.
    void setCursorReport(int row, int column) {
        report_ = "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "R";
    }

private:
    void readLoop() {
        std::size_t answered = 0;
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                for (auto at = output_.find("\x1b[6n", answered); at != std::string::npos;
                     at = output_.find("\x1b[6n", answered)) {
                    answered = at + 4;
                    answer += report_;
                }
            }
            if (!answer.empty()) type(answer);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    termios initial_{};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string output_;
    std::string report_ = "\x1b[1;1R";
};

// True when two terminal modes agree in every flag and the read settings.
inline bool sameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] && a.c_cc[VINTR] == b.c_cc[VINTR] &&
           a.c_cc[VQUIT] == b.c_cc[VQUIT];
}

} // namespace kestra::hosttest
