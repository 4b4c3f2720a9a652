// The document situation (a one-bit flag) as the gRPC enumeration: flag
// 1 << k is the value k.
#pragma once

#include <cstdint>
#include <optional>

#include <lumo/log/v0/log.h>
#include <tovra/grpc/data.pb.h>

#include "app/situacaodocumento.h"

namespace TOVRA::App::Grpc {

namespace detail {
inline const lumo::log::v0::category situacao_log{"*"};
}  // namespace detail

// Empty for 0 ("NaoRegistrado", which the tax authority has not registered
// and the enumeration cannot carry; logged as critical) and for any value
// that is not one of the eight flags. The caller reports these in `erro`.
inline std::optional<TOVRA::Grpc::Data::SituacaoDocumento> toGrpcSituacao(std::uint32_t flag) {
    if (flag == 0) {
        lumo::log::v0::critical(detail::situacao_log,
                                "Tentativa de converter a situacao \"NaoRegistrado\" para o GRPC "
                                "(TOVRA::Grpc::Data::SituacaoDocumento)")
            << lumo::log::v0::flush;
        return std::nullopt;
    }
    for (int k = 0; k < 8; ++k)
        if (flag == (1u << k)) return static_cast<TOVRA::Grpc::Data::SituacaoDocumento>(k);
    return std::nullopt;
}

inline std::optional<TOVRA::Grpc::Data::SituacaoDocumento> toGrpcSituacao(tovra::app::situacao_documento flag) {
    return toGrpcSituacao(static_cast<std::uint32_t>(flag));
}

}  // namespace TOVRA::App::Grpc
