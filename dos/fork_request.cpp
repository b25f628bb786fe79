/*
 * Packs a run to fork into one flat message of text parts and takes it apart again. The decoder
 * reads the parts in the order the encoder writes them, so a change to one side needs the same
 * change to the other. It gives up at the first part that does not fit, and a partly read request
 * is never returned.
 */
#include "dos/fork_request.h"

#include <charconv>

namespace kestra {
namespace {

// Each part of a request is a string ended by a NUL byte: the count of numbers and the numbers, the count of
// arguments and the arguments, then every entry of the environment up to the end.
void put(std::string& message, std::string_view part) {
    // A part must hold no NUL of its own, or the reader would split it in two and take every later
    // part for its neighbour.
    message += part;
    message += '\0';
}

class Parts {
public:
    explicit Parts(std::string_view message) : rest_(message) {}
    bool atEnd() const { return rest_.empty(); }
    std::optional<std::string_view> next() {
        const std::size_t end = rest_.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view part = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return part;
    }
    std::optional<long> number() {
        const auto part = next();
        long value = 0;
        if (!part || part->empty()) return std::nullopt;
        const auto [end, error] = std::from_chars(part->data(), part->data() + part->size(), value);
        // The number must fill the part: "12x" stops at the x and is refused.
        if (error != std::errc() || end != part->data() + part->size()) return std::nullopt;
        return value;
    }

private:
    std::string_view rest_;
};

} // namespace

std::string encodeForkRequest(const ForkRequest& request) {
    std::string message;
    put(message, std::to_string(request.numbers.size()));
    for (int number : request.numbers) put(message, std::to_string(number));
    put(message, std::to_string(request.arguments.size()));
    for (const std::string& argument : request.arguments) put(message, argument);
    for (const std::string& entry : request.environment) put(message, entry);
    return message;
}

std::optional<ForkRequest> decodeForkRequest(std::string_view message) {
    Parts parts(message);
    ForkRequest request;
    const auto numbers = parts.number();
    // Each number takes at least one byte, so a count above the message's size cannot be true;
    // refusing it here bounds the loop.
    if (!numbers || *numbers < 0 || static_cast<std::size_t>(*numbers) > message.size()) return std::nullopt;
    for (long n = 0; n < *numbers; ++n) {
        const auto number = parts.number();
        // The range runs from -2, the gate, up to 1048576, which also keeps the cast to int in
        // range.
        if (!number || *number < forkRequestGate || *number > 1 << 20) return std::nullopt;
        request.numbers.push_back(static_cast<int>(*number));
    }
    const auto arguments = parts.number();
    if (!arguments || *arguments < 1 || static_cast<std::size_t>(*arguments) > message.size()) return std::nullopt;
    for (long a = 0; a < *arguments; ++a) {
        const auto argument = parts.next();
        if (!argument) return std::nullopt;
        request.arguments.emplace_back(*argument);
    }
    while (!parts.atEnd()) {
        const auto entry = parts.next();
        if (!entry) return std::nullopt;
        request.environment.emplace_back(*entry);
    }
    return request;
}

} // namespace kestra
