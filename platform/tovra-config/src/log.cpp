#include <tovra/config/log.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovra::config {

const log_result_category& log_result_category::instance() {
    static const log_result_category c;
    return c;
}

const char* log_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "Não foi possível ler o arquivo de configuração de log";
        case 2: return "O arquivo de configuração de log não é um JSON válido";
        case 3: return "O arquivo de configuração de log possui estrutura inválida";
    }
    show_invalid_value_message_and_exit(code);
}

namespace {
constexpr qint64 kMaxSize = 1 << 20;

void invalid(lumo::core::v0::result::stack& stack, const std::string& what) {
    stack.push_item(log_result_category::instance(), 3).set_argument("campo", what);
}
}  // namespace

log log::from_data(const std::string& path, lumo::core::v0::result::stack& stack) {
    log out;
    QFile file(QString::fromStdString(path));
    const bool aberto = file.open(QIODevice::ReadOnly);
    if (!aberto || file.size() > kMaxSize) {
        stack.push_item(log_result_category::instance(), 1)
            .set_argument("path", path)
            .set_argument("reason", aberto ? "maior que 1 MiB" : file.errorString().toStdString());
        return out;
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(file.read(kMaxSize), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        stack.push_item(log_result_category::instance(), 2)
            .set_argument("path", path)
            .set_argument("reason", error.errorString().toStdString());
        return out;
    }
    const QJsonObject root = doc.object();
    const QJsonValue rules = root.value("rules");
    if (!rules.isUndefined()) {
        if (!rules.isObject()) {
            invalid(stack, "rules");
            return out;
        }
        const QJsonObject obj = rules.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            lumo::log::v0::rules r;
            if (it.key().isEmpty() || !it.value().isString() ||
                !lumo::log::v0::parse_level(it.value().toString().toStdString(), r.minimum)) {
                invalid(stack, "rules." + it.key().toStdString());
                return out;
            }
            out.rules_.emplace_back(it.key().toStdString(), r);
        }
    }
    const QJsonValue backends = root.value("backends");
    if (!backends.isUndefined()) {
        if (!backends.isArray()) {
            invalid(stack, "backends");
            return out;
        }
        for (const auto& b : backends.toArray()) {
            if (!b.isString() || b.toString().isEmpty()) {
                invalid(stack, "backends");
                return out;
            }
            out.backends_.push_back(b.toString().toStdString());
        }
    }
    return out;
}

}  // namespace tovra::config
