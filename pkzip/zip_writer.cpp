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

// A member's headers as the writer assembles them: the fixed fields (of
// which the sizes, the lengths, the disk and the offset follow from the
// rest), the name, extra block and comment, the full values, and which of
// them the old record kept in its Zip64 field.
struct MemberRecord {
    CentralHeader fixed;
    std::string_view name;
    std::string_view extra;
    std::string_view comment;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localOffset = 0;
    bool zip64Uncompressed = false;
    bool zip64Compressed = false;
    bool zip64Offset = false;
};

// A kept member at its new offset, as its central header in the old directory has it.
MemberRecord keptRecord(const Entry& entry, std::uint64_t localOffset) {
    MemberRecord record;
    record.fixed = parseCentralHeader(entry.header);
    record.name = entry.name();
    record.extra = entry.extra();
    record.comment = entry.comment();
    record.compressedSize = entry.compressedSize;
    record.uncompressedSize = entry.uncompressedSize;
    record.localOffset = localOffset;
    record.zip64Uncompressed = entry.zip64Uncompressed;
    record.zip64Compressed = entry.zip64Compressed;
    record.zip64Offset = entry.zip64Offset;
    return record;
}

// Appends the central record of a member. The Zip64 field keeps the values
// the old record kept there (with the offset brought up to date) and gains
// those that no longer fit 32 bits; an extra block without a Zip64 field
// that needs none is copied byte for byte.
void appendCentralRecord(std::string& out, const MemberRecord& member) {
    bool u64 = member.zip64Uncompressed || member.uncompressedSize >= max32;
    bool c64 = member.zip64Compressed || member.compressedSize >= max32;
    bool o64 = member.zip64Offset || member.localOffset >= max32;
    std::string_view extra = member.extra;
    std::string rebuilt;
    std::uint16_t versionNeeded = member.fixed.versionNeeded;
    if (u64 || c64 || o64) {
        auto shown = [&] { return printable(decodeStoredName(member.name, member.fixed.flags, member.extra)); };
        std::vector<ExtraField> fields;
        if (!parseExtra(member.extra, fields)) failedCheck("the extra field of '" + shown() + "' is damaged");
        std::string zip64;
        if (u64) put64(zip64, member.uncompressedSize);
        if (c64) put64(zip64, member.compressedSize);
        if (o64) put64(zip64, member.localOffset);
        rebuilt = extraField(zip64ExtraId, zip64);
        for (const auto& field : fields)
            if (field.id != zip64ExtraId) rebuilt += extraField(field.id, field.data);
        if (rebuilt.size() > 0xFFFF) failedCheck("the extra field of '" + shown() + "' is too long");
        extra = rebuilt;
        versionNeeded = std::max(versionNeeded, versionZip64);
    }
    const CentralHeader& fixed = member.fixed;
    put32(out, centralHeaderSignature);
    put16(out, fixed.versionMadeBy);
    put16(out, versionNeeded);
    put16(out, fixed.flags);
    put16(out, fixed.method);
    put16(out, fixed.dosTime);
    put16(out, fixed.dosDate);
    put32(out, fixed.crc);
    put32(out, c64 ? max32 : static_cast<std::uint32_t>(member.compressedSize));
    put32(out, u64 ? max32 : static_cast<std::uint32_t>(member.uncompressedSize));
    put16(out, static_cast<std::uint16_t>(member.name.size()));
    put16(out, static_cast<std::uint16_t>(extra.size()));
    put16(out, static_cast<std::uint16_t>(member.comment.size()));
    put16(out, 0);
    put16(out, fixed.internalAttributes);
    put32(out, fixed.externalAttributes);
    put32(out, o64 ? max32 : static_cast<std::uint32_t>(member.localOffset));
    out += member.name;
    out += extra;
    out += member.comment;
}

