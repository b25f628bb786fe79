// Member-name rules: wildcards, case, decoding of stored names, printing,
// and how an archive argument is resolved to a host file.

#include <gtest/gtest.h>

#include "pkzip/archive_file.h"
#include "pkzip/error.h"
#include "pkzip/member_names.h"
#include "dos/short_names.h"
#include <zlib.h>
#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using zip::decodeHostText;

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Pattern and name are both decoded to code points first, which is why "?" can stand for Ü
// although it takes two bytes in UTF-8.
TEST(PkzipWildcard, MatchesWholeStoredNamesWithoutRegardToCase) {
    // An empty pattern matches just the empty name, while "*" matches that too and "?" needs one
    // character. The long row of a's has no b at its end, so a matcher must give up all three
    // stars; one that retries every split of the row would do a great deal of work first.
    const WildcardCase cases[] = {
        {"README", "README", true},
        {"readme", "ReadMe", true},
        {"README", "docs/README", false}, // the whole name, not its last part
        {"README", "README.TXT", false},
        {"*.BAK", "old.bak", true},
        {"*.BAK", "dir/sub/old.BAK", true}, // * crosses "/"
        {"*.BAK", "old.bak.txt", false},
        {"__MACOSX/*", "__MACOSX/._photo.jpg", true},
        {"__MACOSX/*", "__macosx/a/b/c", true},
        {"__MACOSX/*", "photos/__MACOSX/x", false},
        {"??.TXT", "ab.txt", true},
        {"??.TXT", "abc.txt", false},
        {"?", "", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"K?RE.TXT", "KÜRE.txt", true}, // ? is one character, not one byte
        {"kÜre.txt", "KüRE.TXT", true}, // case folding beyond ASCII
        {"ΣΟΦΙΑ.*", "σοφια.doc", true},
        {"файл*", "ФАЙЛ.txt", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zip::wildcardMatch(decodeHostText(c.pattern), decodeHostText(c.name)), c.matches)
            << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

// A stored name as an entry's header gives it: its bytes, the entry's flags and its extra block.
struct StoredName {
    std::string name;
    // Zero means no UTF-8 flag, so the bytes are read as CP437.
    std::uint16_t flags = 0;
    std::string extra;
    // Decodes afresh at each call and keeps nothing, so the result follows the three fields as
    // they are.
    std::u32string decoded() const { return zip::decodeStoredName(name, flags, extra); }
};

StoredName entryNamed(std::string name, std::uint16_t flags = 0, std::string extra = "") {
    return {std::move(name), flags, std::move(extra)};
}

// Builds an extra block that holds one Unicode path field. With staleChecksum the lowest bit of
// the CRC is flipped, so the field no longer belongs to the stored name, as happens when a tool
// renames a member and leaves the field alone.
std::string unicodePathField(std::string_view stored, std::string_view utf8, bool staleChecksum) {
    // id 7075h, version 1, CRC-32 of the stored name, the UTF-8 name
    std::string data(1, '\x01');
    // The checksum covers the stored bytes and not the UTF-8 name: it ties the field to the
    // header's name.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size()));
    zip::put32(data, static_cast<std::uint32_t>(crc) ^ (staleChecksum ? 1u : 0u));
    data += utf8;
    std::string field;
    zip::put16(field, 0x7075);
    // The size counts the data alone, without the id and the size itself. For "café.txt", 9 bytes
    // in UTF-8, it is 1 + 4 + 9 = 14. The data is therefore built before this header.
    zip::put16(field, static_cast<std::uint16_t>(data.size()));
    return field + data;
}

TEST(PkzipStoredNames, DecodeByTheirFlagAndFields) {
    struct Case {
        const char* what;
        StoredName entry;
        const char* expectedUtf8;
    };
    // 82h is é in CP437. In the stale case the field says "other.txt", so "café.txt" can come only
    // from the stored bytes.
    const Case cases[] = {
        {"CP437 without the UTF-8 flag", entryNamed("K\x9aRE.TXT"), "KÜRE.TXT"},
        {"box drawing in CP437", entryNamed("\xc9\xcd\xbb.ANS"), "╔═╗.ANS"},
        {"UTF-8 with the flag", entryNamed("KÜRE.TXT", zip::utf8NameFlag), "KÜRE.TXT"},
        {"a Unicode path field that matches",
         entryNamed("caf\x82.txt", 0, unicodePathField("caf\x82.txt", "café.txt", false)), "café.txt"},
        {"a stale Unicode path field is ignored",
         entryNamed("caf\x82.txt", 0, unicodePathField("caf\x82.txt", "other.txt", true)), "café.txt"},
    };
    for (const auto& c : cases) {
        auto decoded = c.entry.decoded();
        EXPECT_EQ(zip::printable(decoded), c.expectedUtf8) << c.what;
        // A name as it is printed, typed back as a spec, must find its entry.
        EXPECT_TRUE(zip::wildcardMatch(decodeHostText(c.expectedUtf8), decoded)) << c.what;
    }
}

TEST(PkzipStoredNames, BrokenUtf8StaysDistinctAndPrintsSafely) {
    // FFh and FEh occur in no valid UTF-8. If both decoded to one replacement character, the two
    // names would be equal, and a delete aimed at one would take the other as well.
    auto a = entryNamed("a\xff", zip::utf8NameFlag).decoded();
    auto b = entryNamed("a\xfe", zip::utf8NameFlag).decoded();
    EXPECT_FALSE(zip::sameNameIgnoringCase(a, b));
    EXPECT_EQ(zip::printable(a), "a?");
}

TEST(PkzipPrintable, ControlCharactersBecomeQuestionMarks) {
    // One question mark stands for one character, not one byte: C2h 9Bh is the single control
    // U+009B, and E2h 80h AEh is U+202E, which reverses the text after it on the screen. Printed
    // raw, ESC [2J would clear a terminal.
    const std::pair<const char*, const char*> cases[] = {
        {"plain.txt", "plain.txt"}, {"\x1b[2Jwipe", "?[2Jwipe"}, {"bell\a\r\n", "bell???"},
        {"del\x7f", "del?"},        {"c1\xc2\x9b", "c1?"},       {"rtl\xe2\x80\xaetxt.exe", "rtl?txt.exe"},
        {"ümlaut", "ümlaut"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(zip::printableHost(in), out) << in;
    // CP437 control bytes in a stored name are controls, not their screen glyphs.
    EXPECT_EQ(zip::printable(entryNamed("a\x1b"
                                        "b")
                                 .decoded()),
              "a?b");
}

TEST(PkzipArchiveName, TakesZipAsTheDefaultExtension) {
    // The extension is looked for in the last part of the path, so the dot in "dir.d" doesn't
    // count. A dot at the very end does count: "NAME." is left as it is, which gives a way to name
    // a file that has no extension.
    const std::pair<const char*, const char*> cases[] = {
        {"BACKUP", "BACKUP.ZIP"},   {"backup.zip", "backup.zip"},
        {"OLD.ARC", "OLD.ARC"},     {"dir.d/BACKUP", "dir.d/BACKUP.ZIP"},
        {"dir/NAME.", "dir/NAME."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pkzip::withDefaultExtension(in), out) << in;
}

TEST(PkzipArchiveName, ResolvesTheNamesAndAliasesThatTheListingShows) {
    pkzip_test::TempFolder folder;
    // Data.Zip and DATA.ZIP differ in case alone, so the test needs a file system that tells them
    // apart.
    for (const char* name : {"backup.zip", "My Long Archive.zip", "Data.Zip", "DATA.ZIP", "sub"}) {
        if (std::string(name) == "sub")
            ::mkdir((folder / name).c_str(), 0755);
        else
            pkzip_test::writeFile(folder / name, "x");
    }
    pkzip_test::writeFile(folder / "sub/INNER.ZIP", "x");
    // The folder's own mapping says which entry holds which short name.
    std::vector<std::string> hostNames;
    for (const auto& n : pkzip_test::folderEntries(folder.path())) hostNames.push_back(n);
    std::map<std::string, std::string> shortToHost;
    // Turned round, so that a short name leads to its host name.
    for (const auto& e : mapShortNames(hostNames)) shortToHost[e.shortName] = e.hostName;
    ASSERT_EQ(shortToHost.count("DATA.ZIP"), 1u);
    std::string dataZip = shortToHost["DATA.ZIP"];
    std::string dataAlias;
    // Two names that differ in case can't share a short name, so one of the pair holds DATA.ZIP
    // and the other an alias. The loop finds that alias, whichever file got it, and the test
    // doesn't depend on how the mapping chooses.
    for (const auto& [s, h] : shortToHost)
        if (h != dataZip && (h == "Data.Zip" || h == "DATA.ZIP")) dataAlias = s;
    ASSERT_FALSE(dataAlias.empty());

    struct Case {
        std::string argument;
        std::optional<std::string> host; // nullopt: nothing there
        bool refused = false;
    };
    // The alias case expects whichever file of the pair does not hold DATA.ZIP. MYLONG~2.ZIP finds
    // nothing because there is one long name, which has ~1.
    const Case cases[] = {
        {"BACKUP.ZIP", "backup.zip"},
        {"Backup.Zip", "backup.zip"},
        {"MYLONG~1.ZIP", "My Long Archive.zip"},
        {"mylong~1.zip", "My Long Archive.zip"},
        {"My Long Archive.zip", "My Long Archive.zip"}, // a long name in full
        // The plain name could mean either of the pair: refused, even as
        // one of them is spelt...
        {"DATA.ZIP", std::nullopt, true},
        {"data.zip", std::nullopt, true},
        {"Data.Zip", std::nullopt, true},
        {dataAlias, dataZip == "DATA.ZIP" ? "Data.Zip" : "DATA.ZIP"}, // ...the alias means the one it is given to
        {"sub/inner.zip", "INNER.ZIP"},
        {"NOPE.ZIP", std::nullopt},
        {"MYLONG~2.ZIP", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string argument =
            c.argument.find('/') == std::string::npos ? folder / c.argument : folder.path() + "/" + c.argument;
        if (c.refused) {
            try {
                pkzip::resolveArchiveName(argument);
                ADD_FAILURE() << c.argument << " was not refused";
            } catch (const zip::Error& e) {
                EXPECT_EQ(e.kind, zip::ErrorKind::input) << c.argument;
                // The message lists the pair in the same order for all three spellings, so it
                // doesn't depend on what was typed.
                EXPECT_NE(std::string(e.what()).find("could mean 'DATA.ZIP' or 'Data.Zip'"), std::string::npos)
                    << e.what();
            }
            continue;
        }
        auto resolved = pkzip::resolveArchiveName(argument);
        EXPECT_EQ(resolved.found, c.host.has_value()) << c.argument;
        if (c.host) {
            // hostName is the last part of the path alone: "sub/inner.zip" gives "INNER.ZIP".
            EXPECT_EQ(resolved.hostName, *c.host) << c.argument;
        }
    }
}

} // namespace
} // namespace kestra
