// The resolution entry: the company and the document, the key's lock, the
// dispatch by stored situation and then by the authority's answer.
#include "app/servico/resolver.h"

#include <variant>

#include <lumo/erp/v0/erfb/nfe/status_resposta.h>

#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/servico/autorizacao.h"
#include "app/servico/consultardocumentoeletronico.h"
#include "app/servico/resolverlog.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/xmldocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace rlog = resolver_log;
namespace st = status;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
using resultado = resultado_resolver_documento_eletronico;

// The loading is shared code that receives its texts and two log callbacks, one with the stack and
// one without. The key is logged as empty because the company is loaded before any document. The
// caller returns at once on an empty result, so the reason has to be on the stack by then.
lumo::core::v0::optional<Empresa> carregar_empresa_resolver(const tovra::core::cnpj& cnpj, stack& s) {
    return carregar_empresa_servico(
        cnpj,
        {"Falha ao obter dados da empresa {0} no servidor.", "Empresa {0} não possuí cadastro.",
         "A empresa {0} está com fuso horário inválido"},
        {[&](const std::string& texto, const stack& p) { rlog::pilha(texto, p, "", cnpj); },
         [&](const std::string& texto) { rlog::erro(texto, {{"cnpj", cnpj.to_string()}}); }},
        s);
}

// processo_resolver calls this twice: first to learn the owner and the situation that decide how
// to wait for the lock, then under the lock for the record it works on.
lumo::core::v0::optional<DocumentoEletronico> carregar_documento_resolver(
    const resolver_documento_eletronico_entrada& e, stack& s) {
    return carregar_documento_servico(
        e.chave, {"Falha ao obter documento eletrônico {0}", "Documento {0} não existe no servidor"},
        {[&](const std::string& texto, const stack& p) { rlog::pilha(texto, p, e.chave, e.cnpj); },
         [&](const std::string& texto) { rlog::erro(texto, {{"chave", e.chave}, {"cnpj", e.cnpj.to_string()}}); }},
        s);
}

// Codes with which the authority reports the use of a document as denied.
bool denegacao(std::uint32_t codigo) { return codigo == 110 || codigo == 301 || codigo == 302 || codigo == 303; }
// Codes with which it reports the document as cancelled.
bool cancelamento(std::uint32_t codigo) { return codigo == 101 || codigo == 151 || codigo == 155; }

// Reached only for an answer in the success group that no branch of resolver_resposta took. The
// flag follows decidir: a document stored as enviado is about to be rejected and gets the first
// text, an authorized one stays as it is and gets the second.
void avisar_status_inesperado(const DocumentoEletronico& documento, const sefaz::resposta::consulta& resposta,
                              bool como_rejeicao) {
    const char* texto =
        como_rejeicao
            ? "A consulta para tentar resolver o documento {0} retornou o status {1} (motivo: {2}). A lumoerp "
              "considerou este status como sucesso, porém, o TOVRA está considerando este status como rejeição."
            : "A consulta para tentar resolver o documento {0} retornou o status {1} (motivo: {2}). A lumoerp "
              "considerou este status como sucesso, porém, o TOVRA está ignorando este status.";
    const std::string chave = documento.chave().toStdString();
    rlog::aviso(format(texto, chave, resposta.get_codigo_status(), resposta.get_motivo()), {{"chave", chave}});
}

// A warning only. The stack is not touched, so the resolution ends as a success that carries the
// authority's code.
void avisar_duplicidade_sem_protocolo(const DocumentoEletronico& documento, const sefaz::resposta::consulta& resposta) {
    const std::string chave = documento.chave().toStdString();
    rlog::aviso(format("A receita recusou o envio do documento {0} por duplicidade, mas a consulta retornou o status "
                       "{1} (motivo: {2}). O documento permanece como está.",
                       chave, resposta.get_codigo_status(), resposta.get_motivo()),
                {{"chave", chave}});
}

// responder answers from the record without changing it, rejeitar records the rejection, reenviar
// sends the stored request again. decidir picks one and responder_demais carries it out.
enum class acao { responder, rejeitar, reenviar };

