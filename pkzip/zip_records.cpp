/*
 * Splits an extra block into its fields by walking from one four-byte id and length header to the
 * next.
 */
#include "pkzip/zip_records.h"

#include "pkzip/byte_order.h"

namespace kestra::zip {

bool parseExtra(std::string_view extra, std::vector<ExtraField>& fields) {
    fields.clear();
    std::size_t at = 0;
    while (at < extra.size()) {
        if (extra.size() - at < 4) return false;
        auto field = reinterpret_cast<const unsigned char*>(extra.data() + at);
        std::uint16_t id = get16(field);
        std::size_t length = get16(field + 2);
        // At least 4 bytes remain here, so the subtraction cannot wrap; in a 10-byte block, a
        // first field claiming 7 fails, as 6 < 7.
        if (extra.size() - at - 4 < length) return false;
        // The data is a view, so the block's bytes must outlive fields.
        fields.push_back({id, extra.substr(at + 4, length)});
        at += 4 + length;
    }
    return true;
}

} // namespace kestra::zip
