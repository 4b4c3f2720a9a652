// Thread CPU time of a piece of work, for the tests that bound a cost by a
// control measured in the same run: what other programs run beside it does
// not count, as it would in the time on the clock.
#pragma once

#include <time.h>

#include <functional>

namespace tovra::test {

// Thread CPU time that f takes, in seconds.
inline double tempo_de_cpu(const std::function<void()>& f) {
    timespec antes{}, depois{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &antes);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &depois);
    return double(depois.tv_sec - antes.tv_sec) + double(depois.tv_nsec - antes.tv_nsec) / 1e9;
}

}  // namespace tovra::test
