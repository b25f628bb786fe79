// The three operations on archives from several makers, each result checked
// by readers this project did not write (Info-ZIP unzip and zipinfo, Python).

#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

// Lays out the same files in a folder for every maker: a few members in a
// folder tree, one of them compressible, one not.
void makeSourceFiles(const TempFolder& folder) {
    ::mkdir((folder / "docs").c_str(), 0755);
    ::mkdir((folder / "__MACOSX").c_str(), 0755);
    writeFile(folder / "README", "read me first\r\n");
    std::string text;
    // Numbered lines repeat nearly all their text, so deflate shrinks this member well, unlike the
    // noise below.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(folder / "docs/manual.txt", text);
    std::string noise;
    unsigned state = 12345;
    // A linear congruential generator with a fixed seed, so the bytes are the same in every run.
    // The shift by 16 takes bits 16 to 23, because the low bits of such a generator repeat after
    // short periods. The state is unsigned, so its overflow wraps by rule.
    for (int i = 0; i < 20000; ++i) noise += static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    writeFile(folder / "docs/noise.bin", noise);
    writeFile(folder / "__MACOSX/._README", "resource fork");
    writeFile(folder / "old.bak", "backup");
    // No maker's command names this file: it is held back for the add step, which must find it
    // missing from IN.ZIP.
    writeFile(folder / "NEW.TXT", "the new file\n");
}

// One way to make the starting archive. The command runs through the shell in the source folder
// and has to leave IN.ZIP there.
struct Maker {
    const char* name;
    const char* command; // makes IN.ZIP from the files above
    // The names under which the archive holds the two large files. The defaults keep the folder; a
    // maker overrides them where it stores another name, such as "-" for data zip read from its
    // standard input, or a bare file name.
    const char* manualMember = "docs/manual.txt";
    const char* noiseMember = "docs/noise.bin";
};

const Maker makers[] = {
    {"Info-ZIP zip", "zip -q -r IN.ZIP README docs __MACOSX old.bak"},
    {"Info-ZIP zip, data descriptors", "zip -q -r -fd IN.ZIP README docs __MACOSX old.bak"},
    {"Info-ZIP zip, forced Zip64", "zip -q -r -fz IN.ZIP README docs __MACOSX old.bak"},
    {"Info-ZIP zip, streamed",
     "cat docs/manual.txt | zip -q - - > IN.ZIP && zip -q -r IN.ZIP README docs/noise.bin __MACOSX old.bak", "-"},
    // Through a pipe, so that every member gets a data descriptor and a local Zip64 field.
    {"Info-ZIP zip, streamed to a pipe", "zip -q -r - README docs __MACOSX old.bak | cat > IN.ZIP"},
    {"Python zipfile",
     "python3 -c \"import zipfile\nwith zipfile.ZipFile('IN.ZIP','w',zipfile.ZIP_DEFLATED) as z:\n"
     " [z.write(n) for n in ['README','docs/manual.txt','docs/noise.bin','__MACOSX/._README','old.bak']]\n"
     " z.comment=b'made by python'\""},
    // Through a pipe, so that the output can not be sought and each member gets a data descriptor.
    {"Python zipfile, unseekable output",
     "python3 -c \"import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED) as z:\n"
     " [z.write(n) for n in ['README','docs/manual.txt','docs/noise.bin','__MACOSX/._README','old.bak']]\" | cat > "
     "IN.ZIP"},
    {"this archiver", "pkzip -a IN.ZIP README docs/manual.txt docs/noise.bin __MACOSX/._README old.bak", "manual.txt",
     "noise.bin"},
};

// Joins what the two readers complain about, so an empty string means that both accept the
// archive.
std::string allProblems(const std::string& folder, const std::string& archive) {
    return unzipTestProblems(std::filesystem::path(folder) / archive) +
           pythonTestProblems(std::filesystem::path(folder) / archive);
}

// Builds the text to compare with memberNames: each name in order, with a newline after it.
std::string lines(std::initializer_list<const char*> names) {
    std::string s;
    for (const char* n : names) s += std::string(n) + "\n";
    return s;
}

