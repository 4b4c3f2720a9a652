#include "app/grpc/dispatcher.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <lumo/core/v0/result.h>

#include "app/grpc/conversao.h"
#include "app/log.h"
#include "app/status.h"

namespace TOVRA::App::Grpc {

namespace {

// After a handler threw: the call ends with "Ocorreu um erro interno", whose
// codigo_erro_interno names the log record of the failure. Returns as
// process() does.
bool recover(BaseCallData& call, bool arrival, const char* motivo) noexcept {
    // The event after the arrival is the completion of the Finish: that call
    // is over whatever its handler did.
    if (!arrival) return true;
    try {
        lumo::core::v0::result::stack stack;
        tovra::app::status::push_erro_interno(stack, call.requestName(), motivo);
        tovra::app::log::log_result_stack(tovra::app::log::categories::grpc_error,
                                          "Falha inesperada ao processar a chamada " + call.requestName(), stack);
        return call.finishWithError(*toGrpcErro(stack));
    } catch (...) {
        // Not even the answer could be made (memory is short): the client
        // sees the call cancelled, and the object is freed when the server stops.
        call.context()->TryCancel();
        return false;
    }
}

}  // namespace

Dispatcher::Dispatcher(CallDataFactory metodos) : metodos_(metodos) {}

Dispatcher::~Dispatcher() { releaseCallData(); }

void Dispatcher::registerServices(grpc::ServerBuilder& builder) {
    std::lock_guard lock(mutex_);
    builder.RegisterService(&nfe_);
    builder.RegisterService(&configuracao_);
}

void Dispatcher::start(grpc::ServerCompletionQueue* queue) {
    std::lock_guard lock(mutex_);
    queue_ = queue;
    for (auto& call : metodos_(nfe_, configuracao_)) armLocked(std::move(call));
}

void Dispatcher::armLocked(std::unique_ptr<BaseCallData> call) {
    call->request(queue_);
    ++armed_;
    callData_.push_back(std::move(call));
}

void Dispatcher::dispatch(void* tag, bool ok) {
    std::unique_ptr<BaseCallData> call;
    bool arrival = false;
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
        arrival = !call->finished();
        if (arrival) {
            --armed_;
            idle_.notify_all();
        }
        // The server has shut down: no client waits for this call.
        if (arrival && handlersStopped_) ok = false;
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
    bool done = process(*call, arrival);
    afterProcess(std::move(call), done);
}

bool Dispatcher::process(BaseCallData& call, bool arrival) noexcept {
    try {
        return call.process();
    } catch (const std::exception& e) {
        return recover(call, arrival, e.what());
    } catch (...) {
        return recover(call, arrival, "exceção desconhecida");
    }
}

void Dispatcher::afterProcess(std::unique_ptr<BaseCallData> call, bool done) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(processing_.begin(), processing_.end(), [&](const Processing& p) { return p.call == call.get(); });
    bool completed = false;
    if (it != processing_.end()) {
        completed = it->completed;
        processing_.erase(it);
        if (processing_.empty()) idle_.notify_all();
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

void Dispatcher::waitForHandlers() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return processing_.empty() && armed_ == 0; });
}

bool Dispatcher::handlersIdle() const {
    std::lock_guard lock(mutex_);
    return processing_.empty() && armed_ == 0;
}

void Dispatcher::stopHandlers() {
    std::unique_lock lock(mutex_);
    handlersStopped_ = true;
    idle_.wait(lock, [this] { return processing_.empty(); });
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
