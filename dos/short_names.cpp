#include "dos/short_names.h"

#include "dos/ascii.h"
#include "dos/kept_listing.h"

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
        if (basis.empty()) basis = "_";
        std::string extension;
        if (lastDot != std::string_view::npos)
            extension = legalCharacters(hostName.substr(lastDot + 1), extensionLimit);

        std::string key = basis + '.' + extension;
        unsigned long& next = next_[key];
        if (next == 0) next = 1;
        for (;; ++next) {
            std::string suffix = "~" + std::to_string(next);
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

bool isHidden(std::string_view hostName) {
    return hostName.empty() || hostName.front() == '.';
}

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
    std::uint32_t bitOf(std::size_t letter) const {
        return std::uint32_t{1} << (letters_.size() - 1 - letter);
    }

    std::string upper_;
    std::vector<std::size_t> letters_;
};

// The spellings people and programs give names, tried first: as typed, all
// upper or lower case, capitalised, and name and extension in cases of their own.
std::vector<std::string> likelySpellings(std::string_view typed, const std::string& upper) {
    std::string lower = asciiLowerCased(upper);
    std::size_t dot = upper.find('.');
    auto mixed = [&](bool upperName, bool upperExtension, bool capitalised) {
        std::string out = upper;
        for (std::size_t i = 0; i < out.size(); ++i) {
            bool inName = dot == std::string::npos || i < dot;
            bool partStart = i == 0 || i == dot + 1;
            bool upperHere = capitalised ? partStart : (inName ? upperName : upperExtension);
            if (!upperHere) out[i] = lower[i];
        }
        return out;
    };
    return {std::string(typed), upper, lower, mixed(false, false, true), mixed(false, true, false),
            mixed(true, false, false)};
}

// How many spellings beyond the likely ones a lookup tries before it reads
// the folder instead: a failed lookup of a name costs about what reading one
// entry and mapping it does, so as many as the folder is guessed to hold
// from its size (some 40 bytes an entry, on the common file systems), and a
// few dozen at least. A name has at most 2048 spellings, so the cost of a
// lookup stays bounded however large the folder grows.
std::uint32_t mostFurtherSpellings(int folderFd) {
    constexpr std::uint32_t fewest = 64;
    struct stat info;
    if (::fstat(folderFd, &info) != 0 || info.st_size <= 0) return fewest;
    auto guessedEntries = static_cast<std::uint64_t>(info.st_size) / 40;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(guessedEntries, fewest, 4096));
}

enum class Spelling { found, absent, undecided };

struct SpellingFound {
    Spelling outcome = Spelling::absent;
    std::string hostName;
};

// The host name that holds an upper-case plain name in a listing: the
// first of its case spellings in byte order that the folder has, since plain
// names are given out first, in that order. Decided by trying spellings,
// the likely ones first, then every one that sorts before the first found;
// undecided when that would take too many tries.
SpellingFound findCaseSpelling(int folderFd, std::string_view typed, const std::string& upper) {
    CaseSpellings spellings(upper);
    std::vector<std::uint32_t> likely;
    for (const std::string& spelling : likelySpellings(typed, upper)) likely.push_back(spellings.numberOf(spelling));
    std::sort(likely.begin(), likely.end());
    likely.erase(std::unique(likely.begin(), likely.end()), likely.end());

    std::optional<std::uint32_t> first;
    for (std::uint32_t number : likely)
        if (entryExists(folderFd, spellings.spelling(number))) {
            first = number;
            break;
        }
    std::uint32_t limit = first ? *first : spellings.count();
    auto likelyBelow =
        static_cast<std::uint32_t>(std::lower_bound(likely.begin(), likely.end(), limit) - likely.begin());
    if (limit - likelyBelow > mostFurtherSpellings(folderFd)) return {Spelling::undecided, {}};
    for (std::uint32_t number = 0; number < limit; ++number) {
        if (std::binary_search(likely.begin(), likely.end(), number)) continue;
        std::string spelling = spellings.spelling(number);
        if (entryExists(folderFd, spelling)) return {Spelling::found, std::move(spelling)};
    }
    if (first) return {Spelling::found, spellings.spelling(*first)};
    return {Spelling::absent, {}};
}

ShortNameLookup found(std::string hostName) { return ShortNameLookup{std::move(hostName), {}}; }

ShortNameLookup refused(const std::string& wanted, bool listedFileGone) {
    std::string why = "the folder changed since its listing, ";
    why += listedFileGone ? "and the file it showed as " + wanted + " is gone" : "which showed no " + wanted;
    return ShortNameLookup{std::nullopt, std::move(why)};
}

ShortNameLookup resolveInFolder(int folderFd, std::string_view typed, const std::string& wanted) {
    std::optional<FolderStamp> stamp = folderStamp(folderFd);
    std::optional<KeptListing> kept = stamp ? KeptListing::find(*stamp) : std::nullopt;
    // Every alias has a ~; a name without one can only be a plain name.
    bool aliasForm = wanted.find('~') != std::string::npos;
    if (kept) {
        // What the listing showed is what the name means while its file is
        // there, even after the folder changed and a new listing would
        // give the name to another file.
        if (auto host = kept->hostNameOf(wanted)) {
            if (entryExists(folderFd, *host)) return found(std::move(*host));
            if (aliasForm) return refused(wanted, true);
        } else if (kept->folderUnchanged()) {
            return {};
        }
    }
    // Past the listing only a plain name may be found: the case spelling
    // the folder has of it is the file that a listing now would show under it.
    SpellingFound spelling = findCaseSpelling(folderFd, typed, wanted);
    if (spelling.outcome == Spelling::found) return found(std::move(spelling.hostName));
    if (spelling.outcome == Spelling::absent && !aliasForm) return {};
    // Not a name the listing showed, and no usual spelling of a plain name:
    // refused rather than looked for in a read of the whole folder.
    if (kept && aliasForm) return refused(wanted, false);
    // No listing kept, or too many spellings to try: the folder mapped as a
    // listing now would map it.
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
        if (auto plain = plainShortName(hostName); plain && taken.insert(*plain).second)
            shortName = std::move(*plain);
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

ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName) {
    if (!dosName.empty() && dosName.back() == '.') dosName.remove_suffix(1);
    std::string wanted = asciiUpperCased(dosName);
    // Plain names and aliases alike are 8.3 names; nothing else is one.
    if (wanted.empty() || !plainShortName(wanted)) return {};
    int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return {};
    ShortNameLookup result = resolveInFolder(folderFd, dosName, wanted);
    ::close(folderFd);
    return result;
}

} // namespace kestra
