// The writer's check of a new archive before it may replace anything: the
// directory read back must be the one written, down to the fields no reader
// checks, since the old directory is no longer held to compare it with.

#include <sys/mman.h>

#include "pkzip/zip_format.h"
#include "pkzip/zip_writer.h"
#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

// A file in memory holding bytes, for the writer to read from or write to.
struct MemoryFile {
    explicit MemoryFile(const std::string& bytes = "") : fd(::memfd_create("pkzip-test", MFD_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~MemoryFile() { ::close(fd); }
    std::string bytes() const {
        std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }
    int fd;
};

TEST(PkzipWriter, TheCheckRefusesADirectoryThatDoesNotReadBackAsWritten) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    ASSERT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile\nwith zipfile.ZipFile('A.ZIP','w') as z:\n"
                    " z.writestr('one.txt', b'one'); z.writestr('dir/two.txt', b'two' * 50)\n"
                    " i = zipfile.ZipInfo('three.txt'); i.comment = b'a note'; z.writestr(i, b'three')\"")
                  .exitCode,
              0);
    MemoryFile source(readFile(folder / "A.ZIP"));
    zip::Archive archive = zip::readArchive(zip::FileSource(source.fd));
    zip::Plan plan;
    for (const auto& entry : archive.entries) plan.items.push_back({&entry, nullptr});
    plan.comment = "new comment";
    MemoryFile out;
    const zip::WrittenArchive written = zip::writeArchive(archive, source.fd, plan, out.fd);
    EXPECT_NO_THROW(zip::verifyWritten(out.fd, written));
    const std::string good = out.bytes();

    // Bytes of the first central record, and the last of the directory (the
    // last member's comment): fields that the reader takes as they are.
    const std::size_t directory = static_cast<std::size_t>(written.centralOffset);
    const std::size_t directoryEnd = directory + static_cast<std::size_t>(written.centralSize);
    const struct {
        const char* what;
        std::size_t at;
    } changes[] = {
        {"the version that made a member", directory + 4},
        {"a member's time", directory + 12},
        {"a member's attributes", directory + 38},
        {"a member's comment", directoryEnd - 1},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        std::string spoilt = good;
        spoilt[change.at] = static_cast<char>(spoilt[change.at] ^ 0x20);
        MemoryFile file(spoilt);
        // The reader alone takes the spoilt file for a good archive.
        EXPECT_NO_THROW((void)zip::readArchive(zip::FileSource(file.fd)));
        try {
            zip::verifyWritten(file.fd, written);
            ADD_FAILURE() << "the check passed";
        } catch (const zip::Error& e) {
            EXPECT_EQ(e.kind, zip::ErrorKind::write);
            EXPECT_NE(e.reason.find("does not read back as written"), std::string::npos) << e.reason;
        }
    }
}

} // namespace
} // namespace kestra
