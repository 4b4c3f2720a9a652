// The resend of a stored authorization request: the request XML of the
// first attempt, signed again and sent through the same core, on the stored
// record, without print or e-mail jobs.
#include "app/servico/autorizacao.h"

#include <lumo/xml/v0/document.h>

#include "app/database.h"
#include "app/servico/autorizacaolog.h"
#include "app/servico/status.h"

namespace tovra::app::servico {

namespace {
using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
namespace alog = autorizacao_log;
namespace st = status;
}  // namespace

// The work goes to cronometrar as a callable, so that reenviar_documento holds the steps and this
// wrapper only the measuring around them. resolver_reenvio enters here, and the outcome is split
// between the returned value and the stack.
resultado_autorizacao reenviar_autorizacao(const reenviar_autorizacao_entrada& entrada, stack& s) {
    return alog::cronometrar(
        s, [&] { return entrada.chave; }, [&] { return reenviar_documento(entrada, s); });
}

resultado_autorizacao reenviar_documento(const reenviar_autorizacao_entrada& entrada, stack& s) {
    const QString chave = QString::fromStdString(entrada.chave);
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> registro;
    // Skipped when the connection failed, which leaves registro empty. For that reason error must
    // be tested before registro: an empty registro without an error means the key is not stored.
    if (!error) registro = DocumentoEletronico::carregar(db, chave, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        alog::pilha(format("Falha ao carregar dados do documento {0}", entrada.chave), s, entrada.chave, entrada.cnpj);
        return {};
    }
    if (!registro) {
        st::replace<st::geral_result_category, 6>(s, entrada.chave);
        alog::erro(format("Documento {0} não existe no servidor", entrada.chave), entrada.chave, entrada.cnpj);
        return {};
    }

    // A document that holds the authority's protocol (authorized, denied or
    // cancelled) is settled: sending it again could only bring a duplicate
    // rejection that would overwrite its situation.
    const situacao_documento situacao = registro->situacao();
    if (situacao == situacao_documento::autorizado || situacao == situacao_documento::denegado ||
        situacao == situacao_documento::cancelado) {
        st::replace<st::geral_result_category, 7>(s, situacao, std::string("O documento já possui protocolo da receita"));
        alog::erro(format("Documento {0} já possui protocolo da receita e não será reenviado", entrada.chave),
                   entrada.chave, entrada.cnpj);
        return {};
    }

    lumo::core::v0::optional<std::vector<std::uint8_t>> envio;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        // The null-named entry ends the list. Only the request column is asked for, and an envio
        // still empty after a load without error is the missing XML answered below with code 3.
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_envio_autorizacao", nullptr, &envio, false},
                                                          {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, registro.value(), colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        alog::pilha("Erro ao obter XML do servidor", s, entrada.chave, entrada.cnpj);
        return {};
    }
    if (!envio) {
        st::replace<st::autorizacao_result_category, 3>(
            s, std::string("O XML de autorização não está gravado no banco de dados"));
        alog::erro("XML não existe no servidor", entrada.chave, entrada.cnpj);
        return {};
    }

    const lumo::core::v0::byte_array bytes(envio.value());
    const auto xml = lumo::xml::v0::document::load(bytes, s);
    sefaz::requisicao::documento_fiscal documento;
    // The document is built only from an XML that parsed. Both failures meet in the one test
    // below, where the request error is pushed onto what the stack already holds.
    if (s.has_succedded()) documento = sefaz::requisicao::documento_fiscal::from_xml(xml, s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Erro ao construir requisição", s, entrada.chave, entrada.cnpj);
        return {};
    }
    // The company is the one the caller gave. On the way from resolver_reenvio it has already been
    // matched with the record's owner, and the key's lock is held by processo_resolver for the
    // whole exchange. A caller from elsewhere has to bring both conditions itself.
    return executar_autorizacao(entrada.cnpj, documento, 0, {}, false, true, s);
}

}  // namespace tovra::app::servico
