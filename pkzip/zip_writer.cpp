#include "pkzip/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zlib.h>

#include "pkzip/member_names.h"

namespace kestra::zip {

namespace {

constexpr std::uint64_t max32 = 0xFFFFFFFFu;
constexpr std::size_t chunkSize = 256 * 1024;
// How much of the new archive is written before its write-back is started.
constexpr std::uint64_t writeBackStep = 1024 * 1024;
// A new member this close to 4 GiB gets Zip64 sizes in its local header,
// leaving room for deflate's worst-case growth on data that does not shrink.
constexpr std::uint64_t localZip64Threshold = 0xFF000000u;
constexpr std::uint16_t versionMadeByUnix = 0x031E;
constexpr std::uint16_t versionDeflate = 20;
constexpr std::uint16_t versionZip64 = 45;

[[noreturn]] void writeFailed(const std::string& what, int systemError) {
    throw Error(ErrorKind::write, what, systemError);
}

// What was written does not hold up; nothing has replaced the old archive yet.
[[noreturn]] void failedCheck(const std::string& why) {
    throw Error(ErrorKind::write, "the new archive failed its check (" + why + "); left as it was");
}

class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    std::uint64_t position() const { return position_; }

    void write(std::string_view bytes) {
        writeAt(position_, bytes.data(), bytes.size()), position_ += bytes.size();
        startWriteBack();
    }

    void writeAt(std::uint64_t offset, const char* data, std::size_t length) {
        while (length > 0) {
            ssize_t done = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
            if (done < 0) {
                if (errno == EINTR) continue;
                writeFailed("write error", errno);
            }
            data += done;
            offset += static_cast<std::uint64_t>(done);
            length -= static_cast<std::size_t>(done);
        }
    }

    // Copies a range of the old archive. Holes in a sparse source stay holes;
    // the rest goes through copy_file_range so the kernel (or a copy-on-write
    // file system) does the work without passing the bytes through here.
    void copy(int source, std::uint64_t offset, std::uint64_t length, bool sparse) {
        while (length > 0) {
            std::uint64_t run = length;
            if (sparse) {
                off_t data = ::lseek(source, static_cast<off_t>(offset), SEEK_DATA);
                if (data < 0 && errno == ENXIO) data = static_cast<off_t>(offset + length);
                if (data < 0) {
                    sparse = false;
                    continue;
                }
                if (static_cast<std::uint64_t>(data) > offset) {
                    std::uint64_t skip = std::min<std::uint64_t>(static_cast<std::uint64_t>(data) - offset, length);
                    offset += skip;
                    position_ += skip;
                    length -= skip;
                    continue;
                }
                off_t hole = ::lseek(source, static_cast<off_t>(offset), SEEK_HOLE);
                if (hole > data) run = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole) - offset, length);
            }
            copyDense(source, offset, run);
            offset += run;
            length -= run;
        }
    }

