#include "platform/failure.h"

#include <cstdio>
#include <string_view>

namespace kestra {

FailurePlace placeOf(const CallSite& where) {
    // The segment is a hash of the file's base name, so it does not depend
    // on where the tree was built, and the offset is the line number.
    std::string_view file = where.file_name();
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : file) hash = (hash ^ c) * 16777619u;
    return {static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFFu)), static_cast<std::uint16_t>(where.line())};
}

std::string formatPlace(FailurePlace place) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04X:%04X", place.segment, place.offset);
    return buffer;
}

} // namespace kestra
