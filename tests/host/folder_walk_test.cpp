// The folders of an unattended run, walked once and reached again by
// descriptor: a folder swapped after the walk, for a link or for another
// folder, at any depth, is refused; every other is the very folder the walk
// found, even when a folder given was renamed meanwhile.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "host/folder_walk.h"
#include "tests/host/host_test_support.h"

using namespace kestra;
using kestra::hosttest::TempFolder;

namespace fs = std::filesystem;

namespace {

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

TEST(FolderWalk, AFolderSwappedBetweenTheWalkAndItsEntryIsRefusedAndEveryOtherIsTheOneFound) {
    const std::string swapped = "not the folder found at the start";
    struct Case {
        const char* what;
        // Run between the walk and the entries: the swap, as another user would stage it.
        std::function<void(const fs::path& top, const fs::path& victim)> swap;
        // The folders, from top, refused at their entry.
        std::vector<std::string> refused;
    } cases[] = {
        {"nothing swapped", [](const fs::path&, const fs::path&) {}, {}},
        {"renamed away, a link out of the tree in its place",
         [](const fs::path& top, const fs::path& victim) {
             fs::rename(top / "b", top / "b.away");
             fs::create_directory_symlink(victim, top / "b");
         },
         {"b", "b/deep"}},
        {"renamed away, a link to the same folder in its place",
         [](const fs::path& top, const fs::path&) {
             fs::rename(top / "b", top / "b.away");
             fs::create_directory_symlink("b.away", top / "b");
         },
         {"b", "b/deep"}},
        {"another folder renamed into its place",
         [](const fs::path& top, const fs::path&) {
             fs::rename(top / "b", top / "b.away");
             fs::rename(top / ".spare", top / "b");
         },
         {"b", "b/deep"}},
        {"a folder below swapped for a link",
         [](const fs::path& top, const fs::path& victim) {
             fs::rename(top / "b" / "deep", top / "deep.away");
             fs::create_directory_symlink(victim, top / "b" / "deep");
         },
         {"b/deep"}},
        {"the folder given renamed: it was opened once, at the walk",
         [](const fs::path& top, const fs::path&) { fs::rename(top, top.string() + ".moved"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const fs::path top = fs::path(temp.path()) / "top";
        const fs::path victim = fs::path(temp.path()) / "victim";
        for (const fs::path& made : {top / "a", top / "b" / "deep", top / ".spare" / "deep", victim / "deep"})
            fs::create_directories(made);
        fs::create_directory_symlink(victim, top / "outlink");

        const FolderWalk walk({top.string()}, true);
        ASSERT_EQ(walk.refusal(), "");
        const std::vector<std::string> below = {"", "/a", "/b", "/b/deep"};
        std::vector<std::string> names;
        std::map<std::string, ino_t> found;
        for (const std::string& name : below) {
            names.push_back(top.string() + name);
            found[top.string() + name] = inodeOf(top.string() + name);
        }
        // In name order, no hidden folder, no link followed.
        EXPECT_EQ(walk.names(), names);

        c.swap(top, victim);

        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const FolderWalk::Opened opened = walk.open(name);
            const std::string relative = name.size() > top.string().size() ? name.substr(top.string().size() + 1) : "";
            if (std::find(c.refused.begin(), c.refused.end(), relative) != c.refused.end()) {
                EXPECT_EQ(opened.fd, -1);
                EXPECT_NE(opened.refusal.find(swapped), std::string::npos) << opened.refusal;
                continue;
            }
            ASSERT_GE(opened.fd, 0) << opened.refusal;
            struct stat info {};
            ASSERT_EQ(::fstat(opened.fd, &info), 0);
            EXPECT_EQ(info.st_ino, found[name]);
            ::close(opened.fd);
        }
    }
}

TEST(FolderWalk, AFolderGivenThatCantBeEnteredIsRefusedAndOneBelowIsLeftToItsTurn) {
    TempFolder temp;
    const fs::path place = temp.path();
    fs::create_directories(place / "top" / "shut");
    const FolderWalk missing({place / "missing"}, true);
    EXPECT_EQ(missing.refusal(), "can't enter '" + (place / "missing").string() + "': No such file or directory");

    // A folder below that can't be read is still a folder of the run: its entry says what stops it.
    ::chmod((place / "top" / "shut").c_str(), 0);
    const FolderWalk walk({place / "top"}, true);
    EXPECT_EQ(walk.refusal(), "");
    EXPECT_EQ(walk.names(), (std::vector<std::string>{place / "top", place / "top" / "shut"}));
    ::chmod((place / "top" / "shut").c_str(), 0755);
}
