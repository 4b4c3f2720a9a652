// A cancellation request stored for tovra-canc. One row per access key
// (a unique key on pedido_cancelamento.chave): a second request, also one
// that loses the insert race to another, is answered from the stored row.
#include "app/servico/pedidocancelamento.h"

#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/entidade/pedidocancelamento.h"
#include "app/entidade/registro.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/autorizacao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::PedidoCancelamento;
namespace st = status;

const lumo::log::v0::category& categoria() { return log::categories::servico_pedidocancelamento; }

// The answer of a stored request, as it was read. The entity reads a NULL
// answer time as a null date-time: that is a pending request.
resultado_pedido_cancelamento resultado_de(const PedidoCancelamento& pedido) {
    resultado_pedido_cancelamento r;
    r.data_pedido = pedido.dataPedido();
    const auto resposta = pedido.dataResposta();
    if (resposta && resposta.value().isValid()) r.data_resposta = resposta;
    return r;
}

void log_existente(const pedido_cancelamento_entrada& entrada) {
    log::logger record;
    log::information(record, categoria(), "Processo concluído com sucesso")
        << log::argument("chave", entrada.chave.toStdString()) << log::argument("cnpj", entrada.cnpj.to_string())
        << lumo::log::v0::flush;
}

lumo::core::v0::optional<PedidoCancelamento> carregar_pedido(const QString& chave, TOVRA::Sql::Error& error) {
    error.clear();
    auto& db = database::tovra_database(error);
    if (error) return {};
    return PedidoCancelamento::carregarPorChave(db, chave, error);
}

resultado_pedido_cancelamento executar(const pedido_cancelamento_entrada& entrada, stack& s) {
    const std::string cnpj = entrada.cnpj.to_string();
    const std::string chave = entrada.chave.toStdString();

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<Empresa> empresa;
    if (!error) empresa = Empresa::carregar(db, entrada.cnpj, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log::log_result_stack(categoria(), format("Erro ao carregar dados da empresa {0}", cnpj), s);
        return {};
    }
    if (!empresa) {
        log::logger record;
        log::error(record, categoria(), "Falha ao obter dados da empresa {0}", cnpj)
            << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
        st::replace<st::geral_result_category, 1>(s, entrada.cnpj);
        return {};
    }

    auto armazenado = carregar_pedido(entrada.chave, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log::log_result_stack(categoria(), format("Erro ao carregar pedido de cancelamento {0} da empresa {1}", chave, cnpj),
                              s);
        return {};
    }
    if (armazenado) {
        log_existente(entrada);
        return resultado_de(armazenado.value());
    }

    PedidoCancelamento pedido;
    pedido.setCnpj(entrada.cnpj);
    pedido.setChave(entrada.chave);
    pedido.setJustificativa(entrada.justificativa);
    if (entrada.chave_substituta) pedido.setChaveSubstituta(entrada.chave_substituta.value());
    error.clear();
    auto& db_insercao = database::tovra_database(error);
    if (!error && PedidoCancelamento::persistir(db_insercao, pedido, error)) {
        // The database wrote data_pedido at its own clock, the daemon's
        // zone: the same instant at the company's offset.
        resultado_pedido_cancelamento r;
        r.data_pedido = pedido.dataPedido().toOffsetFromUtc(fuso_horario_em_segundos(empresa.value()));
        return r;
    }
    if (TOVRA::App::Entidade::registro::chave_duplicada(error)) {
        TOVRA::Sql::Error releitura;
        armazenado = carregar_pedido(entrada.chave, releitura);
        if (!releitura && armazenado) {
            log_existente(entrada);
            return resultado_de(armazenado.value());
        }
    }
    log::logger record;
    log::error(record, categoria(), "Erro ao persistir pedido de cancelamento: {0}", chave)
        << log::argument("chave", chave) << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
    s.clear();
    tovra::app::status::push_erro_interno(
        s, std::string("Pedido cancelamento"),
        format("Falha ao inserir registro para pedido de cancelamento: {0}", chave));
    return {};
}

}  // namespace

resultado_pedido_cancelamento pedido_cancelamento(const pedido_cancelamento_entrada& entrada, stack& s) {
    resultado_pedido_cancelamento resultado = executar(entrada, s);
    if (s.has_failed()) {
        log::log_result_stack(categoria(),
                              format("Erro cancelar documento {0} da empresa {1}", entrada.chave.toStdString(),
                                     entrada.cnpj.to_string()),
                              s);
        return {};
    }
    log::logger record;
    log::information(record, categoria(), "Pedido de cancelamento executado com sucesso.")
        << log::argument("cnpj", entrada.cnpj.to_string()) << lumo::log::v0::flush;
    return resultado;
}

}  // namespace tovra::app::servico
