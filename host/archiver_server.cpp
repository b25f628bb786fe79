#include "host/archiver_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/fork_request.h"
#include "host/command.h"
#include "platform/failure.h"

namespace kestra {

ArchiverServer::ArchiverServer(const std::string& program, const std::vector<std::string>& environment,
                               int spares) noexcept
    : program_(program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    try {
        pid_ = startHelperProgram(
            program, {program, std::string(forkServerOption), std::to_string(ends[1]), std::to_string(spares)},
            environment, {ends[1]});
        socket_ = ends[0];
    } catch (...) {
        ::close(ends[0]);
    }
    ::close(ends[1]);
}

ArchiverServer::~ArchiverServer() { letGo(); }

void ArchiverServer::letGo() noexcept {
    if (socket_ >= 0) {
        // The spares and the server read the end of the requests and end; what they sent meanwhile is read up
        // to the socket's own end, once none of them holds it.
        ::shutdown(socket_, SHUT_WR);
        ForkReply reply;
        ssize_t got;
        while ((got = ::recv(socket_, &reply, sizeof reply, 0)) > 0 || (got < 0 && errno == EINTR))
            if (got == static_cast<ssize_t>(sizeof reply)) {
                try {
                    note(reply);
                } catch (const std::bad_alloc&) {}
            }
        ::close(socket_);
        socket_ = -1;
    }
    if (pid_ > 0)
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    for (const pid_t spare : spares_)
        while (::waitpid(spare, nullptr, 0) < 0 && errno == EINTR) {}
    spares_.clear();
    takenFirst_.clear();
}

void ArchiverServer::note(const ForkReply& reply) {
    if (reply.pid <= 0) return;
    // A spare may answer its request before the server has told of it.
    auto& other = reply.spare ? takenFirst_ : spares_;
    const auto found = std::find(other.begin(), other.end(), reply.pid);
    if (found != other.end()) {
        other.erase(found);
        return;
    }
    (reply.spare ? spares_ : takenFirst_).push_back(reply.pid);
}

pid_t ArchiverServer::start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                            int inputFd, int outputFd, int errorFd, const std::vector<int>& inherited, int folderFd) {
    if (socket_ < 0) return -1;
    int current = -1;
    if (folderFd < 0) {
        // The current folder now, which the server's own may not be.
        current = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (current < 0) throw Failure(errorNumberFromErrno(errno, false));
        folderFd = current;
    }
    // The run begins once it has read a byte from its gate, which is written only when its number is known
    // here: a server lost on the way leaves no run going that is then started again.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        if (current >= 0) ::close(current);
        throw Failure(errorNumberFromErrno(errno, false));
    }
    ForkRequest request{
        {forkRequestFolder, forkRequestGate, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, arguments, environment};
    std::vector<int> fds{folderFd, gate[0], inputFd, outputFd, errorFd};
    for (int fd : inherited) {
        request.numbers.push_back(fd);
        fds.push_back(fd);
    }
    const std::string message = encodeForkRequest(request);
    if (message.size() > maxForkRequestBytes) {
        // Beyond what the server takes: the program is started as it always was.
        if (current >= 0) ::close(current);
        for (int fd : gate) ::close(fd);
        letGo();
        return -1;
    }
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec part{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    ssize_t sent;
    while ((sent = ::sendmsg(socket_, &header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    if (current >= 0) ::close(current);
    ::close(gate[0]);
    ForkReply reply;
    ssize_t got = -1;
    if (sent == static_cast<ssize_t>(message.size())) {
        while (((got = ::recv(socket_, &reply, sizeof reply, 0)) < 0 && errno == EINTR) ||
               (got == static_cast<ssize_t>(sizeof reply) && reply.spare)) {
            if (got > 0) note(reply);
        }
        if (got == static_cast<ssize_t>(sizeof reply) && reply.pid > 0) note(reply);
    }
    if (got == static_cast<ssize_t>(sizeof reply) && reply.pid > 0 && reply.error == 0) {
        // A run that cannot read it has ended already (by a signal), and is waited for as any.
        const char go = 1;
        while (::write(gate[1], &go, 1) < 0 && errno == EINTR) {}
        ::close(gate[1]);
        return reply.pid;
    }
    ::close(gate[1]);
    if (got != static_cast<ssize_t>(sizeof reply) || (reply.pid <= 0 && reply.error == 0)) {
        // Gone, or beyond reach (a request too long for the socket): the program is started as it always was.
        letGo();
        return -1;
    }
    // A run that could not take its folder or descriptors has ended without doing anything; it is ours.
    if (reply.pid > 0)
        while (::waitpid(reply.pid, nullptr, 0) < 0 && errno == EINTR) {}
    throw startFailure(program_, reply.error);
}

} // namespace kestra
