// The Brisel processes of the backup: a backup now (request 67) and a new
// schedule in "backup.conf" (request 18). The backup runs on a worker
// thread, the schedule on the I/O thread that received it; each answers once.
// Backups now run one at a time: a request that comes while one runs is
// refused.
#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTime>
#include <atomic>

#include <tovra/util/util.h>

#include "app/backup/backup.h"
#include "app/brisel/respostas.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace {

namespace log = tovra::app::log;
using lumo::log::v0::level;

QString caminho_agenda() { return TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("backup.conf")); }

// The whole on-demand backup; the status and text of the answer.
std::pair<std::int32_t, QString> fazer_backup() {
    namespace backup = tovra::app::backup;
    const QSettings agenda(caminho_agenda(), QSettings::IniFormat);
    if (!agenda.contains(QStringLiteral("DIRETORIO")))
        return {2, QStringLiteral("Não foi possível abrir arquivo de configuração do backup")};
    TOVRA::Util::Configuration configuracao;
    switch (backup::ler_configuracao(configuracao)) {
    case backup::leitura_configuracao::falha_abertura:
        return {2, QStringLiteral("Não foi possível abrir arquivo de configuração do backup")};
    case backup::leitura_configuracao::falha_carga:
        return {2, QStringLiteral("Não foi possível carregar os dados do arquivo de configuração do backup")};
    case backup::leitura_configuracao::ok:
        break;
    }
    const backup::PastaTrabalho pasta;
    if (!pasta.valida()) {
        log::write(log::categories::backup, level::error,
                   "Backup não executado: não foi possível criar o diretório temporário {0}", pasta.falha());
        return {2, QStringLiteral("Não foi possível executar o backup do banco principal")};
    }
    const auto principal = configuracao.tovraDatabase();
    const auto xml = configuracao.xmlDatabase();
    if (!principal.has_value()) return {2, QStringLiteral("Não foi possível executar o backup do banco principal")};
    if (!xml.has_value()) return {2, QStringLiteral("Não foi possível executar o backup do banco xml")};
    const auto [nome_principal, nome_xml] = backup::nomes_dumps(principal.value(), xml.value());
    if (!backup::dump_database(principal.value(), pasta.caminho(), nome_principal))
        return {2, QStringLiteral("Não foi possível executar o backup do banco principal")};
    if (!backup::dump_database(xml.value(), pasta.caminho(), nome_xml))
        return {2, QStringLiteral("Não foi possível executar o backup do banco xml")};
    const QString diretorio = agenda.value(QStringLiteral("DIRETORIO")).toString();
    QString motivo;
    switch (backup::pack_backup(diretorio, pasta.caminho(), QDateTime::currentDateTime(), true, motivo)) {
    case backup::compactacao::feita: return {0, QStringLiteral("Backup feito com sucesso!")};
    case backup::compactacao::falhou:
        log::write(log::categories::backup, level::error,
                   "Backup não executado: não foi possível compactar os backups em {0}: {1}", diretorio, motivo);
        break;
    case backup::compactacao::interrompida: break;
    }
    return {2, QStringLiteral("Não foi possível compactar os backups")};
}

// Stores the schedule; the status and text of the answer.
std::pair<std::int32_t, QString> configurar(const TOVRA::Network::Brisel::message::RequisicaoConfiguracaoBackup& r) {
    const QString& d = r.diretorio;
    if (!d.isEmpty() && !QFileInfo(d).isDir())
        return {1, QStringLiteral("Diretório de backup especificado não existe:") + d};
    if (!QFileInfo(d).isWritable())
        return {1, QStringLiteral("Usuário tovra sem permissão no diretório de backup especificado:") + d};
    const QString config = TOVRA::Util::GetStandardDirectory(TOVRA::Util::ConfigLocation).absolutePath();
    const QString sem_permissao = QStringLiteral("Usuário tovra sem permissão no diretório de arquivo de configuração:") +
                                  QFileInfo(config).absoluteFilePath();
    if (!QFileInfo(config).isWritable()) return {1, sem_permissao};
    QSettings agenda(caminho_agenda(), QSettings::IniFormat);
    QString horarios;
    for (const QTime& h : r.horarios) horarios += h.toString(Qt::TextDate) + QLatin1Char(';');
    agenda.setValue(QStringLiteral("DIRETORIO"), d);
    agenda.setValue(QStringLiteral("HORARIO"), horarios);
    agenda.sync();
    if (agenda.status() != QSettings::NoError) return {1, sem_permissao};
    return {0, QString()};
}

}  // namespace

void ProcessBackup(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                   const TOVRA::Network::Brisel::message::RequisicaoBackup&) {
    // One on-demand backup at a time: two would hold two worker threads and
    // could pack into the same archive name in the same minute.
    static std::atomic<bool> em_andamento{false};
    bool livre = false;
    if (!em_andamento.compare_exchange_strong(livre, true)) {
        SendRespostaBackup(stream, 2, QStringLiteral("Já existe um backup em andamento; tente novamente mais tarde"));
        return;
    }
    std::pair<std::int32_t, QString> resposta;
    {
        struct Liberar {
            std::atomic<bool>& flag;
            ~Liberar() { flag.store(false); }
        } liberar{em_andamento};
        resposta = fazer_backup();
    }
    // Free again before the answer leaves: the client may ask at once.
    SendRespostaBackup(stream, resposta.first, resposta.second);
}

void ProcessConfiguracaoBackup(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               const TOVRA::Network::Brisel::message::RequisicaoConfiguracaoBackup& request) {
    const auto [status, texto] = configurar(request);
    SendRespostaConfiguracaoBackup(stream, status, texto);
}

}  // namespace TOVRA::App::Brisel
