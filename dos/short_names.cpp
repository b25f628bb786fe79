#include "dos/short_names.h"

#include "dos/ascii.h"
#include "dos/printable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestra {
namespace {

constexpr std::size_t nameLimit = 8;
constexpr std::size_t extensionLimit = 3;

// The legal characters of text, upper-cased, at most limit of them; the
// rest (blanks, dots, punctuation DOS refuses, every byte above 7Fh) are
// dropped, which is how the alias basis is formed.
std::string legalCharacters(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() == limit) break;
        char upper = asciiUpper(c);
        if (isShortNameCharacter(static_cast<unsigned char>(upper))) out += upper;
    }
    return out;
}

// Aliases are handed out in host-name order, each taking the lowest free
// ~N. The candidates of a name depend only on the first six characters of
// its basis and on its extension (the ~N suffix leaves room for no more),
// so names sharing that key share one counter: a number passed over for a
// key was taken when it was passed and stays taken, so starting after the
// last number given gives the same result as starting from 1, without the
// quadratic search in a folder of many similar long names.
class AliasMaker {
public:
    explicit AliasMaker(std::unordered_set<std::string>& taken) : taken_(taken) {}

    std::string make(std::string_view hostName) {
        std::size_t lastDot = hostName.rfind('.');
        std::string_view namePart = hostName.substr(0, lastDot);
        std::string basis = legalCharacters(namePart, nameLimit - 2);
        if (basis.empty()) basis.push_back('_');
        std::string extension;
        if (lastDot != std::string_view::npos)
            extension = legalCharacters(hostName.substr(lastDot + 1), extensionLimit);

        std::string key = basis + '.' + extension;
        unsigned long& next = next_[key];
        if (next == 0) next = 1;
        for (;; ++next) {
            std::string suffix(1, '~');
            suffix += std::to_string(next);
            if (suffix.size() > nameLimit) break;
            std::string candidate = basis.substr(0, nameLimit - suffix.size()) + suffix;
            if (!extension.empty()) candidate += '.' + extension;
            if (taken_.insert(candidate).second) {
                ++next;
                return candidate;
            }
        }
        // Only reachable with ten million names of one basis in one folder;
        // an empty short name is never matched by resolveShortName.
        return std::string();
    }

private:
    std::unordered_set<std::string>& taken_;
    std::unordered_map<std::string, unsigned long> next_;
};

bool isHidden(std::string_view hostName) { return hostName.empty() || hostName.front() == '.'; }

std::size_t folderReads = 0;

