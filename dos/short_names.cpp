#include "dos/short_names.h"

#include "dos/ascii.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

std::optional<std::string> resolveShortName(const std::string& folder, std::string_view dosName) {
    if (!dosName.empty() && dosName.back() == '.') dosName.remove_suffix(1);
    if (dosName.empty()) return std::nullopt;
    std::string wanted = asciiUpperCased(dosName);
    std::string prefix = folder.empty() ? std::string("./") : folder + '/';

    // The all-upper-case spelling sorts before every other case of the same
    // name, so when it exists it holds the plain name and no scan is needed.
    if (plainShortName(wanted)) {
        struct stat info;
        if (::fstatat(AT_FDCWD, (prefix + wanted).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return wanted;
    }

    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (ShortNameEntry& entry : mapShortNames(std::move(names)))
        if (entry.shortName == wanted) return std::move(entry.hostName);
    return std::nullopt;
}

} // namespace kestra
