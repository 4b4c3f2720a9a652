#include <lumo/log/v0/log.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace lumo::log::v0 {

namespace {

struct state {
    // Guards rules; read on every record, written at start-up.
    std::shared_mutex rules_mutex;
    std::map<std::string, level> rules;  // category prefix -> minimum level

    // Guards the backends: the sink set and the memory records.
    std::mutex backend_mutex;
    std::shared_ptr<spdlog::logger> sink_logger;  // null when not initialised
    bool memory = false;
    std::vector<record> memory_records;
};

state& global() {
    static state* s = new state;  // never destroyed: records may be logged during exit
    return *s;
}

// The rule of the longest name that is the category or a dotted ancestor of it.
level minimum_for(const std::string& name) {
    auto& s = global();
    std::shared_lock lock(s.rules_mutex);
    const level* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [prefix, lvl] : s.rules) {
        bool matches = name == prefix ||
                       (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                        name[prefix.size()] == '.');
        if (matches && (best == nullptr || prefix.size() >= best_len)) {
            best = &lvl;
            best_len = prefix.size();
        }
    }
    return best ? *best : level::off;
}

spdlog::level::level_enum to_spdlog(level l) {
    switch (l) {
        case level::debug: return spdlog::level::debug;
        case level::information: return spdlog::level::info;
        case level::warning: return spdlog::level::warn;
        case level::error: return spdlog::level::err;
        case level::critical: return spdlog::level::critical;
        case level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// A control character never reaches a backend as itself: a value (or a text
// formatted with one) cannot start a forged line or move a terminal's cursor.
void append_control(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
    }
}

bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

void append_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (is_control(c))
            append_control(out, c);
        else
            out.push_back(c);
    }
}

void append_quoted(std::string& out, std::string_view value) {
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (is_control(c)) {
            append_control(out, c);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// The value kept to max_value_size bytes, cut before a UTF-8 character
// that would not fit whole, with the count of the bytes left out.
std::string capped(std::string_view value) {
    if (value.size() <= max_value_size) return std::string(value);
    std::size_t keep = max_value_size;
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xc0) == 0x80) --keep;
    std::string out(value.substr(0, keep));
    out += "...[+" + std::to_string(value.size() - keep) + " bytes]";
    return out;
}

// Why the folder of a log file cannot take it; empty when it can be tried.
// The folder is never created: a mistyped path must stop the start, not
// quietly write the log somewhere nobody looks.
std::string missing_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "a pasta " + folder + " não existe";
        return "a pasta " + folder + " não pode ser usada: " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return folder + " não é uma pasta";
    return {};
}

std::string render(const record& r) {
    std::string line = r.category;
    line += ": ";
    append_text(line, r.text);
    for (const auto& [name, value] : r.arguments) {
        line += ' ';
        line += name;
        line += '=';
        append_quoted(line, value);
    }
    return line;
}

}  // namespace

bool parse_level(std::string_view text, level& out) {
    static const std::pair<std::string_view, level> names[] = {
        {"debug", level::debug},     {"information", level::information}, {"info", level::information},
        {"warning", level::warning}, {"error", level::error},             {"critical", level::critical},
        {"off", level::off},
    };
    for (const auto& [name, lvl] : names) {
        if (text == name) {
            out = lvl;
            return true;
        }
    }
    return false;
}

const char* level_name(level l) {
    switch (l) {
        case level::debug: return "debug";
        case level::information: return "information";
        case level::warning: return "warning";
        case level::error: return "error";
        case level::critical: return "critical";
        case level::off: return "off";
    }
    return "?";
}

category::category(std::string name) : name_(std::move(name)) {}

bool category::enabled(level l) const noexcept { return l != level::off && l >= minimum_for(name_); }

logger::logger(const category& cat, level l, std::string text) : active_(cat.enabled(l)) {
    if (!active_) return;
    record_.category = cat.name();
    record_.severity = l;
    record_.text = text.size() > max_value_size ? capped(text) : std::move(text);
}

