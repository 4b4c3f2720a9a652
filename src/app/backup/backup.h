// The backup of the two databases: mysqldump of each into a private
// temporary folder, packed into one archive in the backup directory.
//
// The scheduled worker wakes every 10 seconds, rereads "backup.conf" and
// "tovra.conf", and runs each listed time of day once a day: first during
// the ten minutes after it, then, while it is not made, every five minutes
// until the day ends. start() and stop() belong to the main thread; the dump
// and packing steps may run on any thread (the on-demand backup runs them
// on a Brisel worker).
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <tovra/util/configuration.h>

namespace tovra::app::backup {

// Removes what earlier runs left (remover_sobras) and starts the worker
// thread ("tovra-backup"). Called once. false, after logging why, when the
// thread cannot be started.
bool start();
// Stops the worker: a pass under way ends early (a running mysqldump is
// ended) and the thread is joined. Does nothing when not started.
void stop();
// At the daemon's stop: ends every running mysqldump, the worker's and an
// on-demand backup's alike, and from then on, for the rest of the process,
// every dump fails at once; the backups under way are not made. Does not
// wait: stop() still joins the worker. Any thread.
void interromper();
// How often the worker looks at the schedule (10 s unless changed; tests
// shorten it). Takes effect at the next wait.
void set_intervalo(std::chrono::milliseconds intervalo);
// The clock the schedule reads: which times are due, the day they count
// for and the archives' age. The system's local time unless changed (tests
// set their own; an empty function restores it). Any thread.
void set_relogio(std::function<QDateTime()> relogio);

// A backup's own working folder, below "backup" in the installation's
// private folder (app/pastaprivada.h): a new folder of mode 0700, locked
// (flock) for as long as the object lives and removed with all it holds
// when it goes. The lock tells a backup under way, in this process or
// another, from what a killed one left: remover_sobras() takes only the
// folders nobody holds. Any thread.
class PastaTrabalho {
public:
    PastaTrabalho();
    ~PastaTrabalho();
    PastaTrabalho(const PastaTrabalho&) = delete;
    PastaTrabalho& operator=(const PastaTrabalho&) = delete;

    // False when the folder could not be made (nothing was left behind).
    bool valida() const { return fd_ >= 0; }
    const QString& caminho() const { return caminho_; }
    // When not valida(): the folder that could not be made or used and
    // why ("/tmp/tovra-0-0123456789abcdef: Permission denied").
    const QString& falha() const { return falha_; }

private:
    QString caminho_;
    QString falha_;
    int fd_ = -1;  // the open folder, which holds the lock
};

// Removes what earlier runs left in the backups' folder of the private
// folder (the dumps and defaults files of a killed daemon): every entry but
// the working folders of backups under way. When no backup is under way,
// also the partial archives in the backup directory of "backup.conf":
// the regular files named as pack_backup names an archive being written
// (".tovra-XXXXXX.tmp"), nothing else. start() calls it; the number of
// entries removed.
int remover_sobras();

// Dumps one database into output_file with mysqldump, at most two
// attempts. The password travels in a defaults file of mode 0600, in a
// working folder of its own, never on the command line. True when the dump is whole: mysqldump ended by itself
// with status 0 and the file's last line is its trailer ("-- Dump
// completed ..."); each attempt that is not is logged with the reason and
// what mysqldump said on standard error (its first 4 KiB). No attempt
// after a stop() or interromper().
bool dump_database(const QString& host, const QString& user, const QString& password, const QString& database,
                   const QString& output_file, std::uint16_t port);

// The names of the main and the XML database's dumps in a backup: each
// database's name, the XML one's followed by "-xml" when both have the
// same name (two servers), so that neither dump takes the other's place.
std::pair<QString, QString> nomes_dumps(const TOVRA::Util::DatabaseParameters& principal,
                                        const TOVRA::Util::DatabaseParameters& xml);

// dump_database with a parameter set of "tovra.conf", into the file nome
// of the folder.
bool dump_database(const TOVRA::Util::DatabaseParameters& parametros, const QString& pasta, const QString& nome);

// Reads "tovra.conf" of the configuration location.
enum class leitura_configuracao { ok, falha_abertura, falha_carga };
leitura_configuracao ler_configuracao(TOVRA::Util::Configuration& configuracao);

// Packs the dump folder into "tovra[req]ddMMyyHHmm.zip" in the backup
// directory (the date and time are quando's: a scheduled backup's listed
// time on its day): written under a temporary name (".tovra-XXXXXX.tmp")
// and renamed into place, mode 0600. Not made when the directory is empty
// or the archive could not be written (the reason in motivo: the
// archiver's, as "No space left on device"), nor when stop() or
// interromper() is called during it: the packing is then given up within
// one block of 64 KiB, logged as interrupted, and its temporary archive
// removed. Nothing is left under the temporary name unless the process is killed.
enum class compactacao { feita, falhou, interrompida };
compactacao pack_backup(const QString& backup_directory, const QString& dump_directory, const QDateTime& quando,
                        bool on_demand, QString& motivo);

// ---- the schedule, for the worker and its tests ----

// HORARIO split on ";" (empty parts kept), each read as a time of day in
// Qt's text format; a bad or empty part gives an invalid time.
std::vector<QTime> ler_horarios(const QString& horario);
// Whether a listed time is due now: 1 to 599 seconds after it, on the same day.
bool horario_devido(const QTime& horario, const QTime& agora);
// The name of a scheduled (or on-demand) archive made on a date at a time.
QString nome_arquivo(const QDate& data, const QTime& time, bool on_demand);
// Removes the scheduled archives of the folder ("tovra" + ddMMyyHHmm +
// ".zip") dated more than seven days before hoje. Other files are never
// touched. Returns how many were removed.
int remover_antigos(const QString& backup_directory, const QDate& hoje);

}  // namespace tovra::app::backup
