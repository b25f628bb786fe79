#include "dos/program_search.h"

#include "dos/ascii.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kestra {
namespace {

bool inGroup(gid_t group) {
    if (group == ::getegid()) return true;
    gid_t groups[256];
    int count = ::getgroups(256, groups);
    return count > 0 && std::find(groups, groups + count, group) != groups + count;
}

bool executableByUs(const struct stat& info) {
    uid_t user = ::geteuid();
    if (user == 0) return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (info.st_uid == user) return (info.st_mode & S_IXUSR) != 0;
    if (inGroup(info.st_gid)) return (info.st_mode & S_IXGRP) != 0;
    return (info.st_mode & S_IXOTH) != 0;
}

// A file that someone else owns or may rewrite, in a folder others can
// write to, could be planted there under an archiver's name.
bool safeInSharedFolder(const struct stat& info) {
    bool ownedByUs = info.st_uid == ::geteuid() || info.st_uid == 0;
    return ownedByUs && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The check is made on the opened file and that same file is later run,
// so nothing can swap the name between the check and the start.
std::optional<FoundProgram> probe(int folderFd, const std::string& folder, const std::string& spelling, bool shared) {
    int flags = O_PATH | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    int fd = ::openat(folderFd, spelling.c_str(), flags);
    if (fd < 0) return std::nullopt;
    struct stat info;
    bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && executableByUs(info) &&
                  (!shared || safeInSharedFolder(info));
    if (!usable) {
        ::close(fd);
        return std::nullopt;
    }
    return FoundProgram{fd, folder + spelling};
}

std::optional<FoundProgram> probeFolder(const std::string& folder, const std::vector<std::string>& spellings,
                                        bool shared) {
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    // Opened once: a PATH folder that is not there costs one failed open,
    // not one for every spelling.
    int folderFd = ::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return std::nullopt;
    std::optional<FoundProgram> found;
    for (const std::string& spelling : spellings)
        if ((found = probe(folderFd, prefix, spelling, shared))) break;
    ::close(folderFd);
    return found;
}

bool endsWithProgramExtension(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail = asciiLowerCased(name.substr(name.size() - 4));
    return tail == ".com" || tail == ".exe";
}

} // namespace

std::vector<std::string> commandSpellings(std::string_view name) {
    std::vector<std::string> out;
    auto add = [&](std::string spelling) {
        if (std::find(out.begin(), out.end(), spelling) == out.end()) out.push_back(std::move(spelling));
    };
    bool hasExtension = endsWithProgramExtension(name);
    const std::string forms[] = {std::string(name), asciiLowerCased(name), asciiUpperCased(name)};
    for (int i = 0; i < 3; ++i) {
        add(forms[i]);
        if (hasExtension) continue;
        add(forms[i] + (i == 2 ? ".COM" : ".com"));
        add(forms[i] + (i == 2 ? ".EXE" : ".exe"));
    }
    return out;
}

std::vector<std::string> splitPathVariable(const char* value) {
    std::vector<std::string> folders;
    if (!value) return folders;
    std::string_view rest = value;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) folders.emplace_back(folder);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::optional<FoundProgram> findProgram(std::string_view name, const SearchPlaces& places) {
    if (name.empty()) return std::nullopt;
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        std::string folder(name.substr(0, slash + 1));
        return probeFolder(folder, commandSpellings(name.substr(slash + 1)), folder.front() != '/');
    }
    std::vector<std::string> spellings = commandSpellings(name);
    // The companions first: the archiver the tool runs for every edit is
    // found at the first try, and nothing on PATH can stand in for it.
    if (places.ownFolder) {
        std::string own = places.ownFolder();
        if (!own.empty())
            if (auto found = probeFolder(own, spellings, false)) return found;
    }
    for (const std::string& folder : places.pathFolders)
        if (auto found = probeFolder(folder, spellings, folder.front() != '/')) return found;
    return std::nullopt;
}

} // namespace kestra
