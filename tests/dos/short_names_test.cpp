#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "dos/ascii.h"
#include "dos/kept_listing.h"
#include "dos/short_names.h"
#include "tests/shell/shell_test_support.h"

namespace kestra {
namespace {

std::map<std::string, std::string> shortNamesOf(std::vector<std::string> hostNames) {
    std::map<std::string, std::string> out;
    for (auto& entry : mapShortNames(std::move(hostNames))) out[entry.hostName] = entry.shortName;
    return out;
}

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

TEST(MapShortNames, LeavesOutHiddenNamesAndSortsByBytes) {
    auto entries = mapShortNames({"b.zip", ".", "..", ".hidden", ".git.zip", "B.ZIP", "a"});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].hostName, "B.ZIP");
    EXPECT_EQ(entries[0].shortName, "B.ZIP");
    EXPECT_EQ(entries[1].hostName, "a");
    EXPECT_EQ(entries[2].hostName, "b.zip");
    EXPECT_EQ(entries[2].shortName, "B~1.ZIP");
}

TEST(MapShortNames, ShortensTheNameAsTheNumberGrows) {
    std::vector<std::string> hostNames;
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
        EXPECT_LE(e.shortName.find('.'), 8u);
        shortNames.push_back(e.shortName);
    }
    std::sort(shortNames.begin(), shortNames.end());
    EXPECT_EQ(std::adjacent_find(shortNames.begin(), shortNames.end()), shortNames.end());
}

TEST(MapShortNames, AliasesStayWhenWorkFilesComeAndGo) {
    const std::vector<std::string> folder = {"Long Name Archive.zip", "jxq rtemp.fil", "jxqrtemp long.fil",
                                             "zipzxqr file.fil", "Backup.zip", "my.archive.zip"};
    auto before = shortNamesOf(folder);
    auto withWorkFiles = folder;
    withWorkFiles.push_back("jxqrtemp.fil");
    withWorkFiles.push_back("ZIPZXQR.FIL");
    auto during = shortNamesOf(withWorkFiles);
    EXPECT_EQ(during["jxqrtemp.fil"], "JXQRTEMP.FIL");
    EXPECT_EQ(during["ZIPZXQR.FIL"], "ZIPZXQR.FIL");
    for (auto& [hostName, shortName] : before) EXPECT_EQ(during[hostName], shortName) << hostName;
    EXPECT_EQ(before["my.archive.zip"], "MYARCH~1.ZIP");
}

TEST(ResolveShortName, FindsPlainNamesAndAliasesWithoutRegardToCase) {
    shell_test::TempFolder folder;
    for (const char* name : {"Long Name Archive.zip", "backup.zip", "BACKUP", "README.TXT", "readme.txt", ".hidden"})
        shell_test::writeFile(folder / name, "x");
    struct Case {
        std::string dosName;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"LONGNA~1.ZIP", "Long Name Archive.zip"},
        {"longna~1.zip", "Long Name Archive.zip"},
        {"BACKUP.ZIP", "backup.zip"},
        {"Backup", "BACKUP"},
        {"readme.txt", "README.TXT"},
        {"README~1.TXT", "readme.txt"},
        {"LONGNA~2.ZIP", std::nullopt},
        {"HIDDEN", std::nullopt},
        {".hidden", std::nullopt},
        {"MISSING.ZIP", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveShortName(folder.path(), c.dosName).hostName, c.expected) << c.dosName;
}

TEST(ResolveShortName, AnswersNothingForAMissingFolder) {
    EXPECT_EQ(resolveShortName("/nonexistent/kestra-folder", "A.ZIP").hostName, std::nullopt);
}


// Lookups against a listing kept in a store of the test's own.
class KeptShortNames : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = ::getenv("XDG_RUNTIME_DIR");
        if (previous) previousRuntime_ = previous;
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previousRuntime_)
            ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // Lists the folder as the interpreter's dir does and keeps the listing;
    // the short names it showed, by host name.
    static std::map<std::string, std::string> list(const std::string& folder) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto stamp = folderStamp(fd);
        EXPECT_TRUE(stamp.has_value());
        auto entries = mapShortNames(readFolderNames(fd));
        ::close(fd);
        if (stamp) keepListing(*stamp, entries);
        std::map<std::string, std::string> shown;
        for (const auto& e : entries) shown[e.hostName] = e.shortName;
        return shown;
    }

    static std::string storeFolder() { return keptListingStore().value_or("(none)"); }

    static std::string keptFileOf(const std::string& folder) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto stamp = folderStamp(fd);
        ::close(fd);
        return storeFolder() + "/" + keptListingFileName(*stamp);
    }

    shell_test::TempFolder runtime_;
    std::optional<std::string> previousRuntime_;
};

