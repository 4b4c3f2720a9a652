// Status groups of the tax authority's answers: what a cStat means for the
// kind of answer that carries it.
//
//   0 sucesso             the authority did what was asked
//   1 nao_catalogado      a code this table does not know for that kind
//                         (also 999, "erro não catalogado")
//   2 servico_paralisado  108 and 109, the service is paused
//   3 rejeitado           a rejection (200-998) or a denial of use
//
// Group 0 per kind of answer (public NF-e 4.00 status codes):
//
//   kind              element            group 0
//   lote_autorizacao  retEnviNFe,        103 batch received, 104 batch processed,
//                     retConsReciNFe     105 batch being processed
//   protocolo_nfe     protNFe            100 authorized, 150 authorized out of time
//   lote_evento       retEnvEvento       128 event batch processed
//   evento            retEvento          135 registered and linked, 136 registered
//   (cancelamento,                       not linked, 155 cancellation homologated
//    carta_correcao,                     out of time
//    epec_nfe)
//   inutilizacao      retInutNFe         102 voiding homologated
//   consulta          retConsSitNFe      100, 150 authorized; 101, 151, 155
//                                        cancelled; 110 denied (the query tells
//                                        the document's state, a denial included)
//   status_servico    retConsStatServ    107 service running
//
// For a protocol, the denials 110, 301, 302 and 303 are group 3: the
// document was not authorized. 241 and 563 of a voiding answer are
// rejections too (the caller rebuilds those answers itself).
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe {

enum grupo_status_resposta : int {
    grupo_sucesso = 0,
    grupo_nao_catalogado = 1,
    grupo_servico_paralisado = 2,
    grupo_rejeitado = 3,
};

enum class tipo_resposta : int {
    lote_autorizacao,
    protocolo_nfe,
    lote_evento,
    evento,
    inutilizacao,
    consulta,
    status_servico,
};

// The group of status code codigo in an answer of kind tipo.
int obter_grupo_status(tipo_resposta tipo, std::uint32_t codigo) noexcept;

namespace sefaz_data::resposta {
class lote_autorizacao;
class protocolo_nfe;
class lote_evento;
class cancelamento;
class carta_correcao;
class epec_nfe;
class inutilizacao;
class consulta;
}  // namespace sefaz_data::resposta

// The kind of each answer type; an answer type of the fiscal library that
// is not listed here does not compile with obter_grupo_status_resposta.
template <typename Resposta>
struct tipo_resposta_de;
#define LUMO_ERP_TIPO_RESPOSTA(classe, tipo)                             \
    template <>                                                          \
    struct tipo_resposta_de<sefaz_data::resposta::classe> {              \
        static constexpr tipo_resposta value = tipo_resposta::tipo;      \
    };
LUMO_ERP_TIPO_RESPOSTA(lote_autorizacao, lote_autorizacao)
LUMO_ERP_TIPO_RESPOSTA(protocolo_nfe, protocolo_nfe)
LUMO_ERP_TIPO_RESPOSTA(lote_evento, lote_evento)
LUMO_ERP_TIPO_RESPOSTA(cancelamento, evento)
LUMO_ERP_TIPO_RESPOSTA(carta_correcao, evento)
LUMO_ERP_TIPO_RESPOSTA(epec_nfe, evento)
LUMO_ERP_TIPO_RESPOSTA(inutilizacao, inutilizacao)
LUMO_ERP_TIPO_RESPOSTA(consulta, consulta)
#undef LUMO_ERP_TIPO_RESPOSTA

// The status group of an answer (its get_codigo_status()).
template <typename Resposta>
int obter_grupo_status_resposta(const Resposta& resposta) {
    return obter_grupo_status(tipo_resposta_de<Resposta>::value,
                              static_cast<std::uint32_t>(resposta.get_codigo_status()));
}

// The same; the classification never fails, so the stack is left as it is.
template <typename Resposta>
int obter_grupo_status_resposta(const Resposta& resposta, core::v0::result::stack&) {
    return obter_grupo_status_resposta(resposta);
}

}  // namespace lumo::erp::v0::erfb::nfe
