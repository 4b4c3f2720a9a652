// The asynchronous forms of the daemon's two gRPC services: every method is
// marked asynchronous when the service object is constructed, so the
// generated synchronous bodies are never reached.
#pragma once

#include <tovra/grpc/service.grpc.pb.h>

namespace TOVRA::App::Grpc {

using NFeService = TOVRA::Grpc::Service::NFe::AsyncService;
using ConfiguracaoService = TOVRA::Grpc::Service::Configuracao::AsyncService;

}  // namespace TOVRA::App::Grpc
