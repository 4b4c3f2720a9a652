// The print and e-mail queues: codes, saves, and handing out pending jobs.
#include "entidades.h"

#include <algorithm>

#include "app/entidade/impressao.h"
#include "email/email.h"
#include "support/memorylog.h"

using namespace TOVRA::App::Entidade;
using TOVRA::Sql::Error;

namespace {

class FilaTest : public tovra::test::EntidadeTest {
protected:
    Impressao job(std::uint64_t empresa, const QString& chave, Impressao::TipoDocumento tipo,
                  lumo::core::v0::optional<QString> impressora = {}) {
        Impressao i;
        i.setIdEmpresa(empresa);
        i.setChave(chave);
        i.setTipoDocumento(tipo);
        i.setImpressora(impressora);
        i.setPrioridade(3);
        i.setCopias(2);
        Error error;
        EXPECT_TRUE(Impressao::persistir(main_db(), i, error)) << describe(error);
        return i;
    }
    Email email(std::uint64_t empresa, const QString& chave, Email::TipoDocumento tipo, bool anexo = true) {
        Email e;
        e.setIdEmpresa(empresa);
        e.setChave(chave);
        e.setDestinatario("a@x.com; b@x.com");
        e.setCc("c@x.com");
        e.setCco("");
        e.setAnexoDanfe(anexo);
        e.setTipoDocumento(tipo);
        Error error;
        EXPECT_TRUE(Email::persistir(main_db(), e, error)) << describe(error);
        return e;
    }
    // The company's pending jobs as a look at its queue takes them: found in
    // the queue's index, then their rows read for update.
    std::vector<Impressao> impressoes(std::uint64_t empresa, const std::vector<QString>& impressoras, bool todos,
                                      Error& error, std::size_t limite = Impressao::kLimitePendentes,
                                      const registro::PosicaoFila& apos = {}) {
        const auto grupos = Impressao::grupos(main_db(), empresa, impressoras, todos, error);
        if (error) return {};
        const auto achados = registro::pendentes(main_db(), Impressao::kFila, empresa, grupos, limite, apos, error);
        bool mudou = false;
        if (error) return {};
        auto jobs = Impressao::travar(main_db(), empresa, achados, mudou, error);
        EXPECT_FALSE(mudou);
        return jobs;
    }
    std::vector<Email> emails(std::uint64_t empresa, bool todos, Error& error,
                              std::size_t limite = Email::kLimitePendentes, const registro::PosicaoFila& apos = {}) {
        const auto grupos = Email::grupos(main_db(), empresa, todos, error);
        if (error) return {};
        const auto achados = registro::pendentes(main_db(), Email::kFila, empresa, grupos, limite, apos, error);
        bool mudou = false;
        if (error) return {};
        auto jobs = Email::travar(main_db(), empresa, achados, mudou, error);
        EXPECT_FALSE(mudou);
        return jobs;
    }
    // The jobs read, taken for a push as the print-service manager takes
    // them: marked as being pushed.
    template <typename T>
    std::vector<T> tomar(std::vector<T> jobs) {
        std::vector<std::uint64_t> ids;
        for (const auto& j : jobs) ids.push_back(j.id());
        Error error;
        EXPECT_TRUE(T::marcarEmEnvio(main_db(), ids, error)) << describe(error);
        return jobs;
    }
    // The index entries and rows this connection has read so far.
    long long leituras() {
        return scalar(main_db(),
                      "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS WHERE "
                      "VARIABLE_NAME LIKE 'HANDLER\\_READ\\_%'")
            .toLongLong();
    }
    // The rows this connection's transaction holds locks on.
    int travadas() {
        return scalar(main_db(),
                      "SELECT trx_rows_locked FROM information_schema.INNODB_TRX WHERE "
                      "trx_mysql_thread_id = CONNECTION_ID()")
            .toInt();
    }
    template <typename T>
    static QStringList chaves(const std::vector<T>& jobs) {
        QStringList out;
        for (const auto& j : jobs) out << j.chave();
        out.sort();
        return out;
    }
};

TEST_F(FilaTest, ImpressaoCodigosESalvamento) {
    Error error;
    for (int tipo = 0; tipo <= 2; ++tipo) {
        auto i = job(1, QString("k%1").arg(tipo), static_cast<Impressao::TipoDocumento>(tipo), QString("HP"));
        EXPECT_EQ(scalar(main_db(), "SELECT tipo_documento FROM impressao WHERE id = " + QString::number(i.id())),
                  QString::number(tipo + 1));
        auto lido = Impressao::carregarPorChave(main_db(), i.chave(), i.tipoDocumento(), error);
        ASSERT_TRUE(lido);
        EXPECT_EQ(lido->id(), i.id());
        EXPECT_EQ(lido->impressora().value(), "HP");
        EXPECT_EQ(lido->copias(), 2);
    }
    EXPECT_FALSE(Impressao::carregarPorChave(main_db(), "k0", Impressao::CartaCorrecao, error));
    EXPECT_FALSE(error);

    // A second save updates every column but chave.
    auto i = Impressao::carregarPorChave(main_db(), "k1", Impressao::CartaCorrecao, error).value();
    i.setChave("outra");
    i.setEnviou(true);
    i.setImpressora({});
    ASSERT_TRUE(Impressao::persistir(main_db(), i, error));
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT_WS('|', chave, enviou, IFNULL(impressora, 'null')) FROM impressao "
                                "WHERE id = " + QString::number(i.id())),
              "k1|1|null");

    exec(main_db(), "UPDATE impressao SET tipo_documento = 4 WHERE chave = 'k2'");
    EXPECT_FALSE(Impressao::carregarPorChave(main_db(), "k2", Impressao::Fsda, error));
    exec(main_db(), "DELETE FROM impressao");
    EXPECT_FALSE(Impressao::persistir(main_db(), i, error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::row_not_found);
}

