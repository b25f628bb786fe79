#pragma once
// Writing an archive as raw ranges of an old one plus newly deflated members,
// and checking what was written before it may replace anything.

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pkzip/zip_format.h"

namespace kestra::zip {

// A file to add, already opened and examined.
struct NewMember {
    std::string name;  // the stored name: the file's base name, as the host spells it
    std::string shown; // the file as messages name it: the path given, made printable
    int fd = -1;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    mode_t mode = 0;
};

// One member of the new archive: an entry of the old one, copied as it is, or a new member.
struct PlanItem {
    const Entry* kept = nullptr;
    const NewMember* added = nullptr;
};

// The new archive: its members in order and its comment.
struct Plan {
    std::vector<PlanItem> items;
    std::string comment;
};

// The DOS date and time (local time, two-second steps) of a host time,
// clamped to the years 1980-2107 that the format can hold.
struct DosDateTime {
    std::uint16_t date;
    std::uint16_t time;
};
DosDateTime toDosDateTime(std::time_t t);

// A new member as written: the file it came from, its place among the new
// archive's members, where its data starts, and the bytes read from the file.
struct WrittenMember {
    const NewMember* member = nullptr;
    std::size_t index = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t uncompressedSize = 0;
};

// What was written, for its check and for the messages: the new archive's
// layout, its directory's checksum and its new members. The directory itself
// is not held: it went out as it was assembled.
struct WrittenArchive {
    std::uint64_t fileSize = 0;
    std::uint64_t prefixLength = 0;
    std::uint64_t centralOffset = 0;
    std::uint64_t centralSize = 0;
    std::uint64_t entryCount = 0;
    // The CRC-32 of the directory's bytes as written.
    std::uint32_t centralChecksum = 0;
    std::string comment;
    std::vector<WrittenMember> added;
};

// Writes the planned archive into the empty file outFd: the old archive's
// prefix and kept records as raw ranges of sourceFd (ignored when the plan
// keeps nothing), then the new members, the directory and the end records.
// Throws Error: exit code 4 for a failed write, 3 for a failed read of the
// old archive, 2 for a file to add that can't be read.
WrittenArchive writeArchive(const Archive& source, int sourceFd, const Plan& plan, int outFd);

// Reads the written file's directory back and checks it against what was
// written (the same bytes, the records one after another where they were
// put), then inflates each new member to prove its checksum; throws Error
// with exit code 4 on any difference. Needs nothing of the old archive, which
// may be let go before.
void verifyWritten(int outFd, const WrittenArchive& written);

} // namespace kestra::zip
