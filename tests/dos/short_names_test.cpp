/*
 * Tests how host file names become DOS short names and how a short name leads back to a file. The
 * first tests feed plain lists of names to the mapping. Later ones create real folders and resolve
 * names in them, first by the folder's present state and then by a run listing that records which
 * file each name was shown for. folderReadCount is a running count, so tests compare it before and
 * after their lookups to prove that a folder was not read. The listing fixture keeps its
 * descriptors open until the test ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "dos/ascii.h"
#include "dos/run_listing.h"
#include "dos/short_names.h"
#include "tests/shell/shell_test_support.h"

namespace kestra {
namespace {

namespace fs = std::filesystem;

// Turns the ordered result into a map by host name, so a test can state expected pairs without
// regard to order; the order has a test of its own.
std::map<std::string, std::string> shortNamesOf(std::vector<std::string> hostNames) {
    std::map<std::string, std::string> out;
    for (auto& entry : mapShortNames(std::move(hostNames))) out[entry.hostName] = entry.shortName;
    return out;
}

// A legal name is returned in upper case, anything else as nullopt. "ARCHIVES.ZIP" fills the
// limits of eight and three exactly, while "toolongname" and "jpeg" pass them. A dot needs text on
// both sides and may occur once, and bytes above ASCII are refused whether or not they form valid
// UTF-8.
TEST(PlainShortName, AcceptsOnlyLegalEightDotThreeNames) {
    struct Case {
        std::string hostName;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"backup.zip", "BACKUP.ZIP"},
        {"ARCHIVES.ZIP", "ARCHIVES.ZIP"},
        {"Readme", "README"},
        {"a", "A"},
        {"x.c", "X.C"},
        {"{odd}~1.$$$", "{ODD}~1.$$$"},
        {"it's(1)-.@^_", "IT'S(1)-.@^_"},
        {"`!#%&.{}~", "`!#%&.{}~"},
        {"toolongname.zip", std::nullopt},
        {"name.jpeg", std::nullopt},
        {"name.", std::nullopt},
        {".zip", std::nullopt},
        {"", std::nullopt},
        {"a.b.c", std::nullopt},
        {"my file.zip", std::nullopt},
        {"a+b.zip", std::nullopt},
        {"semi;.zip", std::nullopt},
        {"caf\xc3\xa9.zip", std::nullopt},
        {"caf\xe9.zip", std::nullopt},
        {"tab\t.zip", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(plainShortName(c.hostName), c.expected) << c.hostName;
}

TEST(MapShortNames, GivesAliasesByTheVfatRules) {
    auto names = shortNamesOf({
        "Long Name Archive.zip",
        "Long Name Archive 2.ZIP",
        "archive.tar.gz",
        "photo.jpeg",
        "a+b.zip",
        "caf\xc3\xa9.zip",
        "caf\xe9.zip",
        "x y",
        "name.",
        "+++.zip",
        "readme.txt",
        "README.TXT",
        "ReadMe.Txt",
        "LONGNA~3.ZIP",
        "notes.Zip",
    });
    // An alias drops spaces and illegal characters, keeps up to six letters before a one-digit
    // number and cuts the extension to three. "Long Name Archive 2.ZIP" comes before "Long Name
    // Archive.zip" because a space sorts below a dot, so it gets ~1. Of the three readme spellings
    // the first in byte order, README.TXT, keeps the plain name. "+++" has nothing left after
    // dropping, so "_" stands in for it.
    const std::map<std::string, std::string> expected = {
        // Plain names are claimed first; LONGNA~3.ZIP is one of them.
        {"LONGNA~3.ZIP", "LONGNA~3.ZIP"},
        {"README.TXT", "README.TXT"},
        {"notes.Zip", "NOTES.ZIP"},
        // Aliases in host-name byte order, each taking the lowest free number.
        {"+++.zip", "_~1.ZIP"},
        {"Long Name Archive 2.ZIP", "LONGNA~1.ZIP"},
        {"Long Name Archive.zip", "LONGNA~2.ZIP"},
        {"ReadMe.Txt", "README~1.TXT"},
        {"a+b.zip", "AB~1.ZIP"},
        {"archive.tar.gz", "ARCHIV~1.GZ"},
        {"caf\xc3\xa9.zip", "CAF~1.ZIP"},
        {"caf\xe9.zip", "CAF~2.ZIP"},
        {"name.", "NAME~1"},
        {"photo.jpeg", "PHOTO~1.JPE"},
        {"readme.txt", "README~2.TXT"},
        {"x y", "XY~1"},
    };
    EXPECT_EQ(names, expected);
}

// Four of the seven names begin with a dot and vanish. Upper case sorts before lower case in
// bytes, so B.ZIP comes first and claims the plain name, and b.zip has to take B~1.ZIP.
TEST(MapShortNames, LeavesOutHiddenNamesAndSortsByBytes) {
    auto entries = mapShortNames({"b.zip", ".", "..", ".hidden", ".git.zip", "B.ZIP", "a"});
    // An assertion that stops the test, since the indexes below would run past the end of a
    // shorter result.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].hostName, "B.ZIP");
    EXPECT_EQ(entries[0].shortName, "B.ZIP");
    EXPECT_EQ(entries[1].hostName, "a");
    EXPECT_EQ(entries[2].hostName, "b.zip");
    EXPECT_EQ(entries[2].shortName, "B~1.ZIP");
}

// The part before the dot stays within eight characters, so a longer number takes letters from the
// name: six letters with ~9, five with ~10, four with ~100.
TEST(MapShortNames, ShortensTheNameAsTheNumberGrows) {
    std::vector<std::string> hostNames;
    // Starting at 1000 keeps the numbers at four digits, so byte order equals counting order and
    // entry i receives alias number i + 1.
    for (int i = 0; i < 120; ++i) hostNames.push_back("Long Name Archive " + std::to_string(1000 + i) + ".zip");
    auto entries = mapShortNames(hostNames);
    ASSERT_EQ(entries.size(), 120u);
    EXPECT_EQ(entries[0].shortName, "LONGNA~1.ZIP");
    EXPECT_EQ(entries[8].shortName, "LONGNA~9.ZIP");
    EXPECT_EQ(entries[9].shortName, "LONGN~10.ZIP");
    EXPECT_EQ(entries[98].shortName, "LONGN~99.ZIP");
    EXPECT_EQ(entries[99].shortName, "LONG~100.ZIP");
    std::vector<std::string> shortNames;
    for (auto& e : entries) {
        // The dot's position equals the length of the name before it. A name without a dot fails
        // too, as find then gives npos.
        EXPECT_LE(e.shortName.find('.'), 8u);
        shortNames.push_back(e.shortName);
    }
    // Sorting puts equal names side by side, where adjacent_find would find them; reaching the end
    // means no alias was given twice.
    std::sort(shortNames.begin(), shortNames.end());
    EXPECT_EQ(std::adjacent_find(shortNames.begin(), shortNames.end()), shortNames.end());
}

// An alias carries a number even when the shortened name would fit without one, as "x y" gives
// XY~1. That is why "jxq rtemp.fil" doesn't occupy JXQRTEMP.FIL, and a work file of that plain
// name can appear without moving the aliases already given.
TEST(MapShortNames, AliasesStayWhenWorkFilesComeAndGo) {
    const std::vector<std::string> folder = {"Long Name Archive.zip", "jxq rtemp.fil", "jxqrtemp long.fil",
                                             "zipzxqr file.fil",      "Backup.zip",    "my.archive.zip"};
    auto before = shortNamesOf(folder);
    auto withWorkFiles = folder;
    withWorkFiles.push_back("jxqrtemp.fil");
    withWorkFiles.push_back("ZIPZXQR.FIL");
    auto during = shortNamesOf(withWorkFiles);
    EXPECT_EQ(during["jxqrtemp.fil"], "JXQRTEMP.FIL");
    EXPECT_EQ(during["ZIPZXQR.FIL"], "ZIPZXQR.FIL");
    // Compares the old names only; the two work files exist in the second map alone and were
    // checked above.
    for (auto& [hostName, shortName] : before) EXPECT_EQ(during[hostName], shortName) << hostName;
    // Only the last dot separates the extension; the inner one is dropped, leaving MYARCHIVE to be
    // cut to six letters.
    EXPECT_EQ(before["my.archive.zip"], "MYARCH~1.ZIP");
}

// Outside a run: no listing is handed down.
TEST(ResolveShortName, WithoutAListingFindsPlainNamesByCaseAndAliasesByTheFolderNow) {
    shell_test::TempFolder folder;
    for (const char* name :
         {"Long Name Archive.zip", "backup.zip", "BACKUP", "README.TXT", "readme.txt", ".hidden", "Notes.Txt"})
        shell_test::writeFile(folder / name, "x");
    struct Case {
        std::string dosName;
        std::optional<std::string> expected;
        // Tells two kinds of failure apart: a name that matches nothing has no host name and an
        // empty refusal, while an ambiguous one explains itself.
        std::string refusal; // a part of the refusal, empty when none
    };
    // README.TXT and readme.txt differ only in case, so either spelling is refused. The alias
    // README~1.TXT belongs to readme.txt alone and still resolves. Hidden files can't be reached,
    // with or without their dot.
    const Case cases[] = {
        {"LONGNA~1.ZIP", "Long Name Archive.zip", ""},
        {"longna~1.zip", "Long Name Archive.zip", ""},
        {"BACKUP.ZIP", "backup.zip", ""},
        {"Backup", "BACKUP", ""},
        {"notes.txt", "Notes.Txt", ""},
        // Two files the name could mean: neither is taken, even the one
        // spelt as typed.
        {"readme.txt", std::nullopt, "could mean 'README.TXT' or 'readme.txt'"},
        {"README.TXT", std::nullopt, "could mean 'README.TXT' or 'readme.txt'"},
        {"README~1.TXT", "readme.txt", ""},
        {"LONGNA~2.ZIP", std::nullopt, ""},
        {"HIDDEN", std::nullopt, ""},
        {".hidden", std::nullopt, ""},
        {"MISSING.ZIP", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ShortNameLookup lookup = resolveShortName(folder.path(), c.dosName);
        EXPECT_EQ(lookup.hostName, c.expected) << c.dosName;
        // No listing took part, so there is no listed entry to report.
        EXPECT_EQ(lookup.listed, std::nullopt) << c.dosName;
        if (c.refusal.empty())
            EXPECT_EQ(lookup.refusal, "") << c.dosName;
        else
            EXPECT_NE(lookup.refusal.find(c.refusal), std::string::npos) << c.dosName << ": " << lookup.refusal;
    }
}

// A folder that can't be opened gives the same empty answer as a name without a match.
TEST(ResolveShortName, AnswersNothingForAMissingFolder) {
    EXPECT_EQ(resolveShortName("/nonexistent/kestra-folder", "A.ZIP").hostName, std::nullopt);
}

// A plain name can be found by trying its upper and lower case spellings one by one or by reading
// the folder. Both ways must agree, so the same files and cases are used in a folder of 3008
// entries and in one of 8.
TEST(ResolveShortName, ALargeFolderIsNotReadForAPlainNameAndASmallOneGivesTheSameAnswers) {
    shell_test::TempFolder large, small;
    for (int i = 0; i < 3000; ++i) shell_test::writeFile(large / ("project-release-" + std::to_string(i) + ".zip"), "");
    struct Case {
        const char* dosName;
        std::optional<std::string> host;
        bool refused;
    };
    // The number of spellings doubles with each letter: LICENSE.TXT has ten letters and so 1024
    // spellings, still well below the 3008 entries of the large folder. TWICE.ZIP matches two
    // files and must be refused by either way of searching.
    const Case cases[] = {
        {"ARC.ZIP", std::nullopt, false},    {"notes.txt", "NOTES.txt", false},
        {"data.zip", "Data.Zip", false},     {"X", "x", false},
        {"README.TXT", "readme.TXT", false}, {"LICENSE.TXT", "License.Txt", false},
        {"TWICE.ZIP", std::nullopt, true},
    };
    for (const shell_test::TempFolder* folder : {&large, &small}) {
        for (const char* name :
             {"a00001.zip", "NOTES.txt", "Data.Zip", "x", "readme.TXT", "License.Txt", "Twice.zip", "TWICE.ZIP"})
            shell_test::writeFile(*folder / name, "");
        // Taken anew for each folder, after its files are written, so the comparison below covers
        // the lookups alone.
        std::size_t readsBefore = folderReadCount();
        for (const Case& c : cases) {
            ShortNameLookup lookup = resolveShortName(folder->path(), c.dosName);
            EXPECT_EQ(lookup.hostName, c.host) << c.dosName;
            EXPECT_EQ(lookup.refusal.empty(), !c.refused) << c.dosName << ": " << lookup.refusal;
        }
        // Trying each spelling costs about what reading an entry does: the
        // small folder is read, the large one only where its spellings
        // outnumber the entries it is guessed to hold.
        if (folder == &large) {
            EXPECT_EQ(folderReadCount(), readsBefore);
        }
    }
}

// Lookups in a folder listed as the interpreter's dir lists it, into a
// listing of the test's own.
class RunListingNames : public ::testing::Test {
protected:
    // The descriptors are closed after the test body, because the RunListing objects made from
    // them are used until then.
    ~RunListingNames() override {
        for (int fd : descriptors_) ::close(fd);
    }

    // Lists the folder into a new run listing; the short names it showed,
    // by host name, in shown.
    RunListing list(const std::string& folder, std::map<std::string, std::string>* shown = nullptr) {
        // The descriptor serves three steps: it ties the new listing to this folder, supplies the
        // names, and gives the identity of each file. It is closed before returning, while the
        // listing's own descriptor is kept.
        int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(folderFd, 0);
        int fd = createRunListing(folderFd);
        EXPECT_GE(fd, 0);
        descriptors_.push_back(fd);
        std::vector<ListedFile> entries;
        for (auto& entry : mapShortNames(readFolderNames(folderFd))) {
            if (shown) (*shown)[entry.hostName] = entry.shortName;
            // The same three parts dir records: short name, host name and file identity. value()
            // throws if the file has vanished, which ends the test.
            entries.push_back({entry.shortName, entry.hostName, identityAt(folderFd, entry.hostName).value()});
        }
        ::close(folderFd);
        EXPECT_TRUE(RunListing::atDescriptor(fd, "test").write(entries));
        // A fresh object is made from the descriptor after the write, so lookups start from what
        // the listing then holds.
        return RunListing::atDescriptor(fd, "test");
    }

    // Listings and forged files in the order they were made; a test may take the last one as the
    // listing it has just created.
    std::vector<int> descriptors_;
};

TEST_F(RunListingNames, AnAliasResolvesToTheListedFileInAFolderOfThousandsWithoutReadingIt) {
    shell_test::TempFolder folder;
    for (int i = 0; i < 3000; ++i)
        shell_test::writeFile(folder / ("project-release-" + std::to_string(10000 + i) + ".zip"), "");
    for (const char* name : {"backup.zip", "Notes.Txt", "README"}) shell_test::writeFile(folder / name, "");
    std::map<std::string, std::string> shown;
    RunListing listing = list(folder.path(), &shown);
    // Counted after list, which itself reads the folder once.
    std::size_t readsBefore = folderReadCount();
    // The indexes sit where the alias changes shape: 8 and 9 are PROJEC~9 and PROJE~10, 98 and 99
    // are PROJE~99 and PROJ~100, and 1234 and 2999 leave three letters, as in PRO~1235 and
    // PRO~3000.
    for (int i : {0, 1, 8, 9, 98, 99, 1234, 2999}) {
        std::string host = "project-release-" + std::to_string(10000 + i) + ".zip";
        // Checked first because shown[host] would otherwise insert an empty name and the lookup
        // would test that instead.
        ASSERT_EQ(shown.count(host), 1u);
        EXPECT_EQ(resolveShortName(folder.path(), shown[host], listing).hostName, host) << shown[host];
        // The user may type the alias in lower case, and it must still match the listing.
        EXPECT_EQ(resolveShortName(folder.path(), asciiLowerCased(shown[host]), listing).hostName, host);
    }
    EXPECT_EQ(resolveShortName(folder.path(), "BACKUP.ZIP", listing).hostName, "backup.zip");
    EXPECT_EQ(resolveShortName(folder.path(), "notes.txt", listing).hostName, "Notes.Txt");
    EXPECT_EQ(resolveShortName(folder.path(), "Readme", listing).hostName, "README");
    EXPECT_EQ(folderReadCount(), readsBefore) << "every lookup answered without reading the folder";
}

// What happens to a folder between its listing and the commands, the way
// a careless user or an attacker would have it happen.
TEST_F(RunListingNames, ANameMeansTheFileListedUnderItOrNothing) {
    // The listing is taken first and the folder is changed afterwards in several ways, so each
    // lookup shows whether a name still leads to the file it was shown for. A listed name whose
    // file has changed or gone is refused with the reason, not passed on to whatever bears the
    // name now.
    shell_test::TempFolder folder;
    for (const char* name :
         {"b long.zip", "backup.zip", "Long Name A.zip", "Long Name B.zip", "Long Name C.zip", "old.zip", "Notes.txt"})
        shell_test::writeFile(folder / name, name);
    std::map<std::string, std::string> shown;
    RunListing listing = list(folder.path(), &shown);
    // The cases below depend on these aliases, so the test stops here if the numbering came out
    // otherwise.
    ASSERT_EQ(shown["b long.zip"], "BLONG~1.ZIP");
    ASSERT_EQ(shown["Long Name A.zip"], "LONGNA~1.ZIP");
    ASSERT_EQ(shown["Long Name B.zip"], "LONGNA~2.ZIP");

    // A download that finishes: listed now, it would take the alias.
    shell_test::writeFile(folder / "B Long.zip", "arrived");
    // A case variant of a listed plain name.
    shell_test::writeFile(folder / "BACKUP.zip", "arrived");
    // Two names swapped: each now holds the other's file.
    fs::rename(folder / "Long Name A.zip", folder / "swap");
    fs::rename(folder / "Long Name B.zip", folder / "Long Name A.zip");
    // Completes a swap through a third name. Both host names exist again, so only the file
    // identity can reveal the change.
    fs::rename(folder / "swap", folder / "Long Name B.zip");
    fs::remove(folder / "Long Name C.zip");
    // Made since the listing: plain names found as the folder has them.
    shell_test::writeFile(folder / "new.zip", "n");
    shell_test::writeFile(folder / "Fresh.txt", "f");
    // Two new files that differ only in case. The listing knows neither, so the choice between
    // them is ambiguous.
    shell_test::writeFile(folder / "FRESH.TXT", "F");
    // By the folder's present state this would be ACOMME~1.TXT, but an alias the listing never
    // showed must not be accepted.
    shell_test::writeFile(folder / "A Comment.txt", "c");
    // A listed file put back under its name as a new file.
    shell_test::writeFile(folder / "replacement", "o2");
    // The new file is created while old.zip still exists, so the two can't share an inode number.
    // Removing the old one first could let the number be reused, and the identities might then be
    // equal.
    fs::rename(folder / "replacement", folder / "old.zip");

    struct Case {
        std::string dosName;
        std::optional<std::string> host;
        std::string refusal; // a part of the refusal, empty when none
    };
    // "B Long.zip" sorts before "b long.zip" and would take BLONG~1.ZIP in a new listing, yet the
    // name must stay with the file shown. BACKUP.ZIP likewise goes to the listed file although two
    // spellings now match. A plain name without any match, NO.ZIP, gives no refusal, while an
    // unlisted alias such as BLONG~2.ZIP does.
    const Case cases[] = {
        {"BLONG~1.ZIP", "b long.zip", ""},
        {"BACKUP.ZIP", "backup.zip", ""},
        {"LONGNA~1.ZIP", std::nullopt, "LONGNA~1.ZIP was listed for 'Long Name A.zip', which is another file since"},
        {"LONGNA~2.ZIP", std::nullopt, "LONGNA~2.ZIP was listed for 'Long Name B.zip', which is another file since"},
        {"LONGNA~3.ZIP", std::nullopt, "LONGNA~3.ZIP was listed for 'Long Name C.zip', which is gone since"},
        {"OLD.ZIP", std::nullopt, "which is another file since"},
        {"BLONG~2.ZIP", std::nullopt, "the folder's listing showed no BLONG~2.ZIP"},
        {"ACOMME~1.TXT", std::nullopt, "the folder's listing showed no ACOMME~1.TXT"},
        {"NOTES.TXT", "Notes.txt", ""},
        {"NEW.ZIP", "new.zip", ""},
        {"fresh.txt", std::nullopt, "could mean 'FRESH.TXT' or 'Fresh.txt'"},
        {"NO.ZIP", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ShortNameLookup lookup = resolveShortName(folder.path(), c.dosName, listing);
        EXPECT_EQ(lookup.hostName, c.host) << c.dosName;
        if (c.refusal.empty())
            EXPECT_EQ(lookup.refusal, "") << c.dosName;
        else
            EXPECT_NE(lookup.refusal.find(c.refusal), std::string::npos) << c.dosName << ": " << lookup.refusal;
    }
}

// Replacing a file changes its identity, which a lookup would normally refuse. replaced moves the
// listing's entry from the old identity to the new one, so the short name keeps working after the
// program's own edits.
TEST_F(RunListingNames, TheArchiversOwnReplacementKeepsTheListedName) {
    shell_test::TempFolder folder;
    for (int i = 0; i < 20; ++i) shell_test::writeFile(folder / ("project-release-" + std::to_string(i) + ".zip"), "x");
    std::map<std::string, std::string> shown;
    RunListing listing = list(folder.path(), &shown);
    int folderFd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // How the archiver replaces an archive: a new file renamed over it,
    // then noted in the listing.
    for (const auto& [host, shortName] : shown) {
        // The second round starts from the identity the first one recorded, which proves that the
        // note was stored and can itself be replaced.
        for (int edit = 0; edit < 2; ++edit) {
            ShortNameLookup before = resolveShortName(folder.path(), shortName, listing);
            // The listed entry is dereferenced below, so the test can't go on without it.
            ASSERT_TRUE(before.listed.has_value()) << shortName;
            shell_test::writeFile(folder / ".pkzip-new.tmp", "y");
            // Renaming within the folder puts the new file under the old name in one step and
            // keeps the new file's identity.
            ASSERT_EQ(::rename((folder / ".pkzip-new.tmp").c_str(), (folder / host).c_str()), 0);
            // Between the rename and the note the listing still holds the old identity, so the
            // lookup has to refuse.
            EXPECT_NE(resolveShortName(folder.path(), shortName, listing).refusal, "") << "not yet noted";
            EXPECT_TRUE(listing.replaced(*before.listed, identityAt(folderFd, host).value()));
            EXPECT_EQ(resolveShortName(folder.path(), shortName, listing).hostName, host);
            // A note of a replacement the listing no longer shows as it was changes nothing.
            EXPECT_FALSE(listing.replaced(*before.listed, FileIdentity{1, 2}));
        }
    }
    ::close(folderFd);
}

// A listing descriptor made by someone else than the run: each must be
// refused for every name, without a crash and without a folder read in
// its place.
TEST_F(RunListingNames, ADescriptorThatIsNoWellFormedListingIsRefused) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "A Long Name.zip", "a");
    shell_test::writeFile(folder / "PLAIN.ZIP", "p");
    // A listing that works is the starting point. Its bytes are copied and one thing is altered
    // per case, so a refusal can be traced to that change.
    RunListing good = list(folder.path());
    ASSERT_EQ(resolveShortName(folder.path(), "ALONGN~1.ZIP", good).hostName, "A Long Name.zip");
    // list appended its descriptor last, so this is the one behind the good listing.
    const int goodFd = descriptors_.back();
    struct stat info {};
    ASSERT_EQ(::fstat(goodFd, &info), 0);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    ASSERT_EQ(::pread(goodFd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

    // Copies the value in the machine's own byte order; memcpy also works at offsets that aren't
    // aligned for the type.
    auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto put64 = [](std::string& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    // These sizes must agree with the listing's layout. The cases place the record size at 8, the
    // count at 12 and the size of the strings at 32, and find the first record's host name
    // position 12 bytes after the header.
    constexpr std::size_t header = 48, record = 40;
    struct Case {
        const char* what;
        std::function<void(std::string&)> forge;
        // False when the listing stands and only the forged entry is no file.
        bool refusedWhole = true;
    };
    const Case cases[] = {
        {"another magic", [](std::string& b) { b[0] = 'X'; }},
        {"truncated", [](std::string& b) { b.resize(b.size() - 7); }},
        {"empty", [](std::string& b) { b.clear(); }},
        {"another record size", [&](std::string& b) { put32(b, 8, 41); }},
        {"a count past the end", [&](std::string& b) { put32(b, 12, 3); }},
        // The count and the strings' size wrap around to the file's size.
        {"sizes that overflow",
         [&](std::string& b) {
             // The count claims 4294967295 records of 40 bytes, 171798691800 in total. The
             // strings' size is then set to the file's size less the header and that total,
             // wrapping below zero. A plain 64-bit sum of the three comes out at the true file
             // size, so a check that merely compares the sum would accept it.
             put32(b, 12, 0xFFFFFFFFu);
             put64(b, 32, b.size() - header - std::uint64_t{0xFFFFFFFFu} * record);
         }},
        {"a host name past the strings", [&](std::string& b) { put32(b, header + 12, 0x7FFFFFF0u); }, false},
    };
    for (const Case& c : cases) {
        // Also an anonymous memory file, like the run's own, so the outcome depends on the
        // contents and not on the kind of file.
        int fd = ::memfd_create("forged", 0);
        ASSERT_GE(fd, 0);
        descriptors_.push_back(fd);
        std::string forged = bytes;
        // Works on a copy, so one case's damage doesn't carry over to the next.
        c.forge(forged);
        ASSERT_EQ(::pwrite(fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
        RunListing listing = RunListing::atDescriptor(fd, "KESTRA_LISTING_FD=" + std::to_string(fd));
        std::size_t readsBefore = folderReadCount();
        if (c.refusedWhole) {
            for (const char* name : {"ALONGN~1.ZIP", "PLAIN.ZIP"}) {
                ShortNameLookup lookup = resolveShortName(folder.path(), name, listing);
                EXPECT_EQ(lookup.hostName, std::nullopt) << c.what << ", " << name;
                // The refusal must name the descriptor as it was handed down, using the text given
                // to atDescriptor.
                EXPECT_NE(lookup.refusal.find("the listing handed down as KESTRA_LISTING_FD=" + std::to_string(fd) +
                                              " can't be used"),
                          std::string::npos)
                    << c.what << ": " << lookup.refusal;
            }
            // Writing is refused as well, so a listing that can't be read isn't overwritten with a
            // new one.
            EXPECT_FALSE(listing.write({})) << c.what;
        } else {
            // The damaged first record belongs to "A Long Name.zip", which sorts before PLAIN.ZIP.
            // Its alias is lost while the other name still resolves.
            EXPECT_EQ(resolveShortName(folder.path(), "ALONGN~1.ZIP", listing).hostName, std::nullopt);
            EXPECT_EQ(resolveShortName(folder.path(), "PLAIN.ZIP", listing).hostName, "PLAIN.ZIP");
        }
        // A bad listing must not lead to reading the folder in its place, since that could give
        // the names other meanings than those shown.
        EXPECT_EQ(folderReadCount(), readsBefore) << c.what;
    }

    // Only the run's anonymous file is a listing: a file with a name is
    // none, and is never written to.
    shell_test::writeFile(folder / "notes.txt", bytes);
    // Opened for reading and writing and filled with well-formed bytes, so the refusal can come
    // neither from the access mode nor from the contents.
    int named = ::open((folder / "notes.txt").c_str(), O_RDWR | O_CLOEXEC);
    descriptors_.push_back(named);
    RunListing onDisk = RunListing::atDescriptor(named, "KESTRA_LISTING_FD=" + std::to_string(named));
    EXPECT_NE(onDisk.refusal().find("not the run's own listing file"), std::string::npos) << onDisk.refusal();
    EXPECT_FALSE(onDisk.write({}));
    // Shows that the refused write left the file's bytes as they were.
    EXPECT_EQ(shell_test::readFile(folder / "notes.txt"), bytes);
    // A number far above the descriptors this test opens, standing for a variable whose descriptor
    // was closed.
    RunListing closed = RunListing::atDescriptor(900, "KESTRA_LISTING_FD=900");
    EXPECT_NE(closed.refusal().find("no descriptor of that number is open"), std::string::npos) << closed.refusal();
}

// A listing of another folder says nothing of the folder looked in: its
// names are found as if no listing were handed down.
TEST_F(RunListingNames, InAnotherFolderTheNamesAreFoundAsWithoutAListing) {
    // Both folders have a file whose alias is LONGNA~1.ZIP, so a lookup that applied the listing
    // to the wrong folder would look for "Long Name A.zip" where only "Long Name B.zip" exists.
    shell_test::TempFolder listed, other;
    shell_test::writeFile(listed / "Long Name A.zip", "a");
    shell_test::writeFile(other / "Long Name B.zip", "b");
    shell_test::writeFile(other / "ADDFILE.TXT", "t");
    RunListing listing = list(listed.path());
    EXPECT_EQ(resolveShortName(other.path(), "LONGNA~1.ZIP", listing).hostName, "Long Name B.zip");
    EXPECT_EQ(resolveShortName(other.path(), "addfile.txt", listing).hostName, "ADDFILE.TXT");
    // Confirms that the same listing still answers for its own folder.
    EXPECT_EQ(resolveShortName(listed.path(), "LONGNA~1.ZIP", listing).hostName, "Long Name A.zip");
}

} // namespace
} // namespace kestra