TEST_F(FilaTest, ImpressaoPendentesPorImpressoraETipo) {
    job(1, "qualquer", Impressao::Autorizacao);
    job(1, "vazia", Impressao::Autorizacao, QString(""));
    job(1, "hp", Impressao::CartaCorrecao, QString("HP"));
    job(1, "barra", Impressao::Autorizacao, QString("\\\\srv\\fila"));
    job(1, "aspa", Impressao::Autorizacao, QString("O'Reilly"));
    job(1, "fsda", Impressao::Fsda);
    job(2, "alheio", Impressao::Autorizacao);
    Error error;

    auto r = impressoes(1, {}, false, error);
    EXPECT_EQ(chaves(r), (QStringList{"qualquer", "vazia"}));
    for (const auto& j : r) EXPECT_FALSE(j.enviou());
    // Read, nothing written; taken for a push once marked so, and sent
    // only once marked sent, by id.
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao WHERE enviou != 0"), "0");
    tomar(r);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao WHERE enviou = 2"), "2");
    const auto qualquer = std::find_if(r.begin(), r.end(), [](const Impressao& j) { return j.chave() == "qualquer"; });
    ASSERT_NE(qualquer, r.end());
    ASSERT_TRUE(Impressao::marcarEnviados(main_db(), {qualquer->id()}, error));
    EXPECT_EQ(scalar(main_db(),
                     "SELECT GROUP_CONCAT(CONCAT(chave, '=', enviou) ORDER BY chave) FROM impressao "
                     "WHERE enviou != 0"),
              "qualquer=1,vazia=2");

    r = tomar(impressoes(1, {"\\\\srv\\fila", "O'Reilly", "x') OR 1=1 -- "}, false, error));
    EXPECT_EQ(chaves(r), (QStringList{"aspa", "barra"}));

    r = tomar(impressoes(1, {"HP"}, true, error));
    EXPECT_EQ(chaves(r), (QStringList{"fsda", "hp"}));

    r = impressoes(1, {"HP"}, true, error);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(error);
}

TEST_F(FilaTest, ImpressaoPendentesDentroDeTransacaoDesfeita) {
    job(1, "a", Impressao::Autorizacao);
    Error error;
    exec(main_db(), "START TRANSACTION");
    EXPECT_EQ(tomar(impressoes(1, {}, false, error)).size(), 1u);
    exec(main_db(), "ROLLBACK");
    EXPECT_EQ(impressoes(1, {}, false, error).size(), 1u);
}

