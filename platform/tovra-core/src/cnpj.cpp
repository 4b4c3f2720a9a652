#include <tovra/core/cnpj.h>

#include <cstdio>

namespace tovra::core {

namespace {
constexpr std::uint64_t kMax = 99999999999999ULL;  // 14 digits

int check_digit(const int* digits, int count) {
    // Weights run 2..9 from the right, then start again at 2.
    int sum = 0, weight = 2;
    for (int i = count - 1; i >= 0; --i) {
        sum += digits[i] * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    int rest = sum % 11;
    return rest < 2 ? 0 : 11 - rest;
}
}  // namespace

bool cnpj::is_valid(std::uint64_t value) {
    if (value == 0 || value > kMax) return false;
    int digits[14];
    for (int i = 13; i >= 0; --i) {
        digits[i] = static_cast<int>(value % 10);
        value /= 10;
    }
    return check_digit(digits, 12) == digits[12] && check_digit(digits, 13) == digits[13];
}

bool cnpj::set_cnpj(std::uint64_t value) {
    if (!is_valid(value)) return false;
    value_ = value;
    return true;
}

bool cnpj::set_cnpj(std::string_view text) {
    if (text.empty() || text.size() > 14) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return set_cnpj(value);
}

std::string cnpj::to_string() const {
    if (value_ == 0) return {};
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%014llu", static_cast<unsigned long long>(value_));
    return buffer;
}

}  // namespace tovra::core
