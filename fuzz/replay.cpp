// The main of a fuzz target built without libFuzzer, as the normal build
// and CTest build and run it: the target's LLVMFuzzerInitialize (when it
// has one), then LLVMFuzzerTestOneInput once on each file named, or on each
// file of each folder named, in name order. A target whose property breaks
// aborts; an argument that gives no input fails the run, so seeds that went
// missing do not pass unseen.
//   <target> <file or folder>...

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The files an argument names: itself, or the regular files of its folder.
std::vector<fs::path> inputs(const fs::path& argument) {
    std::error_code ec;
    std::vector<fs::path> files;
    if (!fs::is_directory(argument, ec)) {
        if (fs::is_regular_file(argument, ec)) files.push_back(argument);
        return files;
    }
    for (const auto& entry : fs::directory_iterator(argument, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::uint8_t nothing = 0;
    std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.empty() ? &nothing : bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Before the folders are listed: a target may write its seeds there.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s arquivo-ou-pasta...\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::vector<fs::path> files = inputs(argv[i]);
        if (files.empty()) {
            std::fprintf(stderr, "nenhuma semente em %s\n", argv[i]);
            return 1;
        }
        for (const auto& file : files) replay(file);
        replayed += files.size();
    }
    std::printf("%zu sementes repetidas\n", replayed);
    return 0;
}