// What to do with an answer that is neither a denial, an authorization nor
// a cancellation, for a document stored as 1, 2, 4, 8 or 16. An authorized
// document keeps its protocol whatever else the authority answers: it is
// never rejected nor sent again here.
acao decidir(const sefaz::resposta::consulta& resposta, bool sucesso, situacao_documento armazenada) {
    const std::uint32_t codigo = resposta.get_codigo_status();
    // Must come before the tests on the code. With code 217 a document stored as rejeitado is only
    // answered, while one stored as enviado passes this line and is sent again.
    if (armazenada == situacao_documento::rejeitado || armazenada == situacao_documento::autorizado)
        return acao::responder;
    // From here on the document is still open. A success code without a branch of its own gives no
    // protocol to record, so it ends as a rejection.
    if (sucesso) return acao::rejeitar;
    // 217 says that the authority does not have the document, so a resend cannot duplicate one it
    // holds.
    if (codigo == 217) return acao::reenviar;
    // 999 is the authority's unspecified error and tells nothing certain about the document. Only
    // enviado is sent again; registrado and recebido keep their situation and can be resolved by a
    // later call.
    if (codigo == 999) return armazenada == situacao_documento::enviado ? acao::reenviar : acao::responder;
    // 108 and 109 report that the service is stopped, not what became of the document. Rejecting
    // here would settle an open document on an answer that never judged it.
    if (codigo == 108 || codigo == 109 || codigo == 526) return acao::responder;
    return acao::rejeitar;
}

resultado responder_demais(const sefaz::resposta::consulta& resposta, bool sucesso, const Empresa& empresa,
                           DocumentoEletronico& documento, stack& s) {
    resultado r;
    // Decided before anything below runs, because resolver_rejeitado works on this same document
    // and the choice has to rest on the situation as stored.
    const acao a = decidir(resposta, sucesso, documento.situacao());
    if (sucesso) avisar_status_inesperado(documento, resposta, a == acao::rejeitar);
    switch (a) {
    // The resend loads the record again by its key, so the document held here does not follow what
    // it changes. The result therefore comes from the resend's own return and not from
    // montar_resultado_resolver.
    case acao::reenviar: resolver_reenvio(r, empresa.cnpj(), documento.chave().toStdString(), s); break;
    case acao::rejeitar: resolver_rejeitado(r, resposta, documento, s); break;
    case acao::responder:
        // The authority's code is paired with the stored situation. An authorized document
        // answered with 217 returns code 217, situation autorizado and the protocol it already
        // had.
        montar_resultado_resolver(r, resposta.get_codigo_status(), resposta.get_motivo(), documento, empresa);
        break;
    }
    return r;
}

// The authority's answer brought into the document. After a duplicate
// (apos_duplicidade) only a protocol or a cancellation is recorded: the
// authority holds the key, so the document is neither rejected nor sent
// again. A protocol or cancellation is recorded only when it is of the note
// whose digest is given (the stored note's, or the one just sent).
resultado resolver_resposta(const sefaz::resposta::consulta& resposta, const Empresa& empresa,
                            DocumentoEletronico& documento, bool apos_duplicidade, const std::string& digest,
                            stack& s) {
    const bool sucesso = lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) ==
                         lumo::erp::v0::erfb::nfe::grupo_sucesso;
    std::uint32_t codigo = resposta.get_codigo_status();
    // Done before any branch, since a cancellation event can turn the code around: 100 with such
    // an event becomes 101 and leads to resolver_cancelado instead of resolver_autorizado. Events
    // that cannot be read end the call before anything is recorded.
    if (sucesso) {
        codigo = codigo_status_efetivo(resposta, s);
        if (s.has_failed()) return {};
    }
    resultado r;
    const int fuso = fuso_horario_em_segundos(empresa);
    // Covers the same answers as the three recording branches below and has to be kept in step
    // with them; a code added to one of those alone would be recorded without the digest
    // comparison. A denial counts even outside the success group, the other codes only within it.
    const bool com_protocolo = denegacao(codigo) ||
                               (sucesso && (codigo == 100 || codigo == 150 || cancelamento(codigo)));
    if (com_protocolo && protocolo_de_outra_nota(resposta, digest)) {
        resolver_outra_nota(r, resposta, empresa, digest, documento, s);
    } else if (denegacao(codigo)) {
        resolver_denegado(r, resposta, fuso, documento, s);
    } else if (sucesso && (codigo == 100 || codigo == 150)) {
        resolver_autorizado(r, resposta, empresa.cnpj(), fuso, documento, s);
    } else if (sucesso && cancelamento(codigo)) {
        resolver_cancelado(r, resposta, fuso, documento, s);
    } else if (apos_duplicidade) {
        avisar_duplicidade_sem_protocolo(documento, resposta);
        // The code reported is the one the authority sent, not the effective one. A duplicate
        // followed by a query answered with 217 logs the warning, returns 217 and leaves the
        // situation untouched.
        montar_resultado_resolver(r, resposta.get_codigo_status(), resposta.get_motivo(), documento, empresa);
    } else {
        r = responder_demais(resposta, sucesso, empresa, documento, s);
    }
    // A helper may have filled part of the result before it failed, so a failed stack always goes
    // out with an empty result.
    if (s.has_failed()) return {};
    return r;
}

