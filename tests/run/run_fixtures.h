#pragma once
// Listing lines and canned listings for the tests of the run.

#include <string>
#include <vector>

#include "tests/support/scripted_platform.h"

namespace kestra::testing {

// A listing line by its columns: name in 1-8, extension in 10-12, size in
// 13-22, date in 24-31, time in 34-39.
inline std::string listingLine(std::string name, std::string extension, std::string size, std::string date,
                               std::string time) {
    name.resize(8, ' ');
    extension.resize(3, ' ');
    if (size == "<DIR>") size = " <DIR>    ";
    if (size.size() < 10) size.insert(0, 10 - size.size(), ' ');
    return name + " " + extension + size + " " + date + "  " + time;
}

// The command line discovery runs.
inline const std::string dirCommand = "dir > jxqrtemp.fil";

// Makes the listing command write these lines, CR LF each, to the capture file.
inline void cannedListing(ScriptedPlatform& platform, const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\r\n";
    platform.commandEffects[dirCommand] = [bytes](ScriptedPlatform& p) { p.writeFile("jxqrtemp.fil", bytes); };
}

// A DOS-style listing around the given entry lines.
inline std::vector<std::string> withHeader(const std::vector<std::string>& entries) {
    std::vector<std::string> lines = {" Volume in drive C has no label", " Directory of  C:\\ARCHIVES", "",
                                      listingLine(".", "", "<DIR>", " 1-01-90", "12:00a"),
                                      listingLine("..", "", "<DIR>", " 1-01-90", "12:00a")};
    lines.insert(lines.end(), entries.begin(), entries.end());
    lines.push_back("        3 File(s)   1234567 bytes free");
    return lines;
}

// The bytes of a folder's listing that shows these entries, as the interpreter writes it.
inline std::string listingOf(const std::vector<std::string>& entries) {
    std::string bytes;
    for (const auto& line : withHeader(entries)) bytes += line + "\r\n";
    return bytes;
}

} // namespace kestra::testing
