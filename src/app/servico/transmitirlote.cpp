// The exchange with the tax authority: the batch is sent (the document in
// Enviado first), a receipt is stored (Recebido) and polled once a second
// while the authority answers 105, for a bounded total time. Repeated
// failures of armed NFC-e calls put the state on standby.
#include "app/servico/autorizacao.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/stopwatch.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/consulta.h>
#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/estado.h>

#include "app/authenticator.h"
#include "app/gerenciadorstandby.h"
#include "app/modoemissaotoservidoremissao.h"
#include "app/servico/autorizacaolog.h"
#include "app/servico/status.h"
#include "app/status.h"
#include "app/variaveisambiente.h"
#include "app/versaodocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
using lumo::erp::v0::erfb::nfe::servico_result_category;
namespace alog = autorizacao_log;
namespace st = status;
namespace cliente_nfe = lumo::erp::v0::erfb::nfe::servico;

constexpr std::int64_t timeout_consulta_recibo_ms = 15000;
constexpr std::int64_t limite_padrao_consulta_recibo_ms = 120000;
constexpr auto pausa_consulta_recibo = std::chrono::seconds(1);

// Writes the given columns of the document (DocumentoEletronico::Coluna
// flags): a correction letter recorded meanwhile keeps its own. On failure
// the stack is replaced by the SQL item and logged with "Erro ao persistir
// documento {0}".
bool salvar(DocumentoEletronico& documento, unsigned colunas, const Empresa& empresa, stack& s,
            bool substituir = true) {
    TOVRA::Sql::Error error;
    if (atualizar_documento(documento, colunas, error)) return true;
    if (substituir) {
        substituir_por_erro_sql(s, error);
    } else {
        tovra::app::status::push_erro_interno(s, error);
    }
    const std::string chave = documento.chave().toStdString();
    alog::pilha(format("Erro ao persistir documento {0}", chave), s, chave, empresa.cnpj());
    return false;
}

template <typename Cliente>
void configurar(Cliente& cliente, const authenticator::certificado_info& certificado, std::int64_t timeout_ms) {
    cliente.set_auth(certificado.copy_pkcs12(), certificado.copy_arquivo_ca());
    cliente.set_proxy(get_proxy());
    cliente.set_timeout(timeout_ms);
}

// What a failed send leaves: a request that could not be built, no web
// service for the state (the document becomes Rejeitado), or anything else.
// The record of the send's failure is written over the answer's item, so
// that it carries the answer's codigo_erro_interno.
void tratar_falha_envio(DocumentoEletronico& documento, const Empresa& empresa, stack& s) {
    const std::string chave = documento.chave().toStdString();
    const std::string falha = s.get_message();
    const bool do_cliente = s.get_category() == servico_result_category::instance();
    if (do_cliente && s.get_value() == servico_result_category::requisicao) {
        push_erro_requisicao(s);
    } else if (do_cliente && s.get_value() == servico_result_category::sem_webservice) {
        documento.setSituacao(situacao_documento::rejeitado);
        documento.setMotivo(QStringLiteral("Não existe web server disponível para atender esta requisição."));
        salvar(documento, DocumentoEletronico::ColunaSituacao | DocumentoEletronico::ColunaMotivo, empresa, s, false);
    } else {
        push_erro_interno(s, "Autorização", "Ocorreu um erro ao iniciar o processo de autorização na lumoerp");
    }
    alog::pilha(falha, s, chave, empresa.cnpj());
}

}  // namespace

std::int64_t limite_consulta_recibo_ms() {
    const char* texto = std::getenv("TOVRA_LIMITE_CONSULTA_RECIBO_MS");
    if (!texto || !*texto) return limite_padrao_consulta_recibo_ms;
    char* fim = nullptr;
    const long long valor = std::strtoll(texto, &fim, 10);
    return (*fim == '\0' && valor > 0) ? static_cast<std::int64_t>(valor) : limite_padrao_consulta_recibo_ms;
}

