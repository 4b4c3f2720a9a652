// Requests 2 and 3: a company's documents by a number range or by an
// emission period, restricted to a set of situations and a model.

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::App::Entidade::DocumentoEletronico;
using lumo::log::v0::level;
// Answers two kinds of document search with one routine. The number-range and period entry points
// fill in the arguments of their own kind and pass null dates or zero numbers for the other, and
// the shared routine picks the search from those values. It loads the company, checks the
// situation mask, runs one query and turns each document found into a record of the concluded
// reply. Failures leave early with a status and text, so a call sends a single reply.
const auto& cat = tovra::app::log::categories::brisel_processo_consultadocumentoporfiltros;

}  // namespace

// A non-zero numeroFinal selects the number search and the dates are then ignored; otherwise both
// dates must be valid. serie narrows the number search alone.
void ProcessConsultaDocumentoEletronicoFiltros(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                               const tovra::core::cnpj& cnpj, const QDate& dataInicial,
                                               const QDate& dataFinal, std::uint32_t numeroInicial,
                                               std::uint32_t numeroFinal, std::uint16_t situacoes,
                                               std::uint32_t modelo, std::optional<std::uint32_t> serie) {
    auto empresa = carregarEmpresa(cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Falha ao carregar empresa. CNPJ: {0}", cnpj.to_string()),
                   cnpj);
        return SendRespostaConsultaDocumentoEletronicoFiltros(stream, 0,
                                                              QString::fromUtf8("Falha ao obter os dados da empresa'"));
    }
    // Bit n of the mask is the situation whose wire value is n, flag 1 << n.
    const unsigned flags = situacoes & 0xFFu;
    // Higher bits were dropped above, so a mask of 0x0100 becomes 0 and is refused just as an
    // empty one is; 0x0101 goes on as 1.
    if (flags == 0) {
        return SendRespostaConsultaDocumentoEletronicoFiltros(
            stream, 1, QString::fromUtf8("Parametros inválidos para consulta'"));
    }
    // 0 is NF-e; any other value, not just 1, is taken as NFC-e.
    const auto modeloNota = modelo == 0 ? tovra::app::modelo_nota::nfe : tovra::app::modelo_nota::nfce;

    TOVRA::Sql::Error error;
    std::vector<DocumentoEletronico> documentos;
    auto& db = tovra::app::database::tovra_database(error);
    // A range of 5 to 0 does not count as a number search: with the null dates of that request it
    // falls to the last branch and gets status 0.
    if (numeroFinal != 0) {
        lumo::core::v0::optional<unsigned> s;
        if (serie) s = *serie;
        if (!error)
            documentos = DocumentoEletronico::carregarPorNumeracao(db, empresa.value(), numeroInicial, numeroFinal,
                                                                   modeloNota, flags, s, error);
    } else if (dataInicial.isValid() && dataFinal.isValid()) {
        // As in the number search, an error from opening the connection skips the query and is
        // answered after the branches.
        if (!error)
            documentos =
                DocumentoEletronico::carregarPorPeriodo(db, empresa.value(), dataInicial, dataFinal, modeloNota, flags,
                                                        error);
    } else {
        tovra::app::log::write(cat, level::error, "Padrão de busca não encontrado");
        return SendRespostaConsultaDocumentoEletronicoFiltros(
            stream, 0, QString::fromUtf8("Falha ao obter os dados do documento eletronico'"));
    }
    // A failed search must not read as "no documents".
    if (error) {
        logComCnpj(cat, level::error,
                   tovra::app::format("Falha ao consultar documentos. CNPJ: {0}", cnpj.to_string()), cnpj);
        return SendRespostaConsultaDocumentoEletronicoFiltros(
            stream, 0, QString::fromUtf8("Falha ao obter os dados do documento eletronico'"));
    }

    msg::RespostaConsultaDocumentoEletronicoFiltrosConcluido resposta;
    resposta.documentos.reserve(documentos.size());
    for (const auto& d : documentos) resposta.documentos.push_back(registroDocumento(d, true));
    EndProcess(stream, std::move(resposta));
}

void ProcessConsultaDocumentoEletronicoFiltrosNumeracao(
    const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
    const msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao& request) {
    // Null QDates are invalid, so this request cannot end up in the period search.
    ProcessConsultaDocumentoEletronicoFiltros(stream, request.cnpj, QDate(), QDate(), request.numeroInicial,
                                              request.numeroFinal, request.situacoes, request.modelo, request.serie);
}

void ProcessConsultaDocumentoEletronicoFiltrosPeriodo(
    const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
    const msg::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo& request) {
    // The zero numeroFinal is what leads to the period search; a range end here would win over the
    // dates.
    ProcessConsultaDocumentoEletronicoFiltros(stream, request.cnpj, request.dataInicial, request.dataFinal, 0, 0,
                                              request.situacoes, request.modelo, std::nullopt);
}

}  // namespace TOVRA::App::Brisel
