// The standby manager, its failure monitor and the standby configuration
// service, on real rows of the standby table.
#include <QDateTime>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "apoio.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/configurarstandby.h"
#include "app/variaveisambiente.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using lumo::erp::v0::estado;
using tovra::app::gerenciador_standby;
using tovra::app::servico_receita;
using monitor = gerenciador_standby::monitor_falhas;

// The one manager of the process: its failure series outlive a test, which is why tests that count
// failures call zerar first or use a state and service of their own.
gerenciador_standby& g() { return gerenciador_standby::instance(); }

// n watched calls of the state and service that all fail.
void falhar(estado uf, servico_receita servico, int n) {
    // Nothing is reported on the monitor: leaving its scope at the end of each turn without
    // registrar_sucesso is what counts as a failed call.
    for (int i = 0; i < n; ++i) monitor m(&g(), uf, servico);
}

// Ends any series left by an earlier test.
void zerar(estado uf, servico_receita servico) {
    monitor m(uf, servico);
    // The series are kept by the manager, so the monitor has to be attached to it for the success
    // to end one.
    m.set_gerenciador(&g());
    m.registrar_sucesso();
}

// The helpers read and write the standby table directly, so tests can prepare windows the manager
// would not create, such as one with a null end, and check rows without asking the manager.
class StandbyTest : public CompaniesTest {
protected:
    // Seconds from start to end of the company's window for a service code,
    // "<no row>" without a row.
    QString duracao(const TOVRA::App::Entidade::Empresa& e, int codigo) {
        // Only the length is read, so the expected value does not depend on when the test runs or
        // on which clock wrote the window.
        return linha(QString("SELECT TIMESTAMPDIFF(SECOND, data_inicio, data_fim) FROM standby WHERE idempresa = %1 "
                             "AND servico = %2")
                         .arg(e.id())
                         .arg(codigo));
    }
    // The filter goes into the statement as it stands; "TRUE" counts the whole table.
    QString contar(const QString& filtro) { return linha("SELECT COUNT(*) FROM standby WHERE " + filtro); }
    // The window of a company and service code, in SQL expressions.
    void janela(const TOVRA::App::Entidade::Empresa& e, int codigo, const QString& inicio, const QString& fim) {
        // Both texts are pasted as SQL, which lets a test pass NULL or NOW(); a literal date must
        // bring its own quotes. A second call for the same company and service moves the existing
        // row.
        exec(main_db(), QString("INSERT INTO standby (idempresa, servico, data_inicio, data_fim) VALUES (%1, %2, %3, %4) "
                                "ON DUPLICATE KEY UPDATE data_inicio = %3, data_fim = %4")
                            .arg(e.id())
                            .arg(codigo)
                            .arg(inicio, fim));
    }
};

TEST_F(StandbyTest, CodigosENomesDosServicos) {
    // The codes skip 5, so a code cannot be worked out from the position in the list.
    const std::vector<std::pair<std::uint32_t, std::string>> esperado = {
        {1, "SP-autorizacao"},    {2, "SP-consulta_cadastro"},   {3, "SP-consulta_protocolo"}, {4, "SP-inutilizacao"},
        {6, "SP-recepcao_evento"}, {7, "SP-retorno_autorizacao"}, {8, "SP-status"},
    };
    // Checked before the loop, which uses one index for both lists.
    ASSERT_EQ(std::size(tovra::app::servicos_receita), esperado.size());
    for (std::size_t i = 0; i < esperado.size(); ++i) {
        const auto servico = tovra::app::servicos_receita[i];
        // The enumerator is the position and the code is a separate number: recepcao_evento is at
        // position 4 and has code 6.
        EXPECT_EQ(static_cast<std::size_t>(servico), i);
        EXPECT_EQ(gerenciador_standby::codigo_servico(servico), esperado[i].first);
        EXPECT_EQ(monitor(estado::SP, servico).nome_servico(), esperado[i].second);
    }
    EXPECT_EQ(monitor(estado::TO, servico_receita::status).nome_servico(), "TO-status");
}