// Every maker gets a fresh folder, but the three edits follow each other on one archive: the add
// works on what the delete wrote, and the comment on what the add wrote. The exit codes are
// therefore asserted, since a later step means nothing after a failed one.
TEST(PkzipEdits, EveryOperationKeepsArchivesOfEveryMakerValid) {
    PKZIP_REQUIRE_TOOLS();
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.name);
        TempFolder folder;
        makeSourceFiles(folder);
        std::string command = maker.command;
        // Puts the path of the built program in place of the word "pkzip". substr(5) keeps the
        // blank after it, so the command becomes the path followed by " -a IN.ZIP README ...".
        // Commands of the other makers pass unchanged.
        if (command.rfind("pkzip ", 0) == 0) command = pkzipPath() + command.substr(5);
        ASSERT_EQ(shell(folder.path(), command).exitCode, 0);
        // Both readers must accept the archive before any edit, or a later complaint could come
        // from the maker instead of the edit.
        ASSERT_EQ(allProblems(folder.path(), "IN.ZIP"), "");
        std::string before = memberNames(folder / "IN.ZIP");

        // Delete by wildcards, in any case: two members, one in a folder or not.
        RunResult d = pkzip(folder.path(), {"-d", "IN", "*._readme", "*.BAK"});
        ASSERT_EQ(d.exitCode, 0) << d.err;
        // Looks for the end of the name only, because the folder before it depends on the maker:
        // "__MACOSX/._README" for some, plain "._README" for an archive that holds bare names.
        EXPECT_NE(d.out.find("._README\n"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("deleted old.bak\n"), std::string::npos) << d.out;
        EXPECT_EQ(allProblems(folder.path(), "IN.ZIP"), "");
        std::string afterDelete = memberNames(folder / "IN.ZIP");
        EXPECT_EQ(afterDelete.find("._README"), std::string::npos);
        EXPECT_EQ(afterDelete.find("old.bak"), std::string::npos);
        // A wildcard that matched too much would show here: a member that neither spec names must
        // survive the delete.
        EXPECT_NE(afterDelete.find(maker.noiseMember), std::string::npos);

        // Add: a new member at the end, its contents as the file's.
        RunResult a = pkzip(folder.path(), {"-a", "in", "NEW.TXT"});
        ASSERT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(allProblems(folder.path(), "IN.ZIP"), "");
        EXPECT_EQ(shell(folder.path(), "unzip -p IN.ZIP NEW.TXT").out, "the new file\n");
        // Comparing the whole list shows two things at once: the new member comes last, and the
        // older ones keep their order.
        EXPECT_EQ(memberNames(folder / "IN.ZIP"), afterDelete + "NEW.TXT\n");

        // Comment: replaced as given; the members untouched.
        RunResult z = pkzip(folder.path(), {"-z", "IN"}, {.input = "new comment\r\n"});
        ASSERT_EQ(z.exitCode, 0) << z.err;
        EXPECT_EQ(allProblems(folder.path(), "IN.ZIP"), "");
        // Python's repr writes CR and LF as visible escapes, so the doubled backslashes here stand
        // for the two characters "\r" in the printed text, and a line end changed on the way would
        // show.
        EXPECT_EQ(
            shell(folder.path(), "python3 -c \"import zipfile;print(repr(zipfile.ZipFile('IN.ZIP').comment))\"").out,
            "b'new comment\\r\\n'\n");
        // A pipe's exit status is that of its last command, so the 0 comes from cmp and means that
        // the member's bytes equal the source file. The name varies by maker, hence the field.
        EXPECT_EQ(
            shell(folder.path(), "unzip -p IN.ZIP '" + std::string(maker.manualMember) + "' | cmp - docs/manual.txt")
                .exitCode,
            0);
        EXPECT_EQ(
            shell(folder.path(), "unzip -p IN.ZIP '" + std::string(maker.noiseMember) + "' | cmp - docs/noise.bin")
                .exitCode,
            0);
    }
}

