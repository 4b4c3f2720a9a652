// The process-wide budget of request bytes being received and decoded. A
// decoded request takes several times its frame in memory, so the server
// takes its frame's payload length from the budget before it reads the
// payload and gives it back once the request has been decoded and handed
// on. A request that does not fit waits, unread, until earlier requests
// give room back; waiting requests are served in their order of arrival.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace TOVRA::Network::Brisel {

class RequestBudget {
public:
    // A share of the budget; gives its bytes back when it goes.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        explicit operator bool() const noexcept { return owner_ != nullptr; }
        std::size_t bytes() const noexcept { return bytes_; }
        void release() noexcept;

    private:
        friend class RequestBudget;
        Reservation(RequestBudget* owner, std::size_t bytes) noexcept : owner_(owner), bytes_(bytes) {}
        RequestBudget* owner_ = nullptr;
        std::size_t bytes_ = 0;
    };

    using Ready = std::function<void(Reservation&&)>;

    // 128 MiB: two of the largest requests (XML imports) at once, or some
    // thirty of the largest notes.
    static constexpr std::size_t kDefaultLimit = 128u * 1024 * 1024;

    // The daemon's budget (tests lower its limit).
    static RequestBudget& instance();

    explicit RequestBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // A larger limit lets waiting requests in at once; a smaller one takes
    // effect as room is given back.
    void setLimit(std::size_t bytes);
    std::size_t limit() const;
    std::size_t inUse() const;
    std::size_t waiting() const;

    // Takes bytes now when they fit and nobody waits: true, out filled.
    // Otherwise queues ready, which is called once with the reservation when
    // the bytes are granted, on the thread that gave the room back. A request
    // larger than the whole limit is granted when the budget is otherwise
    // unused, so that it never waits for ever.
    bool take(std::size_t bytes, Reservation& out, Ready ready);

private:
    void giveBack(std::size_t bytes);
    bool fits(std::size_t bytes) const;  // mutex_ held

    struct Waiter {
        std::size_t bytes;
        Ready ready;
    };

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t used_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace TOVRA::Network::Brisel
