#include "pkzip/zip_format.h"

#include "pkzip/member_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestra::zip {

const unsigned char* ByteCursor::take(std::size_t length) {
    if (left() < length) damaged("a record ends early");
    const unsigned char* at = at_;
    at_ += length;
    return at;
}

LocalHeader parseLocalHeader(const void* bytes) {
    ByteCursor h(bytes, localHeaderSize);
    LocalHeader header;
    header.signature = h.u32();
    header.versionNeeded = h.u16();
    header.flags = h.u16();
    header.method = h.u16();
    header.dosTime = h.u16();
    header.dosDate = h.u16();
    header.crc = h.u32();
    header.compressedSize = h.u32();
    header.uncompressedSize = h.u32();
    header.nameLength = h.u16();
    header.extraLength = h.u16();
    return header;
}

CentralHeader parseCentralHeader(const void* bytes) {
    ByteCursor h(bytes, centralHeaderSize);
    CentralHeader header;
    header.signature = h.u32();
    header.versionMadeBy = h.u16();
    header.versionNeeded = h.u16();
    header.flags = h.u16();
    header.method = h.u16();
    header.dosTime = h.u16();
    header.dosDate = h.u16();
    header.crc = h.u32();
    header.compressedSize = h.u32();
    header.uncompressedSize = h.u32();
    header.nameLength = h.u16();
    header.extraLength = h.u16();
    header.commentLength = h.u16();
    header.disk = h.u16();
    header.internalAttributes = h.u16();
    header.externalAttributes = h.u32();
    header.localOffset = h.u32();
    return header;
}

namespace {

// The end record's signature as it lies in the file.
constexpr std::string_view endRecordSignatureBytes("PK\x05\x06", 4);

} // namespace

bool holdsEndRecordSignature(std::string_view text) {
    return text.find(endRecordSignatureBytes) != std::string_view::npos;
}

FileSource::FileSource(int fd) : fd_(fd), size_(0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error(ErrorKind::input, "can't examine the file", errno);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

void FileSource::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
    auto out = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error(ErrorKind::input, "read error", errno);
        }
        // The file was shorter than its fstat size said: it shrank under us.
        if (got == 0) damaged("the file ends early");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
}

void MemorySource::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (offset > bytes_.size() || bytes_.size() - offset < length) damaged("the file ends early");
    std::memcpy(buffer, bytes_.data() + offset, length);
}

namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::uint16_t max16 = 0xFFFF;

// The central headers parsed so far, for the tests that bound the reader's work.
std::size_t headersParsed = 0;

// A member's name as a message may show it: an archive, damaged or not,
// must not be able to drive the terminal through its names.
std::string shownName(const Entry& entry) { return printable(decodeStoredName(entry)); }

std::string readString(const ByteSource& source, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    if (length > 0) source.readAt(offset, bytes.data(), length);
    return bytes;
}

// Offsets and lengths come from the file; every sum is checked so that a
// crafted value cannot wrap around and point back into the archive.
bool addWithin(std::uint64_t a, std::uint64_t b, std::uint64_t limit, std::uint64_t& sum) {
    if (a > limit || b > limit - a) return false;
    sum = a + b;
    return true;
}

struct EndRecords {
    std::uint64_t entryCount = 0;
    std::uint64_t centralSize = 0;
    std::uint64_t statedCentralOffset = 0;
    // Where the central directory must end: at the Zip64 end record or the end record.
    std::uint64_t centralEnd = 0;
    bool zip64 = false;
    // With Zip64 records, how far the Zip64 end record lies from its stated place.
    std::uint64_t zip64Shift = 0;
    std::string comment;
};

// The fixed fields of an end record, read from its bytes (signature first).
struct EndRecordFields {
    std::uint16_t disk;
    std::uint16_t centralDisk;
    std::uint16_t entriesHere;
    std::uint16_t entriesTotal;
    std::uint32_t centralSize;
    std::uint32_t centralOffset;
    std::uint16_t commentLength;
};

