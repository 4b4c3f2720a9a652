// The logging configuration file ("log.json"):
//   {"rules": {"tovra": "debug", "tovra.database": "warning"},
//    "backends": ["console"]}
// "rules" maps a category name to the lowest level that it and the
// categories below it log; "backends" lists where records go ("console",
// "syslog", "file:/path", "memory").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>

namespace tovra::config {

class log_result_category final : public lumo::core::v0::result::category {
public:
    static const log_result_category& instance();
    const char* name() const noexcept override { return "tovra-config-log"; }
    // 1 = file cannot be read, 2 = not valid JSON, 3 = invalid structure or value.
    const char* message(int code) const noexcept override;
};

class log {
public:
    // Reads and validates the file; failures go onto the stack.
    static log from_data(const std::string& path, lumo::core::v0::result::stack& stack);

    const std::vector<std::pair<std::string, lumo::log::v0::rules>>& get_rules() const noexcept { return rules_; }
    const std::vector<std::string>& get_backends() const noexcept { return backends_; }

private:
    std::vector<std::pair<std::string, lumo::log::v0::rules>> rules_;
    std::vector<std::string> backends_;
};

}  // namespace tovra::config