TEST_F(KeptShortNames, AnAliasResolvesToTheListedFileInAFolderOfThousands) {
    shell_test::TempFolder folder;
    for (int i = 0; i < 3000; ++i)
        shell_test::writeFile(folder / ("project-release-" + std::to_string(10000 + i) + ".zip"), "");
    for (const char* name : {"backup.zip", "Notes.Txt", "README"}) shell_test::writeFile(folder / name, "");
    auto shown = list(folder.path());
    std::size_t readsBefore = folderReadCount();
    for (int i : {0, 1, 8, 9, 98, 99, 1234, 2999}) {
        std::string host = "project-release-" + std::to_string(10000 + i) + ".zip";
        ASSERT_EQ(shown.count(host), 1u);
        EXPECT_EQ(resolveShortName(folder.path(), shown[host]).hostName, host) << shown[host];
        EXPECT_EQ(resolveShortName(folder.path(), asciiLowerCased(shown[host])).hostName, host) << shown[host];
    }
    EXPECT_EQ(resolveShortName(folder.path(), "BACKUP.ZIP").hostName, "backup.zip");
    EXPECT_EQ(resolveShortName(folder.path(), "notes.txt").hostName, "Notes.Txt");
    EXPECT_EQ(resolveShortName(folder.path(), "Readme").hostName, "README");
    // A name the listing did not show stands for no file.
    EXPECT_EQ(resolveShortName(folder.path(), "PROJEC~9.GZ").hostName, std::nullopt);
    EXPECT_EQ(folderReadCount(), readsBefore) << "every lookup answered without reading the folder";
}

TEST_F(KeptShortNames, NamesAddedOrRemovedAfterTheListing) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "Long Name B.zip", "b");
    shell_test::writeFile(folder / "Long Name C.zip", "c");
    shell_test::writeFile(folder / "old.zip", "o");
    auto shown = list(folder.path());
    ASSERT_EQ(shown["Long Name B.zip"], "LONGNA~1.ZIP");
    ASSERT_EQ(shown["Long Name C.zip"], "LONGNA~2.ZIP");

    // A new listing would give ~1 to A and move B and C on; the names the
    // listing showed still mean the files it showed them for.
    shell_test::writeFile(folder / "Long Name A.zip", "a");
    shell_test::writeFile(folder / "new.zip", "n");
    ASSERT_EQ(::unlink((folder / "Long Name C.zip").c_str()), 0);
    std::size_t readsBefore = folderReadCount();
    struct Case {
        std::string dosName;
        std::optional<std::string> host;
        std::string refusal;  // a part of the refusal, empty when none
    };
    const Case cases[] = {
        {"LONGNA~1.ZIP", "Long Name B.zip", ""},
        {"LONGNA~2.ZIP", std::nullopt, "is gone"},
        {"LONGNA~3.ZIP", std::nullopt, "which showed no LONGNA~3.ZIP"},
        {"NEW.ZIP", "new.zip", ""},
        {"OLD.ZIP", "old.zip", ""},
        {"NO.ZIP", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ShortNameLookup lookup = resolveShortName(folder.path(), c.dosName);
        EXPECT_EQ(lookup.hostName, c.host) << c.dosName;
        if (c.refusal.empty()) {
            EXPECT_EQ(lookup.refusal, "") << c.dosName;
        } else {
            EXPECT_NE(lookup.refusal.find(c.refusal), std::string::npos) << c.dosName << ": " << lookup.refusal;
            EXPECT_NE(lookup.refusal.find("changed since its listing"), std::string::npos) << lookup.refusal;
        }
    }
    EXPECT_EQ(folderReadCount(), readsBefore);

    // A listing made now is the one the names then mean.
    shown = list(folder.path());
    EXPECT_EQ(resolveShortName(folder.path(), shown["Long Name A.zip"]).hostName, "Long Name A.zip");
    EXPECT_EQ(resolveShortName(folder.path(), shown["Long Name B.zip"]).hostName, "Long Name B.zip");
    EXPECT_EQ(shown["Long Name A.zip"], "LONGNA~1.ZIP");
}

TEST_F(KeptShortNames, AFolderReplacingAnArchiveUnderItsOwnNameKeepsTheListing) {
    shell_test::TempFolder folder;
    for (int i = 0; i < 20; ++i) shell_test::writeFile(folder / ("project-release-" + std::to_string(i) + ".zip"), "x");
    auto shown = list(folder.path());
    // How the archiver replaces an archive: a hidden new file renamed over it.
    for (const auto& [host, shortName] : shown) {
        shell_test::writeFile(folder / ".pkzip-new.tmp", "y");
        ASSERT_EQ(::rename((folder / ".pkzip-new.tmp").c_str(), (folder / host).c_str()), 0);
        std::size_t readsBefore = folderReadCount();
        EXPECT_EQ(resolveShortName(folder.path(), shortName).hostName, host);
        EXPECT_EQ(folderReadCount(), readsBefore);
    }
}

TEST_F(KeptShortNames, NoListingKeptMeansTheFolderIsMappedAsItIsNow) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "Long Name B.zip", "b");
    shell_test::writeFile(folder / "Long Name A.zip", "a");
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name A.zip");
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~2.ZIP").hostName, "Long Name B.zip");
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~3.ZIP").hostName, std::nullopt);
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~3.ZIP").refusal, "");
}