bool entryExists(int folderFd, const std::string& hostName) {
    struct stat info;
    return ::fstatat(folderFd, hostName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The case spellings of an upper-case 8.3 name, numbered so that their
// order is the byte order of the spellings: the bit of the i-th letter,
// counted from the highest, is set when that letter is in lower case. Other
// characters are the same in every spelling, A-Z sort before a-z, and the
// first letter in which two spellings differ decides their order.
class CaseSpellings {
public:
    explicit CaseSpellings(std::string upper) : upper_(std::move(upper)) {
        for (std::size_t i = 0; i < upper_.size(); ++i)
            if (upper_[i] >= 'A' && upper_[i] <= 'Z') letters_.push_back(i);
    }

    std::uint32_t count() const { return std::uint32_t{1} << letters_.size(); }

    std::string spelling(std::uint32_t number) const {
        std::string out = upper_;
        for (std::size_t i = 0; i < letters_.size(); ++i)
            if (number & bitOf(i)) out[letters_[i]] = asciiLower(out[letters_[i]]);
        return out;
    }

    std::uint32_t numberOf(std::string_view spelling) const {
        std::uint32_t number = 0;
        for (std::size_t i = 0; i < letters_.size(); ++i)
            if (spelling[letters_[i]] >= 'a' && spelling[letters_[i]] <= 'z') number |= bitOf(i);
        return number;
    }

private:
    std::uint32_t bitOf(std::size_t letter) const { return std::uint32_t{1} << (letters_.size() - 1 - letter); }

    std::string upper_;
    std::vector<std::size_t> letters_;
};

// How many spellings a lookup tries before it reads the folder instead: a
// failed try costs about what reading one entry and mapping it does, so as
// many as the folder is guessed to hold from its size (some 40 bytes an
// entry, on the common file systems), and a few dozen at least. A name has
// at most 2048 spellings, so the cost of a lookup stays bounded however
// large the folder grows.
std::uint32_t mostSpellingsToTry(int folderFd) {
    constexpr std::uint32_t fewest = 64;
    struct stat info;
    if (::fstat(folderFd, &info) != 0 || info.st_size <= 0) return fewest;
    auto guessedEntries = static_cast<std::uint64_t>(info.st_size) / 40;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(guessedEntries, fewest, 4096));
}

// The host names in a folder that spell an upper-case plain name in some
// case, the first two in byte order: none, one, or two that the name
// could both mean.
struct CaseSpellingsFound {
    std::vector<std::string> hostNames;
};

// Decided by trying every spelling where that costs less than reading the
// folder, by reading it otherwise.
CaseSpellingsFound findCaseSpellings(int folderFd, const std::string& upper) {
    CaseSpellingsFound found;
    CaseSpellings spellings(upper);
    if (spellings.count() <= mostSpellingsToTry(folderFd)) {
        for (std::uint32_t number = 0; number < spellings.count() && found.hostNames.size() < 2; ++number) {
            std::string spelling = spellings.spelling(number);
            if (entryExists(folderFd, spelling)) found.hostNames.push_back(std::move(spelling));
        }
        return found;
    }
    for (std::string& name : readFolderNames(folderFd))
        if (!isHidden(name) && name.size() == upper.size() && asciiUpperCased(name) == upper)
            found.hostNames.push_back(std::move(name));
    std::sort(found.hostNames.begin(), found.hostNames.end());
    if (found.hostNames.size() > 2) found.hostNames.resize(2);
    return found;
}

ShortNameLookup found(std::string hostName, std::optional<ListedFile> listed = std::nullopt) {
    return ShortNameLookup{std::move(hostName), std::move(listed), {}, false};
}

ShortNameLookup refused(std::string why) { return ShortNameLookup{std::nullopt, std::nullopt, std::move(why), false}; }

// A plain name by the spellings the folder has of it: one is the file, two
// are two files the name could mean, and it means neither.
ShortNameLookup byCaseSpelling(int folderFd, const std::string& wanted) {
    CaseSpellingsFound spellings = findCaseSpellings(folderFd, wanted);
    if (spellings.hostNames.empty()) return {};
    if (spellings.hostNames.size() == 1) return found(std::move(spellings.hostNames.front()));
    return refused(wanted + " could mean " + quotedHost(spellings.hostNames[0]) + " or " +
                   quotedHost(spellings.hostNames[1]) + ", files whose names differ only in case");
}

ShortNameLookup resolveInFolder(int folderFd, const std::string& wanted, const RunListing& listing) {
    // Every alias has a ~; a name without one can only be a plain name.
    bool aliasForm = wanted.find('~') != std::string::npos;
    if (listing.named()) {
        if (!listing.refusal().empty()) return refused(listing.refusal());
        std::optional<FileIdentity> folder = identityOf(folderFd);
        if (folder && *folder == listing.folder()) {
            // What the listing showed is what the name means, and only while
            // the file it showed is the one under that host name: a file put
            // in its place, or a name that went to another file, is no file
            // the user was shown.
            if (std::optional<ListedFile> listed = listing.find(wanted)) {
                std::optional<FileIdentity> now = identityAt(folderFd, listed->hostName);
                if (now && *now == listed->identity) {
                    std::string hostName = listed->hostName;
                    return found(std::move(hostName), std::move(listed));
                }
                ShortNameLookup changed = refused(wanted + " was listed for " + quotedHost(listed->hostName) +
                                                  ", which " + (now ? "is another file since" : "is gone since"));
                changed.listedFileChanged = true;
                changed.listed = std::move(listed);
                return changed;
            }
            if (aliasForm) return refused("the folder's listing showed no " + wanted);
            return byCaseSpelling(folderFd, wanted);
        }
    }
    if (!aliasForm) return byCaseSpelling(folderFd, wanted);
    // No listing of this folder: the folder mapped as a listing now would map it.
    for (ShortNameEntry& entry : mapShortNames(readFolderNames(folderFd)))
        if (entry.shortName == wanted) return found(std::move(entry.hostName));
    return {};
}

} // namespace

