#include "app/servico/atualizarcertificado.h"

#include <lumo/cryptography/v0/pkcs12.h>

#include "app/authenticator.h"
#include "app/database.h"
#include "app/log.h"
#include "app/servico/configuracaoempresa.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {
namespace cfg = configuracao;
const auto& cat = log::categories::servico_atualizarcertificado;

bool atualizar(const atualizar_certificado_entrada& entrada, lumo::core::v0::result::stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    if (!cfg::textos_cabem(cat, {{"senha", entrada.senha, cfg::tamanho::senha}}, cnpj, s)) return false;
    auto empresa = cfg::carregar_empresa(cat, cnpj, "Falha ao carregar dados da empresa {0} no servidor.",
                                         "A empresa {0} não possuí cadastro no servidor.", s);
    if (!empresa) return false;

    const lumo::core::v0::byte_array dados(entrada.dados_pkcs12);
    const std::string senha = entrada.senha.toUtf8().toStdString();
    const std::size_t antes = s.size();
    const bool aberto = !lumo::cryptography::v0::pkcs12::from_byte_array(dados, senha, s).is_empty();
    if (s.size() > antes || !aberto) {
        cfg::log_pilha(cat, "Erro ao carregar certificado da empresa {0}", s, cnpj);
        app::status::push_authenticator<3>(s, cnpj);
        return false;
    }

    auto certificado = cfg::carregar_certificado(cat, empresa.value(), "Falha ao carregar o certificado da empresa {0}",
                                                 "Certificado da empresa {0} não encontrado.", s);
    if (!certificado) return false;
    certificado.value().setSenha(senha);
    certificado.value().setDadosPkcs12(dados);
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (error || !TOVRA::App::Entidade::Certificado::persistir(certificado.value(), db, error)) {
        s.clear();
        app::status::push_erro_interno(s, error);
        cfg::log_pilha(cat, "Falha ao persistir certificado no servidor", s, cnpj);
        return false;
    }
    authenticator::instance().remove_certificado(empresa.value());
    return true;
}
}  // namespace

void atualizar_certificado(const atualizar_certificado_entrada& entrada, lumo::core::v0::result::stack& s) {
    if (atualizar(entrada, s))
        cfg::log_informacao(cat, "Certificado atualizado com sucesso.", entrada.cnpj);
    else
        cfg::log_pilha(cat, "Falha ao atualizar certificado.", s, entrada.cnpj);
}

}  // namespace tovra::app::servico