logger::logger(logger&& other) noexcept : active_(other.active_), record_(std::move(other.record_)) {
    other.active_ = false;
}

logger& logger::operator=(logger&& other) noexcept {
    if (this != &other) {
        active_ = other.active_;
        record_ = std::move(other.record_);
        other.active_ = false;
    }
    return *this;
}

logger& logger::add_argument(std::string_view name, std::string_view value) {
    if (active_) record_.arguments.emplace_back(std::string(name), capped(value));
    return *this;
}

void logger::emit_record() {
    if (!active_) return;
    active_ = false;
    auto& s = global();
    std::lock_guard lock(s.backend_mutex);
    if (s.memory) s.memory_records.push_back(record_);
    if (s.sink_logger) s.sink_logger->log(to_spdlog(record_.severity), "{}", render(record_));
}

logger debug(const category& cat, std::string text) { return logger(cat, level::debug, std::move(text)); }
logger information(const category& cat, std::string text) { return logger(cat, level::information, std::move(text)); }
logger warning(const category& cat, std::string text) { return logger(cat, level::warning, std::move(text)); }
logger error(const category& cat, std::string text) { return logger(cat, level::error, std::move(text)); }
logger critical(const category& cat, std::string text) { return logger(cat, level::critical, std::move(text)); }

void set_rules(const std::string& category_name, const rules& r) {
    auto& s = global();
    std::unique_lock lock(s.rules_mutex);
    s.rules[category_name] = r.minimum;
}

void clear_rules() {
    auto& s = global();
    std::unique_lock lock(s.rules_mutex);
    s.rules.clear();
}

const char* log_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "Backend de log desconhecido";
        case 2: return "Não foi possível abrir o backend de log";
    }
    show_invalid_value_message_and_exit(code);
}

const log_result_category& log_result_category::instance() {
    static const log_result_category c;
    return c;
}

bool initialize(const std::vector<std::string>& backends, core::v0::result::stack& stack) {
    std::vector<spdlog::sink_ptr> sinks;
    bool memory = false;
    for (const auto& name : backends) {
        try {
            if (name == "console") {
                sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            } else if (name == "syslog") {
                sinks.push_back(std::make_shared<spdlog::sinks::syslog_sink_mt>("tovra", 0, LOG_DAEMON, false));
            } else if (name.rfind("file:", 0) == 0 && name.size() > 5) {
                if (const std::string reason = missing_folder(name.substr(5)); !reason.empty()) {
                    stack.push_item(log_result_category::instance(), 2)
                        .set_argument("backend", name)
                        .set_argument("reason", reason);
                    return false;
                }
                sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(name.substr(5)));
            } else if (name == "memory") {
                memory = true;
            } else {
                stack.push_item(log_result_category::instance(), 1).set_argument("backend", name);
                return false;
            }
        } catch (const std::exception& e) {
            stack.push_item(log_result_category::instance(), 2).set_argument("backend", name).set_argument("reason",
                                                                                                          e.what());
            return false;
        }
    }
    auto& s = global();
    std::lock_guard lock(s.backend_mutex);
    s.memory = memory;
    if (sinks.empty()) {
        s.sink_logger.reset();
    } else {
        s.sink_logger = std::make_shared<spdlog::logger>("tovra", sinks.begin(), sinks.end());
        s.sink_logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
        s.sink_logger->set_level(spdlog::level::trace);
        // Every record reaches its file at once: a daemon's log is read while
        // it runs, and whatever sits in a buffer is lost if the process dies.
        s.sink_logger->flush_on(spdlog::level::trace);
    }
    return true;
}

void finalize() {
    auto& s = global();
    std::lock_guard lock(s.backend_mutex);
    if (s.sink_logger) s.sink_logger->flush();
    s.sink_logger.reset();
}

std::vector<record> memory_records() {
    auto& s = global();
    std::lock_guard lock(s.backend_mutex);
    return s.memory_records;
}

void clear_memory_records() {
    auto& s = global();
    std::lock_guard lock(s.backend_mutex);
    s.memory_records.clear();
}

}  // namespace lumo::log::v0
