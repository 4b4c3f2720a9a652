#include "app/grpc/dispatcher.h"

#include <algorithm>
#include <utility>

#include "app/grpc/metodos.h"

namespace TOVRA::App::Grpc {

Dispatcher::Dispatcher() = default;

Dispatcher::~Dispatcher() { releaseCallData(); }

void Dispatcher::registerServices(grpc::ServerBuilder& builder) {
    std::lock_guard lock(mutex_);
    builder.RegisterService(&nfe_);
    builder.RegisterService(&configuracao_);
}

void Dispatcher::start(grpc::ServerCompletionQueue* queue) {
    std::lock_guard lock(mutex_);
    queue_ = queue;
    for (auto& call : createCallData(nfe_, configuracao_)) armLocked(std::move(call));
}

void Dispatcher::armLocked(std::unique_ptr<BaseCallData> call) {
    call->request(queue_);
    callData_.push_back(std::move(call));
}

void Dispatcher::dispatch(void* tag, bool ok) {
    std::unique_ptr<BaseCallData> call;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(callData_.begin(), callData_.end(), [tag](const auto& c) { return c.get() == tag; });
        if (it == callData_.end()) {
            // The Finish of a call whose handler has not returned yet may
            // complete first; afterProcess() then ends the object.
            for (auto& p : processing_)
                if (p.call == tag) p.completed = true;
            return;
        }
        call = std::move(*it);
        callData_.erase(it);
        bool arrival = !call->finished();
        if (!ok) {
            // A request cancelled by the server's shutdown, or a Finish the
            // transport did not deliver: the object's call is over. A method
            // keeps one armed object while the server runs.
            if (arrival && queue_ != nullptr) armLocked(call->clone());
        } else if (arrival) {
            if (queue_ != nullptr) armLocked(call->clone());
            processing_.push_back({call.get(), false});
        }
    }
    if (!ok) return;  // call is deleted here, outside the lock
    bool done = call->process();
    afterProcess(std::move(call), done);
}

void Dispatcher::afterProcess(std::unique_ptr<BaseCallData> call, bool done) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(processing_.begin(), processing_.end(), [&](const Processing& p) { return p.call == call.get(); });
    bool completed = false;
    if (it != processing_.end()) {
        completed = it->completed;
        processing_.erase(it);
    }
    // A completed Finish ends the call whatever its ok flag said.
    if (!done && !completed) {
        callData_.push_back(std::move(call));
        return;
    }
    lock.unlock();
    call.reset();
}

void Dispatcher::shutdown() {
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
}

void Dispatcher::releaseCallData() {
    std::vector<std::unique_ptr<BaseCallData>> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(callData_);
    }
    calls.clear();  // in vector order
}

std::size_t Dispatcher::callDataCount() const {
    std::lock_guard lock(mutex_);
    return callData_.size() + processing_.size();
}

}  // namespace TOVRA::App::Grpc
