// Positional text formatting: "{0}", "{1}" ... escapes filled with values.
//
// An escape is "{" + decimal index + optional ":" + parameter text + "}".
// Anything else between braces is plain text. Filling works in one pass over
// the parsed format: a value that itself contains "{1}" is inserted as plain
// text and never filled again. A value that cannot be put leaves a marker:
// "<" + index + ": Parameter parser error>", ": Invalid param>" or
// ": Invalid value>". Formatting never fails and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class QString;

namespace lumo::core::v0 {

// Writes the text of value into buffer. On entry size is the capacity;
// returns 0 (done, size = length), 1 (too small, size = capacity needed),
// 2 (invalid parameter) or 3 (invalid value).
template <typename T>
struct chars_converter;

template <>
struct chars_converter<QString> {
    static int make_chars(char* buffer, std::size_t& size, const QString& value);
};

// One escape of a format text.
class argument {
public:
    argument(std::string name, std::string params, std::string full)
        : name_(std::move(name)), params_(std::move(params)), full_(std::move(full)) {}
    std::string get_name() const { return name_; }
    std::string get_params() const { return params_; }
    std::string get_full_arg() const { return full_; }

private:
    std::string name_;    // the index as written, e.g. "0"
    std::string params_;  // the text after ":", empty when none
    std::string full_;    // the whole escape, braces included
};

namespace detail {
// Marker texts put in place of an escape whose value cannot be put.
std::string parser_error_marker(const std::string& name);
std::string invalid_param_marker(const std::string& name);
std::string invalid_value_marker(const std::string& name);

// Integer escape text per the escape's parameters "base|width|max".
std::string integer_text(const argument& escape, std::uint64_t magnitude, bool negative, unsigned default_max);

}  // namespace detail

// The text of value through its chars_converter: a 64-character buffer first,
// enlarged and filled again when the converter asks for more room. Returns 0
// with out set, or 2 (invalid parameter) or 3 (invalid value) with out
// unchanged; a converter that asks for room it already had is an invalid value.
template <typename T>
int make_text(std::string& out, const T& value) {
    char small[64];
    std::string heap;
    char* buffer = small;
    std::size_t capacity = sizeof small;
    for (;;) {
        std::size_t size = capacity;
        const int rc = chars_converter<T>::make_chars(buffer, size, value);
        if (rc == 0) {
            out.assign(buffer, size);
            return 0;
        }
        if (rc != 1) return rc == 2 ? 2 : 3;
        if (size <= capacity) return 3;
        heap.assign(size, '\0');
        buffer = heap.data();
        capacity = size;
    }
}

namespace detail {
// Text through a chars_converter, or the marker of its failure.
template <typename T>
std::string converter_text(const argument& escape, const T& value) {
    std::string text;
    const int rc = make_text(text, value);
    if (rc == 0) return text;
    if (rc == 2) return invalid_param_marker(escape.get_name());
    return invalid_value_marker(escape.get_name());
}
}  // namespace detail

// The text a value of type T takes in an escape. Types of other libraries
// specialise this, or provide a chars_converter.
template <typename T, typename Enable = void>
struct escape_text {
    static std::string make(const argument& escape, const T& value) {
        return detail::converter_text<T>(escape, value);
    }
};

template <>
struct escape_text<std::string> {
    static std::string make(const argument&, const std::string& value) { return value; }
};
template <>
struct escape_text<std::string_view> {
    static std::string make(const argument&, std::string_view value) { return std::string(value); }
};
template <>
struct escape_text<const char*> {
    static std::string make(const argument&, const char* value) { return value ? std::string(value) : std::string(); }
};
template <>
struct escape_text<char*> : escape_text<const char*> {};

template <typename T>
struct escape_text<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string make(const argument& escape, T value) {
        constexpr unsigned bits = sizeof(T) * 8 < 16 ? 16 : sizeof(T) * 8;
        if constexpr (std::is_signed_v<T>) {
            bool negative = value < 0;
            // magnitude digit by digit safe: convert through unsigned arithmetic
            std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) + 1)
                                               : static_cast<std::uint64_t>(value);
            return detail::integer_text(escape, magnitude, negative, bits);
        } else {
            return detail::integer_text(escape, static_cast<std::uint64_t>(value), false, bits);
        }
    }
};

class text_formatter {
public:
    static text_formatter parser(std::string_view format);

    bool has_arg_escape(std::size_t index) const;
    // The escapes still unfilled in the current text, in text order.
    std::vector<argument> get_arguments() const;
    // Puts text in place of every unfilled escape whose full text is full_arg.
    void replace_arg_escape_impl(const std::string& full_arg, std::string_view text);
    std::string make_string() const;

    // Fills every escape named by index with the text of value.
    template <typename T>
    text_formatter& replace_arg_escape(std::size_t index, T&& value) {
        using U = std::decay_t<T>;
        std::string name = std::to_string(index);
        if (name.size() > 4) return *this;
        for (const argument& escape : get_arguments()) {
            if (escape.get_name() != name) continue;
            replace_arg_escape_impl(escape.get_full_arg(), escape_text<U>::make(escape, value));
        }
        return *this;
    }

private:
    struct segment {
        std::string text;      // literal text, or the filled value
        bool escape = false;   // an unfilled escape
        std::string name;
        std::string params;
    };
    std::vector<segment> segments_;
};

// Fills escape i with value i, in index order, and returns the text.
template <typename... Args>
std::string format_text(std::string_view format, const Args&... values) {
    text_formatter f = text_formatter::parser(format);
    std::size_t i = 0;
    ((f.has_arg_escape(i) ? (void)f.replace_arg_escape(i, values) : (void)0, ++i), ...);
    return f.make_string();
}

}  // namespace lumo::core::v0
