// Measures elapsed time on the monotonic clock, in whole milliseconds.
// A stopwatch belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumo::core::v0 {

class stopwatch {
public:
    using clock = std::chrono::steady_clock;

    // Starts (or starts again) from zero.
    void start() noexcept {
        started_ = clock::now();
        running_ = true;
    }
    // Back to zero, stopped.
    void reset() noexcept { running_ = false; }
    bool is_running() const noexcept { return running_; }

    // Milliseconds since start(); 0 when not started. The stopwatch keeps running.
    std::int64_t split() const noexcept {
        if (!running_) return 0;
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started_).count();
    }

private:
    clock::time_point started_{};
    bool running_ = false;
};

}  // namespace lumo::core::v0
