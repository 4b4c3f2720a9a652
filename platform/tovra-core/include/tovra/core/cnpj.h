// The company tax id (CNPJ): 14 digits, the last two mod-11 check digits.
// An empty cnpj holds no value; all zeros is not a valid CNPJ.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tovra::core {

class cnpj {
public:
    cnpj() = default;

    // Sets the value when it is a valid CNPJ and returns true; otherwise
    // leaves the object unchanged and returns false.
    bool set_cnpj(std::uint64_t value);
    // Text of 1 to 14 digits (leading zeros may be left out), nothing else.
    bool set_cnpj(std::string_view text);
    bool set_cnpj(const QString& text) { return set_cnpj(std::string_view(text.toStdString())); }

    // Whether value is a valid CNPJ (check digits right, not all zeros).
    static bool is_valid(std::uint64_t value);

    bool empty() const noexcept { return value_ == 0; }
    void clear() noexcept { value_ = 0; }
    // The number (0 when empty).
    std::uint64_t to_number() const noexcept { return value_; }
    // 14 digits with leading zeros; "" when empty.
    std::string to_string() const;
    QString to_qstring() const { return QString::fromStdString(to_string()); }

    friend bool operator==(const cnpj& a, const cnpj& b) { return a.value_ == b.value_; }
    friend bool operator!=(const cnpj& a, const cnpj& b) { return a.value_ != b.value_; }
    friend bool operator<(const cnpj& a, const cnpj& b) { return a.value_ < b.value_; }

private:
    std::uint64_t value_ = 0;  // 0 = empty
};

// Detaches SysV-style (fork, setsid, fork, chdir /, standard streams to
// /dev/null). Returns true in the daemon process; the parents exit.
bool daemonize_for_sysv();

}  // namespace tovra::core

template <>
struct std::hash<tovra::core::cnpj> {
    std::size_t operator()(const tovra::core::cnpj& c) const noexcept { return std::hash<std::uint64_t>{}(c.to_number()); }
};
