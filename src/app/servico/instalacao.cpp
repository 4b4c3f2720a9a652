#include "app/servico/instalacao.h"


#include <lumo/cryptography/v0/pkcs12.h>

#include "app/authenticator.h"
#include "app/database.h"
#include "app/entidade/certificado.h"
#include "app/entidade/empresa.h"
#include "app/entidade/grupo.h"
#include "app/entidade/registro.h"
#include "app/log.h"
#include "app/servico/configuracaoempresa.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {

using TOVRA::App::Entidade::Certificado;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Grupo;
using TOVRA::App::Entidade::registro::chave_duplicada;
using lumo::core::v0::result::stack;
namespace cfg = configuracao;

const auto& cat = log::categories::servico_instalacao;

void falha_sql(const TOVRA::Sql::Error& error, const std::string& mensagem, const tovra::core::cnpj& cnpj, stack& s) {
    s.clear();
    app::status::push_erro_interno(s, error);
    log::log_result_stack_with_context(cat, mensagem, s, "", cnpj);
}

// The step of the writing transaction that failed; it names the failure row.
enum class etapa { grupo_carregar, grupo_gravar, empresa_gravar, certificado_gravar };

struct falha_gravacao {
    etapa onde;
    TOVRA::Sql::Error error;
};

// One attempt at the writes of an installation in one transaction on the
// main database: the group (found, or created from the request), the company
// with its configuration and its certificate. Either all of them are
// committed or none is: a failure rolls back, and a connection lost on the
// way leaves the server to roll back. Empty on success.
lumo::core::v0::optional<falha_gravacao> gravar(const instalacao_entrada& entrada) {
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (error || !database::start_transaction(db, error)) return falha_gravacao{etapa::grupo_carregar, error};
    const auto falhar = [&db](etapa onde, const TOVRA::Sql::Error& e) {
        TOVRA::Sql::Error proprio;
        database::rollback(db, proprio);
        return lumo::core::v0::optional<falha_gravacao>(falha_gravacao{onde, e});
    };

    auto grupo = Grupo::carregarPorCodigo(db, entrada.codigo_grupo, error);
    if (error) return falhar(etapa::grupo_carregar, error);
    if (!grupo) {
        Grupo novo(entrada.codigo_grupo, entrada.nome_grupo);
        novo.setToken(entrada.token_grupo);
        if (!Grupo::persistir(novo, db, error)) return falhar(etapa::grupo_gravar, error);
        grupo = novo;
    }

    Empresa empresa(grupo.value(), entrada.cnpj);
    empresa.setAmbiente(ambiente::homologacao);
    empresa.setEmail(entrada.email);
    empresa.setFusoHorario(entrada.fuso_horario);
    empresa.setModoEmissao(modo_emissao::normal);
    empresa.setRazaoSocial(entrada.razao_social);
    empresa.setUf(entrada.uf);
    empresa.setVersaoDocumento(versao_documento::v4_00);
    if (!Empresa::persistirNaTransacao(empresa, db, error)) return falhar(etapa::empresa_gravar, error);

    Certificado certificado(empresa);
    certificado.setDadosPkcs12(lumo::core::v0::byte_array(entrada.certificado_pkcs12));
    certificado.setSenha(entrada.senha_certificado.toUtf8().toStdString());
    if (!Certificado::persistir(certificado, db, error)) return falhar(etapa::certificado_gravar, error);
    if (!database::commit(db, error)) return falhar(etapa::certificado_gravar, error);
    return {};
}

// A failed attempt that may simply run again (it was rolled back): it lost a
// race with a concurrent installation, for example as InnoDB's deadlock
// victim or to one that created the same group first (the next attempt
// finds it). The same CNPJ stored first by another is no race to run again:
// that company is registered.
bool repetir(const falha_gravacao& falha) {
    if (falha.onde == etapa::empresa_gravar && chave_duplicada(falha.error)) return false;
    return TOVRA::App::Entidade::registro::corrida_perdida(falha.error);
}

