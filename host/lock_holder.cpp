#include "host/lock_holder.h"

#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "dos/printable.h"

namespace kestra {
namespace {

// The whole of a small file of /proc; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return bytes;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
    return bytes;
}

// A number of the given base that is the whole of text.
bool wholeNumber(const std::string& text, int base, unsigned long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

// The locker's process id of a line of /proc/locks when the line is a flock held (not waited for) on
// the file: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10961125 0 EOF"; 0 for any other line, and where the
// system shows no process (a holder outside this process's view).
long holderOfLine(const std::string& line, const struct stat& file) {
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string w; word.size() < 6 && words >> w;) word.push_back(w);
    if (word.size() < 6 || word[1] != "FLOCK") return 0;
    const std::string& where = word[5];
    const std::size_t first = where.find(':'), second = where.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return 0;
    unsigned long long major = 0, minor = 0, inode = 0, pid = 0;
    if (!wholeNumber(where.substr(0, first), 16, major) ||
        !wholeNumber(where.substr(first + 1, second - first - 1), 16, minor) ||
        !wholeNumber(where.substr(second + 1), 10, inode) || !wholeNumber(word[4], 10, pid))
        return 0;
    if (major != ::major(file.st_dev) || minor != ::minor(file.st_dev) || inode != file.st_ino) return 0;
    return static_cast<long>(pid);
}

// The effective user of a process, from its status: the "Uid:" line holds the real, effective, saved
// and file-system ids.
bool effectiveUser(const std::string& status, uid_t& user) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long long real = 0, effective = 0;
        if (!(ids >> real >> effective)) return false;
        user = static_cast<uid_t>(effective);
        return true;
    }
    return false;
}

std::string userName(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
        return printableHost(found->pw_name);
    return std::to_string(user);
}

} // namespace

std::string flockHolder(const struct stat& file) {
    std::istringstream table(readProcFile("/proc/locks"));
    long pid = 0;
    for (std::string line; pid <= 0 && std::getline(table, line);) pid = holderOfLine(line, file);
    if (pid <= 0) return "";
    const std::string process = "/proc/" + std::to_string(pid);
    std::string holder = "process " + std::to_string(pid);
    // The name is the process's own to choose: made printable, so that no byte of it acts on a terminal.
    std::string name = readProcFile(process + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) holder += " (" + printableHost(name) + ")";
    uid_t user = 0;
    if (effectiveUser(readProcFile(process + "/status"), user)) holder += " of user " + userName(user);
    return holder;
}

} // namespace kestra