private:
    // Starts the disk's write-back of what was written since the last start, once a step of it waits: the
    // flush at the end then finds most of the new archive on its way to the disk already. Only a start,
    // no wait and no promise; the flush is still what makes the archive durable.
    void startWriteBack() {
        if (position_ < writeBackFrom_ + writeBackStep) return;
        static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(writeBackFrom_),
                                            static_cast<off_t>(position_ - writeBackFrom_), SYNC_FILE_RANGE_WRITE));
        writeBackFrom_ = position_;
    }

    void copyDense(int source, std::uint64_t offset, std::uint64_t length) {
        while (length > 0 && kernelCopy_) {
            off_t in = static_cast<off_t>(offset), out = static_cast<off_t>(position_);
            // A step at a time, so that the write-back starts while the copy goes on.
            std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length, writeBackStep));
            ssize_t done = ::copy_file_range(source, &in, fd_, &out, ask, 0);
            if (done > 0) {
                offset += static_cast<std::uint64_t>(done);
                position_ += static_cast<std::uint64_t>(done);
                length -= static_cast<std::uint64_t>(done);
                startWriteBack();
                continue;
            }
            if (done == 0) failedCheck("the file ends early");
            if (errno == EINTR) continue;
            // Kernels and file systems without the call (or across mounts)
            // say so with these; the copy goes on by reading and writing.
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
                kernelCopy_ = false;
                break;
            }
            writeFailed("write error", errno);
        }
        if (length == 0) return;
        std::unique_ptr<char[]> buffer(new char[chunkSize]);
        while (length > 0) {
            std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunkSize));
            ssize_t got = ::pread(source, buffer.get(), ask, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Error(ErrorKind::input, "read error", errno);
            }
            if (got == 0) failedCheck("the file ends early");
            writeAt(position_, buffer.get(), static_cast<std::size_t>(got));
            position_ += static_cast<std::uint64_t>(got);
            startWriteBack();
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::uint64_t>(got);
        }
    }

    int fd_;
    std::uint64_t position_ = 0;
    // Where the write-back not yet started begins.
    std::uint64_t writeBackFrom_ = 0;
    bool kernelCopy_ = true;
};

std::string extraField(std::uint16_t id, std::string_view data) {
    std::string field;
    put16(field, id);
    put16(field, static_cast<std::uint16_t>(data.size()));
    field.append(data);
    return field;
}

// The central record of an entry at its new offset. The Zip64 field keeps
// the values the old record kept there (with the offset brought up to date)
// and gains those that no longer fit 32 bits; an extra block without a
// Zip64 field that needs none is copied byte for byte.
std::string centralRecord(Entry& entry) {
    bool u64 = entry.zip64Uncompressed || entry.uncompressedSize >= max32;
    bool c64 = entry.zip64Compressed || entry.compressedSize >= max32;
    bool o64 = entry.zip64Offset || entry.localOffset >= max32;
    std::string extra = entry.extra;
    if (u64 || c64 || o64) {
        std::vector<ExtraField> fields;
        if (!parseExtra(entry.extra, fields))
            failedCheck("the extra field of '" + printable(decodeStoredName(entry)) + "' is damaged");
        std::string zip64;
        if (u64) put64(zip64, entry.uncompressedSize);
        if (c64) put64(zip64, entry.compressedSize);
        if (o64) put64(zip64, entry.localOffset);
        extra = extraField(zip64ExtraId, zip64);
        for (const auto& field : fields)
            if (field.id != zip64ExtraId) extra += extraField(field.id, field.data);
        if (extra.size() > 0xFFFF)
            failedCheck("the extra field of '" + printable(decodeStoredName(entry)) + "' is too long");
        entry.extra = extra;
    }
    entry.zip64Uncompressed = u64;
    entry.zip64Compressed = c64;
    entry.zip64Offset = o64;
    if ((u64 || c64 || o64) && entry.versionNeeded < versionZip64) entry.versionNeeded = versionZip64;

    std::string record;
    record.reserve(centralHeaderSize + entry.name.size() + extra.size() + entry.comment.size());
    put32(record, centralHeaderSignature);
    put16(record, entry.versionMadeBy);
    put16(record, entry.versionNeeded);
    put16(record, entry.flags);
    put16(record, entry.method);
    put16(record, entry.dosTime);
    put16(record, entry.dosDate);
    put32(record, entry.crc);
    put32(record, c64 ? max32 : static_cast<std::uint32_t>(entry.compressedSize));
    put32(record, u64 ? max32 : static_cast<std::uint32_t>(entry.uncompressedSize));
    put16(record, static_cast<std::uint16_t>(entry.name.size()));
    put16(record, static_cast<std::uint16_t>(extra.size()));
    put16(record, static_cast<std::uint16_t>(entry.comment.size()));
    put16(record, 0);
    put16(record, entry.internalAttributes);
    put32(record, entry.externalAttributes);
    put32(record, o64 ? max32 : static_cast<std::uint32_t>(entry.localOffset));
    record += entry.name;
    record += extra;
    record += entry.comment;
    return record;
}

