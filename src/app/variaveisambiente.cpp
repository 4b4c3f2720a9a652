#include "app/variaveisambiente.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <limits>

#include <tovra/util/util.h>

#include "app/log.h"

namespace tovra::app {

namespace {

using log::categories::root;
using lumo::log::v0::level;

lumo::core::v0::optional<lumo::network::v0::proxy> g_proxy;
variaveis_ambiente g_variaveis;

void log_invalido(const char* name) {
    log::write(root, level::error, std::string("A variavel de ambiente ") + name + " não possui um valor válido.");
}

// "15s", "2m", "1h", "250ms": at least 1 unit, at most 2147483647.
bool ler_duracao(const QProcessEnvironment& env, const char* name) {
    const QString value = env.value(name);
    if (value.isEmpty()) return true;
    static const QRegularExpression pattern("^(?<time_ticks>\\d+)(?<time_specification>s|m|h|ms)$");
    const auto match = pattern.match(value);
    if (!match.hasMatch()) {
        log_invalido(name);
        return false;
    }
    bool ok = false;
    const int ticks = match.captured("time_ticks").toInt(&ok);
    if (!ok || ticks < 1) {
        log_invalido(name);
        return false;
    }
    const QString unit = match.captured("time_specification");
    const std::uint64_t factor = unit == "h" ? 3600000 : unit == "m" ? 60000 : unit == "s" ? 1000 : 1;
    g_variaveis[name] = static_cast<std::uint64_t>(ticks) * factor;
    return true;
}

bool ler_threads(const QProcessEnvironment& env, const char* name) {
    const QString value = env.value(name);
    if (value.isEmpty()) return true;
    static const QRegularExpression pattern("^\\s*([0-9]+)\\s*$");
    const auto match = pattern.match(value);
    if (!match.hasMatch()) {
        log_invalido(name);
        return false;
    }
    std::uint32_t count = 0;
    for (QChar c : match.captured(1)) {
        count = count * 10 + static_cast<std::uint32_t>(c.digitValue());
        if (count > std::numeric_limits<std::uint16_t>::max()) {
            log::write(root, level::error,
                       std::string("A variavel de ambiente ") + name + " possui um valor maior que o permitido.");
            return false;
        }
    }
    g_variaveis[name] = static_cast<std::uint16_t>(count);
    if (count == 0) {
        log::write(root, level::error, "O valor da variável {0} tem que ser maior que zero.", name);
        return false;
    }
    return true;
}

}  // namespace

bool load_proxy() {
    log::write(root, level::information, "Obtendo configurações de proxy...");
    g_proxy.reset();
    const QString path = TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, "proxy.conf");
    QSettings settings(path, QSettings::IniFormat);
    // Without a codec Qt reads the bytes as Latin-1: a UTF-8 password would
    // reach the proxy garbled.
    settings.setIniCodec("UTF-8");
    if (settings.status() == QSettings::AccessError) {
        log::write(root, level::error, "Não foi possível abrir o arquivo '{0}'", QDir::toNativeSeparators(path));
        return false;
    }
    if (settings.status() == QSettings::FormatError) {
        log::write(root, level::error, "O arquivo '{0}' não possui um formato valido", QDir::toNativeSeparators(path));
        return false;
    }
    if (settings.value("SERVIDOR").toString().trimmed().isEmpty()) return true;
    const QString senha = settings.value("SENHA").toString();
    const QString usuario = settings.value("USUARIO").toString();
    const unsigned porta = settings.value("PORTA").toUInt();
    const QString servidor = settings.value("SERVIDOR").toString();
    g_proxy = lumo::network::v0::proxy(servidor.toStdString(), porta, usuario.toStdString(), senha.toStdString());
    return true;
}

lumo::core::v0::optional<lumo::network::v0::proxy> get_proxy() { return g_proxy; }

bool load_variaveis_ambiente() {
    log::write(root, level::information, "Obtendo valores das variáveis de ambiente...");
    g_variaveis.clear();
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    return ler_duracao(env, TOVRA_TIMEOUT_RECEITA) && ler_duracao(env, TOVRA_DURACAO_STANDBY_POR_TIMEOUT) &&
           ler_threads(env, TOVRA_THREADS_COMUNICACAO_RECEITA);
}

const variaveis_ambiente& get_variaveis_ambiente() { return g_variaveis; }

std::optional<std::uint64_t> get_duracao_ms(const std::string& name) {
    auto it = g_variaveis.find(name);
    if (it == g_variaveis.end()) return std::nullopt;
    return std::any_cast<std::uint64_t>(it->second);
}

std::optional<std::uint16_t> get_threads_comunicacao_receita() {
    auto it = g_variaveis.find(TOVRA_THREADS_COMUNICACAO_RECEITA);
    if (it == g_variaveis.end()) return std::nullopt;
    return std::any_cast<std::uint16_t>(it->second);
}

}  // namespace tovra::app
