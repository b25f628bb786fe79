// Where the archive ends: the end record found behind a writer's padding,
// archives within archives told from the archive itself, and files that
// readers could take for two different archives refused as they are. Every
// result is read by four readers this project did not write, which must agree.

#include "pkzip/zip_format.h"
#include "tests/pkzip/pkzip_test_support.h"

#include <functional>
#include <zlib.h>

namespace kestra {
namespace {

using namespace pkzip_test;

std::string sevenZip() {
    for (const char* name : {"7zz", "7z"})
        if (haveTool(name)) return name;
    return "";
}

#define REQUIRE_ALL_READERS()                                                                                          \
    do {                                                                                                               \
        PKZIP_REQUIRE_TOOLS();                                                                                         \
        if (!haveTool("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";                         \
        if (sevenZip().empty()) GTEST_SKIP() << "7-Zip (7zip) is not installed";                                       \
    } while (0)

// The member names, one per line, as one reader lists them.
struct Reader {
    const char* name;
    std::string (*list)(const std::string& folder, const std::string& archive);
};

std::string run(const std::string& folder, const std::string& command) {
    RunResult r = shell(folder, command);
    return r.exitCode == 0 ? r.out : "(exit " + std::to_string(r.exitCode) + ") " + r.err;
}

const Reader readers[] = {
    {"unzip",
     [](const std::string& folder, const std::string& archive) { return run(folder, "zipinfo -1 '" + archive + "'"); }},
    {"python",
     [](const std::string& folder, const std::string& archive) {
         return run(folder,
                    "python3 -c \"import zipfile,sys\n[print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist()]\" '" +
                        archive + "'");
     }},
    {"bsdtar",
     [](const std::string& folder, const std::string& archive) { return run(folder, "bsdtar -tf '" + archive + "'"); }},
    {"7-Zip",
     [](const std::string& folder, const std::string& archive) {
         return run(folder, sevenZip() + " l -ba -slt '" + archive + "' | sed -n 's/^Path = //p'");
     }},
};

// Every reader tests the archive in full and lists the expected members;
// each named member extracts, by every reader, to the file's bytes.
void expectReadersAgree(const std::string& folder, const std::string& archive, const std::string& members,
                        const std::vector<std::string>& sameAsFiles) {
    for (const auto& reader : readers) EXPECT_EQ(reader.list(folder, archive), members) << reader.name;
    EXPECT_EQ(unzipTestProblems(std::filesystem::path(folder) / archive), "");
    EXPECT_EQ(pythonTestProblems(std::filesystem::path(folder) / archive), "");
    EXPECT_EQ(shell(folder, "bsdtar -xOf '" + archive + "' >/dev/null").exitCode, 0) << "bsdtar";
    EXPECT_EQ(shell(folder, sevenZip() + " t '" + archive + "' >/dev/null").exitCode, 0) << "7-Zip";
    for (const auto& member : sameAsFiles) {
        std::string compare = " | cmp - '" + member + "'";
        for (const std::string& extract :
             {"unzip -p '" + archive + "' '" + member + "'", "bsdtar -xOf '" + archive + "' '" + member + "'",
              sevenZip() + " x -so '" + archive + "' '" + member + "' 2>/dev/null"})
            EXPECT_EQ(shell(folder, extract + compare).exitCode, 0) << extract;
    }
}

// Bytes after the archive's end record and its comment.
std::size_t trailingBytes(const std::string& path) {
    std::string bytes = readFile(path);
    std::size_t end = bytes.rfind("PK\x05\x06");
    if (end == std::string::npos || bytes.size() < end + 22) return std::string::npos;
    std::size_t commentLength =
        static_cast<unsigned char>(bytes[end + 20]) | (static_cast<unsigned char>(bytes[end + 21]) << 8);
    return bytes.size() - end - 22 - commentLength;
}

void makeFiles(const TempFolder& folder) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(folder / "README", text);
    writeFile(folder / "keep.txt", "keep me\n");
    writeFile(folder / "NEW.TXT", "the new file\n");
}

TEST(PkzipReaders, AnArchivePaddedToWholeBlocksIsReadAndWrittenWithoutThePadding) {
    REQUIRE_ALL_READERS();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string members;
    };
    const Case cases[] = {
        {{"-d", "PADDED", "keep.txt"}, "", "README\n"},
        {{"-a", "PADDED", "NEW.TXT"}, "", "README\nkeep.txt\nNEW.TXT\n"},
        {{"-z", "PADDED"}, "a comment", "README\nkeep.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempFolder folder;
        makeFiles(folder);
        // Written to a pipe, bsdtar pads its output with zeros to blocks of 10,240 bytes.
        ASSERT_EQ(shell(folder.path(), "bsdtar --format zip -cf - README keep.txt | cat > PADDED.ZIP").exitCode, 0);
        ASSERT_EQ(readFile(folder / "PADDED.ZIP").size() % 10240, 0u);
        ASSERT_GT(trailingBytes(folder / "PADDED.ZIP"), 0u);
        RunResult r = pkzip(folder.path(), c.args, {.input = c.input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expectReadersAgree(folder.path(), "PADDED.ZIP", c.members, {"README"});
        // The padding belongs to no part of the archive and goes, as with Info-ZIP's zip.
        EXPECT_EQ(trailingBytes(folder / "PADDED.ZIP"), 0u);
    }
}

// An archive inside an archive (stored, so that its end record lies in the
// outer one's data) is a member like any other: the last end record that
// fits the file is the archive's, as every reader has it.
TEST(PkzipReaders, AnArchiveStoredInAnArchiveIsAMemberLikeAnyOther) {
    REQUIRE_ALL_READERS();
    TempFolder folder;
    makeFiles(folder);
    ASSERT_EQ(shell(folder.path(), "zip -q inner.zip README && zip -q -0 OUTER.ZIP keep.txt inner.zip").exitCode, 0);
    ASSERT_NE(readFile(folder / "OUTER.ZIP").find(readFile(folder / "inner.zip")), std::string::npos);
    RunResult r = pkzip(folder.path(), {"-a", "OUTER", "NEW.TXT"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectReadersAgree(folder.path(), "OUTER.ZIP", "keep.txt\ninner.zip\nNEW.TXT\n",
                       {"keep.txt", "inner.zip", "NEW.TXT"});
    r = pkzip(folder.path(), {"-d", "OUTER", "keep.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectReadersAgree(folder.path(), "OUTER.ZIP", "inner.zip\nNEW.TXT\n", {"inner.zip", "NEW.TXT"});
}

// A comment that holds an end record, or only its signature: a reader that
// searches back for the signature takes the comment's record for the
// archive's, one that goes by the directory takes the real one. Records of
// another archive before the archive's own: a reader that starts at the
// front takes those.
TEST(PkzipReaders, AnArchiveReadersCouldTakeForTwoIsRefusedAndLeftAsItIs) {
    PKZIP_REQUIRE_TOOLS();
    struct Archive {
        const char* what;
        std::string make; // makes C.ZIP
    };
    auto withComment = [](const char* comment) {
        return std::string(
                   "python3 -c \"import zipfile\nwith zipfile.ZipFile('C.ZIP','w') as z:\n"
                   " z.write('README'); z.write('keep.txt'); z.comment=") +
               comment + "\"";
    };
    const Archive archives[] = {
        {"a whole end record in the comment", withComment("b'x' + b'PK\\\\x05\\\\x06' + bytes(18)")},
        {"an end record in the comment, followed by text",
         withComment("b'PK\\\\x05\\\\x06' + bytes(16) + b'more text'")},
        {"the signature alone in the comment", withComment("b'note PK\\\\x05\\\\x06'")},
        // 7-Zip reads the first of two archives glued together, the others the last.
        {"two archives glued together",
         "zip -q first.zip NEW.TXT && zip -q second.zip README keep.txt && cat first.zip second.zip > C.ZIP"},
        {"two archives with bytes between them",
         "zip -q first.zip NEW.TXT && zip -q second.zip README keep.txt && "
         "(cat first.zip; echo gap; cat second.zip) > C.ZIP"},
    };
    const std::vector<std::string> operations[] = {{"-d", "C", "keep.txt"}, {"-a", "C", "NEW.TXT"}, {"-z", "C"}};
    for (const auto& archive : archives) {
        for (const auto& args : operations) {
            SCOPED_TRACE(std::string(archive.what) + ", " + args[0]);
            TempFolder folder;
            makeFiles(folder);
            ASSERT_EQ(shell(folder.path(), archive.make).exitCode, 0);
            std::string before = readFile(folder / "C.ZIP");
            std::set<std::string> entries = folderEntries(folder.path());
            RunResult r = pkzip(folder.path(), args, {.input = "a clean comment"});
            EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
            EXPECT_NE(r.err.find("pkzip: can't "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("'C.ZIP': ambiguous: "), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(readFile(folder / "C.ZIP") == before);
            EXPECT_EQ(folderEntries(folder.path()), entries);
        }
    }
}

// Little-endian fields of archive bytes, for the mutants below.
std::uint32_t field(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void setField(std::string& bytes, std::size_t at, int width, std::uint32_t value) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Archives made by other writers, and files made of them as an attacker, a
// careless concatenation or a damaged copy makes them: appended to each other,
// end records copied, moved or changed, headers that name other members,
// bytes flipped near the end. Whatever pkzip would edit, unzip and Python's
// zipfile must see with the same members; the rest pkzip refuses.
TEST(PkzipReaders, NoArchiveIsEditedThatAnotherReaderSeesWithOtherMembers) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    makeFiles(folder);
    writeFile(folder / "gamma.txt", "gamma\n");
    ASSERT_EQ(shell(folder.path(),
                    "zip -q A.zip README keep.txt && zip -q B.zip gamma.txt && "
                    "zip -q -0 D.zip NEW.TXT gamma.txt && "
                    "python3 -c \"import zipfile\nwith zipfile.ZipFile('C.zip','w') as z:\n"
                    " z.write('keep.txt'); z.comment=b'a note'\"")
                  .exitCode,
              0);
    std::map<std::string, std::string> base;
    for (const char* name : {"A", "B", "C", "D"}) base[name] = readFile(folder / (std::string(name) + ".zip"));
    auto endOf = [](const std::string& bytes) { return bytes.rfind("PK\x05\x06"); };

    std::vector<std::pair<std::string, std::string>> mutants;
    auto add = [&](std::string what, std::string bytes) { mutants.emplace_back(std::move(what), std::move(bytes)); };
    for (const auto& [x, y] :
         std::vector<std::pair<std::string, std::string>>{{"A", "B"}, {"B", "A"}, {"A", "C"}, {"C", "D"}, {"D", "A"}}) {
        const std::string& first = base[x];
        const std::string& second = base[y];
        std::string both = first + second;
        std::string pair = x + "+" + y;
        std::size_t end = endOf(both);
        std::size_t secondEnd = endOf(second);
        std::size_t secondCentral = field(second, secondEnd + 16, 4);
        add(pair, both);
        add(pair + " with a gap", first + "gap" + second);
        add(pair + " with a long gap", first + std::string(5000, 'g') + second);
        for (std::size_t cut : {1, 2, 10, 21, 22, 23, 40, 60})
            add(pair + " cut by " + std::to_string(cut), both.substr(0, both.size() - cut));
        add(x + " and " + y + "'s end record", first + second.substr(secondEnd));
        add(x + " and " + y + "'s directory", first + second.substr(secondCentral));
        add(x + " and its own end record again", first + first.substr(endOf(first)));
        add(x + " and its own directory again", first + first.substr(field(first, endOf(first) + 16, 4)));
        std::string named = both;
        named[first.size() + 30] ^= 0x20; // the second archive's first local header names another member
        add(pair + ", a local header naming another member", named);
        std::string centralNamed = both;
        centralNamed[first.size() + secondCentral + 46] ^= 0x20;
        add(pair + ", a central header naming another member", centralNamed);
        for (auto [offset, width] : std::vector<std::pair<int, int>>{{8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 2}}) {
            for (int change : {-1, 1, 22, 100}) {
                std::string changed = both;
                setField(changed, end + offset, width, field(changed, end + offset, width) + change);
                add(pair + ", end record field " + std::to_string(offset) + " " + std::to_string(change), changed);
            }
        }
        // The end record moved behind padding, and a second one after it.
        add(pair + " padded", both + std::string(300, '\0'));
        add(pair + " padded, with a stray signature",
            both + std::string(100, '\0') + "PK\x05\x06" + std::string(30, '\0'));
        for (std::size_t back = 1; back <= 64; ++back) {
            for (unsigned char value : {0x00, 0xFF}) {
                std::string flipped = both;
                flipped[both.size() - back] = static_cast<char>(value);
                add(pair + ", byte -" + std::to_string(back) + " set to " + std::to_string(value), flipped);
            }
        }
    }
    for (const auto& [name, bytes] : base) add(name + " as it is", bytes);

    std::string list;
    for (std::size_t i = 0; i < mutants.size(); ++i) {
        std::string file = "M" + std::to_string(i) + ".ZIP";
        writeFile(folder / file, mutants[i].second);
        list += file + "\n";
    }
    writeFile(folder / "mutants.txt", list);
    // Python's zipfile lists them all in one run: a line per member, then an end line per archive.
    RunResult python = shell(folder.path(),
                             "python3 -c \"import zipfile\nfor f in open('mutants.txt').read().split():\n"
                             " try: [print(n) for n in zipfile.ZipFile(f).namelist()]\n"
                             " except Exception: pass\n print('--end--')\"");
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::istringstream pythonLines(python.out);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < mutants.size(); ++i) {
        std::string pythonNames, line;
        while (std::getline(pythonLines, line) && line != "--end--") pythonNames += line + "\n";
        std::string file = "M" + std::to_string(i) + ".ZIP";
        std::optional<std::string> pkzipNames;
        int fd = ::open((folder / file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        try {
            zip::Archive archive = zip::readArchive(zip::FileSource(fd));
            pkzipNames = "";
            for (const auto& entry : archive.entries) *pkzipNames += std::string(entry.name()) + "\n";
        } catch (const zip::Error&) {}
        ::close(fd);
        if (!pkzipNames) continue;
        ++accepted;
        SCOPED_TRACE(mutants[i].first + " (" + file + ")");
        EXPECT_EQ(pythonNames, *pkzipNames) << "Python's zipfile";
        EXPECT_EQ(memberNames(folder / file), *pkzipNames) << "unzip";
    }
    // The plain archives and the harmless mutants are read, so the comparison was made.
    EXPECT_GE(accepted, base.size());
}

// A file crafted to make the reader work: one directory of many headers,
// followed by thousands of end records that each claim a directory ending
// at itself, or preceded by thousands whose comments cover the real one.
// The reader parses the directory at most twice, whatever their number.
TEST(PkzipReaders, ManyEndRecordsCostAtMostTwoReadingsOfTheDirectory) {
    constexpr std::uint32_t members = 3000;
    std::string records, directory;
    for (std::uint32_t i = 0; i < members; ++i) {
        std::string name = 'm' + std::to_string(i);
        std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
        local += std::string(22, '\0');
        setField(local, 26, 2, static_cast<std::uint32_t>(name.size()));
        central += std::string(42, '\0');
        setField(central, 28, 2, static_cast<std::uint32_t>(name.size()));
        setField(central, 42, 4, static_cast<std::uint32_t>(records.size()));
        records += local + name;
        directory += central + name;
    }
    auto endRecord = [&](std::uint32_t centralSize, std::uint16_t commentLength) {
        std::string end("PK\x05\x06", 4);
        end += std::string(18, '\0');
        setField(end, 8, 2, members);
        setField(end, 10, 2, members);
        setField(end, 12, 4, centralSize);
        setField(end, 16, 4, static_cast<std::uint32_t>(records.size()));
        setField(end, 20, 2, commentLength);
        return end;
    };
    const std::string archive = records + directory + endRecord(static_cast<std::uint32_t>(directory.size()), 0);
    auto headersParsedReading = [](const std::string& bytes) {
        std::size_t before = zip::centralHeadersParsed();
        try {
            (void)zip::readArchive(zip::MemorySource(bytes));
        } catch (const zip::Error&) {}
        return zip::centralHeadersParsed() - before;
    };
    const std::size_t once = headersParsedReading(archive);
    ASSERT_EQ(once, members);

    // Each later record's directory takes in the records before it.
    std::string trailing = archive;
    for (std::uint32_t k = 1; k <= 2000; ++k)
        trailing += endRecord(static_cast<std::uint32_t>(directory.size() + 22 * k), 0);
    // Each earlier record's comment runs over the ones after it and the real one.
    std::string covering = records + directory;
    constexpr std::uint32_t coveringCount = 2000;
    for (std::uint32_t k = 0; k < coveringCount; ++k)
        covering += endRecord(static_cast<std::uint32_t>(directory.size() + 22 * k),
                              static_cast<std::uint16_t>(22 * (coveringCount - k)));
    covering += endRecord(static_cast<std::uint32_t>(directory.size() + 22 * coveringCount), 0);
    for (const auto& [what, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"trailing", trailing}, {"covering", covering}}) {
        SCOPED_TRACE(what);
        EXPECT_THROW((void)zip::readArchive(zip::MemorySource(bytes)), zip::Error);
        EXPECT_LE(headersParsedReading(bytes), 2 * once);
    }
}

// Where a member's records lie in an archive's bytes, found through its directory.
struct MemberAt {
    std::size_t local = 0;
    std::size_t central = 0;
    // Where each header's extra block starts, and its length.
    std::size_t localExtra = 0, localExtraLength = 0;
    std::size_t centralExtra = 0, centralExtraLength = 0;
};

std::vector<MemberAt> membersAt(const std::string& bytes) {
    std::size_t end = bytes.rfind("PK\x05\x06");
    std::vector<MemberAt> members;
    std::size_t at = field(bytes, end + 16, 4);
    // Behind the Zip64 marker the offset is in the Zip64 end record, which its locator points to.
    if (at == 0xFFFFFFFF) at = field(bytes, field(bytes, end - 20 + 8, 4) + 48, 4);
    for (std::uint32_t i = 0, count = field(bytes, end + 10, 2); i < count; ++i) {
        MemberAt m;
        m.central = at;
        m.local = field(bytes, at + 42, 4);
        m.centralExtra = at + 46 + field(bytes, at + 28, 2);
        m.centralExtraLength = field(bytes, at + 30, 2);
        m.localExtra = m.local + 30 + field(bytes, m.local + 26, 2);
        m.localExtraLength = field(bytes, m.local + 28, 2);
        members.push_back(m);
        at = m.centralExtra + m.centralExtraLength + field(bytes, at + 32, 2);
    }
    return members;
}

// Where the data of the Zip64 field starts in an extra block.
std::size_t zip64Data(const std::string& bytes, std::size_t extra, std::size_t length) {
    for (std::size_t at = extra; at + 4 <= extra + length; at += 4 + field(bytes, at + 2, 2))
        if (field(bytes, at, 2) == 1) return at + 4;
    ADD_FAILURE() << "no Zip64 field";
    return extra;
}

// How each outside reader reads the member m1.txt: its exit status and the
// number of bytes it gives.
std::set<std::string> readingsOfM1(const std::string& folder, const std::string& archive) {
    const std::string count = " > m1.out 2>/dev/null; echo $? $(wc -c < m1.out); rm -f m1.out";
    std::set<std::string> readings;
    for (const std::string& extract : {"unzip -p '" + archive + "' m1.txt", "bsdtar -xOf '" + archive + "' m1.txt",
                                       sevenZip() + " x -so '" + archive + "' m1.txt",
                                       "python3 -c \"import zipfile,sys\nsys.stdout.buffer.write(zipfile.ZipFile('" +
                                           archive + "').read('m1.txt'))\""})
        readings.insert(shell(folder, extract + count).out);
    return readings;
}

// Archives of three members whose headers for m1.txt disagree: its local
// header says one thing, its directory entry another, the way a careless
// writer, a damaged copy or an attacker leaves them. Readers that go by the
// directory and readers that stream the local records read m1 differently
// (by another size, checksum or method), and a copy by the directory's
// sizes would cut it. Every operation refuses the archive and leaves it as
// it is, the dry run too; the clean archives they are made from are edited,
// and read back the same by every reader.
TEST(PkzipReaders, AMemberWhoseLocalHeaderDisagreesWithItsDirectoryEntryIsRefused) {
    REQUIRE_ALL_READERS();
    auto python = [](const std::string& options) {
        return "python3 -c \"import zipfile\nwith zipfile.ZipFile('X.ZIP','w',zipfile.ZIP_STORED) as z:\n"
               " z.write('m0.txt')\n with z.open('m1.txt','w'" +
               options + ") as f: f.write(open('m1.txt','rb').read())\n z.write('m2.txt')\"";
    };
    const std::map<std::string, std::string> makers = {
        {"stored", python("")},
        {"local Zip64", python(",force_zip64=True")},
        {"Info-ZIP Zip64", "zip -q -0 -fz X.ZIP m0.txt m1.txt m2.txt"},
        // Written to a pipe, each member gets a data descriptor.
        {"descriptors",
         "python3 -c \"import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_STORED) as z:\n"
         " [z.write(n) for n in ['m0.txt','m1.txt','m2.txt']]\" | cat > X.ZIP"},
    };
    using Change = std::function<void(std::string&, const MemberAt&)>;
    auto set = [](int offset, int width, std::uint32_t value, bool central = true) -> Change {
        return [=](std::string& b, const MemberAt& m) {
            setField(b, (central ? m.central : m.local) + offset, width, value);
        };
    };
    auto add = [](int offset, int width, std::uint32_t change, bool central = true) -> Change {
        return [=](std::string& b, const MemberAt& m) {
            std::size_t at = (central ? m.central : m.local) + offset;
            setField(b, at, width, field(b, at, width) + change);
        };
    };
    struct Case {
        const char* what;
        const char* maker;
        Change change;
        const char* reason;
        bool readersDiffer; // whether the outside readers show the disagreement
    };
    const Case cases[] = {
        {"compressed size 0 in the directory", "stored", set(20, 4, 0), "on its compressed size", true},
        {"compressed size 50 in the directory", "stored", set(20, 4, 50), "on its compressed size", true},
        {"size 99 in the directory", "stored", set(24, 4, 99), "on its size", true},
        {"size 99 in the local header", "stored", set(22, 4, 99, false), "on its size", true},
        {"a wrong checksum in the directory", "stored", add(16, 4, 1), "on its checksum", true},
        {"checksum 0 in the directory", "stored", set(16, 4, 0), "on its checksum", true},
        {"a wrong checksum in the local header", "stored", add(14, 4, 1, false), "on its checksum", true},
        {"deflated by the directory, stored by the local header", "stored", set(10, 2, 8), "compression method", true},
        {"a UTF-8 name by the local header only", "stored", set(6, 2, 0x0800, false), "on its flags", false},
        {"another name in the local header", "stored", [](std::string& b, const MemberAt& m) { b[m.local + 30] = 'M'; },
         "names another member", true},
        {"the local Zip64 field's compressed size", "local Zip64",
         [](std::string& b, const MemberAt& m) {
             setField(b, zip64Data(b, m.localExtra, m.localExtraLength) + 8, 4, 50);
         },
         "on its compressed size", true},
        {"the local Zip64 field's size", "local Zip64",
         [](std::string& b, const MemberAt& m) { setField(b, zip64Data(b, m.localExtra, m.localExtraLength), 4, 99); },
         "on its size", true},
        {"the directory's Zip64 size", "Info-ZIP Zip64",
         [](std::string& b, const MemberAt& m) {
             setField(b, zip64Data(b, m.centralExtra, m.centralExtraLength), 4, 99);
         },
         "on its size", true},
        {"the local Zip64 field's compressed size, Info-ZIP", "Info-ZIP Zip64",
         [](std::string& b, const MemberAt& m) {
             setField(b, zip64Data(b, m.localExtra, m.localExtraLength) + 8, 4, 0);
         },
         "on its compressed size", true},
        {"a checksum in the local header that the descriptor does not have", "descriptors", set(14, 4, 1, false),
         "on its checksum", false},
        {"the descriptor flag by the local header only", "descriptors", set(8, 2, 0), "on its flags", true},
    };
    auto prepare = [&](TempFolder& folder, const std::string& maker) {
        writeFile(folder / "m0.txt", std::string(100, 'a'));
        std::string m1;
        for (int i = 0; i < 100; ++i) m1 += static_cast<char>(i);
        writeFile(folder / "m1.txt", m1);
        writeFile(folder / "m2.txt", "two\n");
        writeFile(folder / "NEW.TXT", "the new file\n");
        ASSERT_EQ(shell(folder.path(), makers.at(maker)).exitCode, 0) << maker;
    };
    for (const auto& [maker, command] : makers) {
        SCOPED_TRACE(maker + ", as made");
        TempFolder folder;
        prepare(folder, maker);
        EXPECT_EQ(readingsOfM1(folder.path(), "X.ZIP"), (std::set<std::string>{"0 100\n"}));
        RunResult r = pkzip(folder.path(), {"-d", "X", "m0.txt"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expectReadersAgree(folder.path(), "X.ZIP", "m1.txt\nm2.txt\n", {"m1.txt", "m2.txt"});
    }
    const std::vector<std::string> operations[] = {
        {"-d", "X", "m0.txt"}, {"-a", "X", "NEW.TXT"}, {"-z", "X"}, {"-n", "-d", "X", "m0.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        prepare(folder, c.maker);
        std::string bytes = readFile(folder / "X.ZIP");
        std::vector<MemberAt> members = membersAt(bytes);
        ASSERT_EQ(members.size(), 3u);
        c.change(bytes, members[1]);
        writeFile(folder / "X.ZIP", bytes);
        if (c.readersDiffer) {
            EXPECT_GT(readingsOfM1(folder.path(), "X.ZIP").size(), 1u);
        }
        std::set<std::string> entries = folderEntries(folder.path());
        for (const auto& args : operations) {
            SCOPED_TRACE(args[0]);
            RunResult r = pkzip(folder.path(), args, {.input = "a clean comment"});
            EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
            EXPECT_NE(r.err.find("'m1.txt'"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(readFile(folder / "X.ZIP") == bytes);
            EXPECT_EQ(folderEntries(folder.path()), entries);
        }
    }
}

// Little-endian fields appended to archive bytes.
void append(std::string& bytes, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// How a member written by a streaming writer ends: the data descriptor's
// form, and whether the local header holds the values all the same.
struct DescriptorForm {
    const char* what;
    bool signature;
    bool wide; // 64-bit sizes in the descriptor, Zip64 markers and a Zip64 field of zeros in the local header
    bool valuesInLocalHeader = false;
};

// Stored members, each with the data descriptor flag and a descriptor, as the form has them.
std::string streamedArchive(const DescriptorForm& form, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string records, directory;
    for (const auto& [name, data] : files) {
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        std::uint32_t localCrc = form.valuesInLocalHeader ? crc : 0;
        std::uint32_t localSize = form.wide ? 0xFFFFFFFF : form.valuesInLocalHeader ? data.size() : 0;
        std::string header("PK\x03\x04", 4);
        append(header, 2, form.wide ? 45 : 20);
        append(header, 2, 0x0008);
        append(header, 2, 0);
        append(header, 4, 0x5A210000); // 1 January 2025
        append(header, 4, localCrc);
        append(header, 4, localSize);
        append(header, 4, localSize);
        append(header, 2, name.size());
        append(header, 2, form.wide ? 20 : 0);
        header += name;
        if (form.wide) {
            append(header, 2, 1);
            append(header, 2, 16);
            append(header, 8, form.valuesInLocalHeader ? data.size() : 0);
            append(header, 8, form.valuesInLocalHeader ? data.size() : 0);
        }
        std::string central("PK\x01\x02", 4);
        append(central, 2, 0x031E);
        append(central, 2, form.wide ? 45 : 20);
        append(central, 2, 0x0008);
        append(central, 2, 0);
        append(central, 4, 0x5A210000);
        append(central, 4, crc);
        append(central, 4, data.size());
        append(central, 4, data.size());
        append(central, 2, name.size());
        append(central, 8, 0);
        append(central, 4, 0x81A40000); // a regular file, rw-r--r--
        append(central, 4, records.size());
        directory += central + name;
        records += header + data;
        if (form.signature) append(records, 4, 0x08074b50);
        append(records, 4, crc);
        append(records, form.wide ? 8 : 4, data.size());
        append(records, form.wide ? 8 : 4, data.size());
    }
    std::string end("PK\x05\x06", 4);
    append(end, 4, 0);
    append(end, 2, files.size());
    append(end, 2, files.size());
    append(end, 4, directory.size());
    append(end, 4, records.size());
    append(end, 2, 0);
    return records + directory + end;
}

// A member written with a data descriptor keeps zeros (or the Zip64 marker)
// in its local header where the checksum and sizes would be, and the
// descriptor after its data holds them, with its signature or without it, in
// 32 or in 64 bits; some writers fill in the local header all the same.
// Such archives are no
// ambiguous ones: they are edited, and every reader reads the result as the
// files.
TEST(PkzipReaders, MembersWithDataDescriptorsOfEveryFormAreEdited) {
    REQUIRE_ALL_READERS();
    const DescriptorForm forms[] = {
        {"with its signature", true, false},
        {"without its signature", false, false},
        {"with its signature, 64-bit sizes", true, true},
        {"without its signature, 64-bit sizes", false, true},
        {"and the values in the local header too", true, false, true},
        {"64-bit, and the values in the local Zip64 field too", false, true, true},
    };
    std::string m1;
    for (int i = 0; i < 300; ++i) m1 += static_cast<char>(i * 7);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"m0.txt", std::string(100, 'a')}, {"m1.txt", m1}, {"m2.txt", "two\n"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        TempFolder folder;
        for (const auto& [name, data] : files) writeFile(folder / name, data);
        writeFile(folder / "NEW.TXT", "the new file\n");
        writeFile(folder / "X.ZIP", streamedArchive(form, files));
        expectReadersAgree(folder.path(), "X.ZIP", "m0.txt\nm1.txt\nm2.txt\n", {"m0.txt", "m1.txt", "m2.txt"});
        RunResult r = pkzip(folder.path(), {"-d", "X", "m0.txt"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = pkzip(folder.path(), {"-a", "X", "NEW.TXT"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expectReadersAgree(folder.path(), "X.ZIP", "m1.txt\nm2.txt\nNEW.TXT\n", {"m1.txt", "m2.txt", "NEW.TXT"});
    }
}

TEST(PkzipReaders, ACommentThatWouldMakeTheArchiveAmbiguousIsRefused) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    makeFiles(folder);
    ASSERT_EQ(shell(folder.path(), "zip -q C.ZIP README keep.txt").exitCode, 0);
    std::string before = readFile(folder / "C.ZIP");
    for (const std::string& comment :
         {std::string("x") + "PK\x05\x06" + std::string(18, '\0'), std::string("PK\x05\x06")}) {
        RunResult r = pkzip(folder.path(), {"-z", "C"}, {.input = comment});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("the comment holds a ZIP end record's signature"), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(folder / "C.ZIP") == before);
    }
}

} // namespace
} // namespace kestra
