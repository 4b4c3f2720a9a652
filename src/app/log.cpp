#include "app/log.h"

namespace tovra::app::log {

void log_result_stack_impl(const lumo::log::v0::category& cat, const std::string& message,
                           const lumo::core::v0::result::stack& stack, const std::optional<std::string>& chave,
                           const std::optional<tovra::core::cnpj>& cnpj) {
    logger record = lumo::log::v0::error(cat, message);
    if (chave) record.add_argument("chave", *chave);
    if (cnpj) record.add_argument("cnpj", cnpj->to_string());
    int n = 1;
    for (const auto& item : stack) {
        const std::string prefix = "tovra_rs" + std::to_string(n);
        record.add_argument(prefix + "_name", item.get_category().name());
        record.add_argument(prefix + "_message", item.get_message());
        for (const auto& a : item.get_argument_range())
            record.add_argument(prefix + "_args", std::string(a.get_name()) + ": " + a.get_value());
        ++n;
    }
    record << lumo::log::v0::flush;
}

void log_result_stack(const lumo::log::v0::category& cat, const std::string& message,
                      const lumo::core::v0::result::stack& stack) {
    log_result_stack_impl(cat, message, stack, std::nullopt, std::nullopt);
}

void log_result_stack_with_context(const lumo::log::v0::category& cat, const std::string& message,
                                   const lumo::core::v0::result::stack& stack, const std::string& chave,
                                   const tovra::core::cnpj& cnpj) {
    std::optional<std::string> k;
    if (!chave.empty()) k = chave;
    std::optional<tovra::core::cnpj> c;
    if (!cnpj.to_string().empty()) c = cnpj;
    log_result_stack_impl(cat, message, stack, k, c);
}

}  // namespace tovra::app::log
