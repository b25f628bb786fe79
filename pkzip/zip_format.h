#pragma once
// The ZIP archive's structure as this archiver sees it: the end records, the
// central directory and where each member's local record lies in the file.
// Members are never decoded; an edit copies their records as raw byte ranges.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/error.h"

namespace kestra::zip {

inline constexpr std::uint32_t localHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t endRecordSignature = 0x06054b50;
inline constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;
inline constexpr std::uint16_t zip64ExtraId = 0x0001;
inline constexpr std::uint16_t timestampExtraId = 0x5455;
inline constexpr std::uint16_t unicodePathExtraId = 0x7075;
inline constexpr std::uint16_t utf8NameFlag = 0x0800;
inline constexpr std::uint16_t dataDescriptorFlag = 0x0008;
inline constexpr std::uint16_t maskedHeadersFlag = 0x2000;
inline constexpr std::size_t localHeaderSize = 30;
inline constexpr std::size_t centralHeaderSize = 46;
inline constexpr std::size_t endRecordSize = 22;
inline constexpr std::size_t zip64EndRecordSize = 56;
inline constexpr std::size_t zip64LocatorSize = 20;
inline constexpr std::size_t maxCommentLength = 0xFFFF;

// One member as the central directory describes it, with its place in the file.
struct Entry {
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    // Where the local header starts, counted from the start of the file.
    std::uint64_t localOffset = 0;
    // The bytes from the local header through the data descriptor, if any.
    std::uint64_t recordLength = 0;
    // Where the member's data starts, past its local header, counted from the start of the file.
    std::uint64_t dataOffset = 0;
    std::string name;
    std::string extra;
    std::string comment;
    // Which values the central record carried in its Zip64 field.
    bool zip64Uncompressed = false;
    bool zip64Compressed = false;
    bool zip64Offset = false;
};

// The fixed part of a local header, as it lies before the member's name and extra field.
struct LocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
};

// The fixed part of the local header in the localHeaderSize bytes given.
LocalHeader parseLocalHeader(const void* bytes);

// An archive's directory: what an edit needs to rewrite it.
struct Archive {
    std::uint64_t fileSize = 0;
    // Bytes before the first member (a self-extractor's program), kept as they are.
    std::uint64_t prefixLength = 0;
    std::vector<Entry> entries;
    std::string comment;
    std::uint64_t centralOffset = 0;
    std::uint64_t centralSize = 0;
};

// Random access to the bytes of an archive.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The total length in bytes.
    virtual std::uint64_t size() const = 0;
    // Fills buffer with length bytes at offset; throws Error (a read error, or damage when the file is short).
    virtual void readAt(std::uint64_t offset, void* buffer, std::size_t length) const = 0;
};

// The bytes of an open file, read with pread.
class FileSource : public ByteSource {
public:
    // Takes the size from fstat; the descriptor stays the caller's.
    explicit FileSource(int fd);
    std::uint64_t size() const override { return size_; }
    void readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;

private:
    int fd_;
    std::uint64_t size_;
};

// Bytes held in memory (tests and the fuzz target).
class MemorySource : public ByteSource {
public:
    // The view must outlive the source.
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;

private:
    std::string_view bytes_;
};

// Reads and checks an archive's directory; throws Error (exit code 3) for
// anything inconsistent, and for a file that readers could take for two
// different archives. The end record is the last end record signature in
// the file, as the readers that search back from the end take it; when that
// one does not fit and an earlier one would, the file is ambiguous. Bytes
// after the end record (a writer's padding) are no part of the archive. A
// directory is parsed at most twice, however many end records the file holds.
Archive readArchive(const ByteSource& source);

// How many central headers the reads of this process have parsed, so that
// tests can bound the reader's work on a crafted file.
std::size_t centralHeadersParsed();

// Whether text holds an end record's signature. A comment that does makes
// readers that search back for the signature disagree on where the archive's
// end record is.
bool holdsEndRecordSignature(std::string_view text);

// Little-endian field access shared by the reader and the writer.
std::uint16_t get16(const unsigned char* p);
std::uint32_t get32(const unsigned char* p);
std::uint64_t get64(const unsigned char* p);
void put16(std::string& out, std::uint16_t value);
void put32(std::string& out, std::uint32_t value);
void put64(std::string& out, std::uint64_t value);

// Reads the little-endian fields of a record held in memory one after
// another, in the order the format lays them out.
class ByteCursor {
public:
    // The record's bytes; reading past length bytes is damage.
    ByteCursor(const void* bytes, std::size_t length)
        : at_(static_cast<const unsigned char*>(bytes)), end_(at_ + length) {}
    std::uint16_t u16() { return get16(take(2)); }
    std::uint32_t u32() { return get32(take(4)); }
    std::uint64_t u64() { return get64(take(8)); }
    // Passes over bytes that are not needed.
    void skip(std::size_t length) { take(length); }
    // How many bytes are left.
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

private:
    const unsigned char* take(std::size_t length);
    const unsigned char* at_;
    const unsigned char* end_;
};

// One field of an extra block.
struct ExtraField {
    std::uint16_t id;
    std::string_view data;
};

// The fields of an extra block, or false when its lengths do not add up.
bool parseExtra(std::string_view extra, std::vector<ExtraField>& fields);

} // namespace kestra::zip
