// Internal errors of the application ("tovra-app-geral") and the reply text
// of a failed result stack.
#pragma once

#include <string>
#include <unordered_map>

#include <lumo/core/v0/result.h>
#include <tovra/sql/error.h>

#include "app/resultcategory.h"

namespace tovra::app::status {

using lumo::core::v0::result::code;
using item = lumo::core::v0::result::stack::item;

// The argument every code-1 item carries: a fresh UUID in braces.
inline constexpr const char* codigo_erro_interno = "codigo_erro_interno";

class geral_result_category final : public table_result_category {
public:
    static const geral_result_category& instance();

    // Code 1, "Ocorreu um erro interno": the given arguments plus a fresh codigo_erro_interno.
    void create(item& it, code<geral_result_category, 1>, std::unordered_map<std::string, std::string> args) const;
    void create(item& it, code<geral_result_category, 1>, const TOVRA::Sql::Error& error) const;
    void create(item& it, code<geral_result_category, 1>, const std::string& operation,
                const std::string& message) const;
    // Code 2, "Não foi possível encontrar um arquivo": "file-path".
    void create(item& it, code<geral_result_category, 2>, const std::string& file_path) const;

private:
    geral_result_category();
};

// Writes the record of the internal error at the top of the stack: its
// codigo_erro_interno with the whole stack (tovra::app::log::log_erro_interno).
void registrar_erro_interno(const lumo::core::v0::result::stack& stack);

// Pushes code 1 of geral_result_category with its arguments onto a stack,
// and logs it: every code a client can be given names a record of the log,
// whichever path answers it.
template <typename... Args>
item& push_erro_interno(lumo::core::v0::result::stack& stack, Args&&... args) {
    item& it = stack.push_item(geral_result_category::instance(), 1);
    geral_result_category::instance().create(it, code<geral_result_category, 1>{}, std::forward<Args>(args)...);
    registrar_erro_interno(stack);
    return it;
}

// The one-line text of a failed stack for a reply; the stack must have failed.
std::string result_stack_message(const lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::status