// A queue read a few jobs at a time: each look takes the jobs after the
// last one read, in the queue's order (lowest prioridade, then oldest),
// whatever the priorities of those before.
TEST_F(FilaTest, PendentesLidosAposUmaPosicaoNaOrdemDaFila) {
    const int prioridades[] = {5, 3, 5, 3, 9, 3};
    for (int i = 0; i < 6; ++i) {
        auto j = job(1, QString("i%1").arg(i), Impressao::Autorizacao);
        j.setPrioridade(std::uint16_t(prioridades[i]));
        auto e = email(1, QString("e%1").arg(i), Email::NFe);
        e.setPrioridade(std::uint16_t(prioridades[i]));
        Error error;
        ASSERT_TRUE(Impressao::persistir(main_db(), j, error));
        ASSERT_TRUE(Email::persistir(main_db(), e, error));
    }
    const auto em_ordem = [](const auto& ler) {
        QStringList lidos;
        registro::PosicaoFila apos;
        for (int olhadas = 0; olhadas < 10; ++olhadas) {
            Error error;
            const auto jobs = ler(apos, error);
            EXPECT_FALSE(error);
            if (jobs.empty()) break;
            for (const auto& j : jobs) lidos << j.chave();
            apos = {jobs.back().prioridade(), jobs.back().id()};
        }
        return lidos.join(" ");
    };
    EXPECT_EQ(em_ordem([&](const registro::PosicaoFila& apos, Error& error) {
                  return impressoes(1, {"hp"}, false, error, 2, apos);
              }),
              "i1 i3 i5 i0 i2 i4");
    EXPECT_EQ(
        em_ordem([&](const registro::PosicaoFila& apos, Error& error) { return emails(1, false, error, 4, apos); }),
        "e1 e3 e5 e0 e2 e4");
}

// A look reads and locks what it may take of its queue, as much as it
// takes: ahead of the print service's 300 jobs, 3,000 jobs for a printer
// it does not name and 300 FS-DA jobs it does not take cost the finding of
// its first two jobs a few index reads, and the lock takes those two rows.
// The queue as it was read its whole head and locked it, at every look.
TEST_F(FilaTest, UmaOlhadaLeETravaSoOQuePodeLevar) {
    exec(main_db(),
         "INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) SELECT 1, "
         "CONCAT('o', seq), 1, 'outra', 1, 1 FROM seq_1_to_3000");
    exec(main_db(),
         "INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) SELECT 1, "
         "CONCAT('f', seq), 1, 'hp', 3, 1 FROM seq_1_to_300");
    exec(main_db(),
         "INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) SELECT 1, "
         "CONCAT('i', seq), 3, IF(seq MOD 2, 'hp', NULL), 1, 1 FROM seq_1_to_300");
    exec(main_db(),
         "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
         "tipo_documento) SELECT 1, CONCAT('f', seq), 'a@b.c', '', '', 1, 1, 3 FROM seq_1_to_300");
    exec(main_db(),
         "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
         "tipo_documento) SELECT 1, CONCAT('e', seq), 'a@b.c', '', '', 1, 3, 1 FROM seq_1_to_300");
    const long long primeira = leituras();
    const long long propria = leituras() - primeira;  // what a read of the counters counts
    // Two looks, the jobs of the first taken (a write to the table between
    // them, after which the server may plan a statement prepared before it
    // otherwise).
    const auto medir = [&](const char* fila, const auto& encontrar, const auto& travar, const auto& tomar) {
        SCOPED_TRACE(fila);
        registro::PosicaoFila apos;
        QStringList lidos;
        std::string figuras;
        for (int olhada = 1; olhada <= 2; ++olhada) {
            Error error;
            const long long antes = leituras();
            const auto achados = encontrar(apos, error);
            const long long lidas = leituras() - antes - propria;
            ASSERT_FALSE(error) << describe(error);
            ASSERT_EQ(achados.size(), 2u);
            EXPECT_LE(lidas, 50) << "index entries and rows read by look " << olhada << " to find 2 jobs";
            figuras += std::to_string(lidas) + " reads ";
            exec(main_db(), "START TRANSACTION");
            bool mudou = false;
            const auto jobs = travar(achados, mudou, error);
            EXPECT_EQ(travadas(), 2);
            std::vector<std::uint64_t> ids;
            for (const auto& j : jobs) {
                lidos << j.chave();
                ids.push_back(j.id());
            }
            ASSERT_TRUE(tomar(ids, error)) << describe(error);
            exec(main_db(), "COMMIT");
            apos = achados.back().posicao;
        }
        EXPECT_EQ(lidos.join(" "), fila == std::string("impressao") ? "i1 i2 i3 i4" : "e1 e2 e3 e4");
        RecordProperty(fila, figuras);
    };
    medir(
        "impressao",
        [&](const registro::PosicaoFila& apos, Error& e) {
            const auto grupos = Impressao::grupos(main_db(), 1, {"hp"}, false, e);
            return registro::pendentes(main_db(), Impressao::kFila, 1, grupos, 2, apos, e);
        },
        [&](const auto& achados, bool& mudou, Error& e) { return Impressao::travar(main_db(), 1, achados, mudou, e); },
        [&](const std::vector<std::uint64_t>& ids, Error& e) { return Impressao::marcarEmEnvio(main_db(), ids, e); });
    medir(
        "email",
        [&](const registro::PosicaoFila& apos, Error& e) {
            const auto grupos = Email::grupos(main_db(), 1, false, e);
            return registro::pendentes(main_db(), Email::kFila, 1, grupos, 2, apos, e);
        },
        [&](const auto& achados, bool& mudou, Error& e) { return Email::travar(main_db(), 1, achados, mudou, e); },
        [&](const std::vector<std::uint64_t>& ids, Error& e) { return Email::marcarEmEnvio(main_db(), ids, e); });
}

