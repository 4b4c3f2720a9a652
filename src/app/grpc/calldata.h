// Call objects: one object carries one gRPC call of one method, from its
// arrival to the completion of its Finish. The dispatcher owns them; the
// completion-queue tag of every operation of a call is the object's address.
// A call object is used by one polling thread at a time (the dispatcher
// takes it out of its list while it runs).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include <tovra/grpc/data.pb.h>

namespace TOVRA::App::Grpc {

class BaseCallData {
public:
    virtual ~BaseCallData() = default;

    grpc::ServerContext* context() { return &context_; }

    // Asks the service to deliver the next call of this method into this
    // object, on queue. Returns true.
    virtual bool request(grpc::ServerCompletionQueue* queue) = 0;
    // Handles the event just delivered for this object. true: the object is
    // done and may be deleted; false: it waits for the completion of its Finish.
    virtual bool process() = 0;
    // A new, unarmed object of the same method on the same service.
    virtual std::unique_ptr<BaseCallData> clone() const = 0;
    // Ends the call of a handler that threw: unless the handler had issued
    // its Finish already, whatever it put in the response goes and the call
    // ends with status OK and `erro` alone. Returns false, as process() does
    // once it has issued the Finish.
    virtual bool finishWithError(const TOVRA::Grpc::Data::Erro& erro) = 0;
    // The full name of the method's request message, for the log.
    virtual std::string requestName() const = 0;

    // Set once the object has issued the Finish of its call: its next event
    // is that Finish's completion, not the arrival of a call.
    bool finished() const noexcept { return finished_; }

protected:
    grpc::ServerContext context_;
    bool finished_ = false;
};

template <typename AsyncService, typename Request, typename Response>
class UnaryCallData : public BaseCallData {
public:
    explicit UnaryCallData(AsyncService* service) : service_(service), responder_(&context_) {}

    bool finishWithError(const TOVRA::Grpc::Data::Erro& erro) override {
        if (finished_) return false;
        response_.Clear();
        *response_.mutable_erro() = erro;
        finish();
        return false;
    }

    std::string requestName() const override { return request_.GetDescriptor()->full_name(); }

protected:
    // Ends the call with status OK and the response as it stands. Every
    // failure travels in the response itself.
    void finish() {
        finished_ = true;
        responder_.Finish(response_, grpc::Status::OK, this);
    }

    AsyncService* service_;  // not owned: the dispatcher owns the services
    Request request_;
    Response response_;
    grpc::ServerAsyncResponseWriter<Response> responder_;
};

// The request and clone operations that every method class has alike.
// RequestMethod is the generated Request<Method> of the method (a member of
// one of the service's WithAsyncMethod_ bases).
template <typename Derived, typename AsyncService, typename Request, typename Response, auto RequestMethod>
class UnaryMethod : public UnaryCallData<AsyncService, Request, Response> {
public:
    using UnaryCallData<AsyncService, Request, Response>::UnaryCallData;

    bool request(grpc::ServerCompletionQueue* queue) override {
        (this->service_->*RequestMethod)(&this->context_, &this->request_, &this->responder_, queue, queue, this);
        return true;
    }

    std::unique_ptr<BaseCallData> clone() const override { return std::make_unique<Derived>(this->service_); }
};

}  // namespace TOVRA::App::Grpc
