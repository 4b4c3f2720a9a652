// XML retrieval: company, document, its six stored XMLs in one read, then
// by the stored situation the distribution XMLs or the stored request. The
// two builders join a stored pair through the document entity and report
// the step that failed with their own item.
#include "app/servico/recuperarxml.h"

#include <QString>

#include <lumo/core/v0/byte_array.h>

#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/autorizacao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::EtapaDistribuicao;
using bytes = std::vector<std::uint8_t>;
using bytes_opcionais = lumo::core::v0::optional<bytes>;
namespace st = status;

const lumo::log::v0::category& categoria() { return log::categories::servico_recuperarxml; }

// One structured error record of a failed stack.
void log_pilha(const std::string& mensagem, const stack& s, const std::string& chave, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, s, chave, cnpj);
}

// One error record with "cnpj" and, when given, "chave" and the id that the
// client's "Ocorreu um erro interno ({id})" shows.
void log_erro(const std::string& mensagem, const tovra::core::cnpj& cnpj, const std::string* chave = nullptr,
              const char* codigo_erro_interno = nullptr) {
    log::logger record;
    log::error(record, categoria(), "{0}", mensagem) << log::argument("cnpj", cnpj.to_string());
    if (chave) record << log::argument("chave", *chave);
    if (codigo_erro_interno) record << log::argument(app::status::codigo_erro_interno, codigo_erro_interno);
    record << lumo::log::v0::flush;
}

// Replaces the stack with app geral code 1, operation "Recuperar XML", and
// logs the same text with the item's id.
void falha_recuperar(stack& s, const std::string& texto, const std::string& chave, const tovra::core::cnpj& cnpj) {
    s.clear();
    app::status::push_erro_interno(s, std::string("Recuperar XML"), texto);
    log_erro(texto, cnpj, &chave, s.top().get_argument_value(app::status::codigo_erro_interno));
}

struct passo {
    const char* operacao;
    const char* mensagem;
    bool substitui;  // the item replaces the stack instead of going on top
};

// The item of each step of EtapaDistribuicao, from carregar_envio to salvar.
using tabela_passos = passo[7];
static_assert(static_cast<int>(EtapaDistribuicao::carregar_envio) == 1 &&
                  static_cast<int>(EtapaDistribuicao::salvar) == 7,
              "one row per step, in the order of EtapaDistribuicao");

constexpr tabela_passos passos_autorizacao = {
    {"Load XML", "Não foi possível carregar o XML de envio da autorização", false},
    {"Load XML", "Não foi possível carregar o XML de resposta da autorização", false},
    {"Load XML", "Não foi possível carregar a requisição de autorização através do XML.", false},
    {"Load XML", "Não foi possível carregar a resposta de autorização através do XML.", false},
    {"Load Distribuicao", "Não foi possível carregar a distribuicao da autorização.", false},
    {"Load XML", "Não foi possível carregar o XML de distribuição da autorização", false},
    {"Save XML", "Não foi possível salvar o XML de distribuição da autorização em um byte_array", false},
};

constexpr tabela_passos passos_evento = {
    {"Load XML", "Não foi possível carregar o XML de envio do evento", false},
    {"Load XML", "Não foi possível carregar o XML de resposta do evento", false},
    {"Load Requisição", "Não foi possível carregar a requisição do evento através do XML.", false},
    {"Load Resposta", "Não foi possível carregar a resposta do evento.", true},
    {"Load Distribuicao", "Não foi possível carregar a distribuicao do evento.", false},
    {"Load XML", "Não foi possível carregar o XML de distribuição do evento.", false},
    {"Save XML", "Não foi possível salvar o XML de distribuição do evento em um byte_array.", false},
};

bool presente(const bytes_opcionais& xml) { return xml.has_value() && !xml.value().empty(); }

// Runs one of the entity's builders on a stored pair and pushes the item of
// the step it stopped at.
template <typename Construir>
bytes montar(const bytes_opcionais& envio, const bytes_opcionais& resposta, stack& s, const char* ausente,
             const tabela_passos& passos, Construir construir) {
    if (!presente(envio) || !presente(resposta)) {
        s.clear();
        app::status::push_erro_interno(s, std::string("Montar XML de distribuição"), std::string(ausente));
        return {};
    }
    EtapaDistribuicao etapa = EtapaDistribuicao::nenhuma;
    const lumo::core::v0::byte_array xml = construir(envio.value(), resposta.value(), s, &etapa);
    if (etapa == EtapaDistribuicao::nenhuma) return xml.bytes();
    const passo& p = passos[static_cast<int>(etapa) - 1];
    if (p.substitui) s.clear();
    app::status::push_erro_interno(s, std::string(p.operacao), std::string(p.mensagem));
    return {};
}

}  // namespace

bytes montar_xml_distribuicao_autorizacao(const bytes_opcionais& envio, const bytes_opcionais& resposta, stack& s) {
    return montar(envio, resposta, s, "O XML de envio ou de resposta da autorização não está disponível",
                  passos_autorizacao, [](const bytes& a, const bytes& b, stack& l, EtapaDistribuicao* e) {
                      return TOVRA::App::Entidade::montarXmlDistribuicaoAutorizacao(a, b, l, e);
                  });
}

