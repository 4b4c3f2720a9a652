// What a backup leaves behind, through the real daemon, the real mysqldump
// and the test database: its mysqldump holds none of the daemon's
// descriptors, so that a daemon killed during a backup starts again at
// once on its ports; what the killed backup left is removed at the next
// start; and with TMPDIR naming no folder, nothing is written at the
// filesystem root by an authorization or a backup.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTime>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/encerramento.h"
#include "daemonfiscal.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using tovra::test::Daemon;
using tovra::test::DatabasePair;

// Every entry below the folder, as paths relative to it.
QStringList tudo_em(const QString& pasta) {
    QStringList out;
    QDirIterator it(pasta, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(pasta).relativeFilePath(it.next());
    out.sort();
    return out;
}
// The regular files below the folder.
QStringList arquivos_em(const QString& pasta) {
    QStringList out;
    for (const QString& e : tudo_em(pasta))
        if (QFileInfo(pasta + "/" + e).isFile()) out << e;
    return out;
}

// What the descriptors above 2 of a process point to ("socket:[123]", a path).
std::set<std::string> descritores(qint64 pid) {
    std::set<std::string> out;
    const QString pasta = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(pasta).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.toInt() <= 2) continue;
        char alvo[4096];
        const ssize_t n = ::readlink(QFile::encodeName(pasta + "/" + fd).constData(), alvo, sizeof alvo);
        if (n > 0) out.insert(std::string(alvo, std::size_t(n)));
    }
    return out;
}