TEST_F(StandbyTest, EmStandbySoDentroDeUmaJanelaCompleta) {
    const auto e = cadastrar("11222333000181");
    struct Caso {
        const char* caso;
        const char* inicio;  // nullptr = no row
        const char* fim;
        bool esperado;
    };
    // A window counts only with both ends set and the present moment between them. NOW() has whole
    // seconds, so a window that starts now has already begun when the check runs.
    const std::vector<Caso> casos = {
        {"sem linha", nullptr, nullptr, false},
        {"início nulo", "NULL", "NOW() + INTERVAL 1 HOUR", false},
        {"fim nulo", "NOW() - INTERVAL 1 HOUR", "NULL", false},
        {"dentro", "NOW() - INTERVAL 1 HOUR", "NOW() + INTERVAL 1 HOUR", true},
        {"começa agora", "NOW()", "NOW() + INTERVAL 1 HOUR", true},
        {"já terminou", "NOW() - INTERVAL 2 HOUR", "NOW() - INTERVAL 1 HOUR", false},
        {"ainda não começou", "NOW() + INTERVAL 1 HOUR", "NOW() + INTERVAL 2 HOUR", false},
        {"fim antes do início", "NOW() - INTERVAL 1 HOUR", "NOW() - INTERVAL 2 HOUR", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        exec(main_db(), "DELETE FROM standby");
        // A null pointer leaves the table empty, while the text "NULL" writes a row whose date is
        // NULL; the two are different cases.
        if (c.inicio) janela(e, 1, c.inicio, c.fim);
        EXPECT_EQ(g().esta_em_standby(e, servico_receita::autorizacao), c.esperado);
        // Another service's window never counts.
        EXPECT_FALSE(g().esta_em_standby(e, servico_receita::inutilizacao));
    }
}

TEST_F(StandbyTest, HabilitarDuasVezesMoveAMesmaLinha) {
    const auto e = cadastrar("11222333000181");
    stack s;
    // A plain number is a duration in milliseconds, so this is 60 seconds; the next call passes a
    // chrono duration instead.
    g().habilitar_standby(e, servico_receita::inutilizacao, 60000, s);
    g().habilitar_standby(e, servico_receita::inutilizacao, std::chrono::minutes(2), s);
    EXPECT_TRUE(s.has_succeeded());
    EXPECT_EQ(contar("TRUE"), "1");
    // The second call replaces the length: 120 seconds, neither the 60 of the first call nor the
    // 180 of both added.
    EXPECT_EQ(duracao(e, 4), "120");
    // One second is allowed for the time between the write and this query.
    EXPECT_EQ(linha("SELECT TIMESTAMPDIFF(SECOND, data_inicio, NOW()) <= 1 FROM standby"), "1");
    EXPECT_TRUE(g().esta_em_standby(e, servico_receita::inutilizacao));
    EXPECT_FALSE(g().esta_em_standby(e, servico_receita::autorizacao));
}

TEST_F(StandbyTest, JanelasAbertasAoMesmoTempoDeixamUmaLinhaSemFalha) {
    const auto e = cadastrar("11222333000181");
    for (int rodada = 0; rodada < 20; ++rodada) {
        // Each round starts without a row, so the 16 calls compete to create the first one and not
        // merely to update it.
        exec(main_db(), "DELETE FROM standby");
        // Each thread has a stack of its own, and the vector never grows after this, so the
        // references the threads hold stay valid.
        std::vector<stack> pilhas(16);
        std::vector<std::thread> threads;
        for (auto& p : pilhas)
            threads.emplace_back([&e, &p] { g().habilitar_standby(e, servico_receita::autorizacao, 60000, p); });
        // All threads must have ended before their stacks are read.
        for (auto& t : threads) t.join();
        for (const auto& p : pilhas) EXPECT_TRUE(p.has_succeeded()) << ::testing::PrintToString(itens(p));
        EXPECT_EQ(contar("TRUE"), "1");
    }
}

TEST_F(StandbyTest, FimAlemDoQueOBancoGuardaEhLimitado) {
    const auto e = cadastrar("11222333000181");
    // The first value overflows 64 bits once added to the current time in milliseconds. The second
    // does not, but 3e14 ms is about 9500 years, which puts the end past the year 9999, the last
    // that a MySQL DATETIME holds.
    for (std::int64_t duracao : {std::numeric_limits<std::int64_t>::max(), std::int64_t{300000} * 1000000000}) {
        stack s;
        g().habilitar_standby(e, servico_receita::autorizacao, duracao, s);
        EXPECT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
        EXPECT_EQ(linha("SELECT CAST(data_fim AS CHAR) FROM standby WHERE servico = 1"), "9999-12-31 23:59:59");
        EXPECT_TRUE(g().esta_em_standby(e, servico_receita::autorizacao));
    }
}

TEST_F(StandbyTest, FalhaDeEscritaSubstituiAPilha) {
    const auto e = cadastrar("11222333000181");
    for (const char* evento : {"INSERT", "UPDATE"}) {
        SCOPED_TRACE(evento);
        // With an empty table the INSERT is what fails. To reach a failing UPDATE the row must
        // already exist, and its null dates make sure no window is open if the write is refused.
        if (QString(evento) == "UPDATE") janela(e, 1, "NULL", "NULL");
        FalhaNaTabela falha(main_db(), "standby", evento);
        stack s;
        // An item from before the call, which must be gone afterwards: the failure replaces the
        // content of the stack and is not added to it.
        s.push_item(lumo::core::v0::converter_result_category::instance(), 1);
        g().habilitar_standby(e, servico_receita::autorizacao, 60000, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_FALSE(argumento(s, "tovra_sql_driver_message").empty());
        EXPECT_FALSE(g().esta_em_standby(e, servico_receita::autorizacao));
    }
    // A failed write is reported through the stack alone; the manager logs nothing, which leaves
    // the logging to the caller.
    EXPECT_TRUE(registros("tovra.gerenciadorstandby").empty());
}

TEST_F(StandbyTest, FalhaDeLeituraDaFalsoERegistra) {
    const auto e = cadastrar("11222333000181");
    // The window is open, so the right answer would be true; a false can only come from the failed
    // read.
    janela(e, 1, "NOW() - INTERVAL 1 HOUR", "NOW() + INTERVAL 1 HOUR");
    // Starts as true so that the false checked below must have been assigned by the call.
    bool resposta = true;
    sem_banco([&] { resposta = g().esta_em_standby(e, servico_receita::autorizacao); });
    EXPECT_FALSE(resposta);
    const auto r = registros("tovra.gerenciadorstandby");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].severity, lumo::log::v0::level::error);
    EXPECT_EQ(r[0].text, "Falha ao carregar informações de stand by");
    EXPECT_EQ(valor(r[0], "cnpj"), "11222333000181");
}