bool isShortNameCharacter(unsigned char byte) {
    if (byte >= 'A' && byte <= 'Z') return true;
    if (byte >= '0' && byte <= '9') return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(byte)) != std::string_view::npos;
}

std::optional<std::string> plainShortName(std::string_view hostName) {
    std::size_t dot = hostName.find('.');
    std::string_view name = hostName.substr(0, dot);
    std::string_view extension;
    if (dot != std::string_view::npos) {
        extension = hostName.substr(dot + 1);
        if (extension.empty() || extension.size() > extensionLimit) return std::nullopt;
    }
    if (name.empty() || name.size() > nameLimit) return std::nullopt;
    std::string upper = asciiUpperCased(hostName);
    for (std::size_t i = 0; i < upper.size(); ++i) {
        if (i == dot) continue;
        if (!isShortNameCharacter(static_cast<unsigned char>(upper[i]))) return std::nullopt;
    }
    return upper;
}

std::vector<ShortNameEntry> mapShortNames(std::vector<std::string> hostNames) {
    std::erase_if(hostNames, [](const std::string& name) { return isHidden(name); });
    std::sort(hostNames.begin(), hostNames.end());
    hostNames.erase(std::unique(hostNames.begin(), hostNames.end()), hostNames.end());

    std::vector<ShortNameEntry> entries;
    entries.reserve(hostNames.size());
    std::unordered_set<std::string> taken;
    taken.reserve(hostNames.size() * 2);
    // Plain names first, so that an alias never takes a name that an
    // 8.3-named file coming later would claim, and work files appearing or
    // going away leave every alias as it was.
    for (std::string& hostName : hostNames) {
        std::string shortName;
        if (auto plain = plainShortName(hostName); plain && taken.insert(*plain).second) shortName = std::move(*plain);
        entries.push_back({std::move(hostName), std::move(shortName)});
    }
    AliasMaker aliases(taken);
    for (ShortNameEntry& entry : entries)
        if (entry.shortName.empty()) entry.shortName = aliases.make(entry.hostName);
    return entries;
}

std::vector<std::string> readFolderNames(int folderFd) {
    std::vector<std::string> names;
    int listFd = ::dup(folderFd);
    if (listFd < 0) return names;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return names;
    }
    // A listing may start where another stopped reading the same descriptor.
    ::rewinddir(dir);
    ++folderReads;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

std::size_t folderReadCount() { return folderReads; }

ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName, const RunListing& listing) {
    if (!dosName.empty() && dosName.back() == '.') dosName.remove_suffix(1);
    std::string wanted = asciiUpperCased(dosName);
    // Plain names and aliases alike are 8.3 names; nothing else is one.
    if (wanted.empty() || !plainShortName(wanted)) return {};
    if (listing.named() && !listing.refusal().empty()) return refused(listing.refusal());
    int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return {};
    ShortNameLookup result = resolveInFolder(folderFd, wanted, listing);
    ::close(folderFd);
    return result;
}

ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName) {
    return resolveShortName(folder, dosName, RunListing::handedDown());
}

OpenedByDosName openByDosName(const std::string& path, int flags, bool creating, unsigned mode) {
    OpenedByDosName opened;
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ShortNameLookup lookup = resolveShortName(folder, name);
    if (!lookup.refusal.empty()) {
        opened.refusal = std::move(lookup.refusal);
        return opened;
    }
    // A file to make is named as typed unless the listing showed the name;
    // a file to read is the one the name resolves to.
    bool resolved = lookup && (!creating || lookup.listed);
    opened.hostName = resolved ? *lookup : name;
    std::string target = resolved ? (folder == "/" ? "/" : folder + "/") + *lookup : path;
    opened.fd = ::open(target.c_str(), flags, static_cast<mode_t>(mode));
    if (opened.fd < 0) {
        opened.error = errno;
        return opened;
    }
    if (lookup.listed && identityOf(opened.fd) != lookup.listed->identity) {
        ::close(opened.fd);
        opened.fd = -1;
        opened.refusal =
            asciiUpperCased(name) + " was listed for " + quotedHost(*lookup) + ", which is another file since";
    }
    return opened;
}

} // namespace kestra
