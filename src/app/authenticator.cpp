/*
 * Keeps, for each company, its opened PKCS#12 container in memory and its CA bundle on disk.
 * get_certificado works under one mutex: it reads the trusted CA files when none are held, returns
 * the cached entry if it is still usable, and otherwise has carregar_certificado read the database
 * row, open the container, write the bundle and build a new entry. Failure shows as an empty
 * pointer, with the codes on the caller's result stack and a text in the log.
 */
#include "app/authenticator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <lumo/cryptography/v0/certificate_result_category.h>
#include <tovra/util/util.h>

#include "app/database.h"
#include "app/entidade/certificado.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "app/pastaprivada.h"
#include "app/status.h"

namespace tovra::app {

namespace status {

authenticator_result_category::authenticator_result_category()
    : table_result_category("tovra-app-authenticator", {
                                                           {1, "O certificado não foi encontrado"},
                                                           {2, "O certificado está vencido"},
                                                           {3, "Não foi possível carregar o certificado"},
                                                           {4, "A senha do certificado está inválida"},
                                                       }) {}

const authenticator_result_category& authenticator_result_category::instance() {
    static const authenticator_result_category c;
    return c;
}

void authenticator_result_category::empresa(item& it, const tovra::core::cnpj& cnpj) {
    it.set_argument("Empresa", cnpj.to_string());
}

}  // namespace status

namespace {

namespace categories = log::categories;
using lumo::core::v0::result::stack;

constexpr const char* operacao = "Load Authenticator";

void log_erro(const std::string& texto, const tovra::core::cnpj& cnpj) {
    log::logger record;
    log::error(record, categories::authenticationmanager, "{0}", texto)
        << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
}

// Replaces the stack with general code 1 (debug form) and logs the same text.
void falha_interna(stack& s, const std::string& texto, const tovra::core::cnpj& cnpj, bool substituir) {
    if (substituir) s.clear();
    status::push_erro_interno(s, std::string(operacao), texto);
    log_erro(texto, cnpj);
}

// Appends a piece of the bundle, followed by a line feed when it lacks one.
void anexar(QByteArray& destino, const char* dados, std::size_t tamanho) {
    destino.append(dados, static_cast<int>(tamanho));
    // Without the line feed, the END line of one PEM block and the BEGIN line of the next would
    // run together and not be recognised. The zero test comes first so that dados[tamanho - 1] is
    // not read for an empty piece, which adds a lone line feed.
    if (tamanho == 0 || dados[tamanho - 1] != '\n') destino.append('\n');
}

// Tells how far a bundle write got: sem_abrir when no temporary file could be created, sem_gravar
// when writing, closing or renaming failed. carregar_certificado chooses its message by it.
enum class gravacao { feita, sem_abrir, sem_gravar };

// Writes the content to a fresh file beside the target (O_EXCL, O_NOFOLLOW,
// mode 0600) and renames it over the target, so readers see the old or the
// new bundle whole and nobody can slip a file or a link in between.
gravacao gravar_com_seguranca(const QString& destino, const QByteArray& conteudo) {
    // The generator has state that threads cannot share without a lock, so each thread seeds its
    // own.
    static thread_local std::mt19937_64 aleatorio{std::random_device{}()};
    int fd = -1;
    QByteArray temporario;
    for (int tentativa = 0; tentativa < 16 && fd < 0; ++tentativa) {
        // The temporary name is in the target's own folder because rename replaces a file
        // atomically only within one file system.
        temporario = QFile::encodeName(destino) + ".tmp" + QByteArray::number(static_cast<qulonglong>(aleatorio()), 16);
        fd = ::open(temporario.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A name already taken draws another suffix, up to 16 times. Other errors, such as a
        // missing folder, would come back at each try, so they end the loop.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return gravacao::sem_abrir;
    const char* p = conteudo.constData();
    std::size_t resta = static_cast<std::size_t>(conteudo.size());
    bool ok = true;
    while (ok && resta > 0) {
        // write may take less than it is asked to. With 5,000 bytes left and 4,096 taken, p moves
        // on by 4,096 and 904 remain. An interrupted call is repeated, and a result of 0 counts as
        // a failure so that the loop cannot spin.
        const ssize_t n = ::write(fd, p, resta);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            resta -= static_cast<std::size_t>(n);
        }
    }
    // close stands first in the expression so that it also runs after a failed write. Its own
    // failure counts too, as it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporario.constData(), QFile::encodeName(destino).constData()) == 0;
    if (!ok) {
        ::unlink(temporario.constData());
        return gravacao::sem_gravar;
    }
    return gravacao::feita;
}

// The bundle's content: the container's CAs as PEM, then the trusted files.
// Empty optional with the stack failed when a CA cannot be converted.
std::optional<QByteArray> conteudo_bundle(const lumo::cryptography::v0::pkcs12& pkcs12,
                                          const std::vector<QByteArray>& cas_confiaveis, stack& s) {
    QByteArray conteudo;
    for (const auto& ca : pkcs12.get_ca()) {
        // The stack may already hold items of the caller, so failure is told by its growth and not
        // by its being non-empty.
        const std::size_t antes = s.size();
        const auto pem = ca.to_byte_array(1, s);
        if (s.size() > antes) return std::nullopt;
        anexar(conteudo, pem.chars(), pem.size());
    }
    for (const auto& arquivo : cas_confiaveis)
        anexar(conteudo, arquivo.constData(), static_cast<std::size_t>(arquivo.size()));
    return conteudo;
}

// The company's new entry; empty with the stack failed and logged.
std::shared_ptr<authenticator::certificado_info> carregar_certificado(const TOVRA::App::Entidade::Empresa& empresa,
                                                                      const std::vector<QByteArray>& cas_confiaveis,
                                                                      stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    const std::string cnpj_texto = cnpj.to_string();

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<TOVRA::App::Entidade::Certificado> linha;
    // The query is skipped when the database could not be opened, so both failures arrive in the
    // one branch below.
    if (!error) linha = TOVRA::App::Entidade::Certificado::carregar(db, empresa, error);
    if (error) {
        s.clear();
        status::push_erro_interno(s, error);
        // The log record is made from the stack, so the error has to be pushed before this call.
        log::log_result_stack_with_context(categories::authenticationmanager,
                                           format("Erro ao carregar o certificado da empresa {0} no servidor.",
                                                  cnpj_texto),
                                           s, "", cnpj);
        return nullptr;
    }
    // A missing row is an answer and not a database error, so it has its own code.
    if (!linha) {
        s.clear();
        status::push_authenticator<1>(s, cnpj);
        log_erro(format("Certificado da empresa {0} não encontrado no servidor.", cnpj_texto), cnpj);
        return nullptr;
    }

    const std::size_t antes = s.size();
    auto pkcs12 = lumo::cryptography::v0::pkcs12::from_byte_array(linha.value().dadosPkcs12(), linha.value().senha(), s);
    // An empty container counts as a failure even when the library pushed nothing.
    if (s.size() > antes || pkcs12.is_empty()) {
        // Value 2 of this library category is handled as a wrong password: the library's items are
        // replaced by code 4. For other failures they stay on the stack and an internal error is
        // added to them.
        if (s.get_category() == lumo::cryptography::v0::certificate_result_category::instance() && s.get_value() == 2) {
            s.clear();
            status::push_authenticator<4>(s, cnpj);
            log_erro(format("A senha do certificado {0} está inválida.", cnpj_texto), cnpj);
        } else {
            status::push_erro_interno(s, std::string(operacao),
                                      std::string("Não foi possível carregar os dados do certificado no formato PKCS12"));
            log_erro(format("Não foi possível carregar os dados do certificado {0} no formato PKCS12", cnpj_texto), cnpj);
        }
        return nullptr;
    }

    const auto conteudo = conteudo_bundle(pkcs12, cas_confiaveis, s);
    if (!conteudo) {
        status::push_erro_interno(s, std::string(operacao), std::string("Não foi possível carregar os CAs do certificado"));
        log_erro(format("Não foi possível carregar os CAs do certificado {0}", cnpj_texto), cnpj);
        return nullptr;
    }

    const QString caminho = caminho_arquivo_ca(cnpj);
    // An empty path means that the private folder cannot be used. No write is tried then, and the
    // message below names the folder instead of a file.
    const auto gravou = caminho.isEmpty() ? gravacao::sem_abrir : gravar_com_seguranca(caminho, *conteudo);
    if (gravou != gravacao::feita) {
        const char* modelo = gravou == gravacao::sem_abrir ? "Não foi possível abrir o arquivo {0}"
                                                           : "Não foi possível gravar o arquivo {0}";
        const QString nome = caminho.isEmpty() ? nome_pasta_privada() : caminho;
        falha_interna(s, format(modelo, nome.toStdString()), cnpj, true);
        return nullptr;
    }
    // The entry is built last, once the bundle is in place, so its path names a file that was
    // written whole. The container can be moved now because its CAs have already been read.
    return std::make_shared<authenticator::certificado_info>(std::move(pkcs12), caminho.toUtf8().toStdString());
}

}  // namespace

bool certificado_vencido(const lumo::cryptography::v0::x509_certificate& certificado,
                         const lumo::core::v0::datetime& agora) {
    const auto inicio = certificado.get_not_before();
    const auto fim = certificado.get_not_after();
    // A certificate without bounds has no validity window at all.
    if (inicio.is_empty() || fim.is_empty()) return true;
    return agora > fim || agora < inicio;
}

bool certificado_vencido(const lumo::cryptography::v0::x509_certificate& certificado) {
    return certificado_vencido(certificado, lumo::core::v0::datetime::now());
}

QString caminho_arquivo_ca(const tovra::core::cnpj& cnpj) {
    const auto pasta = pasta_privada();
    if (!pasta) return QString();
    // CNPJs have a fixed length, so dropping the leading zeros cannot give two companies the same
    // file name.
    return *pasta + QStringLiteral("/tovra-ca-") + QString::number(cnpj.to_number()) + QStringLiteral(".pem");
}

authenticator& authenticator::instance() {
    static authenticator a;
    return a;
}

bool authenticator::carregar_cas(const tovra::core::cnpj& cnpj, stack& s) {
    const QDir pasta = TOVRA::Util::GetStandardDirectory(TOVRA::Util::TrustedCaLocation);
    // The files are gathered in a local list and moved to the member at the end. If one cannot be
    // opened, the member stays as it was and a later call reads the folder afresh, instead of
    // working with part of the CAs.
    std::vector<QByteArray> lidos;
    for (const QFileInfo& info : pasta.entryInfoList(QStringList{QStringLiteral("*.pem")})) {
        QFile arquivo(info.absoluteFilePath());
        if (!arquivo.open(QIODevice::ReadOnly)) {
            falha_interna(s, format("Não foi possível abrir o arquivo {0}", arquivo.fileName().toStdString()), cnpj,
                          true);
            return false;
        }
        lidos.push_back(arquivo.readAll());
    }
    cas_confiaveis_ = std::move(lidos);
    return true;
}

std::shared_ptr<authenticator::certificado_info> authenticator::get_certificado(
    const TOVRA::App::Entidade::Empresa& empresa, stack& s) {
    // Holding the lock through the database read and the file write makes a second thread wait and
    // then find the entry, instead of loading it again. Requests for other companies wait as well.
    std::unique_lock<std::mutex> lock(mutex_);
    const tovra::core::cnpj cnpj = empresa.cnpj();
    // An empty list stands for "not read yet". A folder that is missing or has no *.pem file
    // leaves it empty without failing: the bundle then holds just the container's CAs, and the
    // next call lists the folder again.
    if (cas_confiaveis_.empty() && !carregar_cas(cnpj, s)) return nullptr;

    if (auto it = certificados_.find(cnpj); it != certificados_.end()) {
        std::shared_ptr<certificado_info> entrada = it->second;
        // A bundle that went away with its temporary folder is written again.
        if (!certificado_vencido(entrada->copy_pkcs12().get_certificate()) &&
            QFileInfo::exists(QString::fromStdString(entrada->copy_arquivo_ca())))
            return entrada;
        // The unusable entry goes before the reload, so a failed load leaves nothing cached and
        // the next call tries again. Callers that still hold it keep it alive through their shared
        // pointer.
        certificados_.erase(it);
    }

    auto entrada = carregar_certificado(empresa, cas_confiaveis_, s);
    if (!entrada) {
        // The stack is not cleared here: code 3 is added to the reason that carregar_certificado
        // left. A company without a certificate row thus ends with code 1 followed by code 3.
        status::push_authenticator<3>(s, cnpj);
        return nullptr;
    }
    // The entry is stored even when its certificate turns out to be expired. The next call finds
    // it unusable and reads the database again, so a renewed certificate is picked up without
    // remove_certificado.
    certificados_[cnpj] = entrada;
    if (!certificado_vencido(entrada->copy_pkcs12().get_certificate())) return entrada;

    // A certificate that is not valid yet comes here as well and is reported with the same code 2.
    s.clear();
    status::push_authenticator<2>(s, cnpj);
    log_erro(format("O certificado da empresa {0} está vencido.", cnpj.to_string()), cnpj);
    return nullptr;
}

void authenticator::remove_certificado(const TOVRA::App::Entidade::Empresa& empresa) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This forgets the entry in memory and leaves the bundle file on disk. The next
    // get_certificado reads the database again and replaces that file.
    certificados_.erase(empresa.cnpj());
}

}  // namespace tovra::app
