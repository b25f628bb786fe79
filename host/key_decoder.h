#pragma once
// Turns the bytes a terminal sends for one key press into the key text the
// DOS keyboard gives: one CP437 character, or character 0 and a scan code.

#include <cstddef>
#include <optional>
#include <string_view>

#include "dos/text.h"

namespace kestra {

// What the first key press in a run of terminal bytes stands for.
struct DecodedKey {
    enum class Kind {
        // text holds the key text.
        key,
        // The host's break key (the terminal's quit key).
        breakKey,
        // The terminal's suspend key: the process is to stop, as with job control.
        suspendKey,
        // A character that CP437 cannot hold, or bytes that are no character.
        refused,
        // A sequence for a key that DOS has no code for; it is dropped.
        ignored,
        // The bytes begin a sequence that has not fully arrived yet.
        incomplete,
    };
    Kind kind = Kind::incomplete;
    Text text;
    // How many bytes the key took (0 when incomplete).
    std::size_t length = 0;
};

// The terminal's usual quit key, Ctrl-\.
inline constexpr unsigned char defaultQuitByte = 0x1C;
// The terminal's usual suspend key, Ctrl-Z.
inline constexpr unsigned char defaultSuspendByte = 0x1A;

// Decodes the first key in bytes. With moreMayFollow, a prefix of a longer
// sequence is incomplete; without it (the terminal has gone quiet) a lone
// ESC is character 27 and a cut-off sequence is refused or dropped. Without
// a suspend byte (the terminal has none), Ctrl-Z is character 26.
DecodedKey decodeKey(std::string_view bytes, bool moreMayFollow, unsigned char quitByte = defaultQuitByte,
                     std::optional<unsigned char> suspendByte = defaultSuspendByte);

} // namespace kestra