TEST_F(KeptShortNames, PlainNamesAreFoundAmongTheirCaseSpellingsWithoutReadingTheFolder) {
    // Every set of case spellings of one name, as the listing would give
    // its plain name: to the first of them in byte order.
    const std::string upper = "AB1.ZIP";
    const std::vector<std::size_t> letters = {0, 1, 4, 5, 6};
    std::mt19937 random(7);
    for (int round = 0; round < 24; ++round) {
        shell_test::TempFolder folder;
        std::vector<std::string> present;
        for (std::uint32_t spelling = 0; spelling < 32; ++spelling) {
            if (random() % 4 != 0 && !(round == 0 && spelling == 31)) continue;
            std::string name = upper;
            for (std::size_t i = 0; i < letters.size(); ++i)
                if (spelling & (1u << i)) name[letters[i]] = asciiLower(name[letters[i]]);
            shell_test::writeFile(folder / name, name);
            present.push_back(name);
        }
        if (round % 2 == 1) list(folder.path());
        std::string owner;
        for (const auto& e : mapShortNames(present))
            if (e.shortName == upper) owner = e.hostName;
        std::size_t readsBefore = folderReadCount();
        for (const std::string& typed : {std::string("ab1.zip"), std::string("Ab1.Zip"), std::string("AB1.ZIP"),
                                         std::string("aB1.zIp")}) {
            EXPECT_EQ(resolveShortName(folder.path(), typed).hostName,
                      owner.empty() ? std::nullopt : std::optional<std::string>(owner))
                << "round " << round << ", typed " << typed;
        }
        EXPECT_EQ(folderReadCount(), readsBefore) << "round " << round;
    }
}

TEST_F(KeptShortNames, TheUsualSpellingsOfLongerNamesNeedNoRead) {
    shell_test::TempFolder folder;
    for (const char* name : {"a00001.zip", "Arc00001.Zip", "NOTES.txt", "Data.Zip", "x", "readme.TXT"})
        shell_test::writeFile(folder / name, "");
    struct Case {
        const char* dosName;
        const char* host;
    };
    const Case cases[] = {{"A00001.ZIP", "a00001.zip"}, {"ARC00001.ZIP", "Arc00001.Zip"}, {"notes.txt", "NOTES.txt"},
                          {"data.zip", "Data.Zip"},     {"X", "x"}};
    std::size_t readsBefore = folderReadCount();
    for (const Case& c : cases) EXPECT_EQ(resolveShortName(folder.path(), c.dosName).hostName, c.host) << c.dosName;
    EXPECT_EQ(folderReadCount(), readsBefore);
    // Hundreds of spellings sort before this one; in a small folder reading
    // it costs less than trying them, and gives the same answer.
    EXPECT_EQ(resolveShortName(folder.path(), "README.TXT").hostName, "readme.TXT");
    shell_test::writeFile(folder / "rEADME.txt", "");
    EXPECT_EQ(resolveShortName(folder.path(), "README.TXT").hostName, "rEADME.txt");
}

TEST_F(KeptShortNames, AListingOthersCouldHaveWrittenIsNotBelieved) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "Long Name B.zip", "b");
    list(folder.path());
    shell_test::writeFile(folder / "Long Name A.zip", "a");
    std::string kept = keptFileOf(folder.path());
    ASSERT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name B.zip");

    // Believed no more, the folder is mapped as it is now.
    ASSERT_EQ(::chmod(kept.c_str(), 0620), 0);
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name A.zip") << "group may write";
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    ASSERT_EQ(::chmod((runtime_ / "kestra").c_str(), 0777), 0);
    EXPECT_NE(storeFolder(), runtime_ / "kestra") << "a store others may write to";
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name A.zip") << "store open to all";
    ASSERT_EQ(::chmod((runtime_ / "kestra").c_str(), 0700), 0);
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name B.zip");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
        EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~1.ZIP").hostName, "Long Name A.zip") << "another's file";
    }
    // A kept listing is a file of fixed form: cut short, it is not believed.
    list(folder.path());
    ASSERT_EQ(::truncate(kept.c_str(), 100), 0);
    EXPECT_EQ(resolveShortName(folder.path(), "LONGNA~2.ZIP").hostName, "Long Name B.zip");
}

TEST_F(KeptShortNames, TheStoreStaysBounded) {
    std::vector<std::unique_ptr<shell_test::TempFolder>> folders;
    for (int i = 0; i < 70; ++i) {
        folders.push_back(std::make_unique<shell_test::TempFolder>());
        shell_test::writeFile(*folders.back() / "a.zip", "");
        list(folders.back()->path());
    }
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(storeFolder())) {
        EXPECT_EQ(entry.path().filename().string().rfind("names-", 0), 0u) << entry.path();
        ++kept;
    }
    EXPECT_LE(kept, 64u);
    EXPECT_GE(kept, 1u);
}

} // namespace
} // namespace kestra
