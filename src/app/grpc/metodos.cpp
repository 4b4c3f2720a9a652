#include "app/grpc/metodos.h"

namespace TOVRA::App::Grpc {

std::vector<std::unique_ptr<BaseCallData>> createCallData(ConfiguracaoService& configuracao) {
    std::vector<std::unique_ptr<BaseCallData>> calls;
    return calls;
}

}  // namespace TOVRA::App::Grpc
