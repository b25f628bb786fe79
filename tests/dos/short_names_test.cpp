#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
    for (const Case& c : cases) EXPECT_EQ(resolveShortName(folder.path(), c.dosName), c.expected) << c.dosName;
}

TEST(ResolveShortName, AnswersNothingForAMissingFolder) {
    EXPECT_EQ(resolveShortName("/nonexistent/kestra-folder", "A.ZIP"), std::nullopt);
}

} // namespace
} // namespace kestra