EndRecordFields endRecordFields(const unsigned char* record) {
    ByteCursor end(record, endRecordSize);
    end.skip(4);
    EndRecordFields fields{};
    fields.disk = end.u16();
    fields.centralDisk = end.u16();
    fields.entriesHere = end.u16();
    fields.entriesTotal = end.u16();
    fields.centralSize = end.u32();
    fields.centralOffset = end.u32();
    fields.commentLength = end.u16();
    return fields;
}

EndRecords readEndRecords(const ByteSource& source, std::uint64_t endPos, const unsigned char* endBytes) {
    EndRecords records;
    const auto [disk, centralDisk, entriesHere, entriesTotal, centralSize, centralOffset, commentLength] =
        endRecordFields(endBytes);
    records.comment = readString(source, endPos + endRecordSize, commentLength);

    bool locatorPresent = false;
    unsigned char locatorBytes[zip64LocatorSize];
    if (endPos >= zip64LocatorSize) {
        source.readAt(endPos - zip64LocatorSize, locatorBytes, sizeof locatorBytes);
        locatorPresent = get32(locatorBytes) == zip64LocatorSignature;
    }
    if (!locatorPresent) {
        if (disk != 0 || centralDisk != 0 || entriesHere != entriesTotal)
            damaged("it spans several disks, or its end record is damaged");
        records.entryCount = entriesTotal;
        records.centralSize = centralSize;
        records.statedCentralOffset = centralOffset;
        records.centralEnd = endPos;
        return records;
    }

    std::uint64_t locatorPos = endPos - zip64LocatorSize;
    ByteCursor locator(locatorBytes, sizeof locatorBytes);
    locator.skip(4);
    std::uint32_t zip64EndDisk = locator.u32();
    std::uint64_t statedZip64End = locator.u64();
    std::uint32_t diskCount = locator.u32();
    if (zip64EndDisk != 0 || diskCount > 1) damaged("it spans several disks");
    // The Zip64 end record sits just before its locator unless it carries
    // extensible data; a self-extractor whose offsets count from the start of
    // its archive rather than of the file is found through the same place.
    std::uint64_t zip64EndPos = statedZip64End;
    unsigned char recordBytes[zip64EndRecordSize];
    bool found = false;
    if (statedZip64End < locatorPos && locatorPos - statedZip64End >= zip64EndRecordSize) {
        source.readAt(statedZip64End, recordBytes, sizeof recordBytes);
        found = get32(recordBytes) == zip64EndRecordSignature;
    }
    if (!found && locatorPos >= zip64EndRecordSize) {
        zip64EndPos = locatorPos - zip64EndRecordSize;
        source.readAt(zip64EndPos, recordBytes, sizeof recordBytes);
        found = get32(recordBytes) == zip64EndRecordSignature;
    }
    if (!found) damaged("its Zip64 end record is missing");
    ByteCursor record(recordBytes, sizeof recordBytes);
    record.skip(4);
    std::uint64_t recordSize = record.u64();
    record.skip(4); // the versions made by and needed
    std::uint32_t zip64Disk = record.u32();
    std::uint32_t zip64CentralDisk = record.u32();
    std::uint64_t zip64EntriesHere = record.u64();
    std::uint64_t zip64EntriesTotal = record.u64();
    std::uint64_t zip64CentralSize = record.u64();
    std::uint64_t zip64CentralOffset = record.u64();
    std::uint64_t recordEnd = 0;
    if (recordSize < zip64EndRecordSize - 12 || !addWithin(zip64EndPos, 12 + recordSize, locatorPos, recordEnd) ||
        recordEnd != locatorPos)
        damaged("its Zip64 end record is damaged");
    if (zip64Disk != 0 || zip64CentralDisk != 0 || zip64EntriesHere != zip64EntriesTotal)
        damaged("it spans several disks");
    if ((disk != 0 && disk != max16) || (centralDisk != 0 && centralDisk != max16)) damaged("it spans several disks");
    records.zip64 = true;
    records.entryCount = zip64EntriesTotal;
    records.centralSize = zip64CentralSize;
    records.statedCentralOffset = zip64CentralOffset;
    records.centralEnd = zip64EndPos;
    records.zip64Shift = zip64EndPos - statedZip64End;
    return records;
}

