#include "app/pastaprivada.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <tovra/util/util.h>

#include "app/log.h"

namespace tovra::app {

namespace {

constexpr const char* kPastaPadrao = "/tmp";

// The folder, created with mode 0700, or accepted when it is a real
// directory of this user that no one else can enter. Otherwise empty, and
// the folder and the reason in falha when given.
std::optional<QString> pasta_segura(const QString& pasta, FalhaPasta* falha = nullptr) {
    const auto recusar = [&](const QString& motivo) -> std::optional<QString> {
        if (falha) *falha = {pasta, motivo};
        return std::nullopt;
    };
    const auto erro_sistema = [&] { return recusar(QString::fromStdString(std::generic_category().message(errno))); };
    const QByteArray nativo = QFile::encodeName(pasta);
    if (::mkdir(nativo.constData(), 0700) != 0 && errno != EEXIST) return erro_sistema();
    struct stat st {};
    if (::lstat(nativo.constData(), &st) != 0) return erro_sistema();
    if (!S_ISDIR(st.st_mode)) return recusar(QStringLiteral("não é um diretório"));
    if (st.st_uid != ::geteuid()) return recusar(QStringLiteral("pertence a outro usuário"));
    if ((st.st_mode & 0077) != 0 && ::chmod(nativo.constData(), 0700) != 0) return erro_sistema();
    return pasta;
}

}  // namespace

QString pasta_temporaria() {
    // Qt gives the canonical path of TMPDIR's folder: empty when it is missing.
    const QString pasta = QDir::tempPath();
    if (!pasta.isEmpty() && QFileInfo(pasta).isDir()) return pasta;
    static std::once_flag aviso;
    std::call_once(aviso, [] {
        log::write(log::categories::root, lumo::log::v0::level::warning,
                   "A pasta temporária de TMPDIR (\"{0}\") não existe; os arquivos temporários vão para {1}",
                   QString::fromLocal8Bit(qgetenv("TMPDIR")), QString::fromLatin1(kPastaPadrao));
    });
    return QString::fromLatin1(kPastaPadrao);
}

QString nome_pasta_privada() {
    const QString config = TOVRA::Util::GetStandardDirectory(TOVRA::Util::ConfigLocation).absolutePath();
    const QString canonica = QFileInfo(config).canonicalFilePath();
    const QString caminho = canonica.isEmpty() ? QDir::cleanPath(config) : canonica;
    const QByteArray resumo = QCryptographicHash::hash(caminho.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return pasta_temporaria() + QStringLiteral("/tovra-") + QString::number(::geteuid()) + QLatin1Char('-') +
           QString::fromLatin1(resumo);
}

std::optional<QString> pasta_privada() { return pasta_segura(nome_pasta_privada()); }

std::optional<QString> subpasta_privada(const QString& nome) {
    FalhaPasta falha;
    return subpasta_privada(nome, falha);
}

std::optional<QString> subpasta_privada(const QString& nome, FalhaPasta& falha) {
    const auto pasta = pasta_segura(nome_pasta_privada(), &falha);
    if (!pasta) return std::nullopt;
    return pasta_segura(*pasta + QLatin1Char('/') + nome, &falha);
}

}  // namespace tovra::app
