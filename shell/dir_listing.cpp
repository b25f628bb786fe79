/*
 * Builds the text of the dir command in two stages: the folder is read into plain entries first,
 * then those entries become CP437 text without touching the disk again. listCurrentFolder joins
 * the stages and adds the path and the free space. Host names pass through mapShortNames, so the
 * lines carry short names, while the optional shown list pairs those names with the host files. A
 * failed open ends the work early with errno left for the caller.
 */
#include "shell/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include "dos/cp437.h"
#include "dos/listed_minute.h"
#include "dos/short_names.h"

namespace kestra {
namespace {

// Ten places hold sizes up to 9999999999; bigger files are shown in
// binary thousands with a unit letter, so the columns after never move.
std::string sizeField(std::uint64_t size) {
    // Division rounds up, so a shrunken size is never shown too small: 10000000000 has eleven
    // digits and becomes "  9765625K".
    char field[32];
    std::snprintf(field, sizeof field, "%10llu", static_cast<unsigned long long>(size));
    if (std::string_view(field).size() == 10) return field;
    for (char unit : {'K', 'M', 'G', 'T', 'P', 'E'}) {
        size = (size + 1023) / 1024;
        std::snprintf(field, sizeof field, "%9llu%c", static_cast<unsigned long long>(size), unit);
        if (std::string_view(field).size() == 10) return field;
    }
    return "         ?";
}

void appendLine(std::string& out, std::string_view line) {
    out += line;
    out += "\r\n";
}

} // namespace

// Columns are held by padding the line to a fixed length before the next field is added. "." and
// ".." skip the split, since their dots are the name and not a separator.
std::string formatEntryLine(const ListedEntry& entry) {
    std::string_view name = entry.shortName;
    std::string_view extension;
    if (name != "." && name != "..") {
        if (std::size_t dot = name.find('.'); dot != std::string_view::npos) {
            extension = name.substr(dot + 1);
            name = name.substr(0, dot);
        }
    }
    std::string line;
    line.reserve(40);
    line.append(name.substr(0, 8));
    // Nine, not eight: the ninth column is the gap between name and extension.
    line.resize(9, ' ');
    line.append(extension.substr(0, 3));
    line.resize(12, ' ');
    line += entry.isFolder ? std::string(" <DIR>    ") : sizeField(entry.size);

    ListedMinute t = listedMinute(entry.modified);
    // Hours 0 and 12 both show as 12, told apart by the letter: 0:05 gives "12:05a", 12:05 gives
    // "12:05p" and 13:05 gives " 1:05p".
    int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, " %2d-%02d-%02d  %2d:%02d%c", t.month, t.day, t.year % 100, hour12, t.minute,
                  t.hour < 12 ? 'a' : 'p');
    line += stamp;
    return line;
}

std::string displayFolderName(std::string_view hostPath) {
    // The question policy substitutes "?" instead of giving nullopt as refuse does, so the result
    // is dereferenced without a check.
    std::string out = *utf8ToCp437(hostPath, Unmappable::question);
    // Control characters would act on the screen instead of showing.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string formatListing(std::string_view folderShown, const std::vector<ListedEntry>& entries,
                          std::uint64_t freeBytes) {
    std::string out;
    // 41 is the 39 characters of an entry line plus CR LF.
    out.reserve(128 + entries.size() * 41);
    appendLine(out, " Volume in drive C has no label");
    out += " Directory of  ";
    appendLine(out, displayFolderName(folderShown));
    appendLine(out, "");
    for (const ListedEntry& entry : entries) appendLine(out, formatEntryLine(entry));
    char footer[96];
    // The count is that of the entries given, so "." and ".." are in it: an otherwise empty folder
    // shows 2 files.
    std::snprintf(footer, sizeof footer, "%9zu File(s) %10llu bytes free", entries.size(),
                  static_cast<unsigned long long>(freeBytes));
    appendLine(out, footer);
    return out;
}

std::optional<std::vector<ListedEntry>> readFolderEntries(const std::string& folder, std::vector<ListedFile>* shown) {
    std::vector<ListedEntry> entries;
    // O_DIRECTORY makes a plain file fail here with ENOTDIR. Later lookups go through this
    // descriptor, so they stay in the same folder even if its path is renamed meanwhile.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    std::vector<std::string> names = readFolderNames(dirFd);

    auto add = [&](const std::string& hostName, const std::string& shortName) {
        struct stat info;
        // What a link points to is what a program opening the name gets; a
        // dangling link is still an entry of the folder.
        if (::fstatat(dirFd, hostName.c_str(), &info, 0) != 0 &&
            ::fstatat(dirFd, hostName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false; // gone since it was read
        ListedEntry listed;
        listed.shortName = shortName;
        listed.isFolder = S_ISDIR(info.st_mode);
        listed.size = listed.isFolder ? 0 : static_cast<std::uint64_t>(info.st_size);
        listed.modified = info.st_mtim.tv_sec;
        entries.push_back(std::move(listed));
        // The identity comes from the same stat as the line: the target's for a working link, the
        // link's own for a dangling one.
        if (shown && shortName != "." && shortName != "..")
            shown->push_back(ListedFile{
                shortName, hostName,
                FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}});
        return true;
    };
    // These two are added by hand because mapShortNames leaves out names that begin with a dot.
    add(".", ".");
    add("..", "..");
    auto mapped = mapShortNames(std::move(names));
    entries.reserve(mapped.size() + 2);
    if (shown) shown->reserve(mapped.size());
    for (ShortNameEntry& entry : mapped)
        if (!entry.shortName.empty()) add(entry.hostName, entry.shortName);
    ::close(dirFd);
    return entries;
}

std::optional<std::string> listCurrentFolder(std::vector<ListedFile>* shown) {
    std::string folderShown = ".";
    // With a null buffer getcwd allocates the string, which must be freed here. When it fails the
    // header shows ".", and the entries are still read.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folderShown = cwd;
        ::free(cwd);
    }
    auto entries = readFolderEntries(".", shown);
    if (!entries) return std::nullopt;
    std::uint64_t freeBytes = 0;
    struct statvfs fs;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; 1000 blocks of
    // 4096 give 4096000 bytes. On failure the footer shows 0.
    if (::statvfs(".", &fs) == 0) freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return formatListing(folderShown, *entries, freeBytes);
}

} // namespace kestra