// Reads the Zip64 field's values for the 32-bit fields that hold the marker.
void applyZip64Field(Entry& entry, bool uncompressed, bool compressed, bool offset, bool diskMarked) {
    std::vector<ExtraField> fields;
    if (!parseExtra(entry.extra(), fields)) damaged("the extra field of '" + shownName(entry) + "' is damaged");
    for (const auto& field : fields) {
        if (field.id != zip64ExtraId) continue;
        std::size_t need = 8 * (uncompressed + compressed + offset) + 4 * diskMarked;
        if (field.data.size() < need) damaged("the Zip64 field of '" + shownName(entry) + "' is too short");
        ByteCursor values(field.data.data(), field.data.size());
        if (uncompressed) entry.uncompressedSize = values.u64();
        if (compressed) entry.compressedSize = values.u64();
        if (offset) entry.localOffset = values.u64();
        if (diskMarked && values.u32() != 0) damaged("it spans several disks");
        entry.zip64Uncompressed = uncompressed;
        entry.zip64Compressed = compressed;
        entry.zip64Offset = offset;
        return;
    }
    damaged("'" + shownName(entry) + "' lacks its Zip64 field");
}

// The central directory read piece by piece: a directory that claims more
// than the file truly holds (a sparse file, a forged size) is refused at its
// first bad header, without first reading all that it claims. The pieces
// read are kept, each holding whole headers, and become the archive's
// directory: its entries point into them, so nothing is copied again.
class DirectoryReader {
public:
    DirectoryReader(const ByteSource& source, std::uint64_t start, std::uint64_t size)
        : source_(source),
          start_(start),
          size_(size) {}

    std::uint64_t size() const { return size_; }
    // The bytes at a position of the directory, at least length of them; they stay where they are.
    const char* at(std::uint64_t position, std::size_t length) {
        if (position < windowStart_ || position + length > windowStart_ + windowLength_) {
            // A header that runs past the piece in hand starts the next one; the
            // few bytes of it at the end of the last piece are left unused there.
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(size_ - position, std::max(length, windowSize)));
            pieces_.push_back(std::make_unique_for_overwrite<char[]>(want));
            source_.readAt(start_ + position, pieces_.back().get(), want);
            windowStart_ = position;
            windowLength_ = want;
        }
        return pieces_.back().get() + (position - windowStart_);
    }
    // The pieces read, handed over to the archive.
    std::vector<std::unique_ptr<char[]>> pieces() { return std::move(pieces_); }

private:
    static constexpr std::size_t windowSize = 1 << 20;
    const ByteSource& source_;
    std::uint64_t start_;
    std::uint64_t size_;
    std::vector<std::unique_ptr<char[]>> pieces_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

std::vector<Entry> readCentralDirectory(DirectoryReader& directory, std::uint64_t expectedCount, bool zip64) {
    std::vector<Entry> entries;
    std::uint64_t at = 0;
    while (at < directory.size()) {
        if (directory.size() - at < centralHeaderSize) damaged("its central directory is damaged");
        CentralHeader h = parseCentralHeader(directory.at(at, centralHeaderSize));
        if (h.signature != centralHeaderSignature) damaged("its central directory is damaged");
        ++headersParsed;
        std::size_t total = centralHeaderSize + std::size_t{h.nameLength} + h.extraLength + h.commentLength;
        if (directory.size() - at < total) damaged("its central directory is damaged");
        Entry entry;
        entry.header = directory.at(at, total);
        entry.crc = h.crc;
        entry.flags = h.flags;
        entry.nameLength = h.nameLength;
        entry.extraLength = h.extraLength;
        entry.commentLength = h.commentLength;
        entry.compressedSize = h.compressedSize;
        entry.uncompressedSize = h.uncompressedSize;
        entry.localOffset = h.localOffset;
        if (entry.flags & maskedHeadersFlag) damaged("its directory is encrypted");
        bool diskMarked = h.disk == max16;
        bool uncompressed = h.uncompressedSize == max32, compressed = h.compressedSize == max32;
        bool offset = h.localOffset == max32;
        if (uncompressed || compressed || offset || diskMarked)
            applyZip64Field(entry, uncompressed, compressed, offset, diskMarked);
        else if (h.disk != 0)
            damaged("it spans several disks");
        entries.push_back(entry);
        at += total;
    }
    // Writers without Zip64 records store a count past 65,535 cut to 16 bits.
    if (entries.size() != expectedCount && (zip64 || entries.size() % 0x10000 != expectedCount))
        damaged("its central directory holds " + std::to_string(entries.size()) + " entries, its end record says " +
                std::to_string(expectedCount));
    return entries;
}

