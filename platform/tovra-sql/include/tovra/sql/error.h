// The error out-parameter of every SQL call: a condition (category, value,
// message) and, when the server or client library reported one, the driver's
// own error (code, message, SQLSTATE).
#pragma once

#include <QString>
#include <optional>
#include <system_error>

namespace TOVRA::Sql {

class DriverError {
public:
    DriverError() = default;
    DriverError(QString code, QString message, QString sqlstate)
        : code_(std::move(code)), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}
    const QString& code() const noexcept { return code_; }
    const QString& message() const noexcept { return message_; }
    const QString& sqlstate() const noexcept { return sqlstate_; }

private:
    QString code_;
    QString message_;
    QString sqlstate_;
};

// Condition values of the SQL library's own category.
enum class Errc {
    not_connected = 1,
    connect_failed = 2,
    query_failed = 3,
    prepare_failed = 4,
    bind_failed = 5,
    execute_failed = 6,
    fetch_failed = 7,
    invalid_url = 8,
    unknown_parameter = 9,
    invalid_value = 10,  // a stored value outside the range its reader accepts
    row_not_found = 11,  // a write by id that matched no row
};

// The category of the SQL library's conditions ("tovra-sql").
const std::error_category& sql_category() noexcept;
std::error_condition make_error_condition(Errc e) noexcept;

class Error {
public:
    Error() = default;
    Error(std::error_condition condition, std::optional<DriverError> driver = std::nullopt)
        : condition_(condition), driver_(std::move(driver)) {}

    void clear() noexcept {
        condition_ = {};
        driver_.reset();
    }
    void set(std::error_condition condition, std::optional<DriverError> driver = std::nullopt) {
        condition_ = condition;
        driver_ = std::move(driver);
    }
    explicit operator bool() const noexcept { return static_cast<bool>(condition_); }
    const std::error_condition& condition() const noexcept { return condition_; }
    const std::optional<DriverError>& driverError() const noexcept { return driver_; }

private:
    std::error_condition condition_;
    std::optional<DriverError> driver_;
};

}  // namespace TOVRA::Sql

namespace std {
template <>
struct is_error_condition_enum<TOVRA::Sql::Errc> : true_type {};
}  // namespace std
