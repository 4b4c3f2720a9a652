/*
 * Packs the regular files below a directory into a zip or a gzip-compressed tar through
 * libarchive, reading each file in blocks. inicializar chooses the format and has to succeed
 * before compactarParaArquivo, which creates the destination, gives its descriptor to libarchive
 * and hands each file to adicionar. The first failure or stop request ends the loop, leaves its
 * reason in the caller's condition and removes the destination. Success does not touch that
 * condition, so the caller has to pass it in cleared.
 */
#include <tovra/zazuv/zazuv.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace TOVRA::ZAZuv {

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tovra-zazuv"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
        case Errc::nao_inicializado: return "compressor não inicializado";
        case Errc::tipo_invalido: return "tipo de compactação inválido";
        case Errc::diretorio_invalido: return "diretório de origem inválido";
        case Errc::falha_arquivo: return "falha ao escrever o arquivo compactado";
        case Errc::falha_leitura: return "falha ao ler um arquivo de origem";
        case Errc::interrompido: return "compactação interrompida";
        }
        return "erro desconhecido";
    }
};

// archive_write_free also closes an archive that is still open, so a packing that ends early needs
// no close of its own. The descriptor below it is not closed here; compactarParaArquivo does that.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, ArchiveDeleter>;

constexpr qint64 kBloco = 64 * 1024;

bool configurar(archive* a, int tipo) {
    // Whatever is not Zip becomes tar.gz, which is enough because inicializar refuses other
    // values. The gzip filter goes with tar alone, as zip compresses inside its entries.
    if (tipo == ZAZuv::Zip) return archive_write_set_format_zip(a) == ARCHIVE_OK;
    return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK && archive_write_add_filter_gzip(a) == ARCHIVE_OK;
}

// Why a write of the archive failed: the system's errno when libarchive
// kept one, else the library's own failure.
std::error_condition falha_escrita(archive* a) {
    const int numero = archive_errno(a);
    if (numero > 0) return {numero, std::generic_category()};
    return Errc::falha_arquivo;
}

// Whether the caller asked to give up; sets erro when it did.
bool interromper(const std::function<bool()>& parar, std::error_condition& erro) {
    // An empty predicate is tested first, since calling an empty std::function throws.
    if (!parar || !parar()) return false;
    erro = Errc::interrompido;
    return true;
}

// Writes one file as an entry named nome; false with the reason in erro.
bool adicionar(archive* a, const QFileInfo& info, const QString& nome, const std::function<bool()>& parar,
               std::error_condition& erro) {
    QFile arquivo(info.absoluteFilePath());
    if (!arquivo.open(QIODevice::ReadOnly)) {
        erro = Errc::falha_leitura;
        return false;
    }
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    const QByteArray caminho = nome.toUtf8();
    archive_entry_set_pathname_utf8(entry.get(), caminho.constData());
    // The size goes into the header before any data, so it is a promise that the loop has to meet;
    // the total is compared with it at the end.
    archive_entry_set_size(entry.get(), info.size());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_mtime(entry.get(), info.lastModified().toSecsSinceEpoch(), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        erro = falha_escrita(a);
        return false;
    }
    QByteArray bloco;
    qint64 escritos = 0;
    // read gives an empty array at the end of the file and on an error alike, which is why error()
    // is looked at after the loop. A file of 150,000 bytes comes as blocks of 65,536, 65,536 and
    // 18,928.
    while (!(bloco = arquivo.read(kBloco)).isEmpty()) {
        if (archive_write_data(a, bloco.constData(), std::size_t(bloco.size())) != bloco.size()) {
            erro = falha_escrita(a);
            return false;
        }
        escritos += bloco.size();
        if (interromper(parar, erro)) return false;
    }
    // A file that changed size while read would leave a broken entry.
    if (arquivo.error() != QFileDevice::NoError || escritos != info.size()) {
        erro = Errc::falha_leitura;
        return false;
    }
    return true;
}

}  // namespace

const std::error_category& zazuv_category() noexcept {
    // Categories are compared by address, so there has to be a single instance for the whole
    // process.
    static const Category category;
    return category;
}

// std::error_condition finds this function through the enum's namespace, once the header has
// marked Errc as a condition enum. That is what lets an Errc be assigned to erro or compared with
// it directly.
std::error_condition make_error_condition(Errc e) noexcept { return {static_cast<int>(e), zazuv_category()}; }

bool ZAZuv::inicializar(int tipo) {
    // A refused type leaves an earlier choice in force.
    if (tipo != Zip && tipo != TarGz) return false;
    tipo_ = tipo;
    return true;
}

void ZAZuv::compactarParaArquivo(const QString& arquivo, const QString& diretorio, std::error_condition& erro) {
    if (tipo_ < 0) {
        erro = Errc::nao_inicializado;
        return;
    }
    // The source is checked before the destination is touched, so a bad directory leaves an
    // existing archive in place.
    const QDir origem(diretorio);
    if (!origem.exists() || !QFileInfo(diretorio).isReadable()) {
        erro = Errc::diretorio_invalido;
        return;
    }
    const QByteArray destino = QFile::encodeName(arquivo);
    ::unlink(destino.constData());
    // O_EXCL refuses an existing name, hence the unlink before it. A fresh file also gets mode
    // 0600 instead of keeping the mode of the one it replaces.
    const int fd = ::open(destino.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        erro = std::error_condition(errno, std::generic_category());
        return;
    }
    bool ok = false;
    {
        // The inner block ends the writer before fsync and close, because closing or freeing it
        // can still write to fd.
        Writer a(archive_write_new());
        ok = a && configurar(a.get(), tipo_) && archive_write_open_fd(a.get(), fd) == ARCHIVE_OK;
        if (!ok) erro = Errc::falha_arquivo;
        // Links to directories are not followed either, as the iterator is not given
        // FollowSymlinks. With the source /tmp/dump, the file /tmp/dump/sub/a.sql is stored as
        // sub/a.sql.
        QDirIterator it(origem.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (ok && it.hasNext()) {
            it.next();
            ok = !interromper(parar_, erro) &&
                 adicionar(a.get(), it.fileInfo(), origem.relativeFilePath(it.filePath()), parar_, erro);
        }
        // Closing writes the end of the archive, such as the zip's central directory, so a disk
        // that fills up here must count as a failure. The deleter ignores its result, hence the
        // explicit call.
        if (ok && archive_write_close(a.get()) != ARCHIVE_OK) {
            erro = falha_escrita(a.get());
            ok = false;
        }
    }
    if (ok && interromper(parar_, erro)) ok = false;
    if (ok && ::fsync(fd) != 0) {
        erro = std::error_condition(errno, std::generic_category());
        ok = false;
    }
    ::close(fd);
    if (!ok) ::unlink(destino.constData());
}

}  // namespace TOVRA::ZAZuv
