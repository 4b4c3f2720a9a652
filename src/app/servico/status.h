// Result categories of the service layer.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include "app/resultcategory.h"
#include "app/situacaodocumento.h"

namespace tovra::app::servico::status {

using lumo::core::v0::result::code;
using item = lumo::core::v0::result::stack::item;

// Names of the tax authority's status and reason arguments.
inline constexpr const char* receita_codigo_status = "receita_codigo_status";
inline constexpr const char* receita_motivo = "receita_motivo";

// "tovra-app-servico-geral": general failures of the service layer.
class geral_result_category final : public table_result_category {
public:
    static const geral_result_category& instance();
    void create(item& it, code<geral_result_category, 1>, const tovra::core::cnpj& cnpj) const;
    void create(item& it, code<geral_result_category, 2>) const {}
    void create(item& it, code<geral_result_category, 3>, const std::string& chave) const;
    void create(item& it, code<geral_result_category, 4>) const {}
    void create(item& it, code<geral_result_category, 6>, const std::string& chave) const;
    void create(item& it, code<geral_result_category, 7>, situacao_documento situacao,
                const std::string& descricao) const;
    void create(item& it, code<geral_result_category, 8>,
                const std::unordered_map<std::string, std::string>& args) const;
    void create(item& it, code<geral_result_category, 9>, const tovra::core::cnpj& cnpj) const;
    void create(item& it, code<geral_result_category, 10>) const {}
    void create(item& it, code<geral_result_category, 11>, const std::string& local, const std::string& campo) const;
    void create(item& it, code<geral_result_category, 12>, const std::string& tipo_emissao) const;
    void create(item& it, code<geral_result_category, 13>, std::uint32_t status, const std::string& motivo) const;
    void create(item& it, code<geral_result_category, 14>) const {}

private:
    geral_result_category();
};

// "tovra-app-servico-autorizacao": authorization failures.
class autorizacao_result_category final : public table_result_category {
public:
    static const autorizacao_result_category& instance();
    void create(item& it, code<autorizacao_result_category, 1>) const {}
    void create(item& it, code<autorizacao_result_category, 2>) const {}
    void create(item& it, code<autorizacao_result_category, 3>, const std::string& description) const;
    void create(item& it, code<autorizacao_result_category, 4>) const {}
    void create(item& it, code<autorizacao_result_category, 5>) const {}
    void create(item& it, code<autorizacao_result_category, 6>) const {}

private:
    autorizacao_result_category();
};

// "tovra-app-servico-cancelamento": cancellation failures.
class cancelamento_result_category final : public table_result_category {
public:
    static const cancelamento_result_category& instance();
    void create(item& it, code<cancelamento_result_category, 1>) const {}
    void create(item& it, code<cancelamento_result_category, 2>) const {}

private:
    cancelamento_result_category();
};

// "tovra-app-servico-impressao": print failures.
class impressao_result_category final : public table_result_category {
public:
    static const impressao_result_category& instance();
    void create(item& it, code<impressao_result_category, 1>, const std::string& chave,
                const tovra::core::cnpj& cnpj) const;

private:
    impressao_result_category();
};

// "tovra-app-servico-instalação": installation failures.
class instalacao_result_category final : public table_result_category {
public:
    static const instalacao_result_category& instance();
    void create(item& it, code<instalacao_result_category, 1>, const tovra::core::cnpj& cnpj) const;

private:
    instalacao_result_category();
};

// "tovra-app-servico-inutilizacao": number-voiding failures.
class inutilizacao_result_category final : public table_result_category {
public:
    static const inutilizacao_result_category& instance();
    void create(item& it, code<inutilizacao_result_category, 1>) const {}
    void create(item& it, code<inutilizacao_result_category, 2>) const {}
    void create(item& it, code<inutilizacao_result_category, 3>) const {}

private:
    inutilizacao_result_category();
};

// Pushes code N of category C, set up by its create overload:
//   push<geral_result_category, 6>(stack, chave);
template <typename C, int N, typename... Args>
item& push(lumo::core::v0::result::stack& stack, Args&&... args) {
    item& it = stack.push_item(C::instance(), N);
    C::instance().create(it, code<C, N>{}, std::forward<Args>(args)...);
    return it;
}

// Replaces the stack's content with code N of category C.
template <typename C, int N, typename... Args>
item& replace(lumo::core::v0::result::stack& stack, Args&&... args) {
    stack.clear();
    return push<C, N>(stack, std::forward<Args>(args)...);
}

// Whether the tax authority completed the operation: the stack succeeded,
// or its top item is general code 13 (the authority answered with an error
// status). The caller then has the authority's answer in its output.
inline bool receita_respondeu(const lumo::core::v0::result::stack& stack) {
    return !stack.has_failed() ||
           (stack.get_value() == 13 && stack.get_category() == geral_result_category::instance());
}

}  // namespace tovra::app::servico::status