TEST_F(StandbyTest, QuintaFalhaSeguidaAbreStandbyDaUfERenova) {
    zerar(estado::SP, servico_receita::autorizacao);
    const auto a = cadastrar("11222333000181", "SP");
    // The state is stored in lower case here and the company must still be found as one of SP.
    const auto b = cadastrar("12345678000195", "sp");
    const auto c = cadastrar("45709812000149", "RJ");
    // A two-hour window of another service, there to show that the state-wide standby changes only
    // the rows of the service that failed.
    janela(a, 3, "NOW() - INTERVAL 1 HOUR", "NOW() + INTERVAL 1 HOUR");

    // Four failures stay below the limit of five: no row and no log record yet.
    falhar(estado::SP, servico_receita::autorizacao, 4);
    EXPECT_EQ(contar("servico = 1"), "0");
    EXPECT_TRUE(registros("tovra.gerenciadorstandby").empty());

    falhar(estado::SP, servico_receita::autorizacao, 1);
    // The fifth failure opens 600 seconds for both companies of SP, and none for the one of RJ.
    EXPECT_EQ(duracao(a, 1), "600");
    EXPECT_EQ(duracao(b, 1), "600");
    EXPECT_EQ(contar(QString("idempresa = %1").arg(c.id())), "0");
    EXPECT_EQ(duracao(a, 3), "7200");  // the other service's window is untouched
    EXPECT_TRUE(g().esta_em_standby(a, servico_receita::autorizacao));
    EXPECT_TRUE(g().esta_em_standby(b, servico_receita::autorizacao));
    EXPECT_FALSE(g().esta_em_standby(c, servico_receita::autorizacao));
    const auto r = registros("tovra.gerenciadorstandby");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].severity, lumo::log::v0::level::information);
    EXPECT_EQ(r[0].text, "Habilitando standby para todas as empresas da UF SP devido à quantidade de falhas sucessivas");
    EXPECT_EQ(valor(r[0], "servico_receita"), "SP-autorizacao");

    // A sixth failure without a success in between opens the window again at once.
    exec(main_db(), "UPDATE standby SET data_inicio = NOW() - INTERVAL 2 HOUR, data_fim = NOW() - INTERVAL 1 HOUR");
    // The window was moved into the past above, so being in standby again proves that this failure
    // wrote a new one.
    falhar(estado::SP, servico_receita::autorizacao, 1);
    EXPECT_TRUE(g().esta_em_standby(a, servico_receita::autorizacao));

    // One success ends the series: four more failures open nothing.
    exec(main_db(), "UPDATE standby SET data_inicio = NOW() - INTERVAL 2 HOUR, data_fim = NOW() - INTERVAL 1 HOUR");
    {
        monitor m(&g(), estado::SP, servico_receita::autorizacao);
        m.registrar_sucesso();
    }
    // After the success the count restarts, so these four reach 4 and not 10.
    falhar(estado::SP, servico_receita::autorizacao, 4);
    EXPECT_FALSE(g().esta_em_standby(a, servico_receita::autorizacao));
    EXPECT_FALSE(g().esta_em_standby(b, servico_receita::autorizacao));
}

