#include "app/status.h"

#include <QUuid>
#include <cstdio>

#include "app/log.h"
#include "app/servico/status.h"

namespace tovra::app::status {

geral_result_category::geral_result_category()
    : table_result_category("tovra-app-geral", {
                                                   {1, "Ocorreu um erro interno"},
                                                   {2, "Não foi possível encontrar um arquivo"},
                                               }) {}

const geral_result_category& geral_result_category::instance() {
    static const geral_result_category c;
    return c;
}

void geral_result_category::create(item& it, code<geral_result_category, 1>,
                                   std::unordered_map<std::string, std::string> args) const {
    args[codigo_erro_interno] = QUuid::createUuid().toString().toStdString();
    for (const auto& [name, value] : args) it.set_argument(name, value);
}

void geral_result_category::create(item& it, code<geral_result_category, 1> tag,
                                   const TOVRA::Sql::Error& error) const {
    std::unordered_map<std::string, std::string> args;
    const auto& condition = error.condition();
    char value[16];
    std::snprintf(value, sizeof value, "%d", condition.value());
    args["tovra_sql_category"] = condition.category().name();
    args["tovra_sql_value"] = value;
    args["tovra_sql_message"] = condition.message();
    if (const auto& driver = error.driverError()) {
        args["tovra_sql_driver_code"] = driver->code().toStdString();
        args["tovra_sql_driver_message"] = driver->message().toStdString();
        args["tovra_sql_driver_sqlstate"] = driver->sqlstate().toStdString();
    }
    create(it, tag, std::move(args));
}

void geral_result_category::create(item& it, code<geral_result_category, 1> tag, const std::string& operation,
                                   const std::string& message) const {
    create(it, tag, std::unordered_map<std::string, std::string>{{"debug_operation", operation}, {"debug_message", message}});
}

void geral_result_category::create(item& it, code<geral_result_category, 2>, const std::string& file_path) const {
    it.set_argument("file-path", file_path);
}

void registrar_erro_interno(const lumo::core::v0::result::stack& stack) {
    const char* codigo = stack.top().get_argument_value(codigo_erro_interno);
    log::log_erro_interno(codigo ? codigo : "", stack);
}

std::string result_stack_message(const lumo::core::v0::result::stack& stack) {
    const auto& top = stack.top();
    if (top.get_value() == 13 && top.get_category() == servico::status::geral_result_category::instance()) {
        const char* status = top.get_argument_value(servico::status::receita_codigo_status);
        const char* motivo = top.get_argument_value(servico::status::receita_motivo);
        if (status && motivo) return std::string(status) + " - " + motivo;
    }
    std::string text = top.get_message();
    const char* id = top.get_argument_value(codigo_erro_interno);
    if (id && *id) text += std::string(" (") + id + ")";
    return text;
}

}  // namespace tovra::app::status
