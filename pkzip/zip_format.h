#pragma once
// The ZIP archive's structure as this archiver sees it: the end records, the
// central directory and where each member's local record lies in the file.
// Members are never decoded; an edit copies their records as raw byte ranges.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/byte_order.h"
#include "pkzip/error.h"
#include "pkzip/zip_records.h"

namespace kestra::zip {

// The fixed part of the local header in the localHeaderSize bytes given.
LocalHeader parseLocalHeader(const void* bytes);

// The fixed part of the central header in the centralHeaderSize bytes given.
CentralHeader parseCentralHeader(const void* bytes);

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

// Reads the little-endian fields of a record held in memory one after
// another, in the order the format lays them out.
class ByteCursor {
public:
    // The record's bytes; reading past length bytes is damage.
    ByteCursor(const void* bytes, std::size_t length)
        : at_(static_cast<const unsigned char*>(bytes)),
          end_(at_ + length) {}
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

} // namespace kestra::zip
