// Format-then-log helpers and the structured log of failed result stacks.
//
//   lumo::log::v0::logger record;
//   tovra::app::log::error(record, categories::root, "Arquivo '{0}': {1}", path, reason)
//       << tovra::app::log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
//
// A record whose category does not log its level is not formatted at all.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include <lumo/core/v0/result.h>
#include <lumo/core/v0/text_formatter.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/logcategories.h"
#include "app/situacaodocumento.h"

namespace tovra::app {

// Fills escape i with value i and returns the text, without logging.
template <typename... Args>
std::string format(std::string_view fmt, const Args&... values) {
    return lumo::core::v0::format_text(fmt, values...);
}

namespace log {

using lumo::log::v0::logger;

namespace detail {
template <typename... Args>
logger& make(logger& out, const lumo::log::v0::category& cat, lumo::log::v0::level l, std::string_view fmt,
             const Args&... values) {
    out = cat.enabled(l) ? logger(cat, l, lumo::core::v0::format_text(fmt, values...)) : logger();
    return out;
}
}  // namespace detail

template <typename... Args>
logger& debug(logger& out, const lumo::log::v0::category& cat, std::string_view fmt, const Args&... values) {
    return detail::make(out, cat, lumo::log::v0::level::debug, fmt, values...);
}
template <typename... Args>
logger& information(logger& out, const lumo::log::v0::category& cat, std::string_view fmt, const Args&... values) {
    return detail::make(out, cat, lumo::log::v0::level::information, fmt, values...);
}
template <typename... Args>
logger& warning(logger& out, const lumo::log::v0::category& cat, std::string_view fmt, const Args&... values) {
    return detail::make(out, cat, lumo::log::v0::level::warning, fmt, values...);
}
template <typename... Args>
logger& error(logger& out, const lumo::log::v0::category& cat, std::string_view fmt, const Args&... values) {
    return detail::make(out, cat, lumo::log::v0::level::error, fmt, values...);
}
template <typename... Args>
logger& critical(logger& out, const lumo::log::v0::category& cat, std::string_view fmt, const Args&... values) {
    return detail::make(out, cat, lumo::log::v0::level::critical, fmt, values...);
}

// One-shot forms: format, log and flush.
template <typename... Args>
void write(const lumo::log::v0::category& cat, lumo::log::v0::level l, std::string_view fmt, const Args&... values) {
    logger record;
    detail::make(record, cat, l, fmt, values...).emit_record();
}

// A named value attached to a record.
class argument {
public:
    argument(std::string_view name, std::string value) : name_(name), value_(std::move(value)) {}
    argument(std::string_view name, const char* value) : name_(name), value_(value ? value : "") {}
    argument(std::string_view name, const QString& value) : name_(name), value_(value.toStdString()) {}
    // The key's 44 digits; a key that cannot be written (an empty key) makes
    // an absent argument, which a record leaves out.
    argument(std::string_view name, const lumo::erp::v0::erfb::chave_acesso& chave);
    std::string_view name() const noexcept { return name_; }
    const std::string& value() const noexcept { return value_; }
    bool present() const noexcept { return present_; }

private:
    std::string_view name_;  // a literal
    std::string value_;
    bool present_ = true;
};

inline logger& operator<<(logger& record, const argument& a) {
    return a.present() ? record.add_argument(a.name(), a.value()) : record;
}
inline logger& operator<<(logger&& record, const argument& a) {
    return a.present() ? record.add_argument(a.name(), a.value()) : record;
}

// One error record for a failed stack: "chave", "cnpj" and, per item N
// from 1 in the stack's order, "tovra_rsN_name", "tovra_rsN_message" and one
// "tovra_rsN_args" ("name: value") per argument.
void log_result_stack_impl(const lumo::log::v0::category& cat, const std::string& message,
                           const lumo::core::v0::result::stack& stack, const std::optional<std::string>& chave,
                           const std::optional<tovra::core::cnpj>& cnpj);
void log_result_stack(const lumo::log::v0::category& cat, const std::string& message,
                      const lumo::core::v0::result::stack& stack);
// The record of an internal error, written on "tovra.errointerno" where its
// code is made: "codigo_erro_interno", then the stack as
// log_result_stack_impl gives it (the error, then what failed beneath it).
void log_erro_interno(const std::string& codigo, const lumo::core::v0::result::stack& stack);
void log_result_stack_with_context(const lumo::log::v0::category& cat, const std::string& message,
                                   const lumo::core::v0::result::stack& stack, const std::string& chave,
                                   const tovra::core::cnpj& cnpj);

}  // namespace log
}  // namespace tovra::app
