// The worker threads of the Brisel front-end: the long processes (those
// that talk to the tax authority or dump the databases) run here, so that
// the I/O threads only read, decode and write, and a slow request never
// keeps another connection from being served.
//
// One pool for the daemon. start() and stop() run on the daemon's main
// thread; submit() on the I/O threads. A job is a process with its request:
// it replies through the stream's strand like any process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TOVRA::App::Brisel {

class WorkerPool {
public:
    using Job = std::function<void()>;

    static WorkerPool& instance();

    // Starts `threads` workers and accepts up to `capacity` jobs waiting for
    // one. false, after logging why, when a thread cannot be started: the
    // ones started are stopped again.
    bool start(std::size_t threads, std::size_t capacity);
    // Refuses new jobs, drops the waiting ones, lets the running ones end
    // and joins the workers. Does nothing when not started.
    void stop();

    // Queues the job for the next free worker. false when every worker is
    // busy and the queue is full, or when the pool is not running: the
    // caller answers the request itself.
    bool submit(Job job);

    // Jobs waiting for a worker, and jobs running now.
    std::size_t waiting();
    std::size_t running();

private:
    WorkerPool() = default;
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    // State below is protected by mutex_.
    bool accepting_ = false;
    bool stopping_ = false;
    std::size_t capacity_ = 0;
    std::size_t running_ = 0;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;  // changed on the main thread only, under mutex_
};

}  // namespace TOVRA::App::Brisel
