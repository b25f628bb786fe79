// Where the archive ends: the end record found behind a writer's padding,
// archives within archives told from the archive itself, and files that
// readers could take for two different archives refused as they are. Every
// result is read by four readers this project did not write, which must agree.

#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

std::string sevenZip() {
    for (const char* name : {"7zz", "7z"})
        if (haveTool(name)) return name;
    return "";
}

#define REQUIRE_ALL_READERS()                                                                  \
    do {                                                                                       \
        PKZIP_REQUIRE_TOOLS();                                                                 \
        if (!haveTool("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed"; \
        if (sevenZip().empty()) GTEST_SKIP() << "7-Zip (7zip) is not installed";               \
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
    EXPECT_EQ(unzipTestProblems(folder, archive), "");
    EXPECT_EQ(pythonTestProblems(folder, archive), "");
    EXPECT_EQ(shell(folder, "bsdtar -xOf '" + archive + "' >/dev/null").exitCode, 0) << "bsdtar";
    EXPECT_EQ(shell(folder, sevenZip() + " t '" + archive + "' >/dev/null").exitCode, 0) << "7-Zip";
    for (const auto& member : sameAsFiles) {
        std::string compare = " | cmp - '" + member + "'";
        for (const std::string& extract : {"unzip -p '" + archive + "' '" + member + "'",
                                           "bsdtar -xOf '" + archive + "' '" + member + "'",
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
        std::string make;  // makes C.ZIP
    };
    auto withComment = [](const char* comment) {
        return std::string("python3 -c \"import zipfile\nwith zipfile.ZipFile('C.ZIP','w') as z:\n"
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
