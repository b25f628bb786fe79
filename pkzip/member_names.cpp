#include "pkzip/member_names.h"

#include <vector>
#include <zlib.h>

#include "dos/cp437.h"
#include "pkzip/byte_order.h"

namespace kestra::zip {

namespace {

// Info-ZIP records a UTF-8 name beside a name it stored raw; the field counts
// only while its checksum still matches the stored name, since a tool that
// renamed the member without knowing the field would leave it stale.
bool unicodePathName(std::string_view name, std::string_view extra, std::string& utf8) {
    std::vector<ExtraField> fields;
    if (!parseExtra(extra, fields)) return false;
    for (const auto& field : fields) {
        if (field.id != unicodePathExtraId || field.data.size() < 5 || field.data[0] != 1) continue;
        auto p = reinterpret_cast<const unsigned char*>(field.data.data());
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
        if (get32(p + 1) != static_cast<std::uint32_t>(crc)) return false;
        utf8.assign(field.data.substr(5));
        return true;
    }
    return false;
}

} // namespace

std::u32string decodeStoredName(const Entry& entry) {
    return decodeStoredName(entry.name(), entry.flags, entry.extra());
}

std::u32string decodeStoredName(std::string_view name, std::uint16_t flags, std::string_view extra) {
    if (flags & utf8NameFlag) return decodeHostText(name);
    std::string utf8;
    if (unicodePathName(name, extra, utf8)) return decodeHostText(utf8);
    std::u32string out;
    out.reserve(name.size());
    for (unsigned char byte : name) out.push_back(cp437CodePoint(byte, false));
    return out;
}

char32_t foldCase(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x100 && c <= 0x137) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c | 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

bool sameNameIgnoringCase(std::u32string_view a, std::u32string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldCase(a[i]) != foldCase(b[i])) return false;
    return true;
}

bool wildcardMatch(std::u32string_view pattern, std::u32string_view name) {
    // Greedy matching with one backtrack point: on a mismatch only the most
    // recent "*" needs to take one more character, which keeps the match
    // linear-times-pattern instead of exponential on names like "*a*a*a*b".
    std::size_t p = 0, n = 0;
    std::size_t starP = std::u32string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == U'?' || foldCase(pattern[p]) == foldCase(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::u32string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

} // namespace kestra::zip