// The local records read in blocks, in file order: a read that misses the
// block in hand reads on over the headers that follow while each is near,
// so that the headers of small members come in a few reads and the data of
// large ones is not read at all.
class LocalRecordReader {
public:
    // The entries, in file order through `order`, tell where each local header and the name after it lie;
    // end: where the records end. Both must outlive the reader.
    LocalRecordReader(const ByteSource& source, const std::vector<Entry>& entries,
                      const std::vector<std::size_t>& order, std::uint64_t end)
        : source_(source),
          entries_(entries),
          order_(order),
          end_(end) {}

    // The length bytes at offset (within the records), valid until the next call.
    const unsigned char* at(std::uint64_t offset, std::size_t length) {
        if (offset < blockStart_ || offset + length > blockStart_ + block_.size()) {
            std::uint64_t blockEnd = offset + length;
            while (next_ < order_.size() && entries_[order_[next_]].localOffset < blockEnd) ++next_;
            for (std::size_t j = next_; j < order_.size(); ++j) {
                const Entry& entry = entries_[order_[j]];
                std::uint64_t start = entry.localOffset, stop = start + localHeaderSize + entry.nameLength;
                if (start < blockEnd || start - blockEnd > nearGap || stop - offset > blockSize || stop > end_) break;
                blockEnd = stop;
            }
            block_.resize(static_cast<std::size_t>(blockEnd - offset));
            source_.readAt(offset, block_.data(), block_.size());
            blockStart_ = offset;
        }
        return reinterpret_cast<const unsigned char*>(block_.data()) + (offset - blockStart_);
    }

private:
    static constexpr std::uint64_t nearGap = 8192;
    static constexpr std::uint64_t blockSize = 64 * 1024;
    const ByteSource& source_;
    const std::vector<Entry>& entries_;
    const std::vector<std::size_t>& order_;
    std::uint64_t end_;
    std::size_t next_ = 0;
    std::string block_;
    std::uint64_t blockStart_ = 0;
};

// Where the data descriptor after a member's data ends, found by the one
// layout whose values agree with the directory.
std::uint64_t descriptorEnd(LocalRecordReader& records, const Entry& entry, std::uint64_t dataEnd,
                            std::uint64_t limit) {
    unsigned char d[24] = {};
    std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(24, limit - dataEnd));
    if (available > 0) std::memcpy(d, records.at(dataEnd, available), available);
    // Whether the bytes at `at` hold the entry's checksum and sizes, in fields of 4 or of 8 bytes.
    auto matches = [&](std::size_t at, bool wide) {
        std::size_t need = wide ? 20 : 12;
        if (at + need > available) return false;
        ByteCursor values(d + at, need);
        if (values.u32() != entry.crc) return false;
        if (wide) return values.u64() == entry.compressedSize && values.u64() == entry.uncompressedSize;
        return entry.compressedSize < max32 && entry.uncompressedSize < max32 && values.u32() == entry.compressedSize &&
               values.u32() == entry.uncompressedSize;
    };
    bool signature = available >= 4 && get32(d) == dataDescriptorSignature;
    if (signature && matches(4, false)) return dataEnd + 16;
    if (signature && matches(4, true)) return dataEnd + 24;
    if (matches(0, false)) return dataEnd + 12;
    if (matches(0, true)) return dataEnd + 20;
    // Some writers set the flag but put the values in the local header only.
    if (available == 0 || (available >= 4 && (get32(d) == localHeaderSignature || get32(d) == centralHeaderSignature)))
        return dataEnd;
    damaged("the data descriptor of '" + shownName(entry) + "' does not match its directory entry");
}

