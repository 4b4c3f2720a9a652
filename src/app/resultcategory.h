// A result category whose messages come from a fixed table; an undefined
// code ends the process.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include <lumo/core/v0/result.h>

namespace tovra::app {

class table_result_category : public lumo::core::v0::result::category {
public:
    const char* name() const noexcept override { return name_; }
    const char* message(int code) const noexcept override {
        for (const auto& [c, text] : table_)
            if (c == code) return text;
        show_invalid_value_message_and_exit(code);
    }

protected:
    table_result_category(const char* name, std::initializer_list<std::pair<int, const char*>> table)
        : name_(name), table_(table) {}

private:
    const char* name_;
    std::vector<std::pair<int, const char*>> table_;
};

}  // namespace tovra::app
