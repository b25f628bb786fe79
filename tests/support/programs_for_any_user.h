#pragma once
// The three programs copied where any user may run them, for the tests that
// run them as another user: the build tree may lie in a folder only its
// owner can enter, as a checkout made by mktemp -d does.

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace kestra::testing {

class ProgramsForAnyUser {
public:
    ProgramsForAnyUser() {
        namespace fs = std::filesystem;
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        for (const char* program : {"kestra", "kestra-shell", "pkzip"})
            fs::copy_file(fs::path(KESTRA_BIN_DIR) / program, folder_ / program);
    }
    // The tool, beside its two companions.
    std::string kestra() const { return folder_ / "kestra"; }
    // The interpreter, which finds the archiver beside itself.
    std::string shell() const { return folder_ / "kestra-shell"; }
    // The archiver.
    std::string pkzip() const { return folder_ / "pkzip"; }

private:
    TempFolder folder_{"kestra-programs"};
};

} // namespace kestra::testing