// Steps up to the certificate check; false with the stack failed.
bool validar(const instalacao_entrada& entrada, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const std::string texto = cnpj.to_string();
    namespace tamanho = cfg::tamanho;
    if (!cfg::textos_cabem(cat,
                           {{"razao_social", entrada.razao_social, tamanho::razao_social},
                            {"email", entrada.email, tamanho::email},
                            {"nome_grupo", entrada.nome_grupo, tamanho::nome_grupo},
                            {"token_grupo", entrada.token_grupo, tamanho::token_grupo},
                            {"senha", entrada.senha_certificado, tamanho::senha}},
                           cnpj, s))
        return false;
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<Empresa> existente;
    if (!error) existente = Empresa::carregar(db, cnpj, error);
    if (error) {
        falha_sql(error, format("Falha ao carregar empresa {0} no servidor.", texto), cnpj, s);
        return false;
    }
    if (existente) {
        s.clear();
        status::push<status::instalacao_result_category, 1>(s, cnpj);
        cfg::log_erro(cat, format("Empresa {0} já possuí cadastro no servidor.", texto), cnpj);
        return false;
    }
    if (entrada.uf.isEmpty() || !cfg::uf_valida(entrada.uf)) {
        s.clear();
        cfg::push_argumento_invalido(s, "uf", "UF da empresa a ser cadastrada");
        cfg::log_erro(cat,
                      format(entrada.uf.isEmpty() ? "UF da empresa {0} a ser cadastrada não possuí valor"
                                                  : "UF da empresa {0} a ser cadastrada não é válida",
                             texto),
                      cnpj);
        return false;
    }
    const std::size_t antes = s.size();
    const lumo::core::v0::byte_array dados(entrada.certificado_pkcs12);
    const auto pkcs12 =
        lumo::cryptography::v0::pkcs12::from_byte_array(dados, entrada.senha_certificado.toUtf8().toStdString(), s);
    if (s.size() > antes || pkcs12.is_empty()) {
        app::status::push_authenticator<3>(s, cnpj);
        cfg::log_erro(cat, format("Erro ao carregar certificado da empresa {0}", texto), cnpj);
        return false;
    }
    if (certificado_vencido(pkcs12.get_certificate())) {
        app::status::push_authenticator<2>(s, cnpj);
        cfg::log_erro(cat, format("O certificado da empresa {0} está vencido.", texto), cnpj);
        return false;
    }
    return true;
}

}  // namespace

void instalacao(const instalacao_entrada& entrada, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const std::string texto = cnpj.to_string();
    if (!validar(entrada, s)) return;

    lumo::core::v0::optional<falha_gravacao> falha;
    for (int tentativa = 1; tentativa <= TOVRA::App::Entidade::registro::kTentativasCorrida; ++tentativa) {
        if (tentativa > 1) TOVRA::App::Entidade::registro::esperar_nova_tentativa(tentativa);
        falha = gravar(entrada);
        if (!falha || !repetir(falha.value())) break;
    }
    if (!falha) {
        cfg::log_informacao(cat, format("A empresa {0}({1}) foi cadastrada", texto, entrada.razao_social.toStdString()),
                            cnpj);
        return;
    }

    const auto& [onde, error] = falha.value();
    switch (onde) {
        case etapa::grupo_carregar:
            return falha_sql(error, format("Falha ao carregar dados do grupo {0}", entrada.codigo_grupo), cnpj, s);
        case etapa::grupo_gravar:
            return falha_sql(error, format("Erro ao persistir grupo {0} no servidor", entrada.nome_grupo.toStdString()),
                             cnpj, s);
        case etapa::empresa_gravar:
            if (chave_duplicada(error)) {
                // A concurrent installation of the same CNPJ won the race.
                s.clear();
                status::push<status::instalacao_result_category, 1>(s, cnpj);
                cfg::log_erro(cat, format("Empresa {0} já possuí cadastro no servidor.", texto), cnpj);
                return;
            }
            return falha_sql(error, format("Erro ao persistir empresa {0} no servidor.", texto), cnpj, s);
        case etapa::certificado_gravar:
            return falha_sql(error, format("Erro ao persistir o certificado da empresa {0} no servidor.", texto), cnpj,
                             s);
    }
}

}  // namespace tovra::app::servico