[[noreturn]] void ambiguous(const std::string& why) {
    throw Error(ErrorKind::ambiguous, "ambiguous: " + why + "; left as it is");
}

// The sizes a local Zip64 field gives, where the local header has one: both
// when it holds two values (the local field always carries both), else the
// one it holds, for the size whose 32-bit field holds the marker (the size
// itself when both do or neither does). An
// extra block whose lengths do not add up (some aligners pad it with zeros)
// gives none: the 32-bit fields are then all a reader has.
struct LocalZip64Sizes {
    std::optional<std::uint64_t> uncompressed;
    std::optional<std::uint64_t> compressed;
};

LocalZip64Sizes localZip64Sizes(const LocalHeader& header, std::string_view extra) {
    LocalZip64Sizes sizes;
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        auto field = reinterpret_cast<const unsigned char*>(extra.data() + at);
        std::size_t length = get16(field + 2);
        if (extra.size() - at - 4 < length) break;
        if (get16(field) == zip64ExtraId) {
            if (length >= 16) {
                sizes.uncompressed = get64(field + 4);
                sizes.compressed = get64(field + 12);
            } else if (length >= 8) {
                bool compressedOnly = header.uncompressedSize != max32 && header.compressedSize == max32;
                (compressedOnly ? sizes.compressed : sizes.uncompressed) = get64(field + 4);
            }
            break;
        }
        at += 4 + length;
    }
    return sizes;
}

// What the local header says otherwise than the directory entry, or nothing
// when the two agree. Readers that go by the directory and readers that
// stream the local records would read such a member differently, and a copy
// by the directory's sizes would cut it. With a data descriptor found after
// the data (matching the directory), the local header may hold zeros in
// place of the checksum and sizes, or the Zip64 marker, as writers that
// stream their output leave them.
std::optional<std::string> localDisagreement(const LocalHeader& header, const LocalZip64Sizes& zip64,
                                             const Entry& entry, bool described) {
    if (header.flags != entry.flags) return "its flags";
    if (header.method != parseCentralHeader(entry.header).method) return "its compression method";
    auto agrees = [&](std::uint64_t local, std::uint64_t central) {
        return local == central || (described && local == 0);
    };
    if (!agrees(header.crc, entry.crc)) return "its checksum";
    // A 32-bit size as a reader of the local header takes it: behind the
    // marker, the Zip64 field's value; beside the field, a reader that
    // takes the field's value in any case must find the same.
    auto sizeAgrees = [&](std::uint32_t field, const std::optional<std::uint64_t>& wide, std::uint64_t central) {
        if (wide && !agrees(*wide, central)) return false;
        if (field == max32) return wide.has_value() || described || central == max32;
        return agrees(field, central);
    };
    if (!sizeAgrees(header.compressedSize, zip64.compressed, entry.compressedSize)) return "its compressed size";
    if (!sizeAgrees(header.uncompressedSize, zip64.uncompressed, entry.uncompressedSize)) return "its size";
    return std::nullopt;
}

