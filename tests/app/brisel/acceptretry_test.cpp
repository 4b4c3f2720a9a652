// A failing accept (no file descriptors left) is logged and retried after
// a pause, not in a busy loop, and the server serves again once
// descriptors are free. Runs in a child process: it lowers the process's
// descriptor limit.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <lumo/log/v0/log.h>

#include "harness.h"

namespace brisel_test {
namespace {

int highestOpenDescriptor() {
    int highest = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(dir);
    return highest;
}

int acceptErrors() {
    int n = 0;
    for (const auto& r : lumo::log::v0::memory_records())
        n += r.text.rfind("Accept error(24): ", 0) == 0 && r.category == "tovra.brisel.server";
    return n;
}

void starveAcceptAndRecover() {
    lumo::log::v0::set_rules("tovra", {lumo::log::v0::level::debug});
    lumo::core::v0::result::stack s;
    if (!lumo::log::v0::initialize({"memory"}, s)) std::exit(2);
    BriselLoop loop;
    loop.startServer();

    Client client;
    client.socket().open(asio::ip::tcp::v4());  // the client's descriptor, taken before the limit
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);
    rlimit starved = original;
    starved.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1);
    setrlimit(RLIMIT_NOFILE, &starved);
    std::vector<int> fillers;  // every slot left below the limit
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

    if (client.connect("127.0.0.1", loop.server().port())) std::exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int errors = acceptErrors();
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &original);

    // Pauses of 100 ms: a handful of lines in half a second, not thousands.
    if (errors < 1 || errors > 10) std::exit(10 + std::min(errors, 100));
    client.setTimeout(std::chrono::seconds(5));
    if (client.handshake()) std::exit(4);
    std::exit(0);
}

TEST(AcceptRetryTest, AnAcceptWithoutDescriptorsIsRetriedAfterAPause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(starveAcceptAndRecover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisel_test
