#include "app/log.h"

#include "app/servico/instalacao.h"

#include <chrono>
#include <random>
#include <thread>

#include <lumo/cryptography/v0/pkcs12.h>

#include "app/authenticator.h"
#include "app/database.h"
#include "app/entidade/certificado.h"
#include "app/entidade/empresa.h"
#include "app/entidade/grupo.h"
#include "app/entidade/registro.h"
#include "app/servico/configuracaoempresa.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {

using TOVRA::App::Entidade::Certificado;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Grupo;
using lumo::core::v0::result::stack;
namespace registro = TOVRA::App::Entidade::registro;
namespace cfg = configuracao;

const auto& cat = log::categories::servico_instalacao;

bool chave_duplicada(const TOVRA::Sql::Error& error) {
    return error && error.driverError() && error.driverError()->code() == QStringLiteral("1062");
}

// Concurrent installations that share a group can deadlock in InnoDB; the
// server rolls the victim back and it may simply run again.
bool deadlock(const TOVRA::Sql::Error& error) {
    return error && error.driverError() && error.driverError()->code() == QStringLiteral("1213");
}
constexpr int kTentativas = 8;

// A short pause that grows with each attempt, spread so that the racers do
// not meet again at once.
void esperar_nova_tentativa(int tentativa) {
    thread_local std::minstd_rand gerador(std::random_device{}());
    std::uniform_int_distribution<int> ms(1, 10 * tentativa);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(gerador)));
}

void falha_sql(const TOVRA::Sql::Error& error, const std::string& mensagem, const tovra::core::cnpj& cnpj, stack& s) {
    s.clear();
    app::status::push_erro_interno(s, error);
    log::log_result_stack_with_context(cat, mensagem, s, "", cnpj);
}

// Removes what a failed installation wrote: the company with its
// configuration, and the group when this installation created it and no
// other company has joined it since. One transaction; false when it failed.
bool desfazer(std::uint64_t idempresa, std::uint64_t idgrupo_criado, TOVRA::Sql::Error& error) {
    auto& db = database::tovra_database(error);
    if (error || !database::start_transaction(db, error)) return false;
    if (idempresa != 0) {
        registro::executar(db, QStringLiteral("DELETE FROM certificado WHERE idempresa = :id"), {{"id", idempresa}}, error);
        if (!error)
            registro::executar(db, QStringLiteral("DELETE FROM configuracao WHERE idempresa = :id"), {{"id", idempresa}},
                               error);
        if (!error) registro::executar(db, QStringLiteral("DELETE FROM empresa WHERE id = :id"), {{"id", idempresa}}, error);
    }
    if (!error && idgrupo_criado != 0)
        registro::executar(db,
                           QStringLiteral("DELETE FROM grupo WHERE id = :id AND NOT EXISTS (SELECT 1 FROM empresa "
                                          "WHERE empresa.idgrupo = :id)"),
                           {{"id", idgrupo_criado}}, error);
    if (!error && database::commit(db, error)) return true;
    TOVRA::Sql::Error proprio;
    database::rollback(db, proprio);
    return false;
}

void desfazer_e_registrar(std::uint64_t idempresa, std::uint64_t idgrupo_criado, const tovra::core::cnpj& cnpj) {
    if (idempresa == 0 && idgrupo_criado == 0) return;
    TOVRA::Sql::Error error;
    if (desfazer(idempresa, idgrupo_criado, error)) return;
    stack s;
    app::status::push_erro_interno(s, error);
    log::log_result_stack_with_context(
        cat, format("Não foi possível desfazer a instalação incompleta da empresa {0}", cnpj.to_string()), s, "", cnpj);
}

// The group of the code, created from the request when there is none.
// idgrupo_criado is the new group's id when this call created it.
lumo::core::v0::optional<Grupo> obter_grupo(const instalacao_entrada& entrada, std::uint64_t& idgrupo_criado, stack& s) {
    TOVRA::Sql::Error error;
    for (int tentativa = 1;; ++tentativa) {
        auto& db = database::tovra_database(error);
        lumo::core::v0::optional<Grupo> grupo;
        if (!error) grupo = Grupo::carregarPorCodigo(db, entrada.codigo_grupo, error);
        if (deadlock(error) && tentativa < kTentativas) {
            esperar_nova_tentativa(tentativa);
            continue;
        }
        if (error) {
            falha_sql(error, format("Falha ao carregar dados do grupo {0}", entrada.codigo_grupo), entrada.cnpj, s);
            return {};
        }
        if (grupo) return grupo;

        Grupo novo(entrada.codigo_grupo, entrada.nome_grupo);
        novo.setToken(entrada.token_grupo);
        if (Grupo::persistir(novo, db, error)) {
            idgrupo_criado = novo.id();
            return novo;
        }
        // A concurrent installation created the same group first (or won a
        // deadlock): load it again.
        if ((chave_duplicada(error) || deadlock(error)) && tentativa < kTentativas) {
            if (deadlock(error)) esperar_nova_tentativa(tentativa);
            continue;
        }
        falha_sql(error, format("Erro ao persistir grupo {0} no servidor", entrada.nome_grupo.toStdString()),
                  entrada.cnpj, s);
        return {};
    }
}

// Steps up to the certificate check; false with the stack failed.
bool validar(const instalacao_entrada& entrada, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const std::string texto = cnpj.to_string();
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

    std::uint64_t idgrupo_criado = 0;
    auto grupo = obter_grupo(entrada, idgrupo_criado, s);
    if (!grupo) return;

    Empresa empresa(grupo.value(), cnpj);
    empresa.setAmbiente(ambiente::homologacao);
    empresa.setEmail(entrada.email);
    empresa.setFusoHorario(entrada.fuso_horario);
    empresa.setModoEmissao(modo_emissao::normal);
    empresa.setRazaoSocial(entrada.razao_social);
    empresa.setUf(entrada.uf);
    empresa.setVersaoDocumento(versao_documento::v4_00);
    TOVRA::Sql::Error error;
    bool gravada = false;
    for (int tentativa = 1; !gravada; ++tentativa) {
        auto& db = database::tovra_database(error);
        gravada = !error && Empresa::persistir(empresa, db, error);
        if (!deadlock(error) || tentativa == kTentativas) break;
        esperar_nova_tentativa(tentativa);
    }
    if (!gravada) {
        desfazer_e_registrar(0, idgrupo_criado, cnpj);
        if (chave_duplicada(error)) {
            // A concurrent installation of the same CNPJ won the race.
            s.clear();
            status::push<status::instalacao_result_category, 1>(s, cnpj);
            cfg::log_erro(cat, format("Empresa {0} já possuí cadastro no servidor.", texto), cnpj);
        } else {
            falha_sql(error, format("Erro ao persistir empresa {0} no servidor.", texto), cnpj, s);
        }
        return;
    }

    Certificado certificado(empresa);
    certificado.setDadosPkcs12(lumo::core::v0::byte_array(entrada.certificado_pkcs12));
    certificado.setSenha(entrada.senha_certificado.toUtf8().toStdString());
    auto& conexao = database::tovra_database(error);
    if (error || !Certificado::persistir(certificado, conexao, error)) {
        falha_sql(error, format("Erro ao persistir o certificado da empresa {0} no servidor.", texto), cnpj, s);
        desfazer_e_registrar(empresa.id(), idgrupo_criado, cnpj);
        return;
    }

    cfg::log_informacao(cat, format("A empresa {0}({1}) foi cadastrada", texto, entrada.razao_social.toStdString()),
                        cnpj);
}

}  // namespace tovra::app::servico
