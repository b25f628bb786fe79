#include "pkzip/fork_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dos/fork_request.h"

namespace kestra::pkzip {
namespace {

// The environment of the run this process became, once it has one (see prepareRun).
std::vector<std::string>* runEnvironment = nullptr;
std::vector<char*>* runEnvironmentPointers = nullptr;

// The signals kestra gives its commands in their default form unless they were ignored at its start: the
// server has them as kestra's start of it left them, and each run gets them back so.
constexpr int signalsForRuns[] = {SIGINT, SIGQUIT, SIGPIPE};
// More than a run is ever sent: an archiver run's statuses, its standard three, its folder, two per operation.
constexpr int maxDescriptors = 64;

bool sendReply(int socketFd, const ForkReply& reply) {
    for (;;) {
        if (::send(socketFd, &reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply)) return true;
        if (errno != EINTR) return false;
    }
}

// One request and its descriptors; nullopt once kestra's end is closed (or the socket fails).
struct Received {
    std::string message;
    std::vector<int> fds;
};
std::optional<Received> receive(int socketFd) {
    Received received;
    // Read at once, no peek first: the spares wait side by side, and each message goes to one of them.
    received.message.resize(maxForkRequestBytes);
    iovec part{received.message.data(), received.message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors)];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(socketFd, &header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {}
    if (got <= 0) return std::nullopt;
    received.message.resize(static_cast<std::size_t>(got));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const int*>(CMSG_DATA(c));
        received.fds.insert(received.fds.end(), data, data + count);
    }
    // Descriptors cut off for want of room would leave the run without some of its own.
    if (header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) received.message.clear();
    return received;
}

// In the new run, before it is let go: its descriptors under their numbers, its folder, its environment and
// signals, the server's gate moved out of their way, kestra's gate in goFd. Returns 0 or the error that keeps
// it from starting.
int prepareRun(const ForkRequest& request, const std::vector<int>& fds, int& goFd,
               const struct sigaction (&startDispositions)[std::size(signalsForRuns)]) {
    for (std::size_t s = 0; s < std::size(signalsForRuns); ++s)
        ::sigaction(signalsForRuns[s], &startDispositions[s], nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // One that stands on another's number is moved off the numbers wanted first, so that placing one never
    // closes another still to be placed; no more are taken than that, for a kestra near its descriptor limit.
    const std::vector<int>& wanted = request.numbers;
    const auto isWanted = [&](int fd) { return std::find(wanted.begin(), wanted.end(), fd) != wanted.end(); };
    std::vector<int> placed = fds;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        if (placed[i] == wanted[i] || !isWanted(placed[i])) continue;
        std::vector<int> tried;
        int moved;
        while ((moved = ::fcntl(placed[i], F_DUPFD_CLOEXEC, 0)) >= 0 && isWanted(moved)) tried.push_back(moved);
        const int error = errno;
        for (int fd : tried) ::close(fd);
        if (moved < 0) return error;
        ::close(placed[i]);
        placed[i] = moved;
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const int number = wanted[i];
        if (number == forkRequestGate) {
            goFd = placed[i];
            continue;
        }
        if (number == forkRequestFolder) {
            if (::fchdir(placed[i]) != 0) return errno;
        } else if (placed[i] == number) {
            // Already in place: open across the run's whole life, as an inherited one.
            if (::fcntl(number, F_SETFD, 0) != 0) return errno;
            continue;
        } else if (::dup2(placed[i], number) < 0) {
            return errno;
        }
        ::close(placed[i]);
    }
    if (goFd < 0) return EINVAL;
    // The run's own copy, never freed: it ends with the run. Held by the file's own pointers as well as by
    // environ, so that a leak check at the run's end finds it reachable.
    runEnvironment = new std::vector<std::string>(request.environment);
    runEnvironmentPointers = new std::vector<char*>();
    for (std::string& entry : *runEnvironment) runEnvironmentPointers->push_back(entry.data());
    runEnvironmentPointers->push_back(nullptr);
    environ = runEnvironmentPointers->data();
    ::tzset();
    return 0;
}

// A spare run, forked ahead as kestra's own child: it takes the next request from the socket, tells the server
// through takenFd (which then forks the next spare), answers kestra with its own number and becomes that run.
[[noreturn]] void spareRun(int socketFd, int takenFd,
                           const struct sigaction (&startDispositions)[std::size(signalsForRuns)],
                           const std::function<int(const std::vector<std::string>&)>& run) {
    // Waiting, it ends with kestra as the server does; once it runs, it is a run as a started one is.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::optional<Received> received = receive(socketFd);
    // Kestra waits for nothing but the number: the answer goes first, the run's preparing comes after it.
    const bool answered = received && sendReply(socketFd, {static_cast<int>(::getpid()), 0});
    // The server may be gone: this run is kestra's all the same.
    const char taken = received ? 1 : 0;
    static_cast<void>(::write(takenFd, &taken, 1));
    if (!answered) ::_exit(received ? 127 : 0);
    ::close(takenFd);
    ::close(socketFd);
    ::prctl(PR_SET_PDEATHSIG, 0);
    const std::optional<ForkRequest> request = decodeForkRequest(received->message);
    int goFd = -1;
    // What cannot be prepared (a request of another version, a descriptor that cannot be placed) ends the run
    // with the status of a program that could not start, having done nothing.
    if (!request || request->numbers.size() != received->fds.size() ||
        prepareRun(*request, received->fds, goFd, startDispositions) != 0)
        ::_exit(127);
    // It waits at kestra's gate until kestra has its number: a run whose answer was lost on the way does not
    // go on beside the one kestra then starts itself.
    char go = 0;
    ssize_t got;
    while ((got = ::read(goFd, &go, 1)) < 0 && errno == EINTR) {}
    if (got != 1) ::_exit(127);
    ::close(goFd);
    std::exit(run({request->arguments.begin() + 1, request->arguments.end()}));
}

} // namespace

