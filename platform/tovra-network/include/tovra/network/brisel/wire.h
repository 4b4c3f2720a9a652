// Encoding of Brisel field values on the wire (docs/brisel-protocol.md).
//
// Every value is written big-endian with a fixed width, texts and byte
// vectors with a 32-bit length before them. Decoding never reads past the
// bytes it was given and never allocates more than those bytes justify: a
// length or a count is checked against what is left before anything grows.
// A Reader that met malformed input stays failed; callers test ok().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>

namespace TOVRA::Network::Brisel::wire {

// Appends encoded values to a byte vector.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    template <typename U>
    void putUnsigned(U value) {
        static_assert(std::is_unsigned_v<U>);
        for (int shift = int(sizeof(U) * 8) - 8; shift >= 0; shift -= 8)
            out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void putBytes(const void* data, std::size_t size) {
        auto p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    // A 32-bit length, then the bytes. Longer blocks cannot be written: the
    // frame limit refuses them first (see encodeFrame).
    void putBlock(const void* data, std::size_t size) {
        putUnsigned(static_cast<std::uint32_t>(size));
        putBytes(data, size);
    }
    std::size_t size() const noexcept { return out_.size(); }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads encoded values from a bounded block of bytes.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    bool ok() const noexcept { return ok_; }
    std::size_t left() const noexcept { return left_; }
    bool fail() noexcept {
        ok_ = false;
        left_ = 0;
        return false;
    }

    template <typename U>
    bool getUnsigned(U& value) {
        static_assert(std::is_unsigned_v<U>);
        if (!ok_ || left_ < sizeof(U)) return fail();
        U v = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p_[i]);
        value = v;
        p_ += sizeof(U);
        left_ -= sizeof(U);
        return true;
    }
    // A 32-bit length, then that many bytes, which must all be there.
    bool getBlock(const std::uint8_t*& data, std::size_t& size) {
        std::uint32_t n = 0;
        if (!getUnsigned(n)) return false;
        if (n > left_) return fail();
        data = p_;
        size = n;
        p_ += n;
        left_ -= n;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
    bool ok_ = true;
};

// Codec<T>::encode(Writer&, const T&) and Codec<T>::decode(Reader&, T&) -> bool.
// Records take part through a member template fields(f) that calls f with
// their members in declaration order (TOVRA_BRISEL_FIELDS).
template <typename T, typename = void>
struct Codec;

template <typename T>
void encode(Writer& w, const T& value) {
    Codec<T>::encode(w, value);
}
template <typename T>
bool decode(Reader& r, T& value) {
    return r.ok() && Codec<T>::decode(r, value) && r.ok();
}

// The size of the shortest encoding of T: that of its default value, whose
// texts and lists are empty and optionals absent. A count of list elements
// is accepted only when that many shortest elements fit in what is left.
template <typename T>
std::size_t minimumSize() {
    static const std::size_t size = [] {
        std::vector<std::uint8_t> bytes;
        Writer w(bytes);
        encode(w, T{});
        return bytes.size() == 0 ? std::size_t(1) : bytes.size();
    }();
    return size;
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    using U = std::make_unsigned_t<T>;
    static void encode(Writer& w, T v) { w.putUnsigned(static_cast<U>(v)); }
    static bool decode(Reader& r, T& v) {
        U u = 0;
        if (!r.getUnsigned(u)) return false;
        v = static_cast<T>(u);
        return true;
    }
};

template <>
struct Codec<bool> {
    static void encode(Writer& w, bool v) { w.putUnsigned(std::uint8_t(v ? 1 : 0)); }
    static bool decode(Reader& r, bool& v) {
        std::uint8_t u = 0;
        if (!r.getUnsigned(u)) return false;
        if (u > 1) return r.fail();
        v = u == 1;
        return true;
    }
};

template <>
struct Codec<std::string> {
    static void encode(Writer& w, const std::string& v) { w.putBlock(v.data(), v.size()); }
    static bool decode(Reader& r, std::string& v) {
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        if (!r.getBlock(p, n)) return false;
        v.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
};

// Byte vectors travel as one block, not element by element.
template <typename B>
struct Codec<std::vector<B>, std::enable_if_t<sizeof(B) == 1 && std::is_integral_v<B> && !std::is_same_v<B, bool>>> {
    static void encode(Writer& w, const std::vector<B>& v) { w.putBlock(v.data(), v.size()); }
    static bool decode(Reader& r, std::vector<B>& v) {
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        if (!r.getBlock(p, n)) return false;
        v.assign(reinterpret_cast<const B*>(p), reinterpret_cast<const B*>(p) + n);
        return true;
    }
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!(sizeof(T) == 1 && std::is_integral_v<T> && !std::is_same_v<T, bool>)>> {
    static void encode(Writer& w, const std::vector<T>& v) {
        w.putUnsigned(static_cast<std::uint32_t>(v.size()));
        for (const T& item : v) Codec<T>::encode(w, item);
    }
    static bool decode(Reader& r, std::vector<T>& v) {
        std::uint32_t count = 0;
        if (!r.getUnsigned(count)) return false;
        if (count > r.left() / minimumSize<T>()) return r.fail();
        v.clear();
        v.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            T item{};
            if (!Codec<T>::decode(r, item)) return r.fail();
            v.push_back(std::move(item));
        }
        return true;
    }
};

// An optional is a presence byte, then the value when present.
template <typename O, typename T>
struct OptionalCodec {
    static void encode(Writer& w, const O& v) {
        w.putUnsigned(std::uint8_t(v.has_value() ? 1 : 0));
        if (v.has_value()) Codec<T>::encode(w, *v);
    }
    static bool decode(Reader& r, O& v) {
        bool present = false;
        if (!Codec<bool>::decode(r, present)) return false;
        v.reset();
        if (!present) return true;
        T item{};
        if (!Codec<T>::decode(r, item)) return false;
        v.emplace(std::move(item));
        return true;
    }
};
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<std::optional<T>, T> {};
template <typename T>
struct Codec<lumo::core::v0::optional<T>> : OptionalCodec<lumo::core::v0::optional<T>, T> {};

template <>
struct Codec<QString> {
    static void encode(Writer& w, const QString& v);
    static bool decode(Reader& r, QString& v);
};
template <>
struct Codec<QDate> {
    static void encode(Writer& w, const QDate& v);
    static bool decode(Reader& r, QDate& v);
};
template <>
struct Codec<QTime> {
    static void encode(Writer& w, const QTime& v);
    static bool decode(Reader& r, QTime& v);
};
template <>
struct Codec<QDateTime> {
    static void encode(Writer& w, const QDateTime& v);
    static bool decode(Reader& r, QDateTime& v);
};
template <>
struct Codec<tovra::core::cnpj> {
    static void encode(Writer& w, const tovra::core::cnpj& v);
    static bool decode(Reader& r, tovra::core::cnpj& v);
};

// Types of other libraries take part by a specialisation of
// ExternalFields<T> whose apply(value, f) calls f with the members in wire
// order, and enumerations by EnumRange<E> giving their largest value.
template <typename T>
struct ExternalFields {
    static constexpr bool defined = false;
};
template <typename E>
struct EnumRange {
    static constexpr int max = -1;
};

template <typename T>
struct Codec<T, std::enable_if_t<ExternalFields<T>::defined>> {
    static void encode(Writer& w, const T& v) {
        ExternalFields<T>::apply(v, [&w](const auto&... f) { (Codec<std::decay_t<decltype(f)>>::encode(w, f), ...); });
    }
    static bool decode(Reader& r, T& v) {
        bool ok = true;
        ExternalFields<T>::apply(v, [&](auto&... f) { ok = (... && Codec<std::decay_t<decltype(f)>>::decode(r, f)); });
        return ok && r.ok();
    }
};

// An enumeration is its value as int32, refused outside 0 .. EnumRange::max.
template <typename E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && (EnumRange<E>::max >= 0)>> {
    static void encode(Writer& w, E v) { w.putUnsigned(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))); }
    static bool decode(Reader& r, E& v) {
        std::uint32_t u = 0;
        if (!r.getUnsigned(u)) return false;
        const auto value = static_cast<std::int32_t>(u);
        if (value < 0 || value > EnumRange<E>::max) return r.fail();
        v = static_cast<E>(value);
        return true;
    }
};

// Records: their fields one after the other, nothing in between.
template <typename T>
struct Codec<T, std::void_t<decltype(std::declval<const T&>().fields(std::declval<void (*)()>()))>> {
    static void encode(Writer& w, const T& v) {
        v.fields([&w](const auto&... f) { (Codec<std::decay_t<decltype(f)>>::encode(w, f), ...); });
    }
    static bool decode(Reader& r, T& v) {
        bool ok = true;
        v.fields([&](auto&... f) { ok = (... && Codec<std::decay_t<decltype(f)>>::decode(r, f)); });
        return ok && r.ok();
    }
};

}  // namespace TOVRA::Network::Brisel::wire

// Declares the members of a record, in wire order, for the codec; their
// names, as written, are kept for the checks of the protocol page.
#define TOVRA_BRISEL_FIELDS(...)                                    \
    static constexpr const char* brisel_field_names = #__VA_ARGS__; \
    template <typename BriselF>                                     \
    void fields(BriselF&& brisel_f) {                               \
        brisel_f(__VA_ARGS__);                                      \
    }                                                               \
    template <typename BriselF>                                     \
    void fields(BriselF&& brisel_f) const {                         \
        brisel_f(__VA_ARGS__);                                      \
    }
