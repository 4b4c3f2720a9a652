// The core of every authorization road: the company, the signed one-document
// batch, the registration with the print and e-mail jobs asked for (due
// once the document is stored authorized or pending), then either the
// FS-DA road (kept as Pendente, nothing sent) or the send and the answer.
#include "app/servico/autorizacao.h"

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

#include "app/authenticator.h"
#include "app/database.h"
#include "app/servico/autorizacaolog.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/situacaodocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace alog = autorizacao_log;
namespace st = status;

// The company's state; a text that is no state leaves the converter's item
// and servico geral 14 on the stack.
bool estado_da_empresa(const Empresa& empresa, lumo::erp::v0::estado& uf, stack& s) {
    const std::string texto = empresa.uf().toStdString();
    const int r = lumo::core::v0::make_value(uf, texto);
    conversao_aceita(r, s);
    if (s.has_failed()) {
        st::push<st::geral_result_category, 14>(s);
        return false;
    }
    return true;
}

// The record of a document that failed before its registration, with the
// failed stack (and so the answer's codigo_erro_interno when it has one).
void log_falha_documento(const char* texto, const tovra::core::cnpj& cnpj, const sefaz::requisicao::documento_fiscal& d,
                         const stack& s) {
    const log::argument chave("chave", d.get_chave_acesso());
    log::log_result_stack_with_context(alog::categoria(), texto, s, chave.present() ? chave.value() : std::string(),
                                       cnpj);
}

// The FS-DA road: the registered document waits as Pendente.
resultado_autorizacao guardar_contingencia(DocumentoEletronico& registro, const Empresa& empresa, stack& s) {
    registro.setSituacao(situacao_documento::pendente);
    TOVRA::Sql::Error error;
    const std::string chave = registro.chave().toStdString();
    if (!persistir_documento(registro, error)) {
        substituir_por_erro_sql(s, error);
        alog::pilha(format("Erro ao persistir documento {0}", chave), s, chave, tovra::core::cnpj());
        alog::pilha(format("Falha ao persistir documento {0} no servidor", chave), s, chave, empresa.cnpj());
        return {};
    }
    resultado_autorizacao resultado;
    resultado.situacao = static_cast<std::uint32_t>(situacao_documento::pendente);
    resultado.chave = chave;
    resultado.codigo_numerico = registro.codigoNumericoInterno();
    return resultado;
}

// The signed document is what is stored and sent, and what is read again
// for its nfeProc, a resend or a resolution: the load must take it as it
// took the client's text. A bare infNFe that its NFe, or a note that its
// signature, takes past the load's bounds fails here, before anything is
// stored or sent: the request error carries the load's reason, which
// names the bound.
bool legivel(const sefaz::requisicao::documento_fiscal& documento, stack& s) {
    const auto texto = documento.get_xml().to_byte_array(s);
    if (s.has_failed()) return false;
    lumo::xml::v0::document::load(texto, s);
    if (s.has_succedded()) return true;
    const char* erro = s.begin()->get_argument_value("erro");
    st::push<st::geral_result_category, 10>(s).set_argument("erro", erro ? erro : "");
    return false;
}

}  // namespace

resultado_autorizacao executar_autorizacao(const tovra::core::cnpj& cnpj, sefaz::requisicao::documento_fiscal& documento,
                                           std::uint32_t envio_email,
                                           const lumo::core::v0::optional<std::string>& impressora, bool imprimir,
                                           bool reenvio, stack& s) {
    auto empresa = carregar_empresa(cnpj, s);
    if (!empresa) return {};

    sefaz::requisicao::lote_autorizacao lote;
    lote.set_id(0);
    lote.set_versao(documento.get_versao());
    lumo::erp::v0::estado uf{};
    if (!estado_da_empresa(empresa.value(), uf, s)) return {};
    // Bahia and Sergipe answer batches asynchronously only.
    lote.set_indicador_sincrono(uf != lumo::erp::v0::estado::BA && uf != lumo::erp::v0::estado::SE);

    auto certificado = authenticator::instance().get_certificado(empresa.value(), s);
    if (s.has_failed() || !certificado) return {};
    documento.assinar(certificado->copy_pkcs12(), s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        log_falha_documento("Falha ao assinar documento", cnpj, documento, s);
        return {};
    }
    if (!legivel(documento, s)) {
        log_falha_documento("Falha ao construir requisição", cnpj, documento, s);
        return {};
    }
    lote.append_documento_fiscal(documento, s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        log_falha_documento("Falha ao construir requisição", cnpj, documento, s);
        return {};
    }

    // The key's lock is held to the end of the run, so that no resolution or
    // cancellation of the key runs beside it (registrar_documento takes it
    // again on the same connection, which the server counts). A new
    // authorization does not wait for it: whoever holds it has the key
    // registered or is registering it, so the key is taken (code 3), and
    // waiting would hold this thread for that whole exchange.
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    stack sem_chave;
    const std::string chave = chave_para_texto(documento.get_chave_acesso(), sem_chave);
    trava_nomeada trava(db, "tovra.registro." + QString::fromStdString(chave));
    if (sem_chave.has_succedded() && !error && !trava.obter(error, reenvio ? trava_nomeada::espera_s : 0)) {
        if (error) {
            substituir_por_erro_sql(s, error);
        } else if (!reenvio) {
            st::replace<st::geral_result_category, 3>(s, chave);
            alog::erro(format("Documento {0} em processamento por outra requisição", chave), chave, cnpj);
            return {};
        } else {
            s.clear();
            push_erro_interno(s, "Autorização", "Outra requisição ocupou o registro desta chave durante toda a espera");
        }
        log_falha_documento("Falha ao obter documento do servidor.", cnpj, documento, s);
        return {};
    }

    lumo::core::v0::optional<std::string> qrcode;
    const pedido_trabalhos trabalhos{imprimir, impressora, envio_email};
    auto registro = registrar_documento(empresa.value(), documento, reenvio, trabalhos, qrcode, s);
    if (!registro) return {};
    const situacao_documento anterior = registro->situacao();

    resultado_autorizacao resultado;
    if (registro->tipoEmissao() == tipo_emissao_fsda && anterior == situacao_documento::registrado) {
        resultado = guardar_contingencia(*registro, empresa.value(), s);
        if (s.has_failed()) return resultado;
    } else {
        std::int64_t tempo = 0;
        const auto resposta = transmitir_lote(empresa.value(), *registro, lote, tempo, s);
        if (s.has_failed()) return {};
        resultado = processar_retorno_autorizacao(*registro, empresa.value(), documento, resposta,
                                                  static_cast<std::uint32_t>(anterior), s);
        // An authorized document whose distribution XML could not be built
        // goes on: the client gets its QR code; its jobs were made due with
        // its store.
        if (s.has_failed() && resultado.situacao != static_cast<std::uint32_t>(situacao_documento::autorizado))
            return resultado;
        // A duplicate (204) whose query gave no protocol leaves the document
        // open. A new authorization is then answered as one whose answer was
        // lost, for a resolution to settle it; the resolution's own resend
        // answers what the query said.
        if (!reenvio && em_aberto(registro->situacao())) {
            s.clear();
            push_erro_interno(s, "Autorização",
                              "A receita recusou o documento por duplicidade e a consulta não trouxe o protocolo");
            alog::pilha(format("Documento {0} sem protocolo após a duplicidade", chave), s, chave, cnpj);
            return {};
        }
        resultado.tempo_resposta = tempo;
    }
    resultado.qrcode = qrcode;
    return resultado;
}

}  // namespace tovra::app::servico
