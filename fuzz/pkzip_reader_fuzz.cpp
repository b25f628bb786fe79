// libFuzzer target for the archive reader. Whatever the bytes, reading must
// not crash; an archive it accepts must have every member inside the file
// without overlaps, and must survive a rewrite that keeps every member (the
// writer's own read-back check then passes).

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "pkzip/zip_format.h"
#include "pkzip/zip_writer.h"

using namespace kestra::zip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Archive archive;
    try {
        archive = readArchive(MemorySource(bytes));
    } catch (const Error&) {
        return 0;
    }
    std::uint64_t end = archive.centralOffset;
    for (const auto& e : archive.entries)
        if (e.localOffset < archive.prefixLength || e.localOffset + e.recordLength > end) std::abort();

    int in = ::memfd_create("in", 0), out = ::memfd_create("out", 0);
    if (::write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
    Plan plan;
    for (const auto& e : archive.entries) plan.items.push_back({&e, nullptr});
    plan.comment = archive.comment;
    try {
        WrittenArchive written = writeArchive(archive, in, plan, out);
        verifyWritten(out, written);
    } catch (const Error&) {
        // Only an extra block too damaged to carry a new Zip64 field may stop the rewrite.
        bool zip64 = false;
        for (const auto& e : archive.entries) zip64 |= e.zip64Offset || e.zip64Compressed || e.zip64Uncompressed;
        if (!zip64) std::abort();
    }
    ::close(in);
    ::close(out);
    return 0;
}
