#include "app/servico/configuracaoempresa.h"

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/fatal.h>
#include <lumo/erp/v0/estado.h>

#include "app/authenticator.h"
#include "app/database.h"
#include "app/log.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico::configuracao {

namespace {

template <typename Nivel>
void registrar(Nivel nivel, const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj) {
    log::logger record;
    nivel(record, cat, "{0}", texto) << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
}

void falha_sql(const category& cat, const char* modelo, const TOVRA::Sql::Error& error, const tovra::core::cnpj& cnpj,
               stack& s) {
    s.clear();
    app::status::push_erro_interno(s, error);
    log_pilha(cat, modelo, s, cnpj);
}

}  // namespace

void log_erro(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj) {
    registrar(log::error<std::string>, cat, texto, cnpj);
}

void log_aviso(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj) {
    registrar(log::warning<std::string>, cat, texto, cnpj);
}

void log_informacao(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj) {
    registrar(log::information<std::string>, cat, texto, cnpj);
}

void log_pilha(const category& cat, const char* modelo, const stack& s, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(cat, format(modelo, cnpj.to_string()), s, "", cnpj);
}

lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregar_empresa(const category& cat,
                                                                        const tovra::core::cnpj& cnpj,
                                                                        const char* falha, const char* nao_encontrada,
                                                                        stack& s) {
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> empresa;
    if (!error) empresa = TOVRA::App::Entidade::Empresa::carregar(db, cnpj, error);
    if (error) {
        falha_sql(cat, falha, error, cnpj, s);
        return {};
    }
    if (!empresa) {
        s.clear();
        status::push<status::geral_result_category, 1>(s, cnpj);
        log_erro(cat, format(nao_encontrada, cnpj.to_string()), cnpj);
    }
    return empresa;
}

bool persistir_empresa(const category& cat, TOVRA::App::Entidade::Empresa& empresa, const char* falha, stack& s) {
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (!error && TOVRA::App::Entidade::Empresa::persistir(empresa, db, error)) return true;
    falha_sql(cat, falha, error, empresa.cnpj(), s);
    return false;
}

lumo::core::v0::optional<TOVRA::App::Entidade::Certificado> carregar_certificado(
    const category& cat, const TOVRA::App::Entidade::Empresa& empresa, const char* falha,
    const char* nao_encontrado, stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<TOVRA::App::Entidade::Certificado> certificado;
    if (!error) certificado = TOVRA::App::Entidade::Certificado::carregar(db, empresa, error);
    if (error) {
        falha_sql(cat, falha, error, cnpj, s);
        return {};
    }
    if (!certificado) {
        s.clear();
        app::status::push_authenticator<1>(s, cnpj);
        log_erro(cat, format(nao_encontrado, cnpj.to_string()), cnpj);
    }
    return certificado;
}

std::string texto_versao(lumo::erp::v0::erfb::nfe::versao versao, stack& s) {
    std::string buffer(64, '\0');
    for (;;) {
        std::size_t tamanho = buffer.size();
        const int rc = lumo::core::v0::chars_converter<lumo::erp::v0::erfb::nfe::versao>::make_chars(
            buffer.data(), tamanho, versao);
        if (rc == lumo::core::v0::converter_done) return buffer.substr(0, tamanho);
        if (rc == lumo::core::v0::converter_buffer_too_small && tamanho > buffer.size()) {
            buffer.assign(tamanho, '\0');
            continue;
        }
        const int codigo = rc == lumo::core::v0::converter_invalid_parameter ? 1 : 2;
        s.push_item(lumo::core::v0::converter_result_category::instance(), codigo);
        return {};
    }
}

bool uf_valida(const QString& uf) {
    const QByteArray texto = uf.toUtf8();
    lumo::erp::v0::estado estado{};
    return lumo::core::v0::value_converter<lumo::erp::v0::estado>::make_value(estado, texto.constData(),
                                                                              static_cast<std::size_t>(texto.size())) ==
           lumo::core::v0::converter_done;
}

namespace {
// Characters as the database counts them: code points, a surrogate pair being one.
int caracteres(const QString& texto) {
    int n = 0;
    for (const QChar c : texto) n += c.isLowSurrogate() ? 0 : 1;
    return n;
}
}  // namespace

bool textos_cabem(const category& cat, std::initializer_list<campo_texto> campos, const tovra::core::cnpj& cnpj,
                  stack& s) {
    for (const auto& campo : campos) {
        const int n = caracteres(campo.valor);
        if (n <= campo.maximo) continue;
        const std::string descricao =
            format("{0} tem {1} caracteres; o máximo é {2}", campo.nome, n, campo.maximo);
        s.clear();
        push_argumento_invalido(s, campo.nome, descricao.c_str());
        log_erro(cat, format("Argumento inválido para a empresa {0}: {1}", cnpj.to_string(), descricao), cnpj);
        return false;
    }
    return true;
}

void push_argumento_invalido(stack& s, const char* nome, const char* descricao) {
    status::push<status::geral_result_category, 8>(
        s, std::unordered_map<std::string, std::string>{{"nome_argumento", nome}, {"descricao_argumento", descricao}});
}

}  // namespace tovra::app::servico::configuracao