TEST(PkzipEdits, DeletingTheLastMemberLeavesAnEmptyArchiveWithItsComment) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    makeSourceFiles(folder);
    // echo ends its line with a newline, yet zip stores the comment without it: 12 bytes, as the
    // size check below counts them.
    ASSERT_EQ(shell(folder.path(), "zip -q ONE.ZIP README && echo 'kept comment' | zip -q -z ONE.ZIP").exitCode, 0);
    RunResult d = pkzip(folder.path(), {"-d", "ONE", "readme"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(
        shell(folder.path(),
              "python3 -c \"import zipfile;z=zipfile.ZipFile('ONE.ZIP');print(len(z.infolist()),repr(z.comment))\"")
            .out,
        "0 b'kept comment'\n");
    // With no members left, the file is just the end of central directory record, 22 bytes, and
    // the comment, 12 bytes. Any leftover local header or member data would make it larger.
    EXPECT_EQ(readFile(folder / "ONE.ZIP").size(), 22u + 12u);
    // And an empty archive takes members again.
    ASSERT_EQ(pkzip(folder.path(), {"-a", "ONE", "NEW.TXT"}).exitCode, 0);
    EXPECT_EQ(memberNames(folder / "ONE.ZIP"), "NEW.TXT\n");
    EXPECT_EQ(allProblems(folder.path(), "ONE.ZIP"), "");
}

TEST(PkzipEdits, DeleteMatchesCp437AndUtf8NamesAgainstUtf8Specs) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    // One name in CP437 without the UTF-8 flag (written as ASCII, then its
    // byte patched in both headers), one UTF-8 with the flag.
    ASSERT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile\nwith zipfile.ZipFile('N.ZIP','w') as z:\n"
                    " z.writestr('K#RE.TXT','cp437')\n"
                    " z.writestr('\\u0444\\u0430\\u0439\\u043b.txt','utf8')\n"
                    " z.writestr('keep.txt','k')\n"
                    "d=open('N.ZIP','rb').read().replace(b'K#RE',b'K\\x9aRE');open('N.ZIP','wb').write(d)\"")
                  .exitCode,
              0);
    // Proves the setup: the first name lacks flag 800h and the second has it. Otherwise the delete
    // below would not meet both encodings.
    ASSERT_EQ(
        shell(folder.path(),
              "python3 -c \"import zipfile;print([hex(i.flag_bits) for i in zipfile.ZipFile('N.ZIP').infolist()])\"")
            .out,
        "['0x0', '0x800', '0x0']\n");
    // Both specs are UTF-8 and differ in case from the stored names, in letters beyond ASCII too:
    // "ü" has to find a stored 9Ah, and "ФАЙЛ" has to find "файл".
    RunResult d = pkzip(folder.path(), {"-d", "N", "küre.txt", "ФАЙЛ.*"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    // The report gives each name in its stored case, turned into UTF-8, and not as the spec
    // spelled it.
    EXPECT_EQ(d.out, "N.ZIP: deleted KÜRE.TXT\nN.ZIP: deleted файл.txt\n");
    EXPECT_EQ(memberNames(folder / "N.ZIP"), "keep.txt\n");
}

TEST(PkzipEdits, AddReplacesAMemberOfTheSameNameInAnyCaseInPlace) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    makeSourceFiles(folder);
    // Adding new.txt in a second run leaves old.bak in the middle of three members. If the
    // replacement were removed and appended instead, the order would give it away.
    ASSERT_EQ(
        shell(folder.path(), "zip -q R.ZIP README old.bak && cp old.bak new.txt && zip -q R.ZIP new.txt").exitCode, 0);
    writeFile(folder / "sub", "");
    ::unlink((folder / "sub").c_str());
    ::mkdir((folder / "sub").c_str(), 0755);
    // The file lies in a subfolder, but its member is named by the last part alone, OLD.BAK, and
    // so meets the stored old.bak.
    writeFile(folder / "sub/OLD.BAK", "replacement\n");
    RunResult a = pkzip(folder.path(), {"-a", "R", "sub/OLD.BAK"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_NE(a.out.find("replaced OLD.BAK"), std::string::npos) << a.out;
    // The member keeps its place and takes the new file's spelling of the name.
    EXPECT_EQ(memberNames(folder / "R.ZIP"), lines({"README", "OLD.BAK", "new.txt"}));
    EXPECT_EQ(shell(folder.path(), "unzip -p R.ZIP OLD.BAK").out, "replacement\n");
    EXPECT_EQ(allProblems(folder.path(), "R.ZIP"), "");
}

TEST(PkzipEdits, AddStoresTheFilesTimeAndMarksNonAsciiNames) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    std::string name = "résumé.txt";
    writeFile(folder / name, "cv\n");
    // 2021-03-04 05:06:08 UTC, on an even second so the DOS time holds it exactly.
    struct timespec times[2] = {{1614834368, 0}, {1614834368, 0}};
    // Sets access and modification time alike. The run below has TZ=UTC because DOS times are
    // local times: in another zone the date fields would differ from the ones expected.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
    RunResult a = pkzip(folder.path(), {"-a", "NEW", name}, {.environment = {"TZ=UTC"}});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "NEW.ZIP: created as a new archive\nNEW.ZIP: added résumé.txt (3 bytes)\n");
    // The script searches the extra block for the "UT" field: two bytes of id, two of size, one of
    // flags, then the modification time as four little-endian bytes, hence k+5 to k+9. The
    // expected line holds flag 800h for the UTF-8 name, method 8 for deflate, and 0o100644, a
    // regular file with rw-r--r--, from the upper 16 bits of the external attributes.
    EXPECT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile,struct\ni=zipfile.ZipFile('NEW.ZIP').infolist()[0]\n"
                    "x=i.extra;ut=[struct.unpack('<I',x[k+5:k+9])[0] for k in range(0,len(x)-8) if x[k:k+2]==b'UT']\n"
                    "print(i.filename,hex(i.flag_bits),i.date_time,i.compress_type,ut,oct(i.external_attr>>16))\"")
                  .out,
              "résumé.txt 0x800 (2021, 3, 4, 5, 6, 8) 8 [1614834368] 0o100644\n");
    EXPECT_EQ(allProblems(folder.path(), "NEW.ZIP"), "");
}