std::string localHeader(const Entry& entry, std::string_view extra, bool zip64) {
    std::string header;
    put32(header, localHeaderSignature);
    put16(header, entry.versionNeeded);
    put16(header, entry.flags);
    put16(header, entry.method);
    put16(header, entry.dosTime);
    put16(header, entry.dosDate);
    put32(header, entry.crc);
    put32(header, zip64 ? max32 : static_cast<std::uint32_t>(entry.compressedSize));
    put32(header, zip64 ? max32 : static_cast<std::uint32_t>(entry.uncompressedSize));
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, static_cast<std::uint16_t>(extra.size()));
    header += entry.name;
    header += extra;
    return header;
}

// What deflating a file gave: the checksum and the byte counts in and out.
struct Deflated {
    std::uint32_t crc = 0;
    std::uint64_t inputSize = 0;
    std::uint64_t outputSize = 0;
};

// Deflates the file to add, read to its end, onto the output.
Deflated deflateMember(Output& out, const NewMember& member) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        writeFailed("can't start the compressor", ENOMEM);
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    std::unique_ptr<unsigned char[]> input(new unsigned char[chunkSize]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[chunkSize]);
    uLong crc = crc32(0L, Z_NULL, 0);
    Deflated deflated;
    bool finished = false;
    while (!finished) {
        ssize_t got;
        do got = ::pread(member.fd, input.get(), chunkSize, static_cast<off_t>(deflated.inputSize));
        while (got < 0 && errno == EINTR);
        if (got < 0) throw Error(ErrorKind::usage, "can't read '" + member.shown + "'", errno);
        crc = crc32(crc, input.get(), static_cast<uInt>(got));
        deflated.inputSize += static_cast<std::uint64_t>(got);
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(got);
        int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = output.get();
            stream.avail_out = static_cast<uInt>(chunkSize);
            int status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) writeFailed("compressor failure", EIO);
            std::size_t produced = chunkSize - stream.avail_out;
            out.write(std::string_view(reinterpret_cast<char*>(output.get()), produced));
            deflated.outputSize += produced;
            if (status == Z_STREAM_END) finished = true;
        } while (stream.avail_out == 0);
    }
    deflated.crc = static_cast<std::uint32_t>(crc);
    return deflated;
}

// The directory entry of a file to add, all but what deflating it tells.
Entry newMemberEntry(const NewMember& member, bool localZip64) {
    Entry entry;
    entry.versionMadeBy = versionMadeByUnix;
    entry.versionNeeded = localZip64 ? versionZip64 : versionDeflate;
    entry.flags = isAscii(member.name) ? 0 : utf8NameFlag;
    entry.method = 8;
    DosDateTime stamp = toDosDateTime(member.modified);
    entry.dosDate = stamp.date;
    entry.dosTime = stamp.time;
    entry.name = member.name;
    // Unix permissions in the high half, the DOS read-only bit in the low one.
    entry.externalAttributes =
        (static_cast<std::uint32_t>(member.mode & 0xFFFF) << 16) | ((member.mode & 0200) ? 0 : 1);
    // The modification time in full, where it fits the 32 bits of the extended timestamp.
    if (member.modified >= 0 && member.modified <= INT32_MAX) {
        std::string data(1, '\x01');
        put32(data, static_cast<std::uint32_t>(member.modified));
        entry.extra = extraField(timestampExtraId, data);
    }
    return entry;
}

// The local extra field: the timestamp, and for a member near 4 GiB its
// Zip64 sizes (zeros until the sizes are known; the field keeps its length).
std::string localExtraField(const Entry& entry, bool localZip64) {
    std::string extra = entry.extra;
    if (localZip64) {
        std::string sizes;
        put64(sizes, entry.uncompressedSize);
        put64(sizes, entry.compressedSize);
        extra += extraField(zip64ExtraId, sizes);
    }
    return extra;
}

