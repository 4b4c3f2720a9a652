// The database parameter sets of "tovra.conf".
//
// The file is INI text in UTF-8: "[tovra]" holds the main database, "[xml]"
// the XML database, each with the keys host, port, user, password and name.
// A value is everything after the first "=" of its line, blanks around it
// removed: commas, quotes, "#" and ";" inside a value are part of it. Lines
// that start with "#" or ";" are comments. Other groups and keys are ignored.
#pragma once

#include <QFile>
#include <QIODevice>
#include <QString>
#include <cstdint>
#include <optional>
#include <system_error>

#include <lumo/core/v0/optional.h>

namespace TOVRA::Util {

struct DatabaseParameters {
    QString user;
    QString password;
    QString host;
    std::uint32_t port = 3306;  // when the key is absent
    QString name;
};

// Condition values of configuration reading ("tovra-util-configuration").
enum class ConfigurationErrc {
    read_failed = 1,      // the device could not be read
    malformed_line = 2,   // a line that is no group, key, comment or blank
    invalid_port = 3,     // a port that is not a number from 0 to 65535
    duplicate_key = 4,    // a key given twice in one group
};
const std::error_category& configuration_category() noexcept;
std::error_condition make_error_condition(ConfigurationErrc e) noexcept;

class Configuration {
public:
    // Reads the whole device. False with the reason in condition; then no
    // parameter set is present. The line of the fault is kept in errorLine().
    bool load(QIODevice& device, std::error_condition& condition);
    bool load(QFile& file, std::error_condition& condition) { return load(static_cast<QIODevice&>(file), condition); }

    // The "[tovra]" and "[xml]" sets; empty when the group is absent.
    lumo::core::v0::optional<DatabaseParameters> tovraDatabase() const { return tovra_; }
    lumo::core::v0::optional<DatabaseParameters> xmlDatabase() const { return xml_; }
    int errorLine() const { return error_line_; }

private:
    lumo::core::v0::optional<DatabaseParameters> tovra_;
    lumo::core::v0::optional<DatabaseParameters> xml_;
    int error_line_ = 0;
};

}  // namespace TOVRA::Util

namespace std {
template <>
struct is_error_condition_enum<TOVRA::Util::ConfigurationErrc> : true_type {};
}  // namespace std
