// The call objects the dispatcher arms when the server starts: one per
// method, the NFe methods then the Configuracao ones, each in method-index
// order.
#pragma once

#include <memory>
#include <vector>

#include "app/grpc/calldata.h"
#include "app/grpc/services.h"

namespace TOVRA::App::Grpc {

std::vector<std::unique_ptr<BaseCallData>> createCallData(NFeService& nfe, ConfiguracaoService& configuracao);

// What makes the call objects of a dispatcher: createCallData, or in tests
// a table with handlers of their own on the same services.
using CallDataFactory = std::vector<std::unique_ptr<BaseCallData>> (*)(NFeService&, ConfiguracaoService&);

}  // namespace TOVRA::App::Grpc
