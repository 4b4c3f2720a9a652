#include "support/paths.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tovra::test {

namespace {
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}
}  // namespace

std::string source_dir() { return env_or("TOVRA_SOURCE_DIR", "."); }
std::string binary_dir() { return env_or("TOVRA_BINARY_DIR", "."); }

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string make_temp_dir(const std::string& prefix) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;  // removed at exit
    std::lock_guard<std::mutex> lock(mutex);
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/" + QString::fromStdString(prefix) + "-XXXXXX");
    std::string path = dir->path().toStdString();
    dirs.push_back(std::move(dir));
    return path;
}

}  // namespace tovra::test
