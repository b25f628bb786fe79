// The fuzz target's entry point fed each file of a corpus, without
// libFuzzer: built by any compiler, so that the reader's fuzz cases run with
// the tests. The target aborts on a case it finds wrong; this ends with 1
// for a file that cannot be read, 0 after the last file.
//
//   pkzip_reader_replay FILE-OR-FOLDER...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path named = argv[i];
        if (!std::filesystem::is_directory(named)) {
            files.push_back(named);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(named))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fputs("pkzip_reader_replay: no corpus files given\n", stderr);
        return 1;
    }
    for (const auto& file : files) {
        if (!replay(file)) {
            std::fprintf(stderr, "pkzip_reader_replay: can't read %s\n", file.c_str());
            return 1;
        }
    }
    std::printf("pkzip_reader_replay: %zu files replayed\n", files.size());
    return 0;
}
