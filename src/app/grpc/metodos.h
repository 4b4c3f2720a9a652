// The call objects the dispatcher arms when the server starts: one per
// method, in method-index order.
#pragma once

#include <memory>
#include <vector>

#include "app/grpc/calldata.h"
#include "app/grpc/services.h"

namespace TOVRA::App::Grpc {

std::vector<std::unique_ptr<BaseCallData>> createCallData(ConfiguracaoService& configuracao);

}  // namespace TOVRA::App::Grpc
