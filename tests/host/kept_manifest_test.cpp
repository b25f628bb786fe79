// The manifest of kept archives: any name reads back as written, and a text that is not a well-formed
// manifest is refused, with the line at fault.

#include <gtest/gtest.h>

#include "host/kept_manifest.h"

using namespace kestra;

namespace {

// The three times differ in seconds and in nanoseconds, so two of them swapped on the way through
// the text would show. The 5 nanoseconds need their leading zeros: written as .5 they would mean
// half a second.
FileStamp stamp(std::uint64_t inode, std::int64_t seconds) {
    FileStamp s;
    s.device = 2049;
    s.inode = inode;
    s.size = 12345;
    s.accessed = {seconds + 1, 5};
    s.modified = {seconds, 123456789};
    s.changed = {seconds + 2, 0};
    return s;
}

// Seconds and nanoseconds are compared apart, so a time that lost its fraction in the text does
// not pass for equal.
bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.accessed.tv_sec == b.accessed.tv_sec &&
           a.accessed.tv_nsec == b.accessed.tv_nsec && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

} // namespace

TEST(KeptManifest, NamesOfAnyBytesAndEveryStateReadBackAsWritten) {
    // The 254 byte values a file name can hold: 0 ends a path and '/' parts it. Blank, newline and
    // percent are among them, which would upset a line of fields if written raw.
    std::string everyByte;
    for (int c = 1; c < 256; ++c)
        if (c != '/') everyByte += static_cast<char>(c);
    KeptManifest manifest;
    // The %20 here is part of the path itself: unless its percent is escaped too, it would read
    // back as a blank.
    manifest.folders.push_back({1, "/srv/in/with blank\nand %20 newline", 7, 8, {}});
    manifest.folders[0].files.push_back({everyByte, stamp(10, 691972800), false, stamp(11, 1798214757)});
    // -86400 is a day before 1970, so the seconds carry a minus sign.
    manifest.folders[0].files.push_back({"PENDING.ZIP", stamp(12, -86400), true, std::nullopt});
    // The third state: neither pending nor with a new file.
    manifest.folders[0].files.push_back({"GONE.ZIP", stamp(13, 0), false, std::nullopt});
    // Folder numbers may skip: 3 follows 1 and must come back as 3, not as a place in the list.
    manifest.folders.push_back({3, "/", 7, 2, {{"A.ZIP", stamp(14, 1), false, stamp(15, 2)}}});

    // Seven lines are one heading, two folders and four archives. The first folder and its first
    // archive each hold a newline, so names written raw would make nine.
    const std::string text = formatManifest(manifest);
    // One record to a line, whatever the names hold.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
    std::string why;
    std::optional<KeptManifest> read = parseManifest(text, why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->folders.size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        const KeptFolder &was = manifest.folders[f], &is = read->folders[f];
        EXPECT_EQ(is.number, was.number);
        EXPECT_EQ(is.path, was.path);
        EXPECT_EQ(is.device, was.device);
        EXPECT_EQ(is.inode, was.inode);
        ASSERT_EQ(is.files.size(), was.files.size());
        for (std::size_t i = 0; i < was.files.size(); ++i) {
            EXPECT_EQ(is.files[i].name, was.files[i].name);
            EXPECT_TRUE(sameStamp(is.files[i].old, was.files[i].old));
            EXPECT_EQ(is.files[i].pending, was.files[i].pending);
            ASSERT_EQ(is.files[i].made.has_value(), was.files[i].made.has_value());
            if (was.files[i].made) {
                // The new file's access time is not the batch's to record.
                FileStamp made = *was.files[i].made;
                // Taking over the access time as read makes that field equal, so the comparison
                // judges the rest.
                made.accessed = is.files[i].made->accessed;
                EXPECT_TRUE(sameStamp(*is.files[i].made, made));
            }
        }
    }
}

TEST(KeptManifest, ATextThatIsNoWellFormedManifestIsRefusedByItsLine) {
    const std::string head = "kestra kept archives 1\nfolder 1 7 8 /srv/in\n";
    // An old stamp with no state after it: a case adds pending, a new stamp or nothing.
    const std::string old = " old 7 9 100 1.000000000 2.000000000 3.000000000";
    const struct {
        const char* what;
        std::string text;
        const char* line;
    } cases[] = {
        {"empty", "", "line 0"},
        {"another first line", "kestra kept archives 2\n", "line 1"},
        {"a relative folder", "kestra kept archives 1\nfolder 1 7 8 srv/in\n", "line 2"},
        {"an archive before any folder", "kestra kept archives 1\narchive 1 A.ZIP" + old + " pending\n", "line 2"},
        {"an archive of another folder", head + "archive 2 A.ZIP" + old + " pending\n", "line 3"},
        {"a name with a slash", head + "archive 1 ../A.ZIP" + old + " pending\n", "line 3"},
        {"a name of dots", head + "archive 1 .." + old + " pending\n", "line 3"},
        {"a broken escape", head + "archive 1 A%2" + old + " pending\n", "line 3"},
        {"a time without nanoseconds", head + "archive 1 A.ZIP old 7 9 100 1 2.000000000 3.000000000 pending\n",
         "line 3"},
        {"no state", head + "archive 1 A.ZIP" + old + "\n", "line 3"},
        {"a short new file", head + "archive 1 A.ZIP" + old + " new 7 10 100 2.000000000\n", "line 3"},
        {"an archive twice", head + "archive 1 A.ZIP" + old + " pending\narchive 1 A.ZIP" + old + " pending\n",
         "line 4"},
        {"a line of its own", head + "remove everything\n", "line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(parseManifest(c.text, why));
        EXPECT_TRUE(why.starts_with(std::string(c.line) + ":")) << why;
    }
}