std::string localHeader(const MemberRecord& member, std::string_view extra, bool zip64) {
    const CentralHeader& fixed = member.fixed;
    std::string header;
    put32(header, localHeaderSignature);
    put16(header, fixed.versionNeeded);
    put16(header, fixed.flags);
    put16(header, fixed.method);
    put16(header, fixed.dosTime);
    put16(header, fixed.dosDate);
    put32(header, fixed.crc);
    put32(header, zip64 ? max32 : static_cast<std::uint32_t>(member.compressedSize));
    put32(header, zip64 ? max32 : static_cast<std::uint32_t>(member.uncompressedSize));
    put16(header, static_cast<std::uint16_t>(member.name.size()));
    put16(header, static_cast<std::uint16_t>(extra.size()));
    header += member.name;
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

// A new member as written: its headers' fields and extra block, and where its record and data lie.
struct AddedRecord {
    const NewMember* member = nullptr;
    CentralHeader fixed;
    std::string extra;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localOffset = 0;
    std::uint64_t recordLength = 0;
    std::uint64_t dataOffset = 0;

    // Its headers as the writer assembles them; valid while the record is.
    MemberRecord headers() const {
        MemberRecord record;
        record.fixed = fixed;
        record.name = member->name;
        record.extra = extra;
        record.compressedSize = compressedSize;
        record.uncompressedSize = uncompressedSize;
        record.localOffset = localOffset;
        return record;
    }
};

// The record of a file to add, all but what deflating it tells.
AddedRecord newMemberRecord(const NewMember& member, bool localZip64) {
    AddedRecord added;
    added.member = &member;
    added.fixed.versionMadeBy = versionMadeByUnix;
    added.fixed.versionNeeded = localZip64 ? versionZip64 : versionDeflate;
    added.fixed.flags = isAscii(member.name) ? 0 : utf8NameFlag;
    added.fixed.method = 8;
    DosDateTime stamp = toDosDateTime(member.modified);
    added.fixed.dosDate = stamp.date;
    added.fixed.dosTime = stamp.time;
    // Unix permissions in the high half, the DOS read-only bit in the low one.
    added.fixed.externalAttributes =
        (static_cast<std::uint32_t>(member.mode & 0xFFFF) << 16) | ((member.mode & 0200) ? 0 : 1);
    // The modification time in full, where it fits the 32 bits of the extended timestamp.
    if (member.modified >= 0 && member.modified <= INT32_MAX) {
        std::string data(1, '\x01');
        put32(data, static_cast<std::uint32_t>(member.modified));
        added.extra = extraField(timestampExtraId, data);
    }
    return added;
}

// The local extra field: the timestamp, and for a member near 4 GiB its
// Zip64 sizes (zeros until the sizes are known; the field keeps its length).
std::string localExtraField(const AddedRecord& added, bool localZip64) {
    std::string extra = added.extra;
    if (localZip64) {
        std::string sizes;
        put64(sizes, added.uncompressedSize);
        put64(sizes, added.compressedSize);
        extra += extraField(zip64ExtraId, sizes);
    }
    return extra;
}

// Writes a new member: a local header with room for its sizes, the
// deflated data, then the header again with the checksum and sizes filled in.
AddedRecord writeNewMember(Output& out, const NewMember& member) {
    bool localZip64 = member.size >= localZip64Threshold;
    AddedRecord added = newMemberRecord(member, localZip64);
    added.localOffset = out.position();
    out.write(localHeader(added.headers(), localExtraField(added, localZip64), localZip64));
    added.dataOffset = out.position();
    Deflated deflated = deflateMember(out, member);
    added.fixed.crc = deflated.crc;
    added.compressedSize = deflated.outputSize;
    added.uncompressedSize = deflated.inputSize;
    // A file that grew past 4 GiB while being read no longer fits the header written for it.
    if (!localZip64 && (deflated.inputSize >= max32 || deflated.outputSize >= max32))
        throw Error(ErrorKind::usage, "'" + member.shown + "' grew while being added", EFBIG);
    std::string header = localHeader(added.headers(), localExtraField(added, localZip64), localZip64);
    out.writeAt(added.localOffset, header.data(), header.size());
    added.recordLength = out.position() - added.localOffset;
    return added;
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
// writes the new members in their places; returns the new members as
// written, in the plan's order.
std::vector<AddedRecord> writeRecords(Output& out, const Archive& source, int sourceFd, const Plan& plan,
                                      WrittenArchive& written) {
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
    std::vector<AddedRecord> added;
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        const PlanItem& item = plan.items[i];
        if (item.kept != nullptr) {
            const Entry& entry = *item.kept;
            if (pendingLength == 0 || pendingFrom + pendingLength != entry.localOffset) {
                flush();
                pendingFrom = entry.localOffset;
            }
            pendingLength += entry.recordLength;
        } else {
            flush();
            added.push_back(writeNewMember(out, *item.added));
            const AddedRecord& record = added.back();
            written.added.push_back({record.member, i, record.dataOffset, record.uncompressedSize});
        }
    }
    flush();
    return added;
}

// The new directory, written out as it is assembled, a buffer at a time;
// its size and checksum are counted on the way.
class DirectoryOutput {
public:
    explicit DirectoryOutput(Output& out) : out_(out), checksum_(crc32(0L, Z_NULL, 0)) {}

    // Appends the central record of a member.
    void add(const MemberRecord& member) {
        appendCentralRecord(buffer_, member);
        if (buffer_.size() >= chunkSize) flush();
    }

    // Writes what is still buffered.
    void flush() {
        checksum_ = crc32(checksum_, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(buffer_.size()));
        size_ += buffer_.size();
        out_.write(buffer_);
        buffer_.clear();
    }

    std::uint64_t size() const { return size_; }
    std::uint32_t checksum() const { return static_cast<std::uint32_t>(checksum_); }

private:
    Output& out_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    uLong checksum_;
};

// Writes the directory: each kept record where the copy put it, right after
// the one before, and each new member where it was written.
void writeDirectory(Output& out, const Plan& plan, const std::vector<AddedRecord>& added, WrittenArchive& written) {
    written.centralOffset = out.position();
    DirectoryOutput directory(out);
    std::uint64_t position = written.prefixLength;
    auto next = added.begin();
    for (const auto& item : plan.items) {
        if (item.kept != nullptr) {
            directory.add(keptRecord(*item.kept, position));
            position += item.kept->recordLength;
        } else {
            directory.add(next->headers());
            position = next->localOffset + next->recordLength;
            ++next;
        }
    }
    directory.flush();
    written.centralSize = directory.size();
    written.centralChecksum = directory.checksum();
    written.entryCount = plan.items.size();
}

// The records after the central directory, the mirror of what the reader
// takes from them: a Zip64 end record and its locator when a count or an
// offset outgrows the end record's fields, then the end record and the comment.
std::string endRecords(const WrittenArchive& written) {
    std::uint64_t count = written.entryCount;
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

WrittenArchive writeArchive(const Archive& source, int sourceFd, const Plan& plan, int outFd) {
    Output out(outFd);
    WrittenArchive written;
    written.comment = plan.comment;
    std::vector<AddedRecord> added = writeRecords(out, source, sourceFd, plan, written);
    writeDirectory(out, plan, added, written);
    out.write(endRecords(written));
    written.fileSize = out.position();
    return written;
}

namespace {

void checkWritten(const FileSource& source, const WrittenArchive& written) {
    if (source.size() != written.fileSize) failedCheck("the new archive has the wrong length");
    Archive check = readArchive(source);
    bool same = check.comment == written.comment && check.prefixLength == written.prefixLength &&
                check.centralOffset == written.centralOffset && check.centralSize == written.centralSize &&
                check.entries.size() == written.entryCount;
    // The directory read back is the one written, byte for byte as far as its
    // checksum tells, and the records lie one after another from the prefix
    // to the directory, as they were written.
    uLong checksum = crc32(0L, Z_NULL, 0);
    std::uint64_t next = written.prefixLength;
    for (const Entry& entry : check.entries) {
        std::string_view record = entry.record();
        checksum = crc32(checksum, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size()));
        same = same && entry.localOffset == next;
        next = entry.localOffset + entry.recordLength;
    }
    same = same && next == written.centralOffset && checksum == written.centralChecksum;
    if (!same) failedCheck("the new archive does not read back as written");

    std::unique_ptr<unsigned char[]> input(new unsigned char[chunkSize]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[chunkSize]);
    for (const WrittenMember& added : written.added) {
        const Entry& entry = check.entries[added.index];
        if (entry.dataOffset != added.dataOffset) failedCheck("the new archive does not read back as written");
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

void verifyWritten(int outFd, const WrittenArchive& written) {
    FileSource source(outFd);
    try {
        checkWritten(source, written);
    } catch (const Error& e) {
        // The reader calls what it finds damage; in the file just written
        // that is a failed check, and the old archive is what remains.
        if (e.kind != ErrorKind::damaged && e.kind != ErrorKind::ambiguous) throw;
        failedCheck(e.reason);
    }
}

} // namespace kestra::zip
