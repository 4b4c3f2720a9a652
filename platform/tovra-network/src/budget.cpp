#include <tovra/network/brisel/budget.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace TOVRA::Network::Brisel {

RequestBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Reservation& RequestBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void RequestBudget::Reservation::release() noexcept {
    if (RequestBudget* owner = std::exchange(owner_, nullptr)) owner->giveBack(std::exchange(bytes_, 0));
}

RequestBudget& RequestBudget::instance() {
    static RequestBudget budget;
    return budget;
}

bool RequestBudget::fits(std::size_t bytes) const { return used_ == 0 || bytes <= limit_ - std::min(used_, limit_); }

bool RequestBudget::take(std::size_t bytes, Reservation& out, Ready ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiters_.empty() && fits(bytes)) {
        used_ += bytes;
        out = Reservation(this, bytes);
        return true;
    }
    waiters_.push_back({bytes, std::move(ready)});
    return false;
}

void RequestBudget::setLimit(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = bytes;
    }
    giveBack(0);
}

std::size_t RequestBudget::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

std::size_t RequestBudget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

std::size_t RequestBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

// Returns the bytes, then lets in the waiters at the front that now fit, in
// order. Their callbacks run outside the lock: they may take again.
void RequestBudget::giveBack(std::size_t bytes) {
    std::vector<std::pair<Ready, Reservation>> granted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= std::min(bytes, used_);
        while (!waiters_.empty() && fits(waiters_.front().bytes)) {
            Waiter w = std::move(waiters_.front());
            waiters_.pop_front();
            used_ += w.bytes;
            granted.emplace_back(std::move(w.ready), Reservation(this, w.bytes));
        }
    }
    for (auto& [ready, reservation] : granted) ready(std::move(reservation));
}

}  // namespace TOVRA::Network::Brisel