bytes montar_xml_distribuicao_evento(const bytes_opcionais& envio, const bytes_opcionais& resposta, stack& s) {
    return montar(envio, resposta, s, "O XML de envio ou de resposta do evento não está disponível", passos_evento,
                  [](const bytes& a, const bytes& b, stack& l, EtapaDistribuicao* e) {
                      return TOVRA::App::Entidade::montarXmlDistribuicaoEvento(a, b, l, e);
                  });
}

resultado_recuperar_xml recuperar_xml(const recuperar_xml_entrada& entrada, stack& s) {
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;

    if (!carregar_empresa_servico(
            cnpj, {"Falha ao carregar dados da empresa {0}", "A empresa {0} não está cadastrada no servidor"},
            {[&](const std::string& texto, const stack& p) { log_pilha(texto, p, "", cnpj); },
             [&](const std::string& texto) { log_erro(texto, cnpj); }},
            s))
        return {};
    const auto documento = carregar_documento_servico(
        chave, {"Falha ao obter dados do documento {0}", "O documento {0} não existe no servidor"},
        {[&](const std::string& texto, const stack& p) { log_pilha(texto, p, chave, cnpj); },
         [&](const std::string& texto) { log_erro(texto, cnpj, &chave); }},
        s);
    if (!documento) return {};

    TOVRA::Sql::Error error;
    bytes_opcionais envio_autorizacao, resposta_autorizacao, envio_cancelamento, resposta_cancelamento,
        envio_carta_correcao, resposta_carta_correcao;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {
            {"xml_envio_autorizacao", nullptr, &envio_autorizacao, false},
            {"xml_resposta_autorizacao", nullptr, &resposta_autorizacao, false},
            {"xml_envio_cancelamento", nullptr, &envio_cancelamento, false},
            {"xml_resposta_cancelamento", nullptr, &resposta_cancelamento, false},
            {"xml_envio_cartacorrecao", nullptr, &envio_carta_correcao, false},
            {"xml_resposta_cartacorrecao", nullptr, &resposta_carta_correcao, false},
            {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, documento.value(), colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        log_pilha(format("Falha ao obter XMLs da nota {0}", chave), s, chave, cnpj);
        return {};
    }

    resultado_recuperar_xml resultado;
    const std::string chave_documento = documento->chave().toStdString();
    switch (const situacao_documento situacao = documento->situacao()) {
    case situacao_documento::autorizado:
    case situacao_documento::denegado:
        resultado.xml_autorizacao = montar_xml_distribuicao_autorizacao(envio_autorizacao, resposta_autorizacao, s);
        if (s.has_failed()) {
            // The reply names the item's id: the record with the step must hold it.
            log_pilha(format("Falha ao construir XML de distribuição da autorização da nota {0}", chave), s, chave,
                      cnpj);
            return {};
        }
        break;
    case situacao_documento::cancelado:
        resultado.xml_cancelamento = montar_xml_distribuicao_evento(envio_cancelamento, resposta_cancelamento, s);
        if (s.has_failed()) {
            log_pilha(format("Falha ao construir XML de distribuição do evento da nota {0}", chave), s, chave, cnpj);
            return {};
        }
        resultado.xml_autorizacao = montar_xml_distribuicao_autorizacao(envio_autorizacao, resposta_autorizacao, s);
        if (s.has_failed()) {
            log_pilha(format("Falha ao construir XML de distribuição da autorização da nota {0}", chave), s, chave,
                      cnpj);
            return {};
        }
        break;
    case situacao_documento::registrado:
    case situacao_documento::enviado:
    case situacao_documento::recebido:
    case situacao_documento::rejeitado:
    case situacao_documento::pendente:
        if (!envio_autorizacao) {
            falha_recuperar(s, format("O documento {0} não possui o XML de envio de autorização", chave_documento),
                            chave_documento, cnpj);
            return {};
        }
        resultado.xml_autorizacao = envio_autorizacao.value();
        break;
    case situacao_documento::nao_registrado:
        falha_recuperar(
            s, format("O documento {0} está gravado no banco com a situação \"NaoRegistrado\"", chave_documento),
            chave_documento, cnpj);
        return {};
    default:
        // The loader refuses a stored code it has no flag for.
        falha_recuperar(s,
                        format("O documento {0} está gravado no banco com uma situação inválida ({1})", chave_documento,
                               static_cast<unsigned>(situacao)),
                        chave_documento, cnpj);
        return {};
    }

    if (presente(envio_carta_correcao) && presente(resposta_carta_correcao)) {
        resultado.xml_carta_correcao = montar_xml_distribuicao_evento(envio_carta_correcao, resposta_carta_correcao, s);
        if (s.has_failed()) {
            log_pilha(format("Falha ao construir XML de distribuição da carta correção da nota {0}", chave), s, chave,
                      cnpj);
            return {};
        }
    }
    resultado.situacao = static_cast<std::uint32_t>(documento->situacao());
    return resultado;
}

}  // namespace tovra::app::servico