// Finding the groups a print service takes reads an index entry for each
// printer it names (and for any printer, NULL and "") and for each group
// found, however many jobs wait in the groups and however long its list.
// A print service that names no printer, whose company's 3,000 jobs are
// for any printer (NULL, "" or both), finds its first two jobs in a few
// reads; one that names 1,500 printers, 10 of them with jobs, finds its
// groups in about a read a name. The look-ups as they were read every job
// for any printer and sorted them, and carried the whole list in the
// look-up of each group found.
TEST_F(FilaTest, AchaOsGruposComUmaLeituraPorImpressoraEPorGrupo) {
    const long long primeira = leituras();
    const long long propria = leituras() - primeira;  // what a read of the counters counts
    const struct {
        const char* caso;
        const char* impressora;  // of the 3,000 jobs, in SQL
    } sem_lista[] = {
        {"every job ''", "''"},
        {"NULL and '' by turns", "IF(seq MOD 2, NULL, '')"},
        {"every job NULL", "NULL"},
    };
    for (const auto& c : sem_lista) {
        SCOPED_TRACE(c.caso);
        exec(main_db(), "DELETE FROM impressao");
        exec(main_db(),
             QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) "
                     "SELECT 1, CONCAT('i', seq), 3, %1, 1, 1 FROM seq_1_to_3000")
                 .arg(c.impressora));
        exec(main_db(), "ANALYZE TABLE impressao");
        Error error;
        const long long antes = leituras();
        const auto grupos = Impressao::grupos(main_db(), 1, {}, false, error);
        const auto achados = registro::pendentes(main_db(), Impressao::kFila, 1, grupos, 2, {}, error);
        const long long lidas = leituras() - antes - propria;
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(achados.size(), 2u);
        EXPECT_LE(lidas, 30) << "index entries and rows read to find 2 of 3,000 jobs";
        RecordProperty(c.caso, std::to_string(lidas) + " reads");
    }

    constexpr int kNomes = 1500;
    constexpr int kComTrabalhos = 10;  // every 150th name, 30 jobs each
    exec(main_db(), "DELETE FROM impressao");
    exec(main_db(),
         "INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) SELECT 1, "
         "CONCAT('p', seq), 3, CONCAT('p', LPAD(150 * (1 + seq MOD 10), 4, '0')), 1 + (seq DIV 10) MOD 2, 1 FROM "
         "seq_1_to_300");
    exec(main_db(),
         "INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) SELECT 1, "
         "CONCAT('q', seq), 3, NULL, 1, 1 FROM seq_1_to_3000");
    std::vector<QString> nomes;
    for (int i = 1; i <= kNomes; ++i) nomes.push_back(QString("p%1").arg(i, 4, 10, QChar('0')));
    Error error;
    const long long antes = leituras();
    const auto grupos = Impressao::grupos(main_db(), 1, nomes, false, error);
    const long long lidas = leituras() - antes - propria;
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(grupos.size(), 2u * kComTrabalhos + 1) << "two kinds of each printer with jobs, and any printer";
    EXPECT_LE(lidas, kNomes + 2 + 2 * (2 * kComTrabalhos + 1))
        << "index entries read to find the groups of " << kNomes << " printers";
    RecordProperty("1500 printers named", std::to_string(lidas) + " reads");
}