// A state-wide standby that cannot be written is neither logged as an error
// nor reported; the series keeps its count, so the next failure tries again.
TEST_F(StandbyTest, StandbyDaUfQueFalhaEhTentadoDeNovoNaProximaFalha) {
    const auto e = cadastrar("11222333000181", "PR");
    for (const char* evento : {"INSERT", "UPDATE"}) {
        SCOPED_TRACE(evento);
        exec(main_db(), "DELETE FROM standby");
        lumo::log::v0::clear_memory_records();
        // Without this the second pass would go on from the six failures of the first, and its
        // first failure would already try to open a standby.
        zerar(estado::PR, servico_receita::consulta_protocolo);
        falhar(estado::PR, servico_receita::consulta_protocolo, 4);
        {
            // The fault lives only in this block: it covers the fifth failure, the first that
            // tries to write, and is gone before the sixth.
            FalhaNaTabela falha(main_db(), "standby", evento);
            falhar(estado::PR, servico_receita::consulta_protocolo, 1);
        }
        // A failed UPDATE leaves the inserted row without dates: no standby.
        EXPECT_EQ(contar("data_inicio IS NOT NULL"), "0");
        EXPECT_FALSE(g().esta_em_standby(e, servico_receita::consulta_protocolo));
        EXPECT_TRUE(textos("tovra.gerenciadorstandby", lumo::log::v0::level::error).empty());

        falhar(estado::PR, servico_receita::consulta_protocolo, 1);
        EXPECT_EQ(duracao(e, 3), "600");
        EXPECT_TRUE(g().esta_em_standby(e, servico_receita::consulta_protocolo));
        // One record for each attempt, the refused one included: the message announces the standby
        // and does not confirm that it was written.
        EXPECT_EQ(textos("tovra.gerenciadorstandby", lumo::log::v0::level::information).size(), 2u);
    }
}

TEST_F(StandbyTest, SeriesContadasPorUfEServico) {
    const auto sp = cadastrar("11222333000181", "SP");
    const auto rj = cadastrar("45709812000149", "RJ");
    // Three series of four failures each. A count kept by state alone would reach 8 for SP, and
    // one kept by service alone 8 for consulta_protocolo; either would have opened a window.
    for (auto [uf, servico] : {std::pair{estado::SP, servico_receita::consulta_protocolo},
                               std::pair{estado::RJ, servico_receita::consulta_protocolo},
                               std::pair{estado::SP, servico_receita::inutilizacao}}) {
        zerar(uf, servico);
        falhar(uf, servico, 4);
    }
    EXPECT_EQ(contar("TRUE"), "0");
    // The fifth failure of this one series; the other two remain at four.
    falhar(estado::RJ, servico_receita::consulta_protocolo, 1);
    EXPECT_TRUE(g().esta_em_standby(rj, servico_receita::consulta_protocolo));
    EXPECT_FALSE(g().esta_em_standby(sp, servico_receita::consulta_protocolo));
    EXPECT_FALSE(g().esta_em_standby(rj, servico_receita::inutilizacao));
}

TEST_F(StandbyTest, MonitorNaoAnexadoOuBemSucedidoNaoConta) {
    cadastrar("11222333000181", "MG");
    zerar(estado::MG, servico_receita::autorizacao);
    // Ten is twice the limit, yet a monitor without a manager has nowhere to count its failure.
    for (int i = 0; i < 10; ++i) monitor m(estado::MG, servico_receita::autorizacao);
    for (int i = 0; i < 10; ++i) {
        monitor m(estado::MG, servico_receita::autorizacao);
        // Attached this time, so it is the recorded success that keeps these from counting.
        m.set_gerenciador(&g());
        m.registrar_sucesso();
    }
    EXPECT_EQ(contar("TRUE"), "0");
    EXPECT_TRUE(registros("tovra.gerenciadorstandby").empty());
}

