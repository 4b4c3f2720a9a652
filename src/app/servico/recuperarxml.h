// XML retrieval: the XMLs a client keeps for one stored document, rebuilt
// from what the XML database holds. For a document the tax authority
// answered, the distribution XMLs (nfeProc, and the procEventoNFe of its
// cancellation and of its correction letter); for one never authorized, its
// request as stored. Reads only: nothing is sent and nothing is written, so
// any number of calls may run at once, each on its caller's thread with
// that thread's connections. Logs on "tovra.servico.recuperarxml".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct recuperar_xml_entrada {
    std::string chave;       // the access key as the client sent it (not checked here)
    tovra::core::cnpj cnpj;  // an installed company; the document need not be its own
};

// On failure all three vectors are empty and situacao is 0.
struct resultado_recuperar_xml {
    // 8, 32, 64: the nfeProc; 1, 2, 4, 16, 128: the stored request, byte for byte.
    std::vector<std::uint8_t> xml_autorizacao;
    std::vector<std::uint8_t> xml_cancelamento;    // 64: the cancellation's procEventoNFe
    std::vector<std::uint8_t> xml_carta_correcao;  // the letter's procEventoNFe when both its XMLs are stored
    std::uint32_t situacao = 0;                    // the stored situation flag
};

// The entry. The caller passes an empty stack and tests it afterwards.
resultado_recuperar_xml recuperar_xml(const recuperar_xml_entrada& entrada, lumo::core::v0::result::stack& stack);

// The nfeProc of a stored authorization pair. Empty on failure, with app
// geral code 1 ("Montar XML de distribuição") replacing the stack when
// either is absent, else pushed over the fiscal library's items, its debug
// message naming the step that failed.
std::vector<std::uint8_t> montar_xml_distribuicao_autorizacao(
    const lumo::core::v0::optional<std::vector<std::uint8_t>>& envio,
    const lumo::core::v0::optional<std::vector<std::uint8_t>>& resposta, lumo::core::v0::result::stack& stack);
// The procEventoNFe of a stored event pair (cancellation or correction
// letter, as the request says). As above, except that an answer that cannot
// be read as the request's kind of event leaves only its "Load Resposta" item.
std::vector<std::uint8_t> montar_xml_distribuicao_evento(
    const lumo::core::v0::optional<std::vector<std::uint8_t>>& envio,
    const lumo::core::v0::optional<std::vector<std::uint8_t>>& resposta, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
