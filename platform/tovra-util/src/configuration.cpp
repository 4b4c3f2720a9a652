#include <tovra/util/configuration.h>

#include <QSet>
#include <QStringList>
#include <string>

namespace TOVRA::Util {

namespace {

class ConfigurationCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tovra-util-configuration"; }
    std::string message(int value) const override {
        switch (static_cast<ConfigurationErrc>(value)) {
            case ConfigurationErrc::read_failed: return "não foi possível ler o arquivo";
            case ConfigurationErrc::malformed_line: return "linha inválida (esperado [grupo] ou chave = valor)";
            case ConfigurationErrc::invalid_port: return "porta inválida (esperado um número de 0 a 65535)";
            case ConfigurationErrc::duplicate_key: return "chave repetida no mesmo grupo";
        }
        return "erro desconhecido";
    }
};

bool setKey(DatabaseParameters& p, const QString& key, const QString& value) {
    if (key == QLatin1String("host")) {
        p.host = value;
    } else if (key == QLatin1String("user")) {
        p.user = value;
    } else if (key == QLatin1String("password")) {
        p.password = value;
    } else if (key == QLatin1String("name")) {
        p.name = value;
    } else if (key == QLatin1String("port")) {
        bool ok = false;
        const uint port = value.toUInt(&ok);
        if (!ok || port > 65535) return false;
        p.port = port;
    }
    return true;
}

}  // namespace

const std::error_category& configuration_category() noexcept {
    static const ConfigurationCategory category;
    return category;
}

std::error_condition make_error_condition(ConfigurationErrc e) noexcept {
    return {static_cast<int>(e), configuration_category()};
}

bool Configuration::load(QIODevice& device, std::error_condition& condition) {
    tovra_.reset();
    xml_.reset();
    error_line_ = 0;
    auto fail = [&](ConfigurationErrc e, int line) {
        tovra_.reset();
        xml_.reset();
        error_line_ = line;
        condition = make_error_condition(e);
        return false;
    };
    if (!device.isReadable()) return fail(ConfigurationErrc::read_failed, 0);
    const QByteArray content = device.readAll();
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));

    lumo::core::v0::optional<DatabaseParameters>* current = nullptr;
    QSet<QString> seen;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        const int number = i + 1;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) return fail(ConfigurationErrc::malformed_line, number);
            const QString group = line.mid(1, line.size() - 2).trimmed();
            current = nullptr;
            if (group == QLatin1String("tovra")) current = &tovra_;
            if (group == QLatin1String("xml")) current = &xml_;
            if (current && !current->has_value()) current->emplace();
            seen.clear();
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) return fail(ConfigurationErrc::malformed_line, number);
        if (!current) continue;
        const QString key = line.left(eq).trimmed();
        if (seen.contains(key)) return fail(ConfigurationErrc::duplicate_key, number);
        seen.insert(key);
        if (!setKey(current->value(), key, line.mid(eq + 1).trimmed()))
            return fail(ConfigurationErrc::invalid_port, number);
    }
    condition = std::error_condition();
    return true;
}

}  // namespace TOVRA::Util