// A file whose status says 0 bytes (those of /proc) is stored whole, and the
// report says what went in, as the stored member holds it.
TEST(PkzipEdits, AddReportsTheBytesStoredNotTheSizeTheFileClaimed) {
    PKZIP_REQUIRE_TOOLS();
    struct stat st {};
    // The test needs a readable file whose status claims 0 bytes; where /proc is missing or
    // reports real sizes, it is skipped.
    if (::stat("/proc/version", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc with sizeless files";
    TempFolder folder;
    writeFile(folder / "plain.txt", "twelve bytes");
    std::string version = readFile("/proc/version");
    ASSERT_FALSE(version.empty());
    // An ordinary file stands between two that claim no size. /proc/self/maps is pkzip's own
    // memory map, so its length can't be known here beforehand; that is why the expected sizes are
    // read back from the archive.
    RunResult a = pkzip(folder.path(), {"-a", "P", "/proc/version", "plain.txt", "/proc/self/maps"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    std::string sizes = shell(folder.path(),
                              "python3 -c \"import zipfile\n"
                              "[print(i.filename, i.file_size) for i in zipfile.ZipFile('P.ZIP').infolist()]\"")
                            .out;
    // Extraction by >> splits at blanks, which works because none of the three member names holds
    // one.
    std::istringstream listed(sizes);
    std::string expected = "P.ZIP: created as a new archive\n", name, size;
    while (listed >> name >> size) expected += "P.ZIP: added " + name + " (" + size + " bytes)\n";
    EXPECT_EQ(a.out, expected);
    EXPECT_NE(a.out.find("added version (" + std::to_string(version.size()) + " bytes)"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("added plain.txt (12 bytes)"), std::string::npos) << a.out;
    // A report taken from the file status would say 0 bytes for the /proc files.
    EXPECT_EQ(a.out.find("(0 bytes)"), std::string::npos) << a.out;
    EXPECT_EQ(shell(folder.path(), "unzip -p P.ZIP version").out, version);
    EXPECT_EQ(allProblems(folder.path(), "P.ZIP"), "");
}

TEST(PkzipEdits, CommentIsKeptByteForByteUpToItsEndMark) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        std::string input;
        std::string stored;
    };
    // A CP437 box with colour escapes. The escape byte 1Bh is the direct neighbour of the end mark
    // 1Ah, and must not end the text.
    std::string art = "\xc9\xcd\xcd\xbb\r\n\xba\x1b[1;33mHI\x1b[0m\xba\r\n\xc8\xcd\xcd\xbc\r\n";
    // The cases run in this order on one archive, so each comment replaces the one before; the
    // last goes from 65,535 bytes to none. That is the most a 16-bit length field can hold. The
    // string with 1Ah is split in two because a hex escape swallows all hex digits that follow,
    // here the "af" of "after". The NUL case passes its length, as a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {"CP437 art with ANSI escapes and CR LF", art, art},
        {"UTF-8", "Grüße — ☺\n", "Grüße — ☺\n"},
        {"text ends at the first 1Ah",
         "before\x1a"
         "after",
         "before"},
        {"NUL bytes stay", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"65,535 bytes is the most", std::string(65535, 'c'), std::string(65535, 'c')},
        {"empty input removes the comment", "", ""},
    };
    TempFolder folder;
    makeSourceFiles(folder);
    ASSERT_EQ(shell(folder.path(), "zip -q C.ZIP README && echo old | zip -q -z C.ZIP").exitCode, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult z = pkzip(folder.path(), {"-z", "C"}, {.input = c.input});
        ASSERT_EQ(z.exitCode, 0) << z.err;
        std::string file = readFile(folder / "C.ZIP");
        // Keeps the subtraction in the next check from wrapping below zero, which would make
        // substr throw.
        ASSERT_GE(file.size(), c.stored.size());
        // The comment is the last thing in a zip file, so the file's tail must equal it. For the
        // empty comment this compares two empty strings; there Python's answer below decides.
        EXPECT_EQ(file.substr(file.size() - c.stored.size()), c.stored);
        // Writes to the raw output buffer, since the comment may hold bytes that are no valid
        // text.
        std::string python =
            shell(folder.path(),
                  "python3 -c \"import zipfile,sys;sys.stdout.buffer.write(zipfile.ZipFile('C.ZIP').comment)\"")
                .out;
        EXPECT_EQ(python, c.stored);
        EXPECT_EQ(allProblems(folder.path(), "C.ZIP"), "");
    }
}

TEST(PkzipEdits, ArchiveNamesComeThroughTheListingsShortNames) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    makeSourceFiles(folder);
    ASSERT_EQ(shell(folder.path(), "zip -q 'My Long Archive.zip' README old.bak && zip -q backup.zip README").exitCode,
              0);
    // The name has no extension, so ".ZIP" is added first, and MYLONG~1.ZIP is then the short name
    // of "My Long Archive.zip".
    RunResult d = pkzip(folder.path(), {"-d", "MYLONG~1", "OLD.BAK"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(memberNames(folder / "My Long Archive.zip"), "README\n");
    ASSERT_EQ(pkzip(folder.path(), {"-a", "BACKUP", "NEW.TXT"}).exitCode, 0);
    EXPECT_EQ(memberNames(folder / "backup.zip"), "README\nNEW.TXT\n");
    EXPECT_EQ(folderEntries(folder.path()).count("BACKUP.ZIP"), 0u); // no second archive beside it
}

TEST(PkzipEdits, TheFileToAddIsFoundByTheNameTheListingShows) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    ASSERT_EQ(shell(folder.path(),
                    "mkdir sub && echo low > sub/notes.txt && echo long > 'Long Added Name.txt' && "
                    "echo r > README && zip -q A.ZIP README")
                  .exitCode,
              0);
    // What the user types, and the host's own name that the member must get: without its folder
    // and never as the short alias.
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {{"sub/NOTES.TXT", "notes.txt"},
                 {"LONGAD~1.TXT", "Long Added Name.txt"},
                 {"longad~1.txt", "Long Added Name.txt"}};
    // The third case finds the member that the second one added, so there the add replaces it.
    // EXPECT is used so that one failing spelling doesn't hide the others.
    for (const auto& c : cases) {
        RunResult a = pkzip(folder.path(), {"-a", "A", c.typed});
        EXPECT_EQ(a.exitCode, 0) << c.typed << ": " << a.err;
        EXPECT_NE(memberNames(folder / "A.ZIP").find(std::string(c.stored) + "\n"), std::string::npos) << c.typed;
    }
    // A name that neither the host nor the short names know gives status 2, with the operand
    // quoted as it was typed.
    RunResult missing = pkzip(folder.path(), {"-a", "A", "NOSUCH.TXT"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("can't open 'NOSUCH.TXT': No such file or directory"), std::string::npos) << missing.err;
}

} // namespace
} // namespace kestra
