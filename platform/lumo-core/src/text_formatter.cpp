#include <lumo/core/v0/text_formatter.h>

#include <QString>
#include <cstring>

namespace lumo::core::v0 {

int chars_converter<QString>::make_chars(char* buffer, std::size_t& size, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    const auto needed = static_cast<std::size_t>(utf8.size());
    if (needed > size) {
        size = needed;
        return 1;
    }
    if (needed) std::memcpy(buffer, utf8.constData(), needed);
    size = needed;
    return 0;
}

namespace detail {

std::string parser_error_marker(const std::string& name) { return "<" + name + ": Parameter parser error>"; }
std::string invalid_param_marker(const std::string& name) { return "<" + name + ": Invalid param>"; }
std::string invalid_value_marker(const std::string& name) { return "<" + name + ": Invalid value>"; }

namespace {

// Parses one parameter field: optional blanks, an optional "-", digits.
// An empty field keeps its default. Returns false on a parse error.
bool parse_field(std::string_view field, std::size_t max_chars, std::int64_t& out) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field.empty()) return true;
    if (field.size() > max_chars) return false;
    bool negative = false;
    if (field.front() == '-') {
        negative = true;
        field.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Field lengths are bounded, but keep the accumulation from wrapping.
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = negative ? -value : value;
    return true;
}

}  // namespace

std::string integer_text(const argument& escape, std::uint64_t magnitude, bool negative, unsigned default_max) {
    const std::string name = escape.get_name();
    std::int64_t base = 10, width = 0, max_len = 0;
    const std::string params = escape.get_params();
    if (!params.empty()) {
        std::string_view rest(params);
        std::string_view fields[3];
        for (int i = 0; i < 3; ++i) {
            auto bar = rest.find('|');
            fields[i] = rest.substr(0, bar);
            if (bar == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(bar + 1);
        }
        if (!parse_field(fields[0], 16, base) || !parse_field(fields[1], 32, width) ||
            !parse_field(fields[2], 32, max_len))
            return parser_error_marker(name);
    }
    if (max_len == 0) max_len = default_max;
    if (base < 2 || base > 36) return invalid_param_marker(name);
    // Widths beyond the digit buffer and negative lengths are answered as invalid values.
    if (width < 0 || max_len < 0 || width > static_cast<std::int64_t>(default_max)) return invalid_value_marker(name);

    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char digits[65];
    int n = 0;
    do {
        digits[n++] = alphabet[magnitude % static_cast<std::uint64_t>(base)];
        magnitude /= static_cast<std::uint64_t>(base);
    } while (magnitude != 0 && n < 64);
    while (n < width) digits[n++] = '0';

    std::string text;
    text.reserve(static_cast<std::size_t>(n) + 1);
    if (negative) text.push_back('-');
    for (int i = n - 1; i >= 0; --i) text.push_back(digits[i]);
    if (static_cast<std::int64_t>(text.size()) > max_len) return invalid_value_marker(name);
    return text;
}

}  // namespace detail

text_formatter text_formatter::parser(std::string_view format) {
    text_formatter f;
    std::string literal;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c == '{') {
            std::size_t j = i + 1;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
            if (j > i + 1 && j < format.size() && (format[j] == '}' || format[j] == ':')) {
                std::size_t close = format.find('}', j);
                if (close != std::string_view::npos) {
                    if (!literal.empty()) {
                        f.segments_.push_back(segment{std::move(literal), false, {}, {}});
                        literal.clear();
                    }
                    segment s;
                    s.escape = true;
                    s.name = std::string(format.substr(i + 1, j - i - 1));
                    if (format[j] == ':') s.params = std::string(format.substr(j + 1, close - j - 1));
                    s.text = std::string(format.substr(i, close - i + 1));
                    f.segments_.push_back(std::move(s));
                    i = close + 1;
                    continue;
                }
            }
        }
        literal.push_back(c);
        ++i;
    }
    if (!literal.empty()) f.segments_.push_back(segment{std::move(literal), false, {}, {}});
    return f;
}

bool text_formatter::has_arg_escape(std::size_t index) const {
    const std::string name = std::to_string(index);
    for (const auto& s : segments_)
        if (s.escape && s.name == name) return true;
    return false;
}

std::vector<argument> text_formatter::get_arguments() const {
    std::vector<argument> out;
    for (const auto& s : segments_)
        if (s.escape) out.emplace_back(s.name, s.params, s.text);
    return out;
}

void text_formatter::replace_arg_escape_impl(const std::string& full_arg, std::string_view text) {
    for (auto& s : segments_) {
        if (s.escape && s.text == full_arg) {
            s.escape = false;
            s.text = std::string(text);
        }
    }
}

std::string text_formatter::make_string() const {
    std::string out;
    for (const auto& s : segments_) out += s.text;
    return out;
}

}  // namespace lumo::core::v0