// The mysqldump the process started, 0 while there is none.
qint64 mysqldump_de(qint64 pai) {
    for (const QString& p : QDir("/proc").entryList(QDir::Dirs)) {
        if (p.toLongLong() <= 0) continue;
        QFile stat("/proc/" + p + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray linha = stat.readAll();
        // pid (comm) state ppid ...
        const int fim = linha.lastIndexOf(')');
        const QList<QByteArray> campos = linha.mid(fim + 2).split(' ');
        if (linha.contains("(mysqldump)") && campos.size() > 1 && campos[1].toLongLong() == pai) return p.toLongLong();
    }
    return 0;
}

// Ended: gone, or a zombie not yet reaped by whoever inherited it.
bool terminou(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray linha = stat.readAll();
    return linha.mid(linha.lastIndexOf(')') + 2, 1) == "Z";
}

template <typename Pred>
bool esperar(Pred pred, std::chrono::seconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > fim) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::pair<std::int32_t, QString> resposta_backup(const MessageStorage& m) {
    if (!m.holds<msg::RespostaBackup>()) return {-1, QString("reply %1").arg(m.index())};
    return {m.get<msg::RespostaBackup>().status, m.get<msg::RespostaBackup>().mensagem};
}

class PastasBackupTest : public tovra::test::DatabaseTest {
protected:
    void TearDown() override {
        if (bloqueada_) exec(main_db(), "UNLOCK TABLES");
    }
    // LOCK TABLES from the test's own session: a dump waits on the table
    // for as long as the test holds it.
    void bloquear(const char* tabela) {
        exec(main_db(), QString("LOCK TABLES %1 WRITE").arg(tabela));
        bloqueada_ = true;
    }
    void desbloquear() {
        exec(main_db(), "UNLOCK TABLES");
        bloqueada_ = false;
    }
    bool bloqueada_ = false;
};

// A backup that waits on a locked table when the daemon is killed: its
// mysqldump held none of the daemon's descriptors (the Brisel listening
// socket, the client's connection, database connections) and ends with the
// daemon, so that a daemon started at once on the same ports starts and
// serves; the defaults file and the dump folder the killed backup left are
// removed at that start, and a backup then leaves nothing in TMPDIR.
TEST_F(PastasBackupTest, ADaemonKilledDuringABackupStartsAgainAtOnceAndLeavesNothing) {
    const QString temporario = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-tmp"));
    const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-destino"));
    Daemon d(DatabasePair::instance());
    d.set_env("TMPDIR", temporario);
    d.write_config("backup.conf", "[General]\nDIRETORIO=" + destino.toUtf8() + "\n");
    ASSERT_TRUE(d.start()) << d.log();
    const int brisel = d.brisel_port();
    const int grpc = d.grpc_port();
    ASSERT_GT(brisel, 0) << d.log();

    bloquear("inutilizacao");
    Client cliente;
    cliente.setTimeout(std::chrono::seconds(30));
    ASSERT_FALSE(cliente.connect("127.0.0.1", std::uint16_t(brisel)));
    ASSERT_FALSE(cliente.handshake());
    ASSERT_FALSE(cliente.send(msg::RequisicaoBackup{}));
    qint64 filho = 0;
    ASSERT_TRUE(esperar([&] { return (filho = mysqldump_de(d.pid())) != 0; }, std::chrono::seconds(30))) << d.log();
    // It waits on the table.
    ASSERT_TRUE(esperar(
        [&] {
            return scalar(xml_db(), "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                                        DatabasePair::instance().main_name() +
                                        "' AND state LIKE 'Waiting for table%'") != "0";
        },
        std::chrono::seconds(30)));

    const std::set<std::string> do_daemon = descritores(d.pid());
    std::string herdados;
    for (const std::string& alvo : descritores(filho))
        if (do_daemon.count(alvo) > 0) herdados += " " + alvo;
    EXPECT_EQ(herdados, "") << "mysqldump holds descriptors of the daemon's";
    ASSERT_FALSE(arquivos_em(temporario).isEmpty());  // the backup under way has its files

    d.signal(SIGKILL);
    EXPECT_EQ(d.wait_exit(), -1);
    EXPECT_TRUE(esperar([&] { return terminou(filho); }, std::chrono::seconds(10))) << "mysqldump outlived the daemon";

    d.set_env("TOVRA_PORTA_BRISEL", QString::number(brisel));
    d.set_env("TOVRA_PORTA_GRPC", QString::number(grpc));
    ASSERT_TRUE(d.start()) << "did not start again at once\n" << d.log();
    EXPECT_TRUE(arquivos_em(temporario).isEmpty()) << tudo_em(temporario).join(' ').toStdString();

    desbloquear();
    Client novo;
    novo.setTimeout(std::chrono::seconds(120));
    ASSERT_FALSE(novo.connect("127.0.0.1", std::uint16_t(brisel)));
    ASSERT_FALSE(novo.handshake());
    MessageStorage m;
    ASSERT_FALSE(novo.call(msg::RequisicaoBackup{}, m));
    EXPECT_EQ(resposta_backup(m), std::make_pair(0, QString("Backup feito com sucesso!"))) << d.log();
    EXPECT_EQ(QDir(destino).entryList(QDir::Files).size(), 1);
    EXPECT_TRUE(arquivos_em(temporario).isEmpty()) << tudo_em(temporario).join(' ').toStdString();
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

// A folder holding a mysqldump, first on PATH, that runs the real one after
// putting beside its dump a file of 512 MiB of zeros (sparse: made at once),
// so that the packing of the backup takes seconds.
QString mysqldump_com_lastro() {
    const QString real = QStandardPaths::findExecutable("mysqldump");
    const QString bin = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-lastro"));
    QFile wrapper(bin + "/mysqldump");
    if (real.isEmpty() || !wrapper.open(QIODevice::WriteOnly)) return {};
    wrapper.write(QString("#!/bin/sh\nout=''; prev=''\n"
                          "for a in \"$@\"; do [ \"$prev\" = -r ] && out=\"$a\"; prev=\"$a\"; done\n"
                          "d=$(dirname \"$out\")\n[ -e \"$d/lastro\" ] || truncate -s 512M \"$d/lastro\"\n"
                          "exec '%1' \"$@\"\n")
                      .arg(real)
                      .toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return bin;
}

// The backup's temporary archive in the folder, once the packing has begun.
bool compactando(const QString& destino) {
    return !QDir(destino).entryList({".tovra-*.tmp"}, QDir::Files | QDir::Hidden).isEmpty();
}

// SIGTERM while a backup is being packed, asked for over Brisel (request
// 67) or scheduled: the packing is given up as a dump is, its temporary
// archive removed and no archive made, the client answered status 2, and
// the daemon exits 0 within the stop's bound; no retention runs.
TEST_F(PastasBackupTest, SigtermDuringThePackingGivesItUp) {
    const QString bin = mysqldump_com_lastro();
    ASSERT_FALSE(bin.isEmpty());
    for (const bool agendado : {false, true}) {
        SCOPED_TRACE(agendado ? "scheduled" : "asked for over Brisel");
        if (agendado && QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
        const QString temporario = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-tmp"));
        const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-destino"));
        const QString antigo = "tovra0112200300.zip";  // older than a week: only a backup made removes it
        QFile(destino + "/" + antigo).open(QIODevice::WriteOnly);
        Daemon d(DatabasePair::instance());
        d.set_env("TMPDIR", temporario);
        d.set_env("PATH", bin + ":" + qEnvironmentVariable("PATH"));
        const QByteArray horario = agendado
                                       ? "HORARIO=\"" +
                                             QTime::currentTime().addSecs(-5).toString(Qt::TextDate).toUtf8() + ";\"\n"
                                       : "";
        d.write_config("backup.conf", "[General]\n" + horario + "DIRETORIO=" + destino.toUtf8() + "\n");
        ASSERT_TRUE(d.start()) << d.log();
        Client cliente;
        constexpr auto kLimite = tovra::app::kReplyGrace + std::chrono::seconds(15);
        cliente.setTimeout(kLimite);
        if (!agendado) {
            ASSERT_FALSE(cliente.connect("127.0.0.1", std::uint16_t(d.brisel_port())));
            ASSERT_FALSE(cliente.handshake());
            ASSERT_FALSE(cliente.send(msg::RequisicaoBackup{}));
        }
        ASSERT_TRUE(esperar([&] { return compactando(destino); }, std::chrono::seconds(60))) << d.log();
        d.signal(SIGTERM);
        if (!agendado) {
            MessageStorage m;
            ASSERT_FALSE(cliente.receive(m)) << d.log();
            const auto [status, texto] = resposta_backup(m);
            EXPECT_EQ(status, 2);
            EXPECT_EQ(texto.toStdString(), "Não foi possível compactar os backups");
        }
        EXPECT_EQ(d.wait_exit(kLimite), 0) << d.log();
        EXPECT_EQ(tudo_em(destino).join(' ').toStdString(), antigo.toStdString());
        const std::string& log = d.log();
        EXPECT_NE(log.find("Compactação dos backups em " + destino.toStdString() +
                           " interrompida: o servidor está sendo finalizado"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("feito com sucesso"), std::string::npos) << log;
        EXPECT_TRUE(arquivos_em(temporario).isEmpty()) << tudo_em(temporario).join(' ').toStdString();
    }
}

// A daemon killed while it packs a backup leaves its temporary archive
// (".tovra-XXXXXX.tmp") in the backup folder: the next start removes it,
// and nothing else of the folder, however like it in name or kind.
TEST_F(PastasBackupTest, TheStartRemovesThePartialArchiveOfAKilledBackup) {
    const QString bin = mysqldump_com_lastro();
    ASSERT_FALSE(bin.isEmpty());
    const QString temporario = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-tmp"));
    const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-destino"));
    Daemon d(DatabasePair::instance());
    d.set_env("TMPDIR", temporario);
    d.set_env("PATH", bin + ":" + qEnvironmentVariable("PATH"));
    d.write_config("backup.conf", "[General]\nDIRETORIO=" + destino.toUtf8() + "\n");
    ASSERT_TRUE(d.start()) << d.log();
    Client cliente;
    ASSERT_FALSE(cliente.connect("127.0.0.1", std::uint16_t(d.brisel_port())));
    ASSERT_FALSE(cliente.handshake());
    ASSERT_FALSE(cliente.send(msg::RequisicaoBackup{}));
    ASSERT_TRUE(esperar([&] { return compactando(destino); }, std::chrono::seconds(60))) << d.log();
    d.signal(SIGKILL);
    EXPECT_EQ(d.wait_exit(), -1);
    ASSERT_TRUE(compactando(destino));
    // Beside it, what the start must leave.
    const QString fora = QString::fromStdString(tovra::test::make_temp_dir("tovra-pastas-fora"));
    QFile(fora + "/alvo").open(QIODevice::WriteOnly);
    const QStringList ficam{".tovra-Ab12Cd.tmp.bak", ".tovra-Ab12C.tmp",    "tovra-Ab12Cd.tmp",
                            ".tovra-Ab1-Cd.tmp",     "tovra1212260300.zip", "notas.txt"};
    for (const QString& nome : ficam) QFile(destino + "/" + nome).open(QIODevice::WriteOnly);
    QDir().mkpath(destino + "/.tovra-Pasta1.tmp");
    QFile::link(fora + "/alvo", destino + "/.tovra-Link01.tmp");

    d.set_env("PATH", qEnvironmentVariable("PATH"));
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.wait_for("Removidos 1 arquivos parciais de backups interrompidos em " + destino.toStdString(),
                           std::chrono::seconds(10)))
        << d.log();
    QStringList esperado = ficam;
    esperado << ".tovra-Pasta1.tmp"
             << ".tovra-Link01.tmp";
    esperado.sort();
    QStringList restam = QDir(destino).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    restam.sort();
    EXPECT_EQ(restam.join(' ').toStdString(), esperado.join(' ').toStdString());
    EXPECT_TRUE(QFile::exists(fora + "/alvo"));
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

// The entries of the filesystem root named like the daemon's temporary files.
QStringList na_raiz() { return QDir("/").entryList({"tovra*", "qt_temp*"}, QDir::AllEntries | QDir::Hidden); }

class TmpdirAusenteTest : public tovra::test::DaemonFiscalTest {
protected:
    void TearDown() override {
        DaemonFiscalTest::TearDown();
        // What a failing run wrote at the root goes, so that the next run sees it anew.
        for (const QString& e : na_raiz())
            if (!antes_.contains(e)) QDir("/" + e).removeRecursively() || QFile::remove("/" + e);
        // The private folders of the test's installations that fell back to /tmp.
        for (const QString& config : configuracoes_) {
            const QByteArray resumo = QCryptographicHash::hash(QFileInfo(config).canonicalFilePath().toUtf8(),
                                                               QCryptographicHash::Sha256);
            QDir("/tmp/tovra-" + QString::number(::geteuid()) + "-" + resumo.toHex().left(16)).removeRecursively();
        }
    }
    QStringList antes_ = na_raiz();
    QStringList configuracoes_;
};

// With TMPDIR naming a folder that is not there, from the start or removed
// while the daemon runs, the temporary files go to /tmp, as docs say, with a
// warning naming TMPDIR: an NF-e is authorized (its CA bundle written) and
// a backup made, and nothing is written at the filesystem root.
TEST_F(TmpdirAusenteTest, NothingIsWrittenAtTheRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "the root is writable only by root: this test would prove nothing";
    const std::string destino = tovra::test::make_temp_dir("tovra-tmpdir-destino");
    struct Caso {
        const char* nome;
        bool removida_depois;  // TMPDIR is there at the start and removed while the daemon runs
    };
    std::uint32_t numero = 1;
    for (const Caso& c : {Caso{"missing at the start", false}, Caso{"removed while running", true}}) {
        SCOPED_TRACE(c.nome);
        const QString temporario = QString::fromStdString(tovra::test::make_temp_dir("tovra-tmpdir")) + "/tmp";
        if (c.removida_depois) {
            ASSERT_TRUE(QDir().mkpath(temporario));
        }
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TMPDIR", temporario}}));
        configuracoes_ << daemon_->config_dir();
        daemon_->write_config("backup.conf", "[General]\nDIRETORIO=" + QByteArray::fromStdString(destino) + "\n");
        if (c.removida_depois) {
            autorizar_nfe(numero++);
            ASSERT_TRUE(QDir(temporario).removeRecursively());
        }
        autorizar_nfe(numero++);
        EXPECT_EQ(resposta_backup(chamar(msg::RequisicaoBackup{})),
                  std::make_pair(0, QString("Backup feito com sucesso!")))
            << daemon_->log();
        EXPECT_EQ(na_raiz(), antes_);
        const std::string aviso = "A pasta temporária de TMPDIR (\"" + temporario.toStdString() + "\") não existe";
        EXPECT_TRUE(daemon_->wait_for(aviso, std::chrono::seconds(10))) << daemon_->log();
        const std::string& log = daemon_->log();
        EXPECT_EQ(log.find(aviso), log.rfind(aviso)) << "logged more than once";
    }
}

}  // namespace
