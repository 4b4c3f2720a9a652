// The bytes a Brisel message carries: the sum of its texts, byte blocks and
// lists, what makes a request or reply large (tovra::app::memoria). Counted
// on the decoded message, without encoding it again; fixed fields count
// their size in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <QString>

#include <tovra/network/brisel/messagestorage.h>
#include <tovra/network/brisel/wire.h>

namespace TOVRA::App::Brisel {

namespace detail {

template <typename T>
std::size_t bytesDe(const T& v);
template <typename T>
std::size_t bytesDe(const std::vector<T>& v);
template <typename T>
std::size_t bytesDe(const std::optional<T>& v);

struct Prioridade0 {};
struct Prioridade1 : Prioridade0 {};

template <typename T>
std::size_t campos(const T&, Prioridade0) {
    return sizeof(T);
}
template <typename T>
auto campos(const T& v, Prioridade1) -> decltype(v.fields(std::declval<void (*)()>()), std::size_t()) {
    std::size_t n = 0;
    v.fields([&n](const auto&... f) { n += (std::size_t(0) + ... + bytesDe(f)); });
    return n;
}

template <typename T>
std::size_t bytesDe(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return v.size();
    } else if constexpr (std::is_same_v<T, QString>) {
        return std::size_t(v.size()) * 2;
    } else if constexpr (TOVRA::Network::Brisel::wire::ExternalFields<T>::defined) {
        std::size_t n = 0;
        TOVRA::Network::Brisel::wire::ExternalFields<T>::apply(
            v, [&n](const auto&... f) { n += (std::size_t(0) + ... + bytesDe(f)); });
        return n;
    } else {
        return campos(v, Prioridade1{});
    }
}
template <typename T>
std::size_t bytesDe(const std::vector<T>& v) {
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
        return v.size();
    } else {
        std::size_t n = 0;
        for (const auto& e : v) n += bytesDe(e);
        return n;
    }
}
template <typename T>
std::size_t bytesDe(const std::optional<T>& v) {
    return v ? bytesDe(*v) : 0;
}

template <std::size_t... I>
std::size_t bytesDaMensagem(const TOVRA::Network::Brisel::MessageStorage& m, std::index_sequence<I...>) {
    std::size_t n = 0;
    const auto uma = [&m, &n](auto indice) {
        constexpr std::size_t i = decltype(indice)::value;
        using T = TOVRA::Network::Brisel::AlternativeAt<i>;
        if constexpr (!std::is_same_v<T, TOVRA::Network::Brisel::detail::SemTipo>) {
            if (m.engaged() && m.index() == i) n = bytesDe(m.get<T>());
        }
    };
    (uma(std::integral_constant<std::size_t, I>{}), ...);
    return n;
}

}  // namespace detail

template <typename Mensagem>
std::size_t bytesDe(const Mensagem& m) {
    return detail::bytesDe(m);
}

inline std::size_t bytesDe(const TOVRA::Network::Brisel::MessageStorage& m) {
    return detail::bytesDaMensagem(m, std::make_index_sequence<TOVRA::Network::Brisel::kAlternativeCount>{});
}

}  // namespace TOVRA::App::Brisel