// Writes a new member: a local header with room for its sizes, the
// deflated data, then the header again with the checksum and sizes filled in.
Entry writeNewMember(Output& out, const NewMember& member) {
    bool localZip64 = member.size >= localZip64Threshold;
    Entry entry = newMemberEntry(member, localZip64);
    entry.localOffset = out.position();
    out.write(localHeader(entry, localExtraField(entry, localZip64), localZip64));
    entry.dataOffset = out.position();
    Deflated deflated = deflateMember(out, member);
    entry.crc = deflated.crc;
    entry.compressedSize = deflated.outputSize;
    entry.uncompressedSize = deflated.inputSize;
    // A file that grew past 4 GiB while being read no longer fits the header written for it.
    if (!localZip64 && (deflated.inputSize >= max32 || deflated.outputSize >= max32))
        throw Error(ErrorKind::usage, "'" + member.shown + "' grew while being added", EFBIG);
    std::string header = localHeader(entry, localExtraField(entry, localZip64), localZip64);
    out.writeAt(entry.localOffset, header.data(), header.size());
    entry.recordLength = out.position() - entry.localOffset;
    return entry;
}

} // namespace

DosDateTime toDosDateTime(std::time_t t) {
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr || local.tm_year < 80)
        return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
    if (local.tm_year > 207)
        return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
                static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
    auto date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    auto time =
        static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2));
    return {date, time};
}

namespace {

// Copies the old archive's prefix and the records the plan keeps, and
// writes the new members in their places; the entries, at their new
// offsets, go into written.
void writeRecords(Output& out, const Archive& source, int sourceFd, const Plan& plan, Archive& written) {
    bool keepsSource = sourceFd >= 0 && (source.prefixLength > 0 ||
                                         std::any_of(plan.items.begin(), plan.items.end(),
                                                     [](const PlanItem& item) { return item.kept != nullptr; }));
    bool sparse = false;
    if (keepsSource) {
        off_t hole = ::lseek(sourceFd, 0, SEEK_HOLE);
        sparse = hole >= 0 && static_cast<std::uint64_t>(hole) < source.fileSize;
    }
    if (sourceFd >= 0 && source.prefixLength > 0) out.copy(sourceFd, 0, source.prefixLength, sparse);
    written.prefixLength = out.position();

    // Neighbouring records that stay neighbours are copied as one range.
    std::uint64_t pendingFrom = 0, pendingLength = 0;
    auto flush = [&] {
        if (pendingLength > 0) out.copy(sourceFd, pendingFrom, pendingLength, sparse);
        pendingLength = 0;
    };
    std::uint64_t virtualPosition = out.position();
    for (const auto& item : plan.items) {
        if (item.kept != nullptr) {
            Entry entry = *item.kept;
            if (pendingLength == 0 || pendingFrom + pendingLength != entry.localOffset) {
                flush();
                pendingFrom = entry.localOffset;
            }
            pendingLength += entry.recordLength;
            entry.dataOffset = entry.dataOffset - entry.localOffset + virtualPosition;
            entry.localOffset = virtualPosition;
            virtualPosition += entry.recordLength;
            written.entries.push_back(std::move(entry));
        } else {
            flush();
            written.entries.push_back(writeNewMember(out, *item.added));
            virtualPosition = out.position();
        }
    }
    flush();
}

// The records after the central directory, the mirror of what the reader
// takes from them: a Zip64 end record and its locator when a count or an
// offset outgrows the end record's fields, then the end record and the comment.
std::string endRecords(const Archive& written) {
    std::uint64_t count = written.entries.size();
    bool zip64 = count >= 0xFFFF || written.centralSize >= max32 || written.centralOffset >= max32;
    std::string end;
    if (zip64) {
        std::uint64_t zip64EndPos = written.centralOffset + written.centralSize;
        put32(end, zip64EndRecordSignature);
        put64(end, zip64EndRecordSize - 12);
        put16(end, versionZip64);
        put16(end, versionZip64);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, written.centralSize);
        put64(end, written.centralOffset);
        put32(end, zip64LocatorSignature);
        put32(end, 0);
        put64(end, zip64EndPos);
        put32(end, 1);
    }
    put32(end, endRecordSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(written.centralSize, max32)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(written.centralOffset, max32)));
    put16(end, static_cast<std::uint16_t>(written.comment.size()));
    end += written.comment;
    return end;
}

} // namespace