Archive readWithEndRecord(const ByteSource& source, std::uint64_t endPos, const unsigned char* end) {
    Archive archive;
    archive.fileSize = source.size();
    EndRecords records = readEndRecords(source, endPos, end);
    archive.comment = std::move(records.comment);
    if (records.centralSize > records.centralEnd) damaged("its central directory is larger than the file");
    std::uint64_t centralStart = records.centralEnd - records.centralSize;
    if (centralStart < records.statedCentralOffset) damaged("its central directory is not where its end record says");
    // Data glued before an archive (a self-extractor made by concatenation)
    // shifts every offset by the same amount; the local headers prove it.
    std::uint64_t bias = centralStart - records.statedCentralOffset;
    if (records.zip64 && bias != records.zip64Shift) damaged("its Zip64 end record is not where its locator says");
    archive.centralOffset = centralStart;
    archive.centralSize = records.centralSize;
    if (records.entryCount > records.centralSize / centralHeaderSize)
        damaged("its entry count is larger than its directory");
    DirectoryReader directory(source, centralStart, records.centralSize);
    archive.entries = readCentralDirectory(directory, records.entryCount, records.zip64);
    archive.directory = directory.pieces();

    for (auto& entry : archive.entries) {
        if (!addWithin(entry.localOffset, bias, centralStart, entry.localOffset))
            damaged("the local header of '" + shownName(entry) + "' lies outside the archive");
    }
    std::vector<std::size_t> order(archive.entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return archive.entries[a].localOffset < archive.entries[b].localOffset;
    });
    LocalRecordReader local(source, archive.entries, order, centralStart);
    for (std::size_t i = 0; i < order.size(); ++i) {
        Entry& entry = archive.entries[order[i]];
        std::uint64_t limit = i + 1 < order.size() ? archive.entries[order[i + 1]].localOffset : centralStart;
        std::uint64_t headerEnd = 0;
        if (!addWithin(entry.localOffset, localHeaderSize + entry.nameLength, limit, headerEnd))
            damaged("the local header of '" + shownName(entry) + "' overlaps the next record");
        // The header and the name it should carry.
        const unsigned char* headerBytes = local.at(entry.localOffset, localHeaderSize + entry.nameLength);
        LocalHeader header = parseLocalHeader(headerBytes);
        if (header.signature != localHeaderSignature)
            damaged("the local header of '" + shownName(entry) + "' is not where the directory says");
        if (header.nameLength != entry.nameLength ||
            std::memcmp(headerBytes + localHeaderSize, entry.name().data(), entry.nameLength) != 0)
            damaged("the local header of '" + shownName(entry) + "' names another member");
        std::uint64_t dataEnd = 0;
        if (!addWithin(headerEnd, header.extraLength, limit, entry.dataOffset) ||
            !addWithin(entry.dataOffset, entry.compressedSize, limit, dataEnd))
            damaged("the data of '" + shownName(entry) + "' overlaps the next record");
        // The local extra block, for the Zip64 sizes it may hold; it mostly lies in the block read already.
        LocalZip64Sizes zip64;
        if (header.extraLength > 0)
            zip64 = localZip64Sizes(
                header, {reinterpret_cast<const char*>(local.at(headerEnd, header.extraLength)), header.extraLength});
        std::uint64_t recordEnd =
            (entry.flags & dataDescriptorFlag) ? descriptorEnd(local, entry, dataEnd, limit) : dataEnd;
        if (auto differs = localDisagreement(header, zip64, entry, recordEnd != dataEnd))
            ambiguous("the local header of '" + shownName(entry) + "' disagrees with its directory entry on " +
                      *differs + ", and readers differ on which counts");
        entry.recordLength = recordEnd - entry.localOffset;
    }
    archive.prefixLength = order.empty() ? centralStart : archive.entries[order.front()].localOffset;
    return archive;
}

} // namespace

