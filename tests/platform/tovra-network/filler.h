// Fills every field of a Brisel message with a value that differs from its
// default and from its neighbours, so that a round trip that drops,
// reorders or truncates a field shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/network/brisel/wire.h>

namespace brisel_test {

class Filler {
public:
    template <typename T>
    void fill(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            v = true;
        } else if constexpr (std::is_integral_v<T>) {
            v = static_cast<T>(next() % 120 + 1);
        } else if constexpr (std::is_same_v<T, std::string>) {
            v = "texto " + std::to_string(next());
        } else if constexpr (std::is_same_v<T, QString>) {
            v = QString::fromUtf8("ação %1").arg(next());
        } else if constexpr (std::is_same_v<T, QDate>) {
            v = QDate(2020, 1, 1).addDays(next());
        } else if constexpr (std::is_same_v<T, QTime>) {
            v = QTime(0, 0).addMSecs(int(next() * 1001));
        } else if constexpr (std::is_same_v<T, QDateTime>) {
            v = QDateTime(QDate(2021, 3, 4).addDays(next()), QTime(10, 11, 12, 13), Qt::OffsetFromUTC, -3 * 3600);
        } else if constexpr (std::is_enum_v<T>) {
            v = static_cast<T>(next() % 2);
        } else if constexpr (std::is_same_v<T, lumo::core::v0::datetime>) {
            v = lumo::core::v0::datetime(lumo::core::v0::date(3, 4, 2026), lumo::core::v0::time(10, 11, 12, next()),
                                         -3 * 3600);
        } else if constexpr (std::is_same_v<T, tovra::core::cnpj>) {
            v.set_cnpj(std::uint64_t(11222333000181ull));
        } else {
            fillCompound(v);
        }
    }

private:
    template <typename T>
    void fillCompound(std::vector<T>& v) {
        v.resize(2);
        for (auto& item : v) fill(item);
    }
    template <typename T>
    void fillCompound(std::optional<T>& v) {
        T item{};
        fill(item);
        v = item;
    }
    template <typename T>
    void fillCompound(lumo::core::v0::optional<T>& v) {
        T item{};
        fill(item);
        v.emplace(item);
    }
    template <typename T>
    void fillCompound(T& record) {
        if constexpr (TOVRA::Network::Brisel::wire::ExternalFields<T>::defined) {
            TOVRA::Network::Brisel::wire::ExternalFields<T>::apply(record, [this](auto&... f) { (fill(f), ...); });
        } else {
            record.fields([this](auto&... f) { (fill(f), ...); });
        }
    }

    unsigned next() { return ++counter_; }
    unsigned counter_ = 0;
};

}  // namespace brisel_test
