#pragma once
// The folders of an unattended run, found once before anything is touched
// and later entered by descriptor, never by path: each folder given is
// opened once, and every folder below it is reached from it one entry at a
// time without following a link, then checked to be the very folder the walk
// saw. A folder renamed away and replaced by a link, or by another folder,
// after the walk is refused, and nothing in it is touched.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kestra {

class FolderWalk {
public:
    // Walks the folders given, each named from the current folder, in the order given and each once (the same
    // folder under two names once): with recursive, every folder below each, in name order, neither through
    // a symbolic link nor into a hidden folder, which a listing does not show. A folder given is followed
    // through a link, as every program does. The refusal names a folder given that can't be entered, or a
    // folder whose entries could not all be read.
    FolderWalk(const std::vector<std::string>& given, bool recursive);
    ~FolderWalk();
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // The folders to run in, in order, each named from the current folder as the walk began.
    const std::vector<std::string>& names() const { return names_; }
    // Empty when every folder given can be entered.
    const std::string& refusal() const { return refusal_; }

    // A folder opened for entering: its descriptor (closed by the caller), or -1 and why it can't be.
    struct Opened {
        int fd = -1;
        std::string refusal;
    };
    // The folder the walk named name, reached again from its folder given without following a link, and
    // checked to be the folder the walk saw (device and inode); fd -1 for a name the walk did not give.
    Opened open(const std::string& name) const;

private:
    struct Found {
        // The folder given it lies in (an index into roots_), and the entries that lead to it from there.
        std::size_t root = 0;
        std::vector<std::string> steps;
        dev_t device = 0;
        ino_t inode = 0;
    };
    Opened reach(const Found& found) const;

    std::vector<int> roots_;
    std::vector<std::string> names_;
    std::vector<Found> found_;
    // Where each name stands in names_.
    std::map<std::string, std::size_t> index_;
    std::string refusal_;
};

} // namespace kestra