sefaz::resposta::lote_autorizacao transmitir_lote(const Empresa& empresa, DocumentoEletronico& documento,
                                                  const sefaz::requisicao::lote_autorizacao& lote, std::int64_t& tempo,
                                                  stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    const std::string chave = documento.chave().toStdString();

    // The refusals before the send leave the document as it was: Enviado
    // would have a later resolution send again a sale the point of sale may
    // meanwhile have issued under another key.
    lumo::erp::v0::estado uf{};
    const int r = lumo::core::v0::make_value(uf, empresa.uf().toStdString());
    if (!conversao_aceita(r, s)) {
        st::push<st::geral_result_category, 14>(s);
        alog::erro(format("Empresa {0} possuí UF inválida: {1}", cnpj.to_string(), empresa.uf().toStdString()), "",
                   cnpj);
        return {};
    }

    auto& gerenciador = gerenciador_standby::instance();
    const bool nfce = documento.modelo() == modelo_nota::nfce;
    if (nfce && gerenciador.esta_em_standby(empresa, servico_receita::autorizacao)) {
        st::replace<st::geral_result_category, 4>(s);
        alog::erro(format("A empresa {0} está em stand by.", cnpj.to_string()), "", cnpj);
        return {};
    }

    documento.setSituacao(situacao_documento::enviado);
    if (!salvar(documento, DocumentoEletronico::ColunaSituacao, empresa, s)) return {};

    lumo::core::v0::stopwatch relogio;
    gerenciador_standby::monitor_falhas monitor(uf, servico_receita::autorizacao);
    if (nfce && empresa.versaoDocumento() != versao_documento::v3_10) monitor.set_gerenciador(&gerenciador);

    relogio.start();
    auto atual = carregar_empresa(cnpj, s);
    if (!atual) return {};
    auto certificado = authenticator::instance().get_certificado(atual.value(), s);
    if (s.has_failed() || !certificado) return {};

    const auto servidor = modo_emissao_to_servidor_emissao(empresa.modoEmissao());
    cliente_nfe::autorizacao envio;
    configurar(envio, *certificado, obter_timeout(documento.modelo()));
    auto resposta = envio.executar(lote, servidor, s);
    tempo += relogio.split();
    if (s.has_failed()) {
        tratar_falha_envio(documento, empresa, s);
        return {};
    }

    const auto recibo = resposta.get_numero_recibo();
    if (recibo) {
        documento.setSituacao(situacao_documento::recebido);
        documento.setNumeroRecibo(QString::number(recibo.value()));
        if (!salvar(documento, DocumentoEletronico::ColunaSituacao | DocumentoEletronico::ColunaNumeroRecibo, empresa,
                    s))
            return {};
    }

    relogio.reset();
    relogio.start();
    bool sem_conclusao = false;
    if (recibo) {
        const auto consulta = sefaz::requisicao::consulta_recibo::from_data(
            empresa.ambiente(), to_versao_documento(empresa.versaoDocumento()), recibo.value(), uf,
            nfce ? lumo::erp::v0::erfb::modelo::nfce : lumo::erp::v0::erfb::modelo::nfe);
        auto certificado_consulta = authenticator::instance().get_certificado(empresa, s);
        if (s.has_failed() || !certificado_consulta) return {};
        cliente_nfe::consulta_recibo cliente;
        configurar(cliente, *certificado_consulta, timeout_consulta_recibo_ms);
        // A batch still in processing (105) is asked again a second later,
        // until the limit: then the document stays Recebido with its
        // receipt, for the resolution to settle.
        const std::int64_t limite = limite_consulta_recibo_ms();
        do {
            std::this_thread::sleep_for(pausa_consulta_recibo);
            resposta = cliente.executar(consulta, servidor, s);
            if (s.has_failed()) break;
            if (resposta.get_codigo_status() == 105 && relogio.split() >= limite) {
                sem_conclusao = true;
                log::logger record;
                log::warning(record, alog::categoria(),
                             "Recibo {0} ainda em processamento na receita após {1} ms; consulta encerrada",
                             std::to_string(recibo.value()), relogio.split())
                    << log::argument("chave", chave) << log::argument("cnpj", cnpj.to_string())
                    << lumo::log::v0::flush;
                break;
            }
        } while (resposta.get_codigo_status() == 105);
    }

    tempo += relogio.split();
    if (s.has_failed() || sem_conclusao) {
        push_erro_interno(s, "Autorização",
                          "Não foi possível finalizar corretamente o processo de autorização da lumoerp");
        alog::pilha("Erro ao finalizar processo.", s, chave, cnpj);
        return {};
    }
    monitor.registrar_sucesso();
    return resposta;
}

}  // namespace tovra::app::servico
