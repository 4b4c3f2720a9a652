// Number voiding (inutilização): a range of NF-e or NFC-e numbers of one
// company, model, series and year voided with the tax authority. The records
// both front-ends fill and read, the entry and the steps it runs. Logs on
// "tovra.servico.inutilizacao"; runs to its end on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <tovra/core/cnpj.h>

#include "app/entidade/empresa.h"
#include "app/modelonota.h"

namespace tovra::app::servico {

struct inutilizacao_entrada {
    std::string justificativa;  // 15 to 255 characters (the request builder checks)
    std::uint32_t ano = 0;      // 0 to 99, or 2000 to 2099
    std::uint32_t serie = 0;
    modelo_nota modelo = modelo_nota::nfe;
    std::uint32_t numero_inicial = 0;
    std::uint32_t numero_final = 0;
    tovra::core::cnpj cnpj;
};

// Filled on success (protocolo when the answer has one); only codigo_status
// and motivo when the authority refused (servico geral 13 on the stack);
// empty after any other failure.
struct resultado_inutilizacao {
    std::string motivo;
    std::uint32_t codigo_status = 0;
    lumo::core::v0::optional<std::uint64_t> protocolo;
    lumo::core::v0::byte_array xml_distribuicao;  // ProcInutNFe without declaration
};

// The entry: runs the process and logs its outcome.
resultado_inutilizacao inutilizacao(const inutilizacao_entrada& entrada, lumo::core::v0::result::stack& stack);
resultado_inutilizacao processo_inutilizacao(const inutilizacao_entrada& entrada, lumo::core::v0::result::stack& stack);
lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::inutilizacao criar_requisicao_inutilizacao(
    const inutilizacao_entrada& entrada, const TOVRA::App::Entidade::Empresa& empresa,
    lumo::core::v0::result::stack& stack);
// The answer of a homologated voiding (102) rebuilt from a 241 or 563 that
// carries the protocol of the range's earlier voiding; a copy of the answer
// when it carries none or the rebuilding failed (then with items pushed).
lumo::erp::v0::erfb::nfe::sefaz_data::resposta::inutilizacao gerar_retorno_homologado(
    const TOVRA::App::Entidade::Empresa& empresa, const inutilizacao_entrada& entrada,
    const lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::inutilizacao& requisicao,
    const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::inutilizacao& resposta,
    lumo::core::v0::result::stack& stack);
// Pushes servico geral code 11 with local and campo.
void campo_invalido(lumo::core::v0::result::stack& stack, const std::string& local, const std::string& campo);

}  // namespace tovra::app::servico