TEST_F(StandbyTest, DuracaoDoStandbyDaUfVemDoAmbiente) {
    const auto e = cadastrar("11222333000181", "BA");
    zerar(estado::BA, servico_receita::status);
    ::setenv("TOVRA_DURACAO_STANDBY_POR_TIMEOUT", "2m", 1);
    // The setting is taken from the environment by this call, so it has to run after setenv and
    // before the failures.
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    falhar(estado::BA, servico_receita::status, 5);
    ::unsetenv("TOVRA_DURACAO_STANDBY_POR_TIMEOUT");
    // Loaded again without the variable, so that the two minutes do not stay in force for the
    // tests that follow.
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    EXPECT_EQ(duracao(e, 8), "120");
}

// Sets the process's time zone while it lives (a POSIX TZ text, no zone
// files needed) and puts the previous one back.
class FusoDoProcesso {
public:
    explicit FusoDoProcesso(const char* tz) {
        // Copied into a string because setenv may invalidate the pointer that getenv returned.
        if (const char* antes = std::getenv("TZ")) antes_ = antes;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~FusoDoProcesso() {
        if (antes_)
            ::setenv("TZ", antes_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set. That differs from a TZ set to an empty text, so the destructor
    // removes the variable in the one case and writes it back in the other.
    std::optional<std::string> antes_;
};

// The windows are wall-clock readings of the daemon's own host, whatever
// clock the database keeps: with the daemon five hours away from the
// database's clock, what is written and what is compared are the daemon's
// local times.
TEST_F(StandbyTest, JanelasNoHorarioLocalDoDaemon) {
    const auto e = cadastrar("11222333000181", "AM");
    // Minutes of the database's clock ahead of UTC; the daemon goes five hours away from it.
    const int banco = linha("SELECT TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), NOW())").toInt();
    const bool oeste = banco >= 0;
    // A POSIX TZ text counts hours west of Greenwich as positive: "<-05>5" is UTC-5. With the
    // database on UTC, banco is 0 and local becomes -300.
    FusoDoProcesso fuso(oeste ? "<-05>5" : "<+05>-5");
    const int local = QDateTime::currentDateTime().offsetFromUtc() / 60;
    ASSERT_EQ(local, banco + (oeste ? -300 : 300)) << "time zone not applied";
    const QString formato = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    // The column is read as text and parsed without a zone, so Qt takes it as local time in the
    // zone set above, the same reading the daemon is expected to use.
    auto data_inicio = [&](int codigo) {
        return QDateTime::fromString(
            linha(QString("SELECT CAST(data_inicio AS CHAR) FROM standby WHERE idempresa = %1 AND servico = %2")
                      .arg(e.id())
                      .arg(codigo)),
            formato);
    };
    auto perto_de_agora = [](const QDateTime& t) {
        // A start written from the database's clock would be some 18000 seconds off, before or
        // after now depending on the direction, and fails one of the two bounds.
        const qint64 s = t.secsTo(QDateTime::currentDateTime());
        return t.isValid() && s >= 0 && s < 600;  // far less than the five hours apart
    };

    // Written: one company's window, and a state-wide one.
    stack s;
    g().habilitar_standby(e, servico_receita::autorizacao, 3600000, s);
    ASSERT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
    EXPECT_TRUE(perto_de_agora(data_inicio(1))) << data_inicio(1).toString(formato).toStdString();
    EXPECT_TRUE(g().esta_em_standby(e, servico_receita::autorizacao));
    zerar(estado::AM, servico_receita::consulta_protocolo);
    // Five failures, so that the state-wide write is checked too and not only the one for a single
    // company.
    falhar(estado::AM, servico_receita::consulta_protocolo, 5);
    EXPECT_TRUE(perto_de_agora(data_inicio(3))) << data_inicio(3).toString(formato).toStdString();
    EXPECT_TRUE(g().esta_em_standby(e, servico_receita::consulta_protocolo));

    // Read: a window around the daemon's now counts, one around the database's now does not.
    const QDateTime agora = QDateTime::currentDateTime();
    // janela pastes its arguments as SQL, hence the quotes around the literal dates.
    janela(e, 4, "'" + agora.addSecs(-120).toString(formato) + "'", "'" + agora.addSecs(120).toString(formato) + "'");
    EXPECT_TRUE(g().esta_em_standby(e, servico_receita::inutilizacao));
    // Two minutes either side of the database's now is hours away from the daemon's now, so the
    // window is closed for the daemon.
    janela(e, 4, "NOW() - INTERVAL 2 MINUTE", "NOW() + INTERVAL 2 MINUTE");
    EXPECT_FALSE(g().esta_em_standby(e, servico_receita::inutilizacao));
}

// configurar_standby: every service of one company for a number of minutes.
class ConfigurarStandbyTest : public StandbyTest {
protected:
    // Returns the stack of the call, new each time, so its items come from that call alone.
    stack configurar(const std::string& cnpj, std::uint32_t minutos) {
        stack s;
        tovra::app::servico::configurar_standby({cnpj_de(cnpj), minutos}, s);
        return s;
    }
};

TEST_F(ConfigurarStandbyTest, AbreOsSeteServicosEAtualizaOQueExiste) {
    const auto e = cadastrar("11222333000181");
    // Service 3 starts with a window already over. Its row must be updated in place, which the
    // total of 7 and the length of 1800 seconds (30 minutes) show.
    janela(e, 3, "NOW() - INTERVAL 9 HOUR", "NOW() - INTERVAL 8 HOUR");
    const auto s = configurar("11222333000181", 30);
    EXPECT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
    EXPECT_EQ(contar("TRUE"), "7");
    for (int codigo : {1, 2, 3, 4, 6, 7, 8}) EXPECT_EQ(duracao(e, codigo), "1800") << codigo;
    for (auto servico : tovra::app::servicos_receita) EXPECT_TRUE(g().esta_em_standby(e, servico));
    EXPECT_EQ(textos("tovra.servico.configurarstandby", lumo::log::v0::level::information),
              std::vector<std::string>{"Serviço finalizado com sucesso 11222333000181"});

    // Zero minutes ends every window.
    EXPECT_TRUE(configurar("11222333000181", 0).has_succeeded());
    // The rows stay: a window ends because its end is no longer ahead, not because its row is
    // deleted.
    EXPECT_EQ(contar("TRUE"), "7");
    for (auto servico : tovra::app::servicos_receita) EXPECT_FALSE(g().esta_em_standby(e, servico));
}

TEST_F(ConfigurarStandbyTest, MaiorQuantidadeDeMinutosNaoEstoura) {
    const auto e = cadastrar("11222333000181");
    // 4294967295 minutes are about 8166 years, which ends past the year 9999 and is cut to the
    // last date the column holds. In milliseconds the duration no longer fits in 32 bits.
    EXPECT_TRUE(configurar("11222333000181", std::numeric_limits<std::uint32_t>::max()).has_succeeded());
    EXPECT_EQ(contar("data_fim = '9999-12-31 23:59:59'"), "7");
    EXPECT_TRUE(g().esta_em_standby(e, servico_receita::status));
}

TEST_F(ConfigurarStandbyTest, Falhas) {
    cadastrar("11222333000181");

    // A valid CNPJ that was never registered: the service reports this with a category of its own,
    // unlike the database failure further down, and writes no row.
    auto s = configurar("12345678000195", 30);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:1"});
    EXPECT_EQ(argumento(s, "cnpj"), "12345678000195");
    EXPECT_EQ(textos("tovra.servico.configurarstandby", lumo::log::v0::level::error),
              std::vector<std::string>{"Empresa 12345678000195 não possui cadastro no servidor"});
    EXPECT_EQ(contar("TRUE"), "0");

    // The log checks compare the whole list of error records, so those of the previous case must
    // go first.
    lumo::log::v0::clear_memory_records();
    sem_banco([&] { s = configurar("11222333000181", 30); });
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
    EXPECT_EQ(textos("tovra.servico.configurarstandby", lumo::log::v0::level::error),
              std::vector<std::string>{"Erro ao carregar dados da empresa 11222333000181"});

    // A failed write stops the loop; the services before it keep their windows.
    lumo::log::v0::clear_memory_records();
    {
        // Refuses only the row of service 4, so the loop has written 1, 2 and 3 when it fails.
        FalhaNaTabela falha(main_db(), "standby", "INSERT", "NEW.servico = 4");
        s = configurar("11222333000181", 30);
    }
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
    EXPECT_EQ(textos("tovra.servico.configurarstandby", lumo::log::v0::level::error),
              std::vector<std::string>{"Falha ao habilitar stand by da empresa 11222333000181"});
    // The list shows both rules at once: the first three rows are not undone, and 6, 7 and 8 were
    // not attempted after the failure.
    EXPECT_EQ(linha("SELECT GROUP_CONCAT(servico ORDER BY servico) FROM standby"), "1,2,3");
}

}  // namespace
}  // namespace tovra::test::companies