resultado consultar_e_resolver(const Empresa& empresa, DocumentoEletronico& documento, stack& s) {
    std::string digest;
    // Read before the query, so that a stored note that cannot be loaded or digested fails without
    // a call to the authority, and the comparison is ready when the answer arrives.
    if (!digest_nota_armazenada(documento, digest, s)) return {};
    const auto resposta = consultar_documento_eletronico(empresa, documento, s);
    if (s.has_failed()) return {};
    return resolver_resposta(resposta, empresa, documento, false, digest, s);
}

// Settled documents are answered from the record alone, those never sent are refused, and only the
// five remaining situations cost a query. Expects the record read under the key's lock.
resultado resolver_pela_situacao(const resolver_documento_eletronico_entrada& e, const Empresa& empresa,
                                 DocumentoEletronico& documento, stack& s) {
    const situacao_documento situacao = documento.situacao();
    const std::string cnpj = e.cnpj.to_string();
    resultado r;
    switch (situacao) {
    // Nothing is asked of the authority for these two; the client gets code 7 with the situation.
    case situacao_documento::nao_registrado:
    case situacao_documento::pendente:
        st::replace<st::geral_result_category, 7>(s, situacao, std::string());
        rlog::erro(format("A situação do documento no banco está como \"{0}\". Chave: {1}",
                          situacao == situacao_documento::pendente ? "Pendente" : "NaoRegistrada", e.chave),
                   {{"chave", e.chave}, {"cnpj", cnpj}});
        return {};
    case situacao_documento::denegado:
        // The code is fixed by the situation, not read back from the record: a document denied
        // with 302 is answered as 110 on later calls, with its stored motive. Cancelled ones get
        // 101 in the same way, and a missing motive becomes an empty text.
        montar_resultado_resolver(r, 110, documento.motivo().value_or(QString()).toStdString(), documento, empresa);
        return r;
    case situacao_documento::cancelado:
        montar_resultado_resolver(r, 101, documento.motivo().value_or(QString()).toStdString(), documento, empresa);
        return r;
    case situacao_documento::registrado:
    case situacao_documento::enviado:
    case situacao_documento::recebido:
    case situacao_documento::autorizado:
    case situacao_documento::rejeitado: return consultar_e_resolver(empresa, documento, s);
    }
    // The loader refuses a stored value outside the nine; kept for safety.
    s.clear();
    push_erro_interno(s, "Processo resolver", "Documento com a situação inválida");
    const char* nome = nome_situacao(situacao);
    // When nome_situacao gives an empty name, the log shows the number itself.
    rlog::erro(format("Documento com a situação inválida (processo resolver). Chave: {0}, Situação: {1}",
                      documento.chave().toStdString(),
                      *nome ? std::string(nome) : std::to_string(static_cast<unsigned>(situacao))),
               {{"chave", documento.chave().toStdString()}});
    return {};
}

}  // namespace

