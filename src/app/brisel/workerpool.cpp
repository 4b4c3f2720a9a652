#include "app/brisel/workerpool.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include <lumo/core/v0/result.h>
#include <lumo/launcher/v0/launcher.h>

#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace {
namespace categories = tovra::app::log::categories;
using lumo::log::v0::level;
}  // namespace

// Never destroyed: a process that exits with the workers still running
// (an exit on a fatal start-up error) must not have their threads
// destroyed under them.
WorkerPool& WorkerPool::instance() {
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
}

bool WorkerPool::start(std::size_t threads, std::size_t capacity) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!threads_.empty() || threads == 0) return !threads_.empty();
    capacity_ = capacity;
    stopping_ = false;
    try {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
            ::pthread_setname_np(threads_.back().native_handle(), "tovra-worker");
        }
    } catch (const std::system_error& e) {
        tovra::app::log::write(categories::brisel_server, level::error,
                               "Falha ao iniciar a thread de processamento {0} de {1}: {2}", threads_.size() + 1,
                               threads, e.what());
        lock.unlock();
        stop();
        return false;
    }
    accepting_ = true;
    return true;
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        stopping_ = true;
        dropped.swap(jobs_);
        threads.swap(threads_);
    }
    ready_.notify_all();
    // The waiting jobs hold their connections: they go here, outside the lock.
    dropped.clear();
    for (auto& t : threads) t.join();
}

bool WorkerPool::submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) return false;
        // Free workers take jobs at once; beyond them, capacity_ may wait.
        if (running_ + jobs_.size() >= threads_.size() + capacity_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

std::size_t WorkerPool::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

std::size_t WorkerPool::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void WorkerPool::work() {
    lumo::core::v0::result::stack ignorado;
    lumo::launcher::v0::thread_initialize(ignorado);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The processes catch their own failures; a job that still
            // throws must not end the worker.
            tovra::app::log::write(categories::brisel_connection, level::error, "{0}",
                                   "Falha inesperada em uma thread de processamento");
        }
        job = nullptr;
        lock.lock();
        --running_;
    }
    lock.unlock();
    lumo::launcher::v0::thread_finalize();
}

}  // namespace TOVRA::App::Brisel
