#pragma once
// The archiver's fork server, which kestra starts once per batch so that each archive's run is a fork of a
// process already loaded instead of a program started anew: the option that starts it, and one request (a
// run to fork) as it travels over the server's socket, its descriptors beside it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestra {

// pkzip's option for its server form, followed by the number of its socket (an AF_UNIX SOCK_SEQPACKET end)
// and how many runs it keeps forked ahead.
inline constexpr std::string_view forkServerOption = "--serve-forks";

// The longest request a server takes; a longer one is not sent (the run is then started as a program).
inline constexpr std::size_t maxForkRequestBytes = 64 * 1024;

// The numbers two descriptors of a request are sent under, in place of a descriptor number of the run's own:
// the folder the run starts in, and the run's gate, from which it reads one byte before it begins (kestra
// writes it once it has the run's number; a gate closed unwritten ends the run before it does anything).
inline constexpr int forkRequestFolder = -1;
inline constexpr int forkRequestGate = -2;

// One run to fork: the descriptors sent with it, in order, each under the number it takes in the run (or
// forkRequestFolder); its argument vector (the first its own name) and its environment.
struct ForkRequest {
    std::vector<int> numbers;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

// The request as one message.
std::string encodeForkRequest(const ForkRequest& request);

// The request a message holds; nullopt for one that is not a request.
std::optional<ForkRequest> decodeForkRequest(std::string_view message);

// What the server's side of the socket sends: the answer to a request (the run's process number, or -1 with
// the error that kept it from starting), or, with spare set, the number of a run forked ahead, which kestra
// waits for at the end unless a request took it.
struct ForkReply {
    int pid = -1;
    int error = 0;
    int spare = 0;
};

} // namespace kestra