Archive writeArchive(const Archive& source, int sourceFd, const Plan& plan, int outFd) {
    Output out(outFd);
    Archive written;
    written.comment = plan.comment;
    writeRecords(out, source, sourceFd, plan, written);
    std::string tail;
    for (auto& entry : written.entries) tail += centralRecord(entry);
    written.centralOffset = out.position();
    written.centralSize = tail.size();
    tail += endRecords(written);
    out.write(tail);
    written.fileSize = out.position();
    return written;
}

namespace {

void checkWritten(const FileSource& source, const Archive& written, const Plan& plan) {
    if (source.size() != written.fileSize) failedCheck("the new archive has the wrong length");
    Archive check = readArchive(source);
    bool same = check.comment == written.comment && check.prefixLength == written.prefixLength &&
                check.centralOffset == written.centralOffset && check.centralSize == written.centralSize &&
                check.entries.size() == written.entries.size();
    for (std::size_t i = 0; same && i < check.entries.size(); ++i) {
        const Entry& a = check.entries[i];
        const Entry& b = written.entries[i];
        same = a.name == b.name && a.localOffset == b.localOffset && a.recordLength == b.recordLength &&
               a.crc == b.crc && a.compressedSize == b.compressedSize && a.uncompressedSize == b.uncompressedSize &&
               a.flags == b.flags && a.method == b.method && a.extra == b.extra && a.comment == b.comment;
    }
    if (!same) failedCheck("the new archive does not read back as written");

    std::unique_ptr<unsigned char[]> input(new unsigned char[chunkSize]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[chunkSize]);
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        if (plan.items[i].added == nullptr) continue;
        const Entry& entry = check.entries[i];
        if (entry.dataOffset != written.entries[i].dataOffset)
            failedCheck("the new archive does not read back as written");
        std::uint64_t at = entry.dataOffset;
        std::uint64_t left = entry.compressedSize;
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) writeFailed("can't start the decompressor", ENOMEM);
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uint64_t total = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                if (left == 0) break;
                std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunkSize));
                source.readAt(at, input.get(), ask);
                at += ask;
                left -= ask;
                stream.next_in = input.get();
                stream.avail_in = static_cast<uInt>(ask);
            }
            stream.next_out = output.get();
            stream.avail_out = static_cast<uInt>(chunkSize);
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) break;
            std::size_t produced = chunkSize - stream.avail_out;
            crc = crc32(crc, output.get(), static_cast<uInt>(produced));
            total += produced;
        }
        if (status != Z_STREAM_END || left != 0 || stream.avail_in != 0 || crc != entry.crc ||
            total != entry.uncompressedSize)
            failedCheck("the new member '" + printable(decodeStoredName(entry)) + "' does not read back as written");
    }
}

} // namespace

void verifyWritten(int outFd, const Archive& written, const Plan& plan) {
    FileSource source(outFd);
    try {
        checkWritten(source, written, plan);
    } catch (const Error& e) {
        // The reader calls what it finds damage; in the file just written
        // that is a failed check, and the old archive is what remains.
        if (e.kind != ErrorKind::damaged && e.kind != ErrorKind::ambiguous) throw;
        failedCheck(e.reason);
    }
}

} // namespace kestra::zip