namespace {

// How far past the end record's comment the file may go on: writers that
// pad their output to whole blocks (bsdtar pads to 10,240 bytes) leave such
// bytes, and the readers that accept them search this far.
constexpr std::uint64_t trailingSlack = 64 * 1024;

// How far back from an end record another one could begin whose comment covers it.
constexpr std::uint64_t longestEndRecord = endRecordSize + maxCommentLength;

// Bytes of the file held in memory, from a position on.
struct Span {
    std::uint64_t start = 0;
    std::string bytes;
    const unsigned char* at(std::uint64_t position) const {
        return reinterpret_cast<const unsigned char*>(bytes.data()) + (position - start);
    }
    std::uint64_t end() const { return start + bytes.size(); }
};

Span readSpan(const ByteSource& source, std::uint64_t start, std::uint64_t end) {
    return {start, readString(source, start, static_cast<std::size_t>(end - start))};
}

// Whether an end record could begin where record points, at position:
// its signature is there, and its comment ends within the file.
bool endRecordCandidate(const unsigned char* record, std::uint64_t position, std::uint64_t size) {
    return size - position >= endRecordSize && get32(record) == endRecordSignature &&
           endRecordSize + get16(record + 20) <= size - position;
}

// Where the comment of the end record at position ends.
std::uint64_t endRecordEnd(const unsigned char* record, std::uint64_t position) {
    return position + endRecordSize + get16(record + 20);
}

// Reads the archive that the end record at position describes, or nothing
// when that record does not fit the file; a read error is thrown.
std::optional<Archive> readCandidate(const ByteSource& source, const unsigned char* record, std::uint64_t position,
                                     std::optional<Error>& failure) {
    try {
        return readWithEndRecord(source, position, record);
    } catch (const Error& e) {
        if (e.kind == ErrorKind::input) throw;
        if (!failure) failure = e;
        return std::nullopt;
    }
}

// Whether the end record at position could describe an archive, judged by
// its fixed fields and the first bytes of the directory it names: one disk,
// a directory that ends at the record and starts with a central header (or
// is empty). A record behind Zip64 records is judged by the full read. This
// costs a few bytes per record, where the full read costs the directory.
bool plausibleEndRecord(const ByteSource& source, const Span& span, std::uint64_t position) {
    const unsigned char* record = span.at(position);
    if (position >= zip64LocatorSize) {
        unsigned char locator[4];
        if (position - zip64LocatorSize >= span.start)
            std::memcpy(locator, span.at(position - zip64LocatorSize), sizeof locator);
        else
            source.readAt(position - zip64LocatorSize, locator, sizeof locator);
        if (get32(locator) == zip64LocatorSignature) return true;
    }
    const auto [disk, centralDisk, entriesHere, entriesTotal, centralSize, centralOffset, commentLength] =
        endRecordFields(record);
    static_cast<void>(commentLength);
    if (disk != 0 || centralDisk != 0 || entriesHere != entriesTotal) return false;
    if (centralSize > position || position - centralSize < centralOffset) return false;
    if (entriesTotal > centralSize / centralHeaderSize) return false;
    if (centralSize == 0) return entriesTotal == 0;
    std::uint64_t centralStart = position - centralSize;
    unsigned char first[4];
    if (centralStart >= span.start)
        std::memcpy(first, span.at(centralStart), sizeof first);
    else
        source.readAt(centralStart, first, sizeof first);
    return get32(first) == centralHeaderSignature;
}

// The last position before `before`, from `from` on, where the span holds an
// end record's signature; nothing when there is none.
std::optional<std::uint64_t> lastSignatureIn(const Span& span, std::uint64_t from, std::uint64_t before) {
    if (before <= from) return std::nullopt;
    // The signature may run on past `before` to the end of the span.
    std::uint64_t stop = std::min(before - 1 + endRecordSignatureBytes.size(), span.end());
    const unsigned char* first = span.at(from);
    const std::size_t signature = endRecordSignatureBytes.size();
    // Back from the end, one look per byte that may begin one: the search covers up to 128 KiB at every
    // read, and a compare at every position took some 4% of an edit of a 0.7 MB archive.
    for (std::size_t length = static_cast<std::size_t>(stop - from); length >= signature;) {
        const void* found = ::memrchr(first, endRecordSignatureBytes[0], length - signature + 1);
        if (found == nullptr) return std::nullopt;
        const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - first);
        if (std::memcmp(first + at, endRecordSignatureBytes.data(), signature) == 0) return from + at;
        length = at + signature - 1;
    }
    return std::nullopt;
}

} // namespace

std::size_t centralHeadersParsed() { return headersParsed; }

