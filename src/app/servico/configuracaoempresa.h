// What the configuration services share: loading and saving the company with
// their failure reports, loading its stored certificate, the log lines that
// carry the CNPJ, the text of a layout version, and the check of a state.
#pragma once

#include <QString>
#include <cstddef>
#include <initializer_list>
#include <string>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/entidade/certificado.h"
#include "app/entidade/empresa.h"
#include "app/entidade/tipos.h"
#include "app/versaodocumento.h"

namespace tovra::app::servico::configuracao {

using lumo::core::v0::result::stack;
using lumo::log::v0::category;

// Error, warning and information records with the argument "cnpj"; texto is
// logged as it is (already formatted).
void log_erro(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj);
void log_aviso(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj);
void log_informacao(const category& cat, const std::string& texto, const tovra::core::cnpj& cnpj);
// The structured error of a failed stack; "{0}" of modelo is the CNPJ text.
void log_pilha(const category& cat, const char* modelo, const stack& s, const tovra::core::cnpj& cnpj);

// The company of a CNPJ. A connection or query error replaces the stack with
// the application's general code 1 and logs the structured error falha
// ("{0}" = CNPJ); a missing company replaces it with the service's general
// code 1 and logs the error nao_encontrada. Empty in both cases.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregar_empresa(const category& cat,
                                                                        const tovra::core::cnpj& cnpj,
                                                                        const char* falha, const char* nao_encontrada,
                                                                        stack& s);

// Saves the company and its configuration in one transaction. A failure
// replaces the stack with the application's general code 1 and logs the
// structured error falha ("{0}" = CNPJ).
bool persistir_empresa(const category& cat, TOVRA::App::Entidade::Empresa& empresa, const char* falha, stack& s);

// The company's stored certificate. A connection or query error replaces the
// stack with the application's general code 1 and logs the structured error
// falha; no row replaces it with authenticator code 1 and logs the error
// nao_encontrado.
lumo::core::v0::optional<TOVRA::App::Entidade::Certificado> carregar_certificado(
    const category& cat, const TOVRA::App::Entidade::Empresa& empresa, const char* falha,
    const char* nao_encontrado, stack& s);

// The text of a layout version ("4.00"). When the converter refuses the
// value, its item (converter code 1 or 2) is pushed and the text is empty.
std::string texto_versao(lumo::erp::v0::erfb::nfe::versao versao, stack& s);

// Whether the text names one of the 27 states (upper or lower case).
bool uf_valida(const QString& uf);

// Pushes the service's general code 8 for a refused argument.
void push_argumento_invalido(stack& s, const char* nome, const char* descricao);

// The lengths of the text columns of db/main.sql that requests fill, in
// characters (utf8mb4 counts characters, not bytes).
namespace tamanho {
inline constexpr int razao_social = 255;   // empresa.razao_social
inline constexpr int email = 255;          // empresa.email
inline constexpr int nome_grupo = 255;     // grupo.nome
inline constexpr int token_grupo = 1024;   // grupo.token
inline constexpr int senha = 1024;         // certificado.senha
}  // namespace tamanho

// A text of a request and the column it goes to; nome is the request's
// field name.
struct campo_texto {
    const char* nome;
    const QString& valor;
    int maximo;
};

// True when every text fits its column. Otherwise the stack is replaced with
// the service's general code 8 naming the first field that does not fit
// (its length and the maximum; never its value, which may be a password)
// and an error is logged: a request is refused before any SQL, instead of
// failing at the database with an internal error.
bool textos_cabem(const category& cat, std::initializer_list<campo_texto> campos, const tovra::core::cnpj& cnpj,
                  stack& s);

}  // namespace tovra::app::servico::configuracao