int serveForks(int socketFd, int spares, const std::function<int(const std::vector<std::string>&)>& run) {
    // Ends with kestra, whatever ends it; a kestra gone before this took effect has closed its end already.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // What kestra left open (the listing of its first folder) is not the runs': each is sent its own.
    if (socketFd > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(socketFd) - 1, 0);
    ::close_range(static_cast<unsigned>(socketFd) + 1, ~0U, 0);
    // Told apart from its runs in a listing of processes; each run takes back the name it was started under.
    char runName[16] = {};
    ::prctl(PR_GET_NAME, runName);
    ::prctl(PR_SET_NAME, "pkzip-server");
    struct sigaction startDispositions[std::size(signalsForRuns)] = {};
    for (std::size_t s = 0; s < std::size(signalsForRuns); ++s)
        ::sigaction(signalsForRuns[s], nullptr, &startDispositions[s]);
    // In kestra's process group, the server hears the terminal's keys too: kestra decides what they end.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Spares wait for the next requests, each forked ahead, so that no fork is on kestra's way to a run: a
    // new one for each taken, until one finds kestra's end closed.
    int taken[2];
    if (::pipe2(taken, O_CLOEXEC) != 0) return 1;
    for (int forks = spares;; forks = 1) {
        for (; forks > 0; --forks) {
            // A fork whose parent is kestra: kestra waits for it, signals it and counts it as a program it
            // started.
            const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, nullptr, nullptr, 0);
            if (pid < 0) return 1;
            if (pid == 0) {
                ::close(taken[0]);
                ::prctl(PR_SET_NAME, runName);
                spareRun(socketFd, taken[1], startDispositions, run);
            }
            if (!sendReply(socketFd, {static_cast<int>(pid), 0, 1})) return 0;
        }
        char took = 0;
        ssize_t got;
        while ((got = ::read(taken[0], &took, 1)) < 0 && errno == EINTR) {}
        if (got != 1 || took == 0) return 0;
    }
}

} // namespace kestra::pkzip
