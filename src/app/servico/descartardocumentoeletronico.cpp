// Document discard: the stored document, its key and company, the stored
// situation, the tax authority's answer for the key, then the deletion from
// both databases.
#include "app/servico/descartardocumentoeletronico.h"

#include <QString>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <tovra/core/cnpj.h>

#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/autorizacao.h"
#include "app/servico/consultardocumentoeletronico.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace st = status;

using argumentos = std::initializer_list<std::pair<const char*, std::string>>;

constexpr const char* local = "descartar_documento_eletronico";
constexpr unsigned situacoes_descartaveis = static_cast<unsigned>(situacao_documento::registrado) |
                                            static_cast<unsigned>(situacao_documento::rejeitado);
// The key of a stored document is free again only when the authority does
// not know it.
constexpr std::uint32_t chave_desconhecida = 217;

const lumo::log::v0::category& categoria() { return log::categories::servico_descartardocumentoeletronico; }

// The text goes into the record as it is, never read as a format.
void registrar(lumo::log::v0::level nivel, const std::string& texto, argumentos args) {
    log::logger record;
    log::detail::make(record, categoria(), nivel, "{0}", texto);
    for (const auto& a : args) record << log::argument(a.first, a.second);
    record << lumo::log::v0::flush;
}
void erro(const std::string& texto, argumentos args) { registrar(lumo::log::v0::level::error, texto, args); }
void pilha(const std::string& mensagem, const stack& s, const std::string& chave, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, s, chave, cnpj);
}

bool bloqueia_descarte(std::uint32_t codigo) {
    for (const std::uint32_t c : {100u, 150u, 101u, 110u, 301u, 302u, 303u})
        if (codigo == c) return true;
    return false;
}

// Servico geral 7: the stored situation and why it does not allow the
// discard; the record ends with what the situation is now.
void recusar(stack& s, situacao_documento situacao, const std::string& descricao, const std::string& atual,
             const std::string& chave, const tovra::core::cnpj& cnpj) {
    st::replace<st::geral_result_category, 7>(s, situacao, descricao);
    erro(descricao + ". Situação atual: " + atual, {{"chave", chave}, {"cnpj", cnpj.to_string()}});
}

const char* const descricao_situacao =
    "Para que seja possível descartar o documento, o mesmo precisa estar registrado ou rejeitado";

// The document of the key; empty with the stack set (app geral 1 or
// servico geral 6) when there is none.
lumo::core::v0::optional<DocumentoEletronico> carregar_documento(TOVRA::Sql::Database& db, const std::string& chave,
                                                                 TOVRA::Sql::Error& error, stack& s) {
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, QString::fromStdString(chave), error);
    if (error) {
        substituir_por_erro_sql(s, error);
        pilha(format("Erro ao obter documento {0} do servidor", chave), s, chave, tovra::core::cnpj());
        return {};
    }
    if (!documento) {
        st::replace<st::geral_result_category, 6>(s, chave);
        erro(format("Documento {0} não existe", chave), {{"chave", chave}});
    }
    return documento;
}

}  // namespace

void descartar_documento_eletronico(const descartar_documento_eletronico_entrada& entrada, stack& s) {
    const std::string& chave = entrada.chave;
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (!carregar_documento(db, chave, error, s)) return;

    lumo::erp::v0::erfb::chave_acesso chave_acesso;
    if (!conversao_aceita(lumo::core::v0::make_value(chave_acesso, chave), s)) {
        st::push<st::geral_result_category, 11>(s, std::string(local), std::string("chave_acesso"));
        erro(format("Chave de acesso inválida: {0}", chave), {{"chave", chave}});
        return;
    }
    const std::string digitos = chave_acesso.get_cnpj();
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(digitos)) {
        st::replace<st::geral_result_category, 11>(s, std::string(local), std::string("cnpj"));
        erro(format("CNPJ inválido: {0}", digitos), {{"chave", chave}, {"cnpj", digitos}});
        return;
    }

    const auto empresa = carregar_empresa_servico(
        cnpj, {"Erro ao carregar empresa {0}", "Empresa {0} não possuí cadastro no servidor"},
        {[&](const std::string& texto, const stack& p) { pilha(texto, p, chave, cnpj); },
         [&](const std::string& texto) { erro(texto, {{"cnpj", cnpj.to_string()}, {"chave", chave}}); }},
        s);
    if (!empresa) return;

    // The key's lock of the authorization's registration, held to the end:
    // no registration or resend of the key writes it meanwhile. The
    // document is read again under it.
    auto& db_trava = database::tovra_database(error);
    trava_nomeada trava(db_trava, QStringLiteral("tovra.registro.") + QString::fromStdString(chave));
    const bool travada = !error && trava.obter(error);
    if (!travada) {
        if (error) {
            substituir_por_erro_sql(s, error);
        } else {
            s.clear();
            push_erro_interno(s, "Descarte", "Outra requisição ocupou o registro desta chave durante toda a espera");
        }
        pilha(format("Erro ao obter documento {0} do servidor", chave), s, chave, cnpj);
        return;
    }
    const auto documento = carregar_documento(db_trava, chave, error, s);
    if (!documento) return;

    const situacao_documento situacao = documento->situacao();
    if ((static_cast<unsigned>(situacao) & situacoes_descartaveis) == 0) {
        recusar(s, situacao, descricao_situacao, nome_situacao(situacao), chave, cnpj);
        return;
    }

    const auto resposta = consultar_documento_eletronico(empresa.value(), documento.value(), s);
    if (s.has_failed()) {
        pilha(format("Falha ao consultar documento {0} na receita.", chave), s, chave, cnpj);
        return;
    }
    const std::uint32_t codigo = resposta.get_codigo_status();
    if (bloqueia_descarte(codigo)) {
        recusar(s, situacao, "A situação do documento não está de acordo com o que está registrado na receita",
                "Registrado na receita (" + std::to_string(codigo) + " - " + resposta.get_motivo() + ")", chave, cnpj);
        return;
    }
    // Any answer but "unknown key" (a rejection of the query, a paralysed
    // service, a status this system does not know) leaves the document as it is.
    if (codigo != chave_desconhecida) {
        st::replace<st::geral_result_category, 13>(s, codigo, resposta.get_motivo());
        pilha(format("A receita não confirmou que desconhece o documento {0}", chave), s, chave, cnpj);
        return;
    }

    situacao_documento atual = situacao;
    auto& xml_db = database::xml_database(error);
    if (!error && DocumentoEletronico::remover(db_trava, QString::fromStdString(chave), xml_db, error,
                                               situacoes_descartaveis, &atual)) {
        log::logger record;
        log::information(record, categoria(), "Documento descartado com sucesso {0}", chave)
            << log::argument("chave", chave) << lumo::log::v0::flush;
        return;
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        pilha(format("Falha ao descartar documento {0} no servidor", chave), s, chave, cnpj);
        return;
    }
    // Another writer that does not take the key's lock moved it meanwhile.
    recusar(s, atual, descricao_situacao, nome_situacao(atual), chave, cnpj);
}

}  // namespace tovra::app::servico