// Runs the resolution and logs its end in one place: the whole stack on failure, or one line with
// code and motive on success. The steps inside log their own failures as well, so a failed call
// can leave more than one record.
resultado resolver_documento_eletronico(const resolver_documento_eletronico_entrada& entrada, stack& s) {
    resultado r = processo_resolver(entrada, s);
    if (s.has_failed()) {
        rlog::pilha(format("Falha ao resolver documento {0}", entrada.chave), s, entrada.chave, entrada.cnpj);
        return r;
    }
    log::logger record;
    log::information(record, rlog::categoria(), "{0}: {1} - {2}", entrada.chave, r.codigo_status, r.motivo)
        << log::argument("chave", entrada.chave) << log::argument("cnpj", entrada.cnpj.to_string())
        << lumo::log::v0::flush;
    return r;
}

// The order matters: company, document, ownership, lock, second read, dispatch. Each step that
// fails leaves its reason on the stack and returns an empty result, which the entry recognizes by
// the stack and not by the result.
resultado processo_resolver(const resolver_documento_eletronico_entrada& entrada, stack& s) {
    s.clear();
    const auto empresa = carregar_empresa_resolver(entrada.cnpj, s);
    if (!empresa) return {};
    auto documento = carregar_documento_resolver(entrada, s);
    if (!documento) return {};
    // A key stored under another installed company is not this company's
    // document: asking about it would query and resend with this company's
    // certificate and overwrite the owner's request.
    if (documento->idEmpresa() != empresa->id()) {
        // The client gets the same code 6 as for a key that is not stored at all; the company is
        // named only in the log.
        st::replace<st::geral_result_category, 6>(s, entrada.chave);
        rlog::erro(
            format("Documento {0} não existe no servidor para a empresa {1}", entrada.chave, entrada.cnpj.to_string()),
            {{"chave", entrada.chave}, {"cnpj", entrada.cnpj.to_string()}});
        return {};
    }

    // One resolution, authorization or cancellation of a key at a time: a
    // second resend racing the first would meet a duplicate and demote the
    // authorized document. The document is read again under the lock.
    // A document still open (1, 2, 4) whose key is taken has its
    // authorization (or another resolution) with the authority, for up to
    // its whole exchange: it is answered at once, as a second authorization
    // is (code 3), and the client asks again later. Any other holder (a
    // cancellation of an authorized document) is waited for.
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    // The name is built from the key, so requests for different keys do not wait for each other.
    // The object lives to the end of the function and so spans the query and a possible resend.
    trava_nomeada trava(db, "tovra.registro." + documento->chave());
    // The first attempt passes a wait of 0 and comes back at once. That gives the code below the
    // chance to look at the situation before deciding whether waiting makes sense.
    bool obtida = !error && trava.obter(error, 0);
    if (!obtida && !error && em_aberto(documento->situacao())) {
        st::replace<st::geral_result_category, 3>(s, entrada.chave);
        rlog::erro(format("Documento {0} em processamento por outra requisição", entrada.chave),
                   {{"chave", entrada.chave}, {"cnpj", entrada.cnpj.to_string()}});
        return {};
    }
    // Reached only when the situation read before the lock was not an open one. An error from the
    // first attempt skips the second and is reported below.
    if (!obtida && !error) obtida = trava.obter(error);
    // Two ways lead here: a database error, or a wait that ran out without one. The second has no
    // SQL error to show, so an internal error is put on the cleared stack.
    if (!obtida) {
        if (error) {
            substituir_por_erro_sql(s, error);
        } else {
            s.clear();
            push_erro_interno(s, "Processo resolver",
                              "Outra requisição ocupou o registro desta chave durante toda a espera");
        }
        rlog::pilha(format("Falha ao obter documento eletrônico {0}", entrada.chave), s, entrada.chave, entrada.cnpj);
        return {};
    }
    // The holder waited for may have changed the record. A document first read as autorizado can
    // come back as cancelado, and it is then answered with 101 from the record, without a query.
    documento = carregar_documento_resolver(entrada, s);
    if (!documento) return {};
    return resolver_pela_situacao(entrada, empresa.value(), documento.value(), s);
}

