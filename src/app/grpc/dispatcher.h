// The dispatcher owns the gRPC services and every call object. It keeps one
// armed call object per method, hands each completion-queue event to the call
// object it belongs to, arms a replacement when a call arrives, and deletes a
// call object when its call is over. dispatch() is called concurrently by the
// polling threads; the mutex is never held while a handler runs. A handler
// that throws ends its call with an internal error in `erro` (general code
// 14, status OK), logged on "tovra.grpc.error"; the thread goes on polling.
// At shutdown, stopHandlers() keeps every Finish before the queue's shutdown.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/grpc/calldata.h"
#include "app/grpc/metodos.h"
#include "app/grpc/services.h"

namespace TOVRA::App::Grpc {

class Dispatcher {
public:
    // Constructs the services, which marks every method asynchronous; start()
    // arms the call objects that metodos makes.
    explicit Dispatcher(CallDataFactory metodos = &createCallData);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    // Deletes the call objects still held, then the services. Runs only after
    // the gRPC server is gone and the polling threads have ended.
    ~Dispatcher();

    void registerServices(grpc::ServerBuilder& builder);
    // Arms one call object per method on queue.
    void start(grpc::ServerCompletionQueue* queue);
    // Handles one completion-queue event.
    void dispatch(void* tag, bool ok);
    // From now on no call object is armed.
    void shutdown();
    // Called after shutdown(), once the gRPC server takes no more calls:
    // returns when no handler runs and every armed call object has had its
    // call or its cancellation, so that each call taken has issued its
    // Finish. What is left is the sending of the replies.
    void waitForHandlers();
    // What waitForHandlers() waits for, without waiting: true when no
    // handler runs and every armed call object has had its call or its
    // cancellation.
    bool handlersIdle() const;
    // Called once the gRPC server has shut down, before its queue is: from
    // now on a call that arrives is not handled (its client went with the
    // server); returns when no handler runs, so that every handler has
    // issued its Finish while the queue still takes operations. A client
    // that gave up does not hold the server's shutdown, but its handler
    // still runs to its end.
    void stopHandlers();
    // Deletes every call object still held. Called before the gRPC server
    // is destroyed, once no polling thread runs.
    void releaseCallData();

    // Call objects held: the armed ones and those waiting for their Finish.
    std::size_t callDataCount() const;

private:
    // A call object taken out of callData_ while its handler runs, and
    // whether the completion of its Finish has already arrived.
    struct Processing {
        BaseCallData* call;
        bool completed;
    };

    void armLocked(std::unique_ptr<BaseCallData> call);
    // Runs the handler of an event; a handler that throws has its call
    // ended by finishWithError. Returns as process() does.
    bool process(BaseCallData& call, bool arrival) noexcept;
    // Back from process(): keep the object until its Finish completes, or
    // delete it when it is done or that completion already came in.
    void afterProcess(std::unique_ptr<BaseCallData> call, bool done);

    // Constant after construction; the services are destroyed in the
    // reverse order, after the call objects.
    const CallDataFactory metodos_;
    NFeService nfe_;
    ConfiguracaoService configuracao_;

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    grpc::ServerCompletionQueue* queue_ = nullptr;  // guarded by mutex_; null: arm nothing
    std::vector<std::unique_ptr<BaseCallData>> callData_;  // guarded by mutex_
    std::vector<Processing> processing_;  // guarded by mutex_
    std::size_t armed_ = 0;               // guarded by mutex_; armed objects whose event has not come
    bool handlersStopped_ = false;        // guarded by mutex_
    std::condition_variable idle_;        // notified when processing_ empties or armed_ falls
};

}  // namespace TOVRA::App::Grpc
