#pragma once
// The records of a ZIP archive as the reader hands them to the writer and to
// the name rules: the format's signatures and sizes, the fixed parts of the
// headers, a member as the central directory describes it, the archive's
// directory, and the fields of an extra block. Plain data, with nothing of
// the reader's own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The fixed part of a central header, as it lies before the member's name, extra field and comment.
struct CentralHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionMadeBy = 0;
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
    std::uint16_t commentLength = 0;
    std::uint16_t disk = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localOffset = 0;
};

// One member as the central directory describes it, with its place in the
// file. Its central header stays in the directory's bytes, which the archive
// holds; the entry points there for the name, extra field and comment (and
// the writer for the rest), and keeps beside it only what is read often,
// what a Zip64 field may hold instead of the header, and what the local
// record adds. An archive of many members is held in little more than its
// directory's size.
struct Entry {
    // The central header's bytes, from its signature through its comment.
    const char* header = nullptr;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // Where the local header starts, counted from the start of the file.
    std::uint64_t localOffset = 0;
    // The bytes from the local header through the data descriptor, if any.
    std::uint64_t recordLength = 0;
    // Where the member's data starts, past its local header, counted from the start of the file.
    std::uint64_t dataOffset = 0;
    std::uint32_t crc = 0;
    std::uint16_t flags = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    // Which values the central record carried in its Zip64 field.
    bool zip64Uncompressed = false;
    bool zip64Compressed = false;
    bool zip64Offset = false;

    // The stored name, as its bytes lie in the header.
    std::string_view name() const { return {header + centralHeaderSize, nameLength}; }
    // The extra block, after the name.
    std::string_view extra() const { return {header + centralHeaderSize + nameLength, extraLength}; }
    // The member's comment, after the extra block.
    std::string_view comment() const { return {header + centralHeaderSize + nameLength + extraLength, commentLength}; }
    // The whole central record, as the directory holds it.
    std::string_view record() const {
        return {header, centralHeaderSize + std::size_t{nameLength} + extraLength + commentLength};
    }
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

// An archive's directory: what an edit needs to rewrite it.
struct Archive {
    std::uint64_t fileSize = 0;
    // Bytes before the first member (a self-extractor's program), kept as they are.
    std::uint64_t prefixLength = 0;
    std::vector<Entry> entries;
    std::string comment;
    std::uint64_t centralOffset = 0;
    std::uint64_t centralSize = 0;
    // The directory's bytes as read, in pieces that each hold whole central
    // headers: the entries point into them, and the pieces never move.
    std::vector<std::unique_ptr<char[]>> directory;
};

// One field of an extra block.
struct ExtraField {
    std::uint16_t id;
    std::string_view data;
};

// The fields of an extra block, or false when its lengths do not add up.
bool parseExtra(std::string_view extra, std::vector<ExtraField>& fields);

} // namespace kestra::zip
