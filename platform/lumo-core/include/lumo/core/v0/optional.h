// An optional value whose empty read is a contract violation: reading the
// value of an empty optional ends the process with a fixed message.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <lumo/core/v0/fatal.h>

namespace lumo::core::v0 {

struct nullopt_t {
    explicit constexpr nullopt_t(int) {}
};
inline constexpr nullopt_t nullopt{0};

namespace detail {
inline constexpr const char* optional_const_ref_message =
    "BUG FOUND! Verifique se há valor no optional antes de chamar o método 'const T &value()'";
inline constexpr const char* optional_ref_message =
    "BUG FOUND! Verifique se há valor no optional antes de chamar o método 'T &value()'";
inline constexpr const char* optional_rvalue_message =
    "BUG FOUND! Verifique se há valor no optional antes de chamar o método 'T &&value()'";
inline constexpr const char* optional_emplace_message =
    "BUG FOUND! O método emplace_construct da classe optional não pode ser chamada caso já exista um valor";
}  // namespace detail

template <typename T>
class optional {
public:
    using value_type = T;

    optional() = default;
    optional(nullopt_t) {}
    optional(const T& value) : value_(value) {}
    optional(T&& value) : value_(std::move(value)) {}
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, optional> &&
                                                      !std::is_same_v<std::decay_t<U>, nullopt_t> &&
                                                      !std::is_same_v<std::decay_t<U>, T>>>
    optional(U&& value) : value_(T(std::forward<U>(value))) {}

    optional& operator=(nullopt_t) {
        value_.reset();
        return *this;
    }

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return value_.has_value(); }

    const T& value() const& {
        if (!value_) show_message_and_exit(detail::optional_const_ref_message, 1);
        return *value_;
    }
    T& value() & {
        if (!value_) show_message_and_exit(detail::optional_ref_message, 1);
        return *value_;
    }
    T&& value() && {
        if (!value_) show_message_and_exit(detail::optional_rvalue_message, 1);
        return std::move(*value_);
    }
    template <typename U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }

    // Constructs a value in place; the optional must be empty.
    template <typename... Args>
    T& emplace_construct(Args&&... args) {
        if (value_) show_message_and_exit(detail::optional_emplace_message, 1);
        return value_.emplace(std::forward<Args>(args)...);
    }
    // Replaces whatever is held.
    template <typename... Args>
    T& emplace(Args&&... args) {
        return value_.emplace(std::forward<Args>(args)...);
    }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const optional& a, const optional& b) { return a.value_ == b.value_; }
    friend bool operator!=(const optional& a, const optional& b) { return !(a == b); }

private:
    std::optional<T> value_;
};

}  // namespace lumo::core::v0
