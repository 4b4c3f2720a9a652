// Named logger categories, per-category level rules, backends and
// structured records (a text plus named text arguments).
//
// Categories are process-wide objects created once (usually as statics) and
// used by reference from any thread. A rule gives the lowest level that a
// category and the categories below it (by dotted name) log; where rules
// overlap the longest matching name decides. Records below their category's
// level cost a rule lookup and nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lumo/core/v0/result.h>

namespace lumo::log::v0 {

inline constexpr std::size_t max_value_size = 8192;

enum class level : int { debug = 0, information = 1, warning = 2, error = 3, critical = 4, off = 5 };

// "debug", "information" (or "info"), "warning", "error", "critical", "off".
bool parse_level(std::string_view text, level& out);
const char* level_name(level l);

class category {
public:
    explicit category(std::string name);
    category(const category&) = delete;
    category& operator=(const category&) = delete;
    const std::string& name() const noexcept { return name_; }
    // Whether a record of this level would be written now.
    bool enabled(level l) const noexcept;

private:
    std::string name_;
};

// One finished record as handed to the backends.
struct record {
    std::string category;
    level severity = level::information;
    std::string text;
    std::vector<std::pair<std::string, std::string>> arguments;  // in the order added
};

// One log record being built; emitted by `<< flush`, dropped otherwise.
class logger {
public:
    logger() = default;
    logger(const category& cat, level l, std::string text);
    // A moved-from record is inactive: only the new owner can emit it.
    logger(logger&& other) noexcept;
    logger& operator=(logger&& other) noexcept;

    logger& add_argument(std::string_view name, std::string_view value);
    void emit_record();
    const record& get_record() const noexcept { return record_; }

private:
    bool active_ = false;
    record record_;
};

struct flush_t {};
inline constexpr flush_t flush{};
inline logger& operator<<(logger& l, flush_t) {
    l.emit_record();
    return l;
}
inline logger& operator<<(logger&& l, flush_t) {
    l.emit_record();
    return l;
}

logger debug(const category& cat, std::string text);
logger information(const category& cat, std::string text);
logger warning(const category& cat, std::string text);
logger error(const category& cat, std::string text);
logger critical(const category& cat, std::string text);

// Rules: the level for a category name (and the names below it).
struct rules {
    level minimum = level::information;
};
void set_rules(const std::string& category_name, const rules& r);
void clear_rules();

// Backends by name: "console" (standard error), "file:PATH", "syslog",
// "memory" (kept in process, for tests). An unknown name fails the stack
// (code 1), and so does a backend that cannot be opened (code 2, with the
// argument "reason"): a file whose folder does not exist is one, since no
// folder is created.
bool initialize(const std::vector<std::string>& backends, core::v0::result::stack& stack);
void finalize();

// Records kept by the "memory" backend, oldest first.
std::vector<record> memory_records();
void clear_memory_records();

// The category of failures of this library.
class log_result_category final : public core::v0::result::category {
public:
    static const log_result_category& instance();
    const char* name() const noexcept override { return "lumo-log"; }
    const char* message(int code) const noexcept override;
};

}  // namespace lumo::log::v0
