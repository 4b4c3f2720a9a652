// Request 77: the number ranges a company has voided, by any combination of
// an emission period, a model, a series and a number range.

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/entidade/inutilizacao.h"
#include "app/log.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::App::Entidade::Inutilizacao;
using lumo::log::v0::level;
// Searches a company's voided number ranges by optional filters and sends them back as records.
// The filters are checked before the company is loaded, then each one present is copied into the
// optional type the search takes, and a missing one is passed on as absent. Refused filters, a
// company that cannot be loaded and a failed search answer with statuses 0, 1 and 2; success goes
// out as a different message, so status 0 here is not success. A search that finds nothing still
// succeeds, with an empty list.
const auto& cat = tovra::app::log::categories::brisel_processo_consultanumeracaoinutilizadaporfiltros;

// The text of a failed search: the driver's message, else the condition's.
QString textoDoErro(const TOVRA::Sql::Error& error) {
    if (error.driverError()) return error.driverError()->message();
    return QString::fromStdString(error.condition().message());
}

// The reason a set of filters cannot be searched; empty when it can.
const char* filtrosInvalidos(const msg::RequisicaoConsultaNumeracaoInutilizadaFiltros& r) {
    if (r.dataInicial.has_value() != r.dataFinal.has_value()) return "Preencha corretamente os periodos de emissao";
    if (r.numeroInicial.has_value() != r.numeroFinal.has_value()) return "Preencha corretamente a faixa de numeracao";
    // Testing the first of each pair is enough, as the two checks above let through only pairs
    // with both ends or neither.
    if (!r.dataInicial && !r.modelo && !r.serie && !r.numeroInicial) return "Insira ao menos um filtro para seleção";
    return nullptr;
}

}  // namespace

void ProcessConsultaNumeracaoInutilizadaFiltros(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                                const msg::RequisicaoConsultaNumeracaoInutilizadaFiltros& request) {
    if (const char* motivo = filtrosInvalidos(request))
        return SendRespostaConsultaNumeracaoInutilizadaFiltros(stream, 0, QString::fromUtf8(motivo));

    const tovra::core::cnpj& cnpj = request.cnpj;
    auto empresa = carregarEmpresa(cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao carregar dados da empresa {0}", cnpj.to_string()),
                   cnpj);
        return SendRespostaConsultaNumeracaoInutilizadaFiltros(stream, 1,
                                                               QString::fromUtf8("Falha ao obter os dados da empresa'"));
    }

    lumo::core::v0::optional<Inutilizacao::Periodo> periodo;
    // dataFinal can be read without a test of its own: filtrosInvalidos has refused a period with
    // one end, and the same holds for the number range below.
    if (request.dataInicial) periodo = Inutilizacao::Periodo(*request.dataInicial, *request.dataFinal);
    lumo::core::v0::optional<std::uint32_t> modelo;
    // The request codes the model as 0 or non-zero while the search takes 55 or 65: 0 becomes 55,
    // and 1 or any other value 65.
    if (request.modelo) modelo = *request.modelo == 0 ? 55u : 65u;
    lumo::core::v0::optional<std::uint32_t> serie;
    if (request.serie) serie = *request.serie;
    lumo::core::v0::optional<Inutilizacao::Faixa> faixa;
    if (request.numeroInicial) faixa = Inutilizacao::Faixa(*request.numeroInicial, *request.numeroFinal);

    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    std::vector<Inutilizacao> inutilizacoes;
    // Runs only if the connection came without error; the test below then covers both failures
    // with one log line and status 2.
    if (!error) inutilizacoes = Inutilizacao::carregarPorFiltros(db, empresa.value(), periodo, modelo, serie, faixa, error);
    if (error) {
        const QString texto = textoDoErro(error);
        logComCnpj(cat, level::error, tovra::app::format("Falha ao processar resposta: {0}", texto.toStdString()),
                   cnpj);
        return SendRespostaConsultaNumeracaoInutilizadaFiltros(stream, 2, texto);
    }

    msg::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido resposta;
    resposta.inutilizacoes.reserve(inutilizacoes.size());
    for (const auto& i : inutilizacoes) {
        TOVRA::Network::Brisel::data::Inutilizacao r;
        r.numeroInicial = i.numeroNotaInicial();
        r.numeroFinal = i.numeroNotaFinal();
        // The reply carries the model number, not the request's code: an NF-e range says 55 here
        // where the request says 0.
        r.modelo = i.modelo() == tovra::app::modelo_nota::nfe ? 55 : 65;
        r.serie = static_cast<std::uint16_t>(i.serie());
        r.dataEmissao = i.dataEmissao();
        resposta.inutilizacoes.push_back(std::move(r));
    }
    logComCnpj(cat, level::information,
               tovra::app::format("Processo finalizado com sucesso. CNPJ: {0}", cnpj.to_string()), cnpj);
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
