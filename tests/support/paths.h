// Where the test binaries find the source tree, the build tree and a scratch folder.
#pragma once

#include <string>

namespace tovra::test {

// TOVRA_SOURCE_DIR, set by CTest for every test.
std::string source_dir();
// TOVRA_BINARY_DIR, set by CTest for every test.
std::string binary_dir();
// The text as one word of a shell command, whatever it holds (spaces of a
// checkout's path, quotes).
std::string quoted(const std::string& s);
// A fresh private directory, removed at process exit.
std::string make_temp_dir(const std::string& prefix = "tovra-test");

}  // namespace tovra::test