// Call this after the record has been changed, since situation, date and protocol are taken from
// it. The result is cleared first, so nothing from an earlier answer remains, and situations other
// than the three below carry neither date nor protocol.
void montar_resultado_resolver(resultado& r, std::uint32_t codigo_status, const std::string& motivo,
                               const DocumentoEletronico& documento, const Empresa& empresa) {
    r = resultado{};
    r.codigo_status = codigo_status;
    r.motivo = motivo;
    r.situacao = documento.situacao();
    r.chave = documento.chave().toStdString();
    r.codigo_numerico_interno = documento.codigoNumericoInterno();
    lumo::core::v0::optional<QDateTime> data;
    // A denial keeps its date and protocol in the authorization columns, so both situations read
    // the same pair.
    if (r.situacao == situacao_documento::autorizado || r.situacao == situacao_documento::denegado) {
        data = documento.dataAutorizacao();
        r.protocolo = documento.protocoloAutorizacao();
    } else if (r.situacao == situacao_documento::cancelado) {
        data = documento.dataCancelamento();
        r.protocolo = documento.protocoloCancelamento();
    }
    // The stored time is interpreted with the company's data before it is converted. An absent or
    // invalid one leaves the date of the result unset.
    if (data && data->isValid()) r.data = to_datetime(data_hora_armazenada(data.value(), empresa));
}

// An answer can still say 100 or 150 for a document that has since been cancelled, with the
// cancellation only among its events. Other codes are returned as they came, without reading
// events. On failure the 0 is no code, and the stack must be tested first.
std::uint32_t codigo_status_efetivo(const sefaz::resposta::consulta& resposta, stack& s) {
    const std::uint32_t codigo = resposta.get_codigo_status();
    if (codigo != 100 && codigo != 150) return codigo;
    for (const auto& evento : resposta.get_eventos()) {
        const auto requisicao = evento.get_requisicao(s);
        if (s.has_failed()) return 0;
        const auto retorno = evento.get_resposta(s);
        if (s.has_failed()) return 0;
        // Both halves of the event have to be of the cancellation kind. A correction letter is
        // passed over, so 100 with only letters stays 100, and one cancellation at any position is
        // enough for 101.
        if (std::holds_alternative<sefaz::requisicao::cancelamento>(requisicao.get_informacoes_evento()) &&
            std::holds_alternative<sefaz::resposta::cancelamento>(retorno))
            return 101;
    }
    return codigo;
}

// For a send refused as a duplicate. False means that the authority holds another note under the
// key: nothing was recorded, the result is empty, and the caller goes on with the answer left in
// consulta. True means that the matter ended here, well or badly, so the stack has to be tested.
bool resolver_duplicidade(resultado& r, const Empresa& empresa, DocumentoEletronico& documento,
                          const std::string& digest, sefaz::resposta::consulta& consulta, stack& s) {
    r = resultado{};
    consulta = consultar_documento_eletronico(empresa, documento, s);
    if (s.has_failed()) return true;
    // Has to precede resolver_resposta, which would otherwise take the other note's protocol to
    // resolver_outra_nota and could mark the document as rejected.
    if (protocolo_de_outra_nota(consulta, digest)) return false;
    r = resolver_resposta(consulta, empresa, documento, true, digest, s);
    return true;
}