Archive readArchive(const ByteSource& source) {
    std::uint64_t size = source.size();
    if (size < endRecordSize) damaged("it is too short to be a ZIP archive");
    // The archive's end record is the last end record signature in the
    // file, as the readers that search back from the end have it (unzip,
    // Python's zipfile): the last 64 KiB and 22 bytes are searched first,
    // where every reader looks; then as far again, for the padding that may
    // follow a long comment. A record that pkzip would take in its place
    // would make it edit another archive than the one those readers see.
    Span tail;
    std::optional<std::uint64_t> last;
    std::uint64_t searched = size;
    for (std::uint64_t reach : {longestEndRecord, longestEndRecord + trailingSlack}) {
        std::uint64_t lowest = size > reach ? size - reach : 0;
        tail = readSpan(source, lowest, size);
        last = lastSignatureIn(tail, lowest, searched);
        searched = lowest;
        if (last || lowest == 0) break;
    }
    if (!last) damaged("it has no ZIP end record");

    std::optional<Error> failure;
    std::optional<Archive> chosen;
    const unsigned char* lastRecord = tail.at(*last);
    if (endRecordCandidate(lastRecord, *last, size))
        chosen = readCandidate(source, lastRecord, *last, failure);
    else
        failure = Error(ErrorKind::damaged, "its end record runs past the end of the file");
    if (!chosen) {
        // Whether an earlier end record describes an archive tells a damaged
        // archive from one that another writer's bytes follow; only the
        // latest that fits by its fixed fields is read in full.
        for (std::uint64_t position = *last; position-- > tail.start;) {
            const unsigned char* record = tail.at(position);
            if (!endRecordCandidate(record, position, size) || !plausibleEndRecord(source, tail, position)) continue;
            std::optional<Error> ignored;
            if (readCandidate(source, record, position, ignored))
                ambiguous("its last end record does not fit it (" + failure->reason +
                          ") but an earlier one does, and readers differ on which one counts");
            break;
        }
        throw *failure;
    }
    std::uint64_t chosenPosition = *last;

    // Readers that search back from the end for the first signature, and
    // readers that go by the directory, must not come to different archives.
    if (holdsEndRecordSignature(chosen->comment))
        ambiguous("its comment holds a ZIP end record, which some readers take for the archive's own");
    // An end record whose comment covers the one chosen (a reader that wants
    // the comment to end at the end of the file takes that one) begins at
    // most the longest end record before it. Such records are judged by
    // their fixed fields; one that fits is read in full, two that fit are
    // refused unread.
    std::uint64_t earliest = chosenPosition > longestEndRecord ? chosenPosition - longestEndRecord : 0;
    Span front;
    if (earliest < tail.start) front = readSpan(source, earliest, std::min(tail.start + endRecordSize - 1, size));
    std::optional<std::pair<const Span*, std::uint64_t>> covering;
    for (const Span* span : {&tail, &front}) {
        if (span->bytes.empty()) continue;
        std::uint64_t from = std::max(earliest, span->start);
        std::uint64_t before = span == &tail ? chosenPosition : tail.start;
        for (auto at = lastSignatureIn(*span, from, before); at; at = lastSignatureIn(*span, from, *at)) {
            const unsigned char* record = span->at(*at);
            if (!endRecordCandidate(record, *at, size) || endRecordEnd(record, *at) <= chosenPosition ||
                !plausibleEndRecord(source, *span, *at))
                continue;
            if (covering) ambiguous("it has several end records that fit it, and readers differ on which one counts");
            covering = std::make_pair(span, *at);
        }
    }
    std::optional<Error> ignored;
    if (covering && readCandidate(source, covering->first->at(covering->second), covering->second, ignored))
        ambiguous("it has two end records that both fit it, and readers differ on which one counts");
    // Data before the first member is a self-extractor's program; records
    // there are another archive, which readers that start from the front take.
    if (chosen->prefixLength >= 4) {
        unsigned char start[4];
        source.readAt(0, start, sizeof start);
        if (get32(start) == localHeaderSignature)
            ambiguous(
                "another archive comes before its own records (two archives glued together), and readers differ on "
                "which one counts");
    }
    return std::move(*chosen);
}

} // namespace kestra::zip