// Names the server compares equal (the column's collation ignores case and
// accents, and pads with spaces, so " " is "") find one group, kept once, so
// that a look reads each group's jobs once. A group kept twice would bring
// its first job twice and fill the look with it alone: the first look of a
// push, which asks two jobs, would leave the other group's job out, and
// with it the rest of the queue for that push.
TEST_F(FilaTest, NomesQueOServidorIgualaAchamOGrupoUmaVez) {
    const struct {
        const char* caso;
        std::vector<QString> impressoras;           // the print service's names
        QString primeira;                           // the printer of the first job
        lumo::core::v0::optional<QString> segunda;  // of the job after it
    } casos[] = {
        {"case, and a blank name beside any printer's \"\"", {"hp", "HP", " "}, "hp", QString("")},
        {"accents and case", {"Recepção", "recepcao"}, "RECEPCAO", {}},
        {"trailing spaces", {"hp", "hp  "}, "hp", {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        exec(main_db(), "DELETE FROM impressao");
        job(1, "primeira", Impressao::Autorizacao, c.primeira);
        job(1, "segunda", Impressao::Autorizacao, c.segunda);
        Error error;
        EXPECT_EQ(chaves(impressoes(1, c.impressoras, false, error, 2)).join(" ").toStdString(), "primeira segunda");
        EXPECT_FALSE(error) << describe(error);
    }
}

// The jobs a look found are locked by id, and those still as found come
// back in the order found: one deleted since is passed over; one changed
// since (moved in its queue, or to another printer) ends the list there,
// with the jobs after it left for a later look.
TEST_F(FilaTest, OsAchadosVoltamComoForamEncontrados) {
    for (int i = 0; i < 5; ++i) job(1, QString("i%1").arg(i), Impressao::Autorizacao, QString("hp"));
    const struct {
        const char* caso;
        const char* mudanca;  // on i1 or i2
        const char* esperado;
        bool mudou;
    } casos[] = {
        {"unchanged", "", "i0 i1 i2 i3 i4", false},
        {"deleted", "DELETE FROM impressao WHERE chave = 'i1'", "i0 i2 i3 i4", false},
        {"moved in its queue", "UPDATE impressao SET prioridade = 1 WHERE chave = 'i2'", "i0 i1", true},
        {"another printer", "UPDATE impressao SET impressora = 'outra' WHERE chave = 'i2'", "i0 i1", true},
        {"taken", "UPDATE impressao SET enviou = 2 WHERE chave = 'i2'", "i0 i1", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Error error;
        const auto achados = registro::pendentes(main_db(), Impressao::kFila, 1,
                                                 Impressao::grupos(main_db(), 1, {"hp"}, false, error),
                                                 Impressao::kLimitePendentes, {}, error);
        ASSERT_EQ(achados.size(), 5u);
        if (*c.mudanca) exec(main_db(), c.mudanca);
        bool mudou = false;
        QStringList lidos;
        for (const auto& j : Impressao::travar(main_db(), 1, achados, mudou, error)) lidos << j.chave();
        EXPECT_FALSE(error);
        EXPECT_EQ(lidos.join(" ").toStdString(), c.esperado);
        EXPECT_EQ(mudou, c.mudou);
        exec(main_db(), "DELETE FROM impressao");
        for (int i = 0; i < 5; ++i) job(1, QString("i%1").arg(i), Impressao::Autorizacao, QString("hp"));
    }
}

TEST_F(FilaTest, EmailCodigosAnexoEPendentes) {
    Error error;
    for (int tipo = 0; tipo <= 3; ++tipo) {
        auto e = email(1, QString("e%1").arg(tipo), static_cast<Email::TipoDocumento>(tipo), tipo != 1);
        EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(tipo_documento, ',', anexodanfe) FROM email WHERE id = " +
                                        QString::number(e.id())),
                  QString("%1,%2").arg(tipo + 1).arg(tipo != 1 ? 1 : 2));
        auto lido = Email::carregarPorId(main_db(), e.id(), error);
        ASSERT_TRUE(lido);
        EXPECT_EQ(lido->tipoDocumento(), tipo);
        EXPECT_EQ(lido->anexoDanfe(), tipo != 1);
        EXPECT_EQ(lido->destinatario(), "a@x.com; b@x.com");
    }
    exec(main_db(), "UPDATE email SET anexodanfe = 0 WHERE chave = 'e1'");
    EXPECT_TRUE(Email::carregarPorChave(main_db(), "e1", error)->anexoDanfe());

    auto r = tomar(emails(1, false, error));
    EXPECT_EQ(chaves(r), (QStringList{"e0", "e1", "e3"}));
    r = tomar(emails(1, true, error));
    EXPECT_EQ(chaves(r), QStringList{"e2"});
    EXPECT_TRUE(emails(1, true, error).empty());

    // Sent back to pending by the cancellation service.
    auto e0 = Email::carregarPorChave(main_db(), "e0", error).value();
    e0.setEnviado(false);
    ASSERT_TRUE(Email::persistir(main_db(), e0, error));
    EXPECT_EQ(chaves(emails(1, true, error)), QStringList{"e0"});

    exec(main_db(), "UPDATE email SET tipo_documento = 5 WHERE chave = 'e3'");
    EXPECT_FALSE(Email::carregarPorChave(main_db(), "e3", error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::invalid_value);
    EXPECT_FALSE(Email::carregarPorChave(main_db(), "' OR '1'='1", error));
    EXPECT_FALSE(error);
}

TEST_F(FilaTest, LinhaComCodigoInvalidoFicaForaDaEntregaEEhRegistrada) {
    tovra::test::start_memory_log();
    job(1, "boa", Impressao::Autorizacao);
    job(1, "ruim", Impressao::Autorizacao);
    email(1, "boa", Email::NFe);
    email(1, "ruim", Email::NFe);
    exec(main_db(), "UPDATE impressao SET tipo_documento = 9 WHERE chave = 'ruim'");
    exec(main_db(), "UPDATE email SET tipo_documento = 0 WHERE chave = 'ruim'");

    // The good jobs are handed out and marked; the bad rows are neither
    // returned nor marked, and each is reported.
    Error error;
    EXPECT_EQ(chaves(tomar(impressoes(1, {}, true, error))), QStringList{"boa"});
    EXPECT_FALSE(error);
    EXPECT_EQ(chaves(tomar(emails(1, true, error))), QStringList{"boa"});
    EXPECT_FALSE(error);
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(chave) FROM impressao WHERE enviou = 2"), "boa");
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(chave) FROM email WHERE enviado = 2"), "boa");

    std::vector<std::string> motivos;
    for (const auto& r : lumo::log::v0::memory_records()) {
        if (r.category != "tovra.database" || r.severity != lumo::log::v0::level::error) continue;
        for (const auto& [nome, valor] : r.arguments)
            if (nome == "driver_message") motivos.push_back(valor);
    }
    EXPECT_EQ(motivos, (std::vector<std::string>{"impressao.tipo_documento: valor armazenado inválido '9'",
                                                 "email.tipo_documento: valor armazenado inválido '0'"}));
    tovra::test::stop_memory_log();
}

TEST_F(FilaTest, EmailAtualizadoSemLinhaFalha) {
    auto e = email(1, "k", Email::NFe);
    exec(main_db(), "DELETE FROM email");
    e.setEnviado(false);
    Error error;
    EXPECT_FALSE(Email::persistir(main_db(), e, error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::row_not_found);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM email"), "0");
}

}  // namespace