// True with an empty digest means that no request is stored, which is not an error here. False
// means that the stack holds the reason and the caller must stop before querying.
bool digest_nota_armazenada(const DocumentoEletronico& documento, std::string& digest, stack& s) {
    digest.clear();
    lumo::core::v0::optional<std::vector<std::uint8_t>> nfe;
    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_envio_autorizacao", nullptr, &nfe, false},
                                                           {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        rlog::pilha("Erro ao obter XML do servidor", s, documento.chave().toStdString(), tovra::core::cnpj());
        return false;
    }
    if (!nfe) return true;
    const auto digests = digests_nfe_armazenada(nfe.value());
    // Fails only when both are missing: a digest from the signature is enough, even if none could
    // be calculated.
    if (digests.assinatura.empty() && digests.sem_resumo) {
        // Without the digest another note under the key cannot be told apart.
        push_erro_interno(s, "Processo resolver", "Não foi possível calcular o DigestValue da nota armazenada");
        rlog::pilha("Erro ao conferir a nota armazenada", s, documento.chave().toStdString(), tovra::core::cnpj());
        return false;
    }
    digest = digest_da_nota(digests);
    return true;
}

// An answer without a protocol, such as a plain 217, counts as not being of another note and
// follows the normal branches.
bool protocolo_de_outra_nota(const sefaz::resposta::consulta& resposta, const std::string& digest) {
    const auto& protocolo = resposta.get_protocolo_nfe();
    return protocolo && digval_de_outra_nota(protocolo.value().get_digest_value(), digest);
}

void resolver_outra_nota(resultado& r, const sefaz::resposta::consulta& resposta, const Empresa& empresa,
                         const std::string& digest, DocumentoEletronico& documento, stack& s) {
    const std::string chave = documento.chave().toStdString();
    // The protocol is read without a test. resolver_resposta comes here only after
    // protocolo_de_outra_nota returned true, which requires one to be present.
    const std::string digval = valor_digest(resposta.get_protocolo_nfe().value().get_digest_value());
    const std::string motivo = format(
        "Rejeição: Duplicidade de NF-e: a receita guarda outra nota com esta chave (digVal {0}), e a nota armazenada "
        "tem o DigestValue {1}",
        digval, digest);
    rlog::aviso(format("A receita guarda outra nota com a chave {0} (digVal {1}, e a nota armazenada tem o "
                       "DigestValue {2}); nada da resposta é guardado",
                       chave, digval, digest),
                {{"chave", chave}, {"cnpj", empresa.cnpj().to_string()}});
    const situacao_documento situacao = documento.situacao();
    // Open and rejected documents end as rejected with this motive. An authorized one is left as
    // stored, since another note's protocol says nothing against its own; its answer still carries
    // code 204, but with situation autorizado.
    if (em_aberto(situacao) || situacao == situacao_documento::rejeitado) {
        documento.setSituacao(situacao_documento::rejeitado);
        documento.setMotivo(QString::fromStdString(motivo));
        TOVRA::Sql::Error error;
        // Only these two columns are written. If that fails, the result stays empty and
        // resolver_resposta returns the failure from the stack.
        if (!atualizar_documento(documento, DocumentoEletronico::ColunaSituacao | DocumentoEletronico::ColunaMotivo,
                                 error)) {
            substituir_por_erro_sql(s, error);
            rlog::pilha(format("Falha ao persistir documento {0}", chave), s, chave, empresa.cnpj());
            return;
        }
    }
    // 204 is the authority's code for a duplicate and replaces the one it sent: a query answered
    // with 100 for the other note must not reach the client as an authorization of this one.
    montar_resultado_resolver(r, 204, motivo, documento, empresa);
}

// Translates between the two result types. The situation arrives as a number and is cast to the
// enumeration, and a failed resend leaves the result empty with the reason on the stack.
void resolver_reenvio(resultado& r, const tovra::core::cnpj& cnpj, const std::string& chave, stack& s) {
    reenviar_autorizacao_entrada entrada;
    entrada.chave = chave;
    entrada.cnpj = cnpj;
    const auto a = reenviar_autorizacao(entrada, s);
    r = resultado{};
    if (s.has_failed()) return;
    r.motivo = a.motivo;
    r.codigo_status = a.codigo_status;
    r.situacao = static_cast<situacao_documento>(a.situacao);
    r.chave = a.chave;
    r.codigo_numerico_interno = a.codigo_numerico;
    r.data = a.data_recebimento;
    r.protocolo = a.protocolo;
}

}  // namespace tovra::app::servico
