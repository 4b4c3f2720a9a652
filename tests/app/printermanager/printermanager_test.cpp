// The print-service manager with a real Brisel server on loopback, real
// print-service clients and the test database: what a push carries, what
// is marked sent, and what becomes pending again.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <QUrl>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <lumo/log/v0/log.h>
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "amostras.h"
#include "app/brisel/server.h"
#include "app/database.h"
#include "app/printermanager/printermanager.h"
#include "support/memorylog.h"
#include "support/database.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using tovra::app::printer_manager;

// A valid CNPJ from its first twelve digits.
std::string cnpj_de(const std::string& base) {
    static const int pesos[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    std::string s = base;
    for (int digito = 0; digito < 2; ++digito) {
        int soma = 0;
        for (std::size_t i = 0; i < s.size(); ++i) soma += (s[i] - '0') * pesos[i + (digito == 0 ? 1 : 0)];
        const int resto = soma % 11;
        s += char('0' + (resto < 2 ? 0 : 11 - resto));
    }
    return s;
}

tovra::core::cnpj cnpj(const std::string& texto) {
    tovra::core::cnpj c;
    EXPECT_TRUE(c.set_cnpj(std::string_view(texto))) << texto;
    return c;
}

const std::string A = "11222333000181";
const std::string B = cnpj_de("222333444000");
const std::string C = cnpj_de("333444555000");
const std::string X = cnpj_de("999888777000");  // never registered as a company

std::string chave(int n) { return QString("3526121122233300018155001%1").arg(n, 19, 10, QChar('0')).toStdString(); }

class PrinterManagerTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        tovra::test::start_memory_log();

        for (int i = 0; i < 2; ++i) io_.emplace_back([this] { contexto_.run(); });
        servidor_ = std::make_unique<TOVRA::App::Brisel::Server>(contexto_, 0);
        ASSERT_TRUE(servidor_->start());
        auto& m = printer_manager::instance();
        m.set_intervalo(std::chrono::milliseconds(150));
        m.set_espera_push(std::chrono::seconds(5));
        m.set_limite_push(TOVRA::Network::Brisel::kMaxRequestPayload);
        gerenciador_ = std::thread([&m] { m.executar(); });
        ASSERT_TRUE(m.aguardar_execucao(std::chrono::seconds(5)));
        exec(main_db(), "INSERT INTO grupo (id, codigo, nome) VALUES (1, 1, 'g')");
    }

    void TearDown() override {
        printer_manager::instance().parar();
        if (gerenciador_.joinable()) gerenciador_.join();
        clientes_.clear();
        servidor_->stop();
        trabalho_.reset();
        for (auto& t : io_) t.join();
        lumo::log::v0::finalize();
    }

    // ---- data ----
    int empresa(const std::string& c) {
        exec(main_db(), QString("INSERT INTO empresa (idgrupo, cnpj, razao_social, uf, data_alteracao) VALUES "
                                "(1, '%1', 'Empresa', 'SP', '2026-12-01 10:20:30')").arg(QString::fromStdString(c)));
        const int id = scalar(main_db(), "SELECT MAX(id) FROM empresa").toInt();
        exec(main_db(), QString("INSERT INTO configuracao (idempresa, modo_emissao, versao_documento, ambiente) "
                                "VALUES (%1, 1, 2, 2)").arg(id));
        return id;
    }
    // situacao: stored code (4 authorized, 7 cancelled; 8 pending: issued in
    // FS-DA, tpEmis 5, and not sent yet, so without an authorization).
    void documento(int idempresa, int n, int situacao = 4, int modelo = 55) {
        documento(idempresa, n, chave(n), situacao, modelo);
    }
    void documento(int idempresa, int n, const std::string& k, int situacao, int modelo = 55) {
        const bool pendente = situacao == 8;
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao, "
                                "data_autorizacao, protocolo_autorizacao) VALUES (%1, %2, 1, %3, 7, %4, %5, '%6', "
                                "'2026-12-12 09:08:07', %7)")
                            .arg(idempresa)
                            .arg(modelo)
                            .arg(n)
                            .arg(pendente ? 5 : 1)
                            .arg(situacao)
                            .arg(QString::fromStdString(k))
                            .arg(pendente ? "NULL, NULL" : "'2026-12-12 09:10:11', '135260000000123'"));
    }
    // The document's row of stored XMLs: each column given with its text.
    void xmls(const std::string& k, const std::vector<std::pair<QString, std::string>>& colunas) {
        QStringList nomes, marcas;
        for (const auto& [coluna, xml] : colunas) {
            nomes << coluna;
            marcas << ":" + coluna;
        }
        TOVRA::Sql::Error erro;
        auto insercao = xml_db().prepareStatement(
            QString("INSERT INTO doce_xml (chave, %1) VALUES (:chave, %2)").arg(nomes.join(", "), marcas.join(", ")),
            erro);
        insercao.bindValue("chave", QString::fromStdString(k), erro);
        for (const auto& [coluna, xml] : colunas)
            insercao.bindValue(coluna, std::vector<std::uint8_t>(xml.begin(), xml.end()), erro);
        insercao.execute(erro);
        ASSERT_FALSE(erro) << describe(erro);
    }
    // tipo: stored code (1 authorized, 2 correction letter, 3 FS-DA).
    void impressao(int idempresa, int n, int tipo, const char* impressora = nullptr, int copias = 1) {
        impressao(idempresa, chave(n), tipo, impressora, copias);
    }
    void impressao(int idempresa, const std::string& k, int tipo, const char* impressora = nullptr, int copias = 1) {
        exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, "
                                "copias) VALUES (%1, '%2', 3, %3, %4, %5)")
                            .arg(idempresa).arg(QString::fromStdString(k))
                            .arg(impressora ? QString("'%1'").arg(impressora) : QString("NULL")).arg(tipo).arg(copias));
    }
    // tipo: stored code (1 NF-e, 2 correction letter, 3 FS-DA, 4 NFC-e);
    // anexo: stored code (1 attach the DANFE, 2 do not).
    void email(int idempresa, int n, int tipo, int anexo = 2) { email(idempresa, chave(n), tipo, anexo); }
    void email(int idempresa, const std::string& k, int tipo, int anexo = 2) {
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) VALUES (%1, '%2', 'a@b.c', '', 'x@y.z', %3, 5, %4)")
                            .arg(idempresa).arg(QString::fromStdString(k)).arg(anexo).arg(tipo));
    }
    int pendentes(const char* tabela) {
        const QString coluna = QString(tabela) == "email" ? "enviado" : "enviou";
        return scalar(main_db(), QString("SELECT COUNT(*) FROM %1 WHERE %2 = 0").arg(tabela, coluna)).toInt();
    }
    // The manager logs the end of a cycle just before it commits: the count
    // is read again until it is the expected one or ten seconds have passed.
    int pendentes_quando(const char* tabela, int esperado) {
        int n = pendentes(tabela);
        for (int i = 0; i < 500 && n != esperado; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = pendentes(tabela);
        }
        return n;
    }

    // Ends every connection to the main database but the test's own: the
    // manager's next statement fails.
    void derrubar_conexoes_do_banco() {
        const QString nome = tovra::test::DatabasePair::instance().main_name();
        TOVRA::Sql::Error erro;
        auto ids = main_db().executeQuery(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + nome + "' AND ID <> CONNECTION_ID()", erro);
        ASSERT_FALSE(erro) << describe(erro);
        QStringList conexoes;
        while (ids.fetch(erro)) conexoes << ids.record().value(std::uint64_t(0)).toString();
        int mortas = 0;
        for (const QString& id : conexoes) {
            main_db().executeQuery("KILL " + id, erro);
            mortas += !erro;
        }
        ASSERT_GE(mortas, 1);
    }

    // ---- print services ----
    // The print service goes away with a reset, so that the next push fails;
    // waits until the manager has let the connection go.
    static void derrubar(Client& c) {
        c.socket().set_option(asio::socket_base::linger(true, 0));
        c.close();
        for (int i = 0; i < 250 && printer_manager::instance().conexoes() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(printer_manager::instance().conexoes(), 0u);
    }
    Client& registrar(std::vector<std::string> cnpjs, std::vector<QString> impressoras = {"hp"},
                      std::uint32_t versao = 17, bool impressoes = true, bool emails = true,
                      std::unique_ptr<Client> cliente = nullptr) {
        clientes_.push_back(cliente ? std::move(cliente) : std::make_unique<Client>());
        Client& c = *clientes_.back();
        EXPECT_FALSE(c.connect("127.0.0.1", servidor_->port()));
        EXPECT_FALSE(c.handshake(versao));
        msg::RequisicaoConectarPrintService r;
        for (const auto& t : cnpjs) r.cnpjs.push_back(cnpj(t));
        r.impressoras = std::move(impressoras);
        r.receberImpressoes = impressoes;
        r.receberEmails = emails;
        EXPECT_FALSE(c.send(std::move(r)));
        c.setTimeout(std::chrono::seconds(10));
        return c;
    }
    // A print service whose socket's receive buffer is small (1 KiB unless
    // told): its system acknowledges little more of a push than it has read.
    Client& registrar_buffer_pequeno(std::vector<std::string> cnpjs, int buffer = 1024) {
        auto c = std::make_unique<Client>();
        asio::error_code ec;
        c->socket().open(asio::ip::tcp::v4(), ec);
        if (!ec) c->socket().set_option(asio::socket_base::receive_buffer_size(buffer), ec);
        EXPECT_FALSE(ec) << ec.message();
        return registrar(std::move(cnpjs), {"hp"}, 17, true, true, std::move(c));
    }
    // Waits until the print service's system holds bytes of a push it has
    // not read: a push is under way.
    static bool push_chegando(Client& c) {
        int chegados = 0;
        for (int i = 0; i < 3000 && chegados == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::ioctl(c.socket().native_handle(), FIONREAD, &chegados) != 0) chegados = 0;
        }
        return chegados > 0;
    }
    // The number of the newest statement the manager's connection to the
    // main database has started: the server numbers every statement it
    // runs, and each connection shows the number of its last (the manager
    // runs in this process, and only its connections to that database are
    // not the test's).
    QString ultima_instrucao_do_gerenciador() {
        return scalar(main_db(), "SELECT IFNULL(MAX(QUERY_ID), 0) FROM information_schema.PROCESSLIST WHERE DB = '" +
                                     tovra::test::DatabasePair::instance().main_name() + "' AND ID <> CONNECTION_ID()");
    }
    // Waits until the print service's system holds bytes of a push, for as
    // long as the manager builds it: each statement the manager starts
    // gives it `silencio` more. False once it has started none for that
    // long and nothing has come: the build stalled.
    bool push_chegando_enquanto_monta(Client& c, std::chrono::milliseconds silencio) {
        using Clock = std::chrono::steady_clock;
        QString ultima = ultima_instrucao_do_gerenciador();
        auto desde = Clock::now();
        for (;;) {
            pollfd p{c.socket().native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
            const QString agora = ultima_instrucao_do_gerenciador();
            if (agora != ultima) {
                ultima = agora;
                desde = Clock::now();
            } else if (Clock::now() - desde >= silencio) {
                return false;
            }
        }
    }
    // Pending e-mail jobs of the company for the document of chave(n), each
    // to its own address ("<i>@b.c") and with a cc of `bytes` bytes.
    void emails_grandes(int idempresa, int n, int quantos, int bytes) {
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) SELECT %1, '%2', CONCAT(seq, '@b.c'), REPEAT('c', %3), '', 2, 5, 4 "
                                "FROM seq_1_to_%4")
                            .arg(idempresa)
                            .arg(QString::fromStdString(chave(n)))
                            .arg(bytes)
                            .arg(quantos));
    }
    // A print service with a 4 KiB receive buffer that reads its pushes at
    // taxa() bytes a second (0: as fast as they come) and registers again
    // whenever its connection ends, until pronto() or `limite`. Each whole
    // push read goes to ao_ler with the size of its frame.
    struct Leitura {
        int conexoes = 0;
        int cortadas = 0;  // connections that ended under it: pushes given up
    };
    Leitura ler_devagar(
        const std::function<std::size_t()>& taxa, const std::function<bool()>& pronto,
        std::chrono::steady_clock::time_point limite,
        const std::function<void(const msg::RespostaConectarPrintServiceConcluido&, std::size_t)>& ao_ler) {
        using Clock = std::chrono::steady_clock;
        Leitura r;
        while (!pronto() && Clock::now() < limite && !HasFatalFailure()) {
            Client& c = registrar_buffer_pequeno({A}, 4096);
            ++r.conexoes;
            const int fd = c.socket().native_handle();
            std::vector<std::uint8_t> dados;
            auto permitido = Clock::now(), olhou = Clock::now();
            for (;;) {
                // Looks now and then whether it is done (empty pushes keep
                // coming then).
                std::this_thread::sleep_until(permitido);
                const auto agora = Clock::now();
                if (agora - olhou >= std::chrono::milliseconds(200)) {
                    olhou = agora;
                    if (pronto() || agora >= limite) break;
                }
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) == 0) continue;
                std::uint8_t bloco[4096];
                const ssize_t n = ::recv(fd, bloco, sizeof bloco, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ++r.cortadas;
                    break;
                }
                // The next read comes when this one's bytes have taken
                // their time at the rate: a read that woke late (a loaded
                // machine) makes up for up to 200 ms, one that waited for
                // a push gets no credit for it.
                if (const std::size_t bps = taxa())
                    permitido = std::max(permitido, agora - std::chrono::milliseconds(200)) +
                                std::chrono::microseconds(n * 1000000 / bps);
                dados.insert(dados.end(), bloco, bloco + n);
                while (dados.size() >= TOVRA::Network::Brisel::kFrameHeaderSize) {
                    const auto h = TOVRA::Network::Brisel::readFrameHeader(dados.data());
                    const std::size_t quadro = TOVRA::Network::Brisel::kFrameHeaderSize + h.length;
                    if (dados.size() < quadro) break;
                    MessageStorage m;
                    EXPECT_FALSE(TOVRA::Network::Brisel::decodePayload(
                        h, dados.data() + TOVRA::Network::Brisel::kFrameHeaderSize, m));
                    EXPECT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
                    if (m.holds<msg::RespostaConectarPrintServiceConcluido>())
                        ao_ler(m.get<msg::RespostaConectarPrintServiceConcluido>(), quadro);
                    dados.erase(dados.begin(), dados.begin() + std::ptrdiff_t(quadro));
                }
            }
            c.close();
        }
        return r;
    }
    // The payload size of the next frame the print service's system holds,
    // left unread; 0 when its header has not come.
    static std::uint32_t proximo_quadro(Client& c) {
        std::uint8_t cabecalho[TOVRA::Network::Brisel::kFrameHeaderSize];
        const ssize_t n = ::recv(c.socket().native_handle(), cabecalho, sizeof cabecalho, MSG_PEEK | MSG_DONTWAIT);
        if (n != ssize_t(sizeof cabecalho)) return 0;
        return TOVRA::Network::Brisel::readFrameHeader(cabecalho).length;
    }
    // The payload size of the next frame, once its header has come (within
    // the client's time-out; 0 when it has not), left unread.
    static std::uint32_t tamanho_do_proximo(Client& c) {
        std::uint8_t cabecalho[TOVRA::Network::Brisel::kFrameHeaderSize];
        const ssize_t n = ::recv(c.socket().native_handle(), cabecalho, sizeof cabecalho, MSG_PEEK | MSG_WAITALL);
        if (n != ssize_t(sizeof cabecalho)) return 0;
        return TOVRA::Network::Brisel::readFrameHeader(cabecalho).length;
    }
    static msg::RespostaConectarPrintServiceConcluido push(Client& c) {
        MessageStorage m;
        EXPECT_FALSE(c.receive(m));
        EXPECT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
        if (!m.holds<msg::RespostaConectarPrintServiceConcluido>()) return {};
        return std::move(m.get<msg::RespostaConectarPrintServiceConcluido>());
    }
    // The next push that carries a document: empty pushes pile up while a
    // case is prepared (signing takes a while on a loaded machine).
    static msg::RespostaConectarPrintServiceConcluido push_com_documento(Client& c) {
        msg::RespostaConectarPrintServiceConcluido p;
        for (int i = 0; i < 200 && p.documentos.empty(); ++i) p = push(c);
        return p;
    }
    // Pushes until one carries the print job: it is there once, and the
    // queue is empty after the commit.
    void entrega_o_trabalho(Client& c) {
        msg::RespostaConectarPrintServiceConcluido p;
        for (int i = 0; i < 20 && p.impressoesAutorizacao.empty(); ++i) p = push(c);
        EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
        EXPECT_EQ(pendentes_quando("impressao", 0), 0);
    }
    // The connection's request loop runs: a request is answered, between
    // pushes that may come first.
    static void atende_pedidos(Client& c) {
        ASSERT_FALSE(c.send(msg::RequisicaoRecuperaEmpresas{{QString::fromStdString(A)}}));
        MessageStorage m;
        do {
            ASSERT_FALSE(c.receive(m));
        } while (m.holds<msg::RespostaConectarPrintServiceConcluido>());
        EXPECT_TRUE(m.holds<msg::RespostaRecuperaEmpresas>()) << m.index();
    }
    // Waits until the log holds a record with the text (count times).
    static bool logou(const std::string& texto, int vezes = 1) {
        for (int i = 0; i < 500; ++i) {
            int n = 0;
            for (const auto& r : lumo::log::v0::memory_records()) n += r.text == texto;
            if (n >= vezes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The texts of the records that start with `inicio`.
    static std::vector<std::string> registros(const std::string& inicio) {
        std::vector<std::string> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.text.rfind(inicio, 0) == 0) out.push_back(r.text);
        return out;
    }
    // The number that follows `antes` in the text; -1 when there is none.
    static long long numero_apos(const std::string& texto, const std::string& antes) {
        const auto i = texto.find(antes);
        if (i == std::string::npos) return -1;
        std::size_t fim = 0;
        try {
            return std::stoll(texto.substr(i + antes.size()), &fim);
        } catch (const std::exception&) {
            return -1;
        }
    }
    static std::vector<lumo::log::v0::record> erros() {
        std::vector<lumo::log::v0::record> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.severity == lumo::log::v0::level::error) out.push_back(r);
        return out;
    }

    asio::io_context contexto_;
    asio::executor_work_guard<asio::io_context::executor_type> trabalho_{contexto_.get_executor()};
    std::vector<std::thread> io_;
    std::unique_ptr<TOVRA::App::Brisel::Server> servidor_;
    std::thread gerenciador_;
    std::vector<std::unique_ptr<Client>> clientes_;
};

TEST_F(PrinterManagerTest, APushCarriesEachJobInItsListAndCommits) {
    const int a = empresa(A);
    documento(a, 1);
    documento(a, 2);
    documento(a, 3, 4, 65);
    impressao(a, 1, 1);               // any printer
    impressao(a, 1, 2, "hp", 2);      // correction letter on our printer
    impressao(a, 2, 3, "");           // FS-DA, empty printer name: any printer
    impressao(a, 2, 1, "outra");      // another print service's printer: stays
    email(a, 1, 1);                   // no attachment asked
    email(a, 1, 1, 1);                // same key again: no second document
    email(a, 2, 3, 1);
    email(a, 3, 4);
    email(a, 1, 2);

    Client& c = registrar({A});
    const auto p = push(c);
    ASSERT_EQ(p.empresas.size(), 1u);
    EXPECT_EQ(p.empresas[0].cnpj.to_string(), A);
    EXPECT_EQ(p.empresas[0].data, QDate(2026, 12, 1));
    EXPECT_EQ(p.empresas[0].hora, QTime(10, 20, 30));

    ASSERT_EQ(p.documentos.size(), 3u);
    const auto& d = p.documentos[0];
    EXPECT_EQ(d.chave.toStdString(), chave(1));
    EXPECT_EQ(d.cnpj.to_string(), A);
    EXPECT_EQ(d.protocoloAutorizacao, "135260000000123");
    ASSERT_TRUE(d.dataAutorizacao.has_value());
    EXPECT_EQ(d.dataAutorizacao.value(), QDate(2026, 12, 12));
    EXPECT_EQ(d.horaAutorizacao.value(), QTime(9, 10, 11));
    EXPECT_EQ(d.dataEmissao, QDate(2026, 12, 12));
    EXPECT_EQ(d.horaEmissao, QTime(9, 8, 7));
    EXPECT_EQ(d.numero, 1u);
    EXPECT_FALSE(d.protocoloCartaCorrecao.has_value());
    EXPECT_FALSE(d.dataAutorizacaoCartaCorrecao.has_value());

    ASSERT_EQ(p.emailsAutorizacao.size(), 2u);
    EXPECT_EQ(p.emailsAutorizacao[0].anexo + p.emailsAutorizacao[1].anexo, 3);  // one without (2), one with (1)
    EXPECT_EQ(p.emailsAutorizacao[0].prioridade, 5);
    ASSERT_TRUE(p.emailsAutorizacao[0].dados.cc.has_value());
    EXPECT_EQ(p.emailsAutorizacao[0].dados.cc.value(), "");
    EXPECT_EQ(p.emailsAutorizacao[0].dados.cco.value(), "x@y.z");
    EXPECT_EQ(p.emailsFsda.size(), 1u);
    EXPECT_EQ(p.emailsNFCe.size(), 1u);
    EXPECT_EQ(p.emailsCartaCorrecao.size(), 1u);
    EXPECT_TRUE(p.emailsCancelamento.empty());
    ASSERT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_FALSE(p.impressoesAutorizacao[0].impressora.has_value());
    ASSERT_EQ(p.impressoesCartaCorrecao.size(), 1u);
    EXPECT_EQ(p.impressoesCartaCorrecao[0].impressora.value(), "hp");
    EXPECT_EQ(p.impressoesCartaCorrecao[0].copias, 2);
    ASSERT_EQ(p.impressoesFsda.size(), 1u);
    EXPECT_EQ(p.impressoesFsda[0].impressora.value(), "");

    ASSERT_TRUE(logou("Processo conluído com sucesso."));
    EXPECT_EQ(pendentes_quando("email", 0), 0);
    EXPECT_EQ(pendentes_quando("impressao", 1), 1);  // the other printer's

    // The connection serves requests again; later pushes may come first.
    atende_pedidos(c);
    // The next pushes still come, with the company and no job.
    const auto seguinte = push(c);
    EXPECT_EQ(seguinte.empresas.size(), 1u);
    EXPECT_TRUE(seguinte.documentos.empty());
}

TEST_F(PrinterManagerTest, ProtocolVersionsOneAndEighteenGetNoFsdaJobs) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 3);
    email(a, 1, 3);
    for (const auto& [versao, fsda] : {std::pair{1u, false}, {18u, false}, {2u, true}}) {
        exec(main_db(), "UPDATE impressao SET enviou = 0");
        exec(main_db(), "UPDATE email SET enviado = 0");
        Client& c = registrar({A}, {"hp"}, versao);
        const auto p = push(c);
        EXPECT_EQ(p.impressoesFsda.size(), fsda ? 1u : 0u) << versao;
        EXPECT_EQ(p.emailsFsda.size(), fsda ? 1u : 0u) << versao;
        derrubar(c);
    }
}

TEST_F(PrinterManagerTest, AnUnknownCompanyEndsTheListForThatCycle) {
    const int a = empresa(A);
    const int b = empresa(B);
    documento(a, 1);
    documento(b, 2);
    impressao(a, 1, 1);
    impressao(b, 2, 1);
    Client& c = registrar({A, X, B});
    const auto p = push(c);
    ASSERT_EQ(p.empresas.size(), 1u);
    EXPECT_EQ(p.empresas[0].cnpj.to_string(), A);
    ASSERT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(p.impressoesAutorizacao[0].chave.toStdString(), chave(1));
    ASSERT_TRUE(logou("Processo conluído com sucesso."));
    EXPECT_EQ(pendentes_quando("impressao", 1), 1);  // B's job waits
    bool achou = false;
    for (const auto& r : erros()) {
        if (r.text == "Falha ao carregar dados da empresa " + X) {
            achou = true;
            EXPECT_EQ(r.arguments, (std::vector<std::pair<std::string, std::string>>{{"cnpj", X}}));
        }
    }
    EXPECT_TRUE(achou);
}

// A job whose document does not exist (discarded, or a row no document
// ever had) can never go: it is taken out of its queue and logged once, and
// the jobs behind it go in the same push, in both kinds of queue. The
// manager as it was stopped the queue at it, push after push, for good.
TEST_F(PrinterManagerTest, AJobWhoseDocumentIsGoneLeavesItsQueueAndTheJobsBehindItGo) {
    const int a = empresa(A);
    documento(a, 1);
    email(a, 1, 1);
    email(a, 2, 1);  // no such document
    email(a, 1, 4);
    impressao(a, 1, 1);
    impressao(a, 2, 1);  // no such document
    impressao(a, 1, 2);
    Client& c = registrar({A});
    const auto p = push(c);
    EXPECT_EQ(p.emailsAutorizacao.size(), 1u);
    EXPECT_EQ(p.emailsNFCe.size(), 1u);
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(p.impressoesCartaCorrecao.size(), 1u);
    ASSERT_EQ(p.documentos.size(), 1u);
    EXPECT_EQ(p.documentos[0].chave.toStdString(), chave(1));
    EXPECT_EQ(pendentes_quando("email", 0), 0);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
    // Gone from the queues, neither sent nor pending; logged once, however
    // many pushes follow.
    for (int i = 0; i < 3; ++i) push(c);
    const QString k2 = QString::fromStdString(chave(2));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM email WHERE chave = '" + k2 + "'"), "0");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao WHERE chave = '" + k2 + "'"), "0");
    std::vector<std::string> removidos;
    for (const auto& r : lumo::log::v0::memory_records())
        if (r.text.find("foi removido da fila") != std::string::npos) removidos.push_back(r.text);
    ASSERT_EQ(removidos.size(), 2u);
    EXPECT_EQ(removidos[0].rfind("O trabalho de e-mail ", 0), 0u) << removidos[0];
    EXPECT_NE(removidos[0].find(chave(2)), std::string::npos) << removidos[0];
    EXPECT_EQ(removidos[1].rfind("O trabalho de impressão ", 0), 0u) << removidos[1];
}

// A job whose document's row cannot be read (a situation the reader does
// not know) is not one whose document is gone: it stays pending, its queue
// waiting behind it for that push, logged at each push, and goes once the
// row can be read. Deleted on any failed read, it would be lost.
TEST_F(PrinterManagerTest, AJobWhoseDocumentCannotBeReadStaysPendingAndGoesOnceItCanBe) {
    const int a = empresa(A);
    documento(a, 1, 99);
    email(a, 1, 1);
    impressao(a, 1, 1);
    Client& c = registrar({A});
    for (int i = 0; i < 2; ++i) {
        const auto p = push(c);
        EXPECT_TRUE(p.emailsAutorizacao.empty());
        EXPECT_TRUE(p.impressoesAutorizacao.empty());
        EXPECT_TRUE(p.documentos.empty());
    }
    EXPECT_EQ(pendentes("email"), 1);
    EXPECT_EQ(pendentes("impressao"), 1);
    int falhas = 0, removidos = 0;
    for (const auto& r : lumo::log::v0::memory_records()) {
        falhas += r.text.find("documento eletrônico " + chave(1)) != std::string::npos;
        removidos += r.text.find("foi removido da fila") != std::string::npos;
    }
    EXPECT_GE(falhas, 2);
    EXPECT_EQ(removidos, 0);

    exec(main_db(), "UPDATE documento_eletronico SET situacao = 4");
    msg::RespostaConectarPrintServiceConcluido p;
    for (int i = 0; i < 20 && p.emailsAutorizacao.empty(); ++i) p = push(c);
    EXPECT_EQ(p.emailsAutorizacao.size(), 1u);
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(pendentes_quando("email", 0), 0);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
}

TEST_F(PrinterManagerTest, APushStaysWithinItsLimitAndTheRestFollows) {
    const int a = empresa(A);
    documento(a, 1);
    for (int i = 0; i < 40; ++i) email(a, 1, 4);
    const std::size_t limite = 1500;
    printer_manager::instance().set_limite_push(limite);
    Client& c = registrar({A});
    std::size_t recebidos = 0;
    int n = 0;
    for (; n < 20 && recebidos < 40; ++n) {
        auto p = push(c);
        std::vector<std::uint8_t> quadro;
        ASSERT_FALSE(TOVRA::Network::Brisel::encodeFrame(MessageStorage(std::move(p)), quadro));
        EXPECT_LE(quadro.size() - TOVRA::Network::Brisel::kFrameHeaderSize, limite);
        MessageStorage de_novo;
        const auto h = TOVRA::Network::Brisel::readFrameHeader(quadro.data());
        ASSERT_FALSE(TOVRA::Network::Brisel::decodePayload(h, quadro.data() + 8, de_novo));
        const auto& q = de_novo.get<msg::RespostaConectarPrintServiceConcluido>();
        EXPECT_LT(q.emailsNFCe.size(), 40u);
        recebidos += q.emailsNFCe.size();
    }
    EXPECT_EQ(recebidos, 40u);
    EXPECT_GE(n, 3);
    ASSERT_TRUE(logou("Processo conluído com sucesso.", n));
    EXPECT_EQ(pendentes_quando("email", 0), 0);
}

TEST_F(PrinterManagerTest, AFailedPushLeavesTheJobsPendingAndTheConnectionGoes) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1);
    email(a, 1, 1);
    // Cycles far apart, so that the print service is gone before its first push.
    printer_manager::instance().set_intervalo(std::chrono::seconds(1));
    Client& c = registrar({A});
    while (printer_manager::instance().conexoes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    derrubar(c);
    EXPECT_TRUE(logou("Falha ao concluir processo."));
    EXPECT_EQ(pendentes_quando("impressao", 1), 1);
    EXPECT_EQ(pendentes_quando("email", 1), 1);

    // Another print service takes them.
    Client& outro = registrar({A});
    const auto p = push(outro);
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(p.emailsAutorizacao.size(), 1u);
}

// A push is taken once the print service's system has acknowledged every
// byte of it. This push, the first on its connection (128 KiB of the 400 KB
// queued), fits in the server's socket buffer at once, so that its write
// ends whether the print service reads or not; the print service's own
// buffer takes 1 KiB of it. One that never reads leaves the jobs pending
// once it has taken nothing for the push's window, and its connection is
// reset; the next one, which reads, gets them, each once, and has them
// marked sent.
TEST_F(PrinterManagerTest, APushIsTakenOnlyWhenThePrintServiceAcknowledgedAllOfIt) {
    constexpr int kEmails = 20;
    const int a = empresa(A);
    documento(a, 1);
    emails_grandes(a, 1, kEmails, 20000);
    auto& m = printer_manager::instance();
    m.set_espera_push(std::chrono::seconds(3));
    const struct {
        const char* caso;
        bool le;
    } casos[] = {{"never reads", false}, {"reads", true}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        lumo::log::v0::clear_memory_records();
        Client& c = registrar_buffer_pequeno({A});
        if (caso.le) {
            std::map<QString, int> recebidos;  // address -> pushes that carried it
            for (int i = 0; i < 50 && recebidos.size() < std::size_t(kEmails); ++i)
                for (const auto& e : push(c).emailsNFCe) ++recebidos[e.dados.destinatario];
            EXPECT_EQ(recebidos.size(), std::size_t(kEmails));
            for (const auto& [endereco, vezes] : recebidos) EXPECT_EQ(vezes, 1) << endereco.toStdString();
            EXPECT_EQ(pendentes_quando("email", 0), 0);
            continue;
        }
        // Its push is given up, and nothing was marked sent.
        ASSERT_TRUE(logou("Falha ao concluir processo.")) << pendentes("email") << " pending";
        EXPECT_EQ(pendentes("email"), kEmails);
        for (int i = 0; i < 250 && m.conexoes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(m.conexoes(), 0u);
        // Read now: never the push given up whole, as the connection was
        // reset; what the server had not sent of it was discarded.
        MessageStorage lida;
        const std::error_condition fim = c.receive(lida);
        EXPECT_EQ(fim.value(), ECONNRESET) << fim.message();
    }
}

// The manager stops while a push waits for a print service that never
// reads, and the push's own window gives it up: one record says so, the
// stop's, with the client; the jobs stay pending. Whether the push fits in
// the server's socket buffer (the first push on a connection, 128 KiB) or
// does not (about 6 MB, whose write never ends: the pushes to a print
// service that took 8 MB in growing pushes).
TEST_F(PrinterManagerTest, APushGivenUpAtItsBoundWhileStoppingIsLoggedOnce) {
    const int a = empresa(A);
    documento(a, 1);
    auto& m = printer_manager::instance();
    const struct {
        const char* caso;
        int lidos;   // e-mails it reads first, as fast as they come
        int emails;  // then pending when it stops reading
    } casos[] = {{"fits the buffers", 0, 20}, {"larger than the buffers", 340, 250}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        if (!gerenciador_.joinable()) {
            gerenciador_ = std::thread([&m] { m.executar(); });
            ASSERT_TRUE(m.aguardar_execucao(std::chrono::seconds(5)));
        }
        exec(main_db(), "DELETE FROM email");
        const auto guardar = [&](int quantos) {
            exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, "
                                    "prioridade, tipo_documento) SELECT %1, '%2', 'a@b.c', REPEAT('c', 24000), '', 2, "
                                    "5, 4 FROM seq_1_to_%3")
                                .arg(a)
                                .arg(QString::fromStdString(chave(1)))
                                .arg(quantos));
        };
        m.set_espera_push(std::chrono::seconds(3));
        Client& c = registrar_buffer_pequeno({A});
        if (caso.lidos > 0) {
            guardar(caso.lidos);
            int lidos = 0;
            for (int i = 0; i < 50 && lidos < caso.lidos; ++i) lidos += int(push(c).emailsNFCe.size());
            ASSERT_EQ(lidos, caso.lidos);
            ASSERT_EQ(pendentes_quando("email", 0), 0);
        }
        guardar(caso.emails);
        // Empty pushes may come before the one with the jobs: read.
        std::uint32_t quadro = 0;
        for (int i = 0; i < 3000 && quadro < 100000; ++i) {
            quadro = proximo_quadro(c);
            if (quadro == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (quadro > 0 && quadro < 100000) push(c);
        }
        ASSERT_GE(quadro, 100000u);
        lumo::log::v0::clear_memory_records();
        m.parar();
        gerenciador_.join();

        const std::string abandonado = "Envio ao serviço de impressão 127.0.0.1:" +
                                       std::to_string(c.socket().local_endpoint().port()) +
                                       " abandonado no encerramento: em 3 s não recebeu 3072 bytes dele";
        std::vector<std::string> registros;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.category == "tovra.printermanager") registros.push_back(r.text);
        ASSERT_EQ(registros.size(), 1u) << ::testing::PrintToString(registros);
        EXPECT_EQ(registros[0].rfind(abandonado, 0), 0u) << registros[0];
        // Its figure is what the print service's system held of the push,
        // which it never read: what it had acknowledged before the reset.
        int guardados = -1;
        ASSERT_EQ(::ioctl(c.socket().native_handle(), FIONREAD, &guardados), 0);
        EXPECT_GT(guardados, 0);
        EXPECT_EQ(numero_apos(registros[0], "(recebeu "), guardados) << registros[0];
        EXPECT_EQ(pendentes("email"), caso.emails);
    }
}

// Every I/O thread busy: the push cannot even start. The manager does not
// wait for ever, does not drop the healthy print service, and sends the
// job once the threads are free again.
TEST_F(PrinterManagerTest, APushThatCannotStartSkipsTheCycleAndKeepsThePrintService) {
    const int a = empresa(A);
    documento(a, 1);
    auto& m = printer_manager::instance();
    m.set_espera_push(std::chrono::milliseconds(500));
    m.set_intervalo(std::chrono::milliseconds(1500));
    Client& c = registrar({A});
    push(c);
    // Blocked between two cycles: a push already armed whose completion
    // cannot run is a failed push, which is not what this test is about.
    ASSERT_TRUE(logou("Processo conluído com sucesso."));

    std::promise<void> soltar;
    std::shared_future<void> solto = soltar.get_future().share();
    std::atomic<std::size_t> ocupadas{0};
    for (std::size_t i = 0; i < io_.size(); ++i) asio::post(contexto_, [&ocupadas, solto] {
            ++ocupadas;
            solto.wait();
        });
    while (ocupadas.load() < io_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impressao(a, 1, 1);
    const bool adiou = logou("Serviço de impressão ocupado: envio adiado para o próximo ciclo");
    const std::size_t registradas = m.conexoes();
    const int pendentes = pendentes_quando("impressao", 1);
    soltar.set_value();
    ASSERT_TRUE(adiou);
    EXPECT_EQ(registradas, 1u);
    EXPECT_EQ(pendentes, 1);
    for (const auto& r : lumo::log::v0::memory_records()) EXPECT_NE(r.text, "Falha ao concluir processo.");

    // The same print service gets the job, once.
    m.set_espera_push(std::chrono::seconds(5));
    m.set_intervalo(std::chrono::milliseconds(150));
    entrega_o_trabalho(c);
}

TEST_F(PrinterManagerTest, ALostDatabaseConnectionCollectsNothingAndTheNextCycleDelivers) {
    const int a = empresa(A);
    documento(a, 1);
    auto& m = printer_manager::instance();
    m.set_intervalo(std::chrono::milliseconds(700));
    Client& c = registrar({A});
    push(c);
    ASSERT_TRUE(logou("Processo conluído com sucesso."));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its COMMIT

    // The server drops the manager's connection between two cycles: the
    // next START TRANSACTION fails, and no job may be marked sent outside
    // a transaction.
    ASSERT_NO_FATAL_FAILURE(derrubar_conexoes_do_banco());
    impressao(a, 1, 1);

    bool falhou = false;
    for (int i = 0; i < 500 && !falhou; ++i) {
        for (const auto& r : erros()) falhou |= r.category == "tovra.database";
        if (!falhou) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(falhou);
    // A later cycle connects again and delivers the job, once.
    entrega_o_trabalho(c);
    EXPECT_TRUE(push(c).impressoesAutorizacao.empty());
}

TEST_F(PrinterManagerTest, APrintServiceThatRegistersWhileTheDatabaseIsDownIsPushedToAllTheSame) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1);
    // A first print service, so that the manager has its connection.
    push(registrar({}));

    // The database goes away: the manager's connection is dropped (its
    // START TRANSACTION fails) and no new one can be made (a closed port).
    asio::ip::tcp::acceptor fechada(contexto_, {asio::ip::make_address("127.0.0.1"), 0});
    QUrl url = tovra::test::DatabasePair::instance().main_url();
    url.setPort(fechada.local_endpoint().port());
    fechada.close();
    tovra::app::database::set_tovra_database_url(url);
    ASSERT_NO_FATAL_FAILURE(derrubar_conexoes_do_banco());

    // Each cycle still pushes, empty, which starts the request loop.
    Client& c = registrar({A});
    for (int i = 0; i < 2; ++i) {
        const auto p = push(c);
        EXPECT_TRUE(p.empresas.empty() && p.documentos.empty() && p.impressoesAutorizacao.empty());
    }
    EXPECT_TRUE(logou("Processo conluído com sucesso.", 2));
    EXPECT_EQ(pendentes("impressao"), 1);
    atende_pedidos(c);

    // Back again: the job goes out once.
    tovra::app::database::set_tovra_database_url(tovra::test::DatabasePair::instance().main_url());
    entrega_o_trabalho(c);
}

TEST_F(PrinterManagerTest, ALongQueueDrainsOverCyclesMostUrgentFirst) {
    const int a = empresa(A);
    documento(a, 1, 4, 65);
    // More jobs of each kind than one statement can bind, the last of them
    // the most urgent.
    const int total = 70000;
    exec(main_db(), QString("SET SESSION max_recursive_iterations = %1").arg(total));
    const QString numeros =
        QString("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) ").arg(total);
    exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                            "tipo_documento) %1 SELECT %2, '%3', CONCAT(i, '@b.c'), '', '', 2, IF(i = %4, 1, 5), 4 "
                            "FROM n")
                        .arg(numeros).arg(a).arg(QString::fromStdString(chave(1))).arg(total));
    exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) "
                            "%1 SELECT %2, '%3', IF(i = %4, 1, 5), NULL, 1, i MOD 100 FROM n")
                        .arg(numeros).arg(a).arg(QString::fromStdString(chave(1))).arg(total));
    const std::size_t limite = 20000;
    printer_manager::instance().set_limite_coleta(limite);
    Client& c = registrar({A});

    // Each kind most urgent first.
    std::size_t emails = 0, impressoes = 0;
    int pushes = 0;
    for (; pushes < 40 && (emails < total || impressoes < total); ++pushes) {
        const auto p = push(c);
        EXPECT_LE(p.emailsNFCe.size(), limite);
        EXPECT_LE(p.impressoesAutorizacao.size(), limite);
        if (pushes == 0) {
            ASSERT_FALSE(p.emailsNFCe.empty());
            EXPECT_EQ(p.emailsNFCe[0].dados.destinatario, QString("%1@b.c").arg(total));
            EXPECT_EQ(p.documentos.size(), 1u);
        }
        if (impressoes == 0 && !p.impressoesAutorizacao.empty())
            EXPECT_EQ(p.impressoesAutorizacao[0].copias, total % 100);
        emails += p.emailsNFCe.size();
        impressoes += p.impressoesAutorizacao.size();
    }
    EXPECT_EQ(emails, std::size_t(total));
    EXPECT_EQ(impressoes, std::size_t(total));
    EXPECT_GE(pushes, 4);
    EXPECT_EQ(pendentes_quando("email", 0), 0);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
}

TEST_F(PrinterManagerTest, AHugePrinterListIsLookedUpInBatches) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1, "p69999");
    impressao(a, 1, 2, "P5");  // names compare without case, as the column does
    impressao(a, 1, 3, "outra");
    std::vector<QString> impressoras;
    for (int i = 0; i < 70000; ++i) impressoras.push_back(QString("p%1").arg(i));
    impressoras.push_back("p5");  // twice
    Client& c = registrar({A}, std::move(impressoras));
    // Finding the groups of 70,002 ranges (any printer's two and the names)
    // takes 1,094 statements of 64 look-ups, and a few more for the groups
    // found, the e-mail queue and the looks, which a loaded machine (load
    // 22) stretched past the client's time-out of 10 s. So the push is
    // waited for while the manager runs them, each started within that
    // time-out of the one before: about 1,100 times 10 s at most, and 10 s
    // once the manager stops.
    ASSERT_TRUE(push_chegando_enquanto_monta(c, std::chrono::seconds(10)))
        << "no push, and the manager started no statement for 10 s";
    const auto p = push(c);
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(p.impressoesCartaCorrecao.size(), 1u);
    EXPECT_TRUE(p.impressoesFsda.empty());
    EXPECT_EQ(pendentes_quando("impressao", 1), 1);  // the other printer's
}

// The distribution XMLs of a stored document, and the e-mail list its job
// goes to, whether the print job or the e-mail job makes its record.
TEST_F(PrinterManagerTest, TheDocumentRecordCarriesItsXmlsAndCancelledDocumentsGoToTheCancellationList) {
    namespace erfb = lumo::erp::v0::erfb;
    namespace sd = erfb::nfe::sefaz_data;
    namespace core = lumo::core::v0;
    const char* const ns = "http://www.portalfiscal.inf.br/nfe";
    const std::string nsq = std::string("xmlns=\"") + ns + "\"";
    enum Primeiro { impressao_primeiro, email_primeiro };
    struct Caso {
        const char* nome;
        int situacao;                // stored code: 4 authorized, 7 cancelled
        bool cancelamento, carta;    // events stored beside the authorization
        Primeiro primeiro;
        int tipo_email, tipo_impressao;  // stored kinds
        bool xml_cancelamento, xml_carta;  // expected in the record
        const char* lista_email;
        const char* lista_impressao;
    };
    const Caso casos[] = {
        {"authorized, print first", 4, false, false, impressao_primeiro, 1, 1, false, false, "autorizacao", "autorizacao"},
        {"authorized, e-mail first", 4, false, false, email_primeiro, 1, 1, false, false, "autorizacao", "autorizacao"},
        {"cancelled, print first", 7, true, false, impressao_primeiro, 1, 1, true, false, "cancelamento", "autorizacao"},
        {"cancelled, e-mail first", 7, true, false, email_primeiro, 1, 1, true, false, "cancelamento", "autorizacao"},
        {"cancelled FS-DA, e-mail first", 7, true, false, email_primeiro, 3, 3, true, false, "cancelamento", "fsda"},
        {"cancelled without its event, e-mail first", 7, false, false, email_primeiro, 1, 1, false, false, "autorizacao",
         "autorizacao"},
        {"authorized with a cancellation event, print first", 4, true, false, impressao_primeiro, 1, 1, true, false,
         "autorizacao", "autorizacao"},
        {"authorized with a cancellation event, e-mail first", 4, true, false, email_primeiro, 1, 1, false, false,
         "autorizacao", "autorizacao"},
        {"corrected, print first", 4, false, true, impressao_primeiro, 2, 2, false, true, "carta", "carta"},
        {"corrected, e-mail first", 4, false, true, email_primeiro, 2, 2, false, true, "carta", "carta"},
    };

    const int a = empresa(A);
    const int b = empresa(B);
    // B's job comes first in each push: its kind builds the record.
    Client& c = registrar({B, A}, {});
    std::uint32_t numero = 100;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        core::result::stack stack;
        auto doc = amostras::documento_assinado(erfb::modelo::nfe, ++numero);
        const std::string k = doc.get_chave_acesso().to_string();
        documento(a, int(numero), k, caso.situacao);
        std::vector<std::pair<QString, std::string>> colunas = {
            {"xml_envio_autorizacao", amostras::texto(doc.get_xml())},
            {"xml_resposta_autorizacao",
             "<protNFe " + nsq + " versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SIM</verAplic><chNFe>" + k +
                 "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000123</nProt>"
                 "<digVal>abc=</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt>"
                 "</protNFe>"}};
        const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);
        const auto evento = [&](const sd::requisicao::evento& ev, const char* tipo, const char* protocolo) {
            return std::pair{"<envEvento " + nsq + " versao=\"1.00\"><idLote>1</idLote>" + amostras::texto(ev.get_xml()) +
                                 "</envEvento>",
                             "<retEvento " + nsq + " versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><verAplic>SIM"
                                 "</verAplic><cOrgao>35</cOrgao><cStat>135</cStat><xMotivo>Evento registrado</xMotivo>"
                                 "<chNFe>" + k + "</chNFe><tpEvento>" + tipo + "</tpEvento><nSeqEvento>1</nSeqEvento>"
                                 "<dhRegEvento>2026-12-12T10:05:00-03:00</dhRegEvento><nProt>" + protocolo +
                                 "</nProt></infEvento></retEvento>"};
        };
        if (caso.cancelamento) {
            auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000123ull,
                                                                stack);
            auto ev = sd::requisicao::evento::from_data(canc, doc.get_chave_acesso(), erfb::ambiente::homologacao,
                                                        agora, stack);
            ev.assinar(amostras::certificado(), stack);
            const auto [envio, resposta] = evento(ev, "110111", "135260000000124");
            colunas.emplace_back("xml_envio_cancelamento", envio);
            colunas.emplace_back("xml_resposta_cancelamento", resposta);
        }
        if (caso.carta) {
            auto cc = sd::requisicao::carta_correcao::from_data("Endereco de entrega: Rua B, 200", stack);
            auto ev = sd::requisicao::evento::from_data(cc, doc.get_chave_acesso(), erfb::ambiente::homologacao, agora,
                                                        1, stack);
            ev.assinar(amostras::certificado(), stack);
            const auto [envio, resposta] = evento(ev, "110110", "135260000000125");
            colunas.emplace_back("xml_envio_cartacorrecao", envio);
            colunas.emplace_back("xml_resposta_cartacorrecao", resposta);
            exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_carta_correcao = '135260000000125', "
                                    "data_autorizacao_carta_correcao = '2026-12-12 10:05:00' WHERE chave = '%1'")
                                .arg(QString::fromStdString(k)));
        }
        ASSERT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
        ASSERT_NO_FATAL_FAILURE(xmls(k, colunas));

        // Both jobs in one commit, so that one push carries them.
        exec(main_db(), "START TRANSACTION");
        const int primeira = b, segunda = a;
        if (caso.primeiro == impressao_primeiro) {
            impressao(primeira, k, caso.tipo_impressao);
            email(segunda, k, caso.tipo_email);
        } else {
            email(primeira, k, caso.tipo_email);
            impressao(segunda, k, caso.tipo_impressao);
        }
        exec(main_db(), "COMMIT");

        const auto p = push_com_documento(c);
        ASSERT_EQ(p.documentos.size(), 1u);
        const auto& d = p.documentos[0];
        EXPECT_EQ(d.chave.toStdString(), k);
        const auto texto = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
        EXPECT_EQ(texto(d.xmlAutorizacao).rfind("<nfeProc", 0), 0u) << texto(d.xmlAutorizacao);
        EXPECT_NE(texto(d.xmlAutorizacao).find("<chNFe>" + k), std::string::npos);
        if (caso.xml_cancelamento) {
            EXPECT_EQ(texto(d.xmlCancelamento).rfind("<procEventoNFe", 0), 0u) << texto(d.xmlCancelamento);
            EXPECT_NE(texto(d.xmlCancelamento).find("<tpEvento>110111</tpEvento>"), std::string::npos);
        } else {
            EXPECT_TRUE(d.xmlCancelamento.empty()) << texto(d.xmlCancelamento);
        }
        if (caso.xml_carta) {
            EXPECT_EQ(texto(d.xmlCartaCorrecao).rfind("<procEventoNFe", 0), 0u) << texto(d.xmlCartaCorrecao);
            EXPECT_NE(texto(d.xmlCartaCorrecao).find("<tpEvento>110110</tpEvento>"), std::string::npos);
            EXPECT_EQ(d.protocoloCartaCorrecao.value_or(""), "135260000000125");
            EXPECT_EQ(d.horaAutorizacaoCartaCorrecao.value_or(QTime()), QTime(10, 5));
        } else {
            EXPECT_TRUE(d.xmlCartaCorrecao.empty()) << texto(d.xmlCartaCorrecao);
            EXPECT_FALSE(d.protocoloCartaCorrecao.has_value());
        }

        std::string emails, impressoes;
        for (const auto& [nome, n] : {std::pair{"cancelamento", p.emailsCancelamento.size()},
                                      {"autorizacao", p.emailsAutorizacao.size()},
                                      {"carta", p.emailsCartaCorrecao.size()}, {"fsda", p.emailsFsda.size()},
                                      {"nfce", p.emailsNFCe.size()}})
            for (std::size_t i = 0; i < n; ++i) emails += std::string(emails.empty() ? "" : ",") + nome;
        for (const auto& [nome, n] : {std::pair{"autorizacao", p.impressoesAutorizacao.size()},
                                      {"carta", p.impressoesCartaCorrecao.size()}, {"fsda", p.impressoesFsda.size()}})
            for (std::size_t i = 0; i < n; ++i) impressoes += std::string(impressoes.empty() ? "" : ",") + nome;
        EXPECT_EQ(emails, caso.lista_email);
        EXPECT_EQ(impressoes, caso.lista_impressao);
    }
}

// A document issued in FS-DA contingency waits Pendente, its request stored
// and no answer of the authority yet: its record carries no authorization
// (no protocol, date or XML) and its jobs go in the FS-DA lists, with no
// failure logged, for there is nothing to build. An answer stored that
// cannot be read is a failure of the build, and is logged.
TEST_F(PrinterManagerTest, AnFsdaDocumentNotSentYetGoesWithoutAnAuthorizationAndNoFailure) {
    namespace erfb = lumo::erp::v0::erfb;
    namespace core = lumo::core::v0;
    const struct {
        const char* caso;
        bool com_resposta;     // the answer's column written (else NULL)
        const char* resposta;  // its text
        bool falha;            // the build fails, logged
    } casos[] = {
        {"no answer", false, "", false},
        {"an empty answer", true, "", false},
        {"an answer that is not XML", true, "não é xml", true},
    };
    const int a = empresa(A);
    Client& c = registrar({A}, {});
    std::uint32_t numero = 200;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        nota.ide.tipo_emissao = erfb::tipo_emissao::contingencia_fs_da;
        nota.ide.data_contingencia = nota.ide.data_emissao;
        nota.ide.justificativa_contingencia = "SISTEMA DA RECEITA FORA DO AR NO MOMENTO DA EMISSAO";
        core::result::stack stack;
        auto doc = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00,
                                                                                         stack);
        doc.assinar(amostras::certificado(), stack);
        ASSERT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
        const std::string k = doc.get_chave_acesso().to_string();
        documento(a, int(numero), k, 8);
        std::vector<std::pair<QString, std::string>> colunas = {
            {"xml_envio_autorizacao", amostras::texto(doc.get_xml())}};
        if (caso.com_resposta) colunas.emplace_back("xml_resposta_autorizacao", caso.resposta);
        ASSERT_NO_FATAL_FAILURE(xmls(k, colunas));
        const std::size_t erros_antes = erros().size();
        // Both jobs in one commit, so that one push carries them.
        exec(main_db(), "START TRANSACTION");
        impressao(a, k, 3);
        email(a, k, 3);
        exec(main_db(), "COMMIT");

        const auto p = push_com_documento(c);
        ASSERT_EQ(p.documentos.size(), 1u);
        const auto& d = p.documentos[0];
        EXPECT_EQ(d.chave.toStdString(), k);
        EXPECT_EQ(d.numero, numero);
        EXPECT_TRUE(d.xmlAutorizacao.empty());
        EXPECT_TRUE(d.protocoloAutorizacao.isEmpty());
        EXPECT_FALSE(d.dataAutorizacao.has_value() || d.horaAutorizacao.has_value());
        EXPECT_TRUE(d.xmlCancelamento.empty() && d.xmlCartaCorrecao.empty());
        EXPECT_EQ(p.impressoesFsda.size(), 1u);
        EXPECT_EQ(p.emailsFsda.size(), 1u);
        const auto falhas = registros("Falha ao montar XML de distribuição de autorização. chave: " + k);
        EXPECT_EQ(!falhas.empty(), caso.falha) << falhas.size() << " records";
        if (!caso.falha) {
            const auto depois = erros();
            for (std::size_t i = erros_antes; i < depois.size(); ++i) {
                std::string argumentos;
                for (const auto& [nome, valor] : depois[i].arguments) argumentos += " " + nome + "=" + valor;
                ADD_FAILURE() << depois[i].text << argumentos;
            }
        }
    }
}

TEST_F(PrinterManagerTest, AnEmptyRegistrationGetsEmptyPushesEveryCycle) {
    Client& c = registrar({});
    for (int i = 0; i < 2; ++i) {
        const auto p = push(c);
        EXPECT_TRUE(p.empresas.empty() && p.documentos.empty() && p.emailsAutorizacao.empty() &&
                    p.impressoesAutorizacao.empty());
    }
}

TEST_F(PrinterManagerTest, RunStopAndRegistrationStates) {
    auto& m = printer_manager::instance();
    EXPECT_EQ(m.estado(), printer_manager::executando);
    // A second runner only warns.
    m.executar();
    EXPECT_TRUE(logou("Já está em execução"));
    Client& c = registrar({});
    for (int i = 0; i < 100 && m.conexoes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m.conexoes(), 1u);

    m.parar();
    gerenciador_.join();
    EXPECT_EQ(m.estado(), printer_manager::ocioso);
    EXPECT_EQ(m.conexoes(), 0u);
    m.parar();  // idle: nothing
    EXPECT_EQ(m.estado(), printer_manager::ocioso);
    registrar({A});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m.conexoes(), 0u);
    (void)c;
}

// Three print services that never read a push of about 200 KB each (their
// own company's jobs, 1 KiB receive buffers) beside one that reads: the
// reader is pushed every cycle while the others' pushes wait for their
// bound, and a job queued for its company comes in the next cycle.
TEST_F(PrinterManagerTest, AReaderIsPushedEveryCycleBesidePrintServicesThatNeverRead) {
    auto& m = printer_manager::instance();
    m.set_espera_push(std::chrono::seconds(3));
    m.set_intervalo(std::chrono::milliseconds(200));
    const int a = empresa(A);
    documento(a, 1);
    Client& leitor = registrar({A});
    push(leitor);
    std::vector<Client*> parados;
    for (int i = 0; i < 3; ++i) {
        const std::string c = cnpj_de("33344455500" + std::to_string(i));
        const int id = empresa(c);
        documento(id, 10 + i);
        emails_grandes(id, 10 + i, 10, 20000);
        parados.push_back(&registrar_buffer_pequeno({c}));
    }
    bool algum = false;
    for (int i = 0; i < 3000 && !algum; ++i) {
        for (Client* c : parados) {
            int n = 0;
            algum = algum || (::ioctl(c->socket().native_handle(), FIONREAD, &n) == 0 && n > 0);
        }
        if (!algum) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(algum);

    // Twice the bound of the others' pushes, the reader's gaps between pushes.
    impressao(a, 1, 1);
    const auto inicio = std::chrono::steady_clock::now();
    auto anterior = inicio;
    std::chrono::steady_clock::duration maior{0}, trabalho{-1};
    int pushes = 0;
    leitor.setTimeout(std::chrono::seconds(15));
    while (std::chrono::steady_clock::now() - inicio < std::chrono::seconds(6)) {
        const auto p = push(leitor);
        const auto agora = std::chrono::steady_clock::now();
        maior = std::max(maior, agora - anterior);
        anterior = agora;
        ++pushes;
        if (!p.impressoesAutorizacao.empty() && trabalho.count() < 0) trabalho = agora - inicio;
        if (HasFailure()) break;
    }
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(ms(maior), 2000) << pushes << " pushes";
    EXPECT_GE(trabalho.count(), 0);
    EXPECT_LT(ms(trabalho), 2000);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
}

// A print service that took its push and closed its connection: the next
// push ends as soon as the connection is known to be closed, its job
// pending, not when its bound (20 s here) has passed.
TEST_F(PrinterManagerTest, APushToAPrintServiceThatClosedEndsAtOnce) {
    auto& m = printer_manager::instance();
    m.set_espera_push(std::chrono::seconds(20));
    m.set_intervalo(std::chrono::milliseconds(200));
    const int a = empresa(A);
    documento(a, 1);
    Client& c = registrar({A});
    push(c);
    c.close();
    impressao(a, 1, 1);
    const auto inicio = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000 && m.conexoes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto levou = std::chrono::steady_clock::now() - inicio;
    EXPECT_EQ(m.conexoes(), 0u);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(levou).count(), 5000);
    EXPECT_EQ(pendentes("impressao"), 1);
    entrega_o_trabalho(registrar({A}));
}

// A print service that does not read for a while holds a push of about
// 100 KB with a print job in it. A print request (22) for that job's
// document is answered at once: no row of the push is held meanwhile. The
// request re-armed the job while its older push was in flight, so once the
// print service reads again and has taken that push, the job comes again in
// a later push; the e-mails it took do not.
TEST_F(PrinterManagerTest, APrintRequestForAJobInAPushNotTakenIsAnsweredAtOnceAndTheJobGoesAgain) {
    auto& m = printer_manager::instance();
    m.set_espera_push(std::chrono::seconds(20));
    m.set_intervalo(std::chrono::milliseconds(200));
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1);
    emails_grandes(a, 1, 5, 20000);
    Client& servico = registrar_buffer_pequeno({A});
    ASSERT_TRUE(push_chegando(servico));

    Client pedido;
    ASSERT_FALSE(pedido.connect("127.0.0.1", servidor_->port()));
    ASSERT_FALSE(pedido.handshake());
    pedido.setTimeout(std::chrono::seconds(60));
    const auto inicio = std::chrono::steady_clock::now();
    MessageStorage resposta;
    ASSERT_FALSE(pedido.call(msg::RequisicaoImpressao{cnpj(A), QString::fromStdString(chave(1)), {}, {}}, resposta));
    const auto levou = std::chrono::steady_clock::now() - inicio;
    ASSERT_TRUE(resposta.holds<msg::RespostaImpressao>()) << resposta.index();
    EXPECT_EQ(resposta.get<msg::RespostaImpressao>().status, 0)
        << resposta.get<msg::RespostaImpressao>().mensagem.toStdString();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(levou).count(), 5000);

    const auto primeiro = push(servico);
    EXPECT_EQ(primeiro.emailsNFCe.size(), 5u);
    EXPECT_EQ(primeiro.impressoesAutorizacao.size(), 1u);
    msg::RespostaConectarPrintServiceConcluido p;
    for (int i = 0; i < 50 && p.impressoesAutorizacao.empty(); ++i) {
        p = push(servico);
        EXPECT_TRUE(p.emailsNFCe.empty());
    }
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
    EXPECT_EQ(pendentes("email"), 0);
}

// A print service that reads 50 KB/s, whose queue (about 300 KB) takes
// 6 s, longer than the window its progress is judged over (4 s): 60 e-mails
// that carry the bytes, then 60 print jobs of the same document that carry
// almost none. It takes every push, so none is given up; each push carries
// about what the link takes in a window, each job reaches it once, and the
// queue drains in about the time its bytes take.
TEST_F(PrinterManagerTest, ASlowLinkDrainsInAboutTheTimeItsBytesTake) {
    constexpr int kJobs = 60;
    constexpr std::size_t kTaxa = 50 * 1024;
    const int a = empresa(A);
    documento(a, 1);
    emails_grandes(a, 1, kJobs, 5000);
    exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, "
                            "copias) SELECT %1, '%2', 3, NULL, 1, 1 FROM seq_1_to_%3")
                        .arg(a)
                        .arg(QString::fromStdString(chave(1)))
                        .arg(kJobs));
    const auto janela = std::chrono::seconds(4);
    printer_manager::instance().set_espera_push(janela);

    std::map<QString, int> emails;  // address -> pushes that carried it
    std::size_t impressoes = 0, bytes = 0, maior = 0;
    int pushes = 0;
    auto ultimo = std::chrono::steady_clock::now();
    const auto inicio = ultimo;
    const auto leitura = ler_devagar([] { return kTaxa; },
                                     [&] {
                                         return int(emails.size()) + impressoes >= 2 * kJobs &&
                                                pendentes("email") + pendentes("impressao") == 0;
                                     },
                                     inicio + std::chrono::seconds(60),
                                     [&](const msg::RespostaConectarPrintServiceConcluido& p, std::size_t quadro) {
                                         if (p.emailsNFCe.empty() && p.impressoesAutorizacao.empty()) return;
                                         for (const auto& e : p.emailsNFCe) ++emails[e.dados.destinatario];
                                         impressoes += p.impressoesAutorizacao.size();
                                         bytes += quadro;
                                         maior = std::max(maior, quadro);
                                         ++pushes;
                                         ultimo = std::chrono::steady_clock::now();
                                     });
    EXPECT_EQ(int(emails.size()), kJobs);
    for (const auto& [endereco, vezes] : emails) EXPECT_EQ(vezes, 1) << endereco.toStdString();
    EXPECT_EQ(impressoes, std::size_t(kJobs));
    EXPECT_EQ(leitura.cortadas, 0);
    EXPECT_EQ(leitura.conexoes, 1);
    // About a window of the link at most: the first push's 128 KiB, or
    // twice the 4 s the link takes 200 KB in (the rate a push shows counts
    // its receive buffer too).
    EXPECT_LE(maior, 2 * kTaxa * std::size_t(janela.count()));
    EXPECT_GE(pushes, 2);
    // Its bytes' time, half as much again, and the cycles between pushes.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ultimo - inicio).count();
    const auto ms_dos_bytes = static_cast<long long>(bytes * 1000 / kTaxa);
    EXPECT_LT(ms, ms_dos_bytes * 3 / 2 + pushes * 150 + 1000) << bytes << " bytes in " << pushes << " pushes";
    RecordProperty("ms", int(ms));
    RecordProperty("ms_dos_bytes", int(ms_dos_bytes));
}

// A queue is full at its first job that does not fit: the jobs behind it
// wait with it, so that none passes it. The first push (128 KiB) carries a
// small e-mail, then meets one of 180 KB: that one and the two small ones
// behind it wait, and go in the next pushes, the large one first.
TEST_F(PrinterManagerTest, AQueueStopsAtItsFirstJobThatDoesNotFit) {
    const int a = empresa(A);
    documento(a, 1);
    const QString k = QString::fromStdString(chave(1));
    const QString valores = "(%1, '%2', CONCAT('%3@b.c', REPEAT('d', %4)), REPEAT('c', %4), REPEAT('o', %4), 2, 5, 4)";
    QStringList linhas;
    for (const auto& [nome, bytes] : {std::pair{"e1", 0}, {"e2", 60000}, {"e3", 0}, {"e4", 0}})
        linhas << valores.arg(a).arg(k).arg(nome).arg(bytes);
    exec(main_db(),
         "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
         "tipo_documento) VALUES " +
             linhas.join(", "));
    Client& c = registrar({A});
    const auto nomes = [](const msg::RespostaConectarPrintServiceConcluido& p) {
        std::vector<std::string> r;
        for (const auto& e : p.emailsNFCe) r.push_back(e.dados.destinatario.left(2).toStdString());
        return r;
    };
    EXPECT_EQ(nomes(push(c)), (std::vector<std::string>{"e1"}));
    std::vector<std::string> depois;
    for (int i = 0; i < 20 && depois.size() < 3; ++i) {
        const auto n = nomes(push(c));
        depois.insert(depois.end(), n.begin(), n.end());
    }
    EXPECT_EQ(depois, (std::vector<std::string>{"e2", "e3", "e4"}));
    EXPECT_EQ(pendentes_quando("email", 0), 0);
}

// A push takes from the queues what it carries: it writes no row of a job
// it does not carry, whatever the backlogs. Three companies of 150 e-mails
// of 5 KB and 150 print jobs each, drained by a print service that reads
// as fast as its pushes come (128 KiB, then doubling): each job's row is
// written twice, taken and sent, so at every push the rows written are at
// most twice those sent and once those being pushed, and a few more. The
// manager as it was took up to 1000 jobs of every queue for every push and
// set back those that did not go: some 1,800 rows written for the first
// push's 30 jobs.
TEST_F(PrinterManagerTest, APushWritesTheRowsOfTheJobsItCarriesAndNoOthers) {
    constexpr int kFila = 150;
    constexpr long long kFolga = 10;
    struct AoSair {
        std::function<void()> f;
        ~AoSair() { f(); }
    } limpar{[this] {
        exec(main_db(), "DROP TRIGGER IF EXISTS email_escrita");
        exec(main_db(), "DROP TRIGGER IF EXISTS impressao_escrita");
        exec(main_db(), "DROP TABLE IF EXISTS escritas");
    }};
    exec(main_db(), "CREATE TABLE escritas (n BIGINT NOT NULL) ENGINE=InnoDB");
    exec(main_db(), "INSERT INTO escritas VALUES (0)");
    exec(main_db(), "CREATE TRIGGER email_escrita AFTER UPDATE ON email FOR EACH ROW UPDATE escritas SET n = n + 1");
    exec(main_db(),
         "CREATE TRIGGER impressao_escrita AFTER UPDATE ON impressao FOR EACH ROW UPDATE escritas SET n = n + 1");
    int n = 0;
    for (const auto& cnpj : {A, B, C}) {
        const int id = empresa(cnpj);
        documento(id, ++n);
        emails_grandes(id, n, kFila, 5000);
        exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, "
                                "copias) SELECT %1, '%2', 3, NULL, 1, 1 FROM seq_1_to_%3")
                            .arg(id)
                            .arg(QString::fromStdString(chave(n)))
                            .arg(kFila));
    }
    Client& c = registrar({A, B, C});
    std::map<QString, int> vezes;  // key and address of each e-mail; key of the print jobs
    int trabalhos = 0, pushes = 0;
    std::string figuras;
    for (int i = 0; i < 60 && trabalhos < 6 * kFila; ++i) {
        const auto p = push(c);
        if (p.emailsNFCe.empty() && p.impressoesAutorizacao.empty()) continue;
        ++pushes;
        for (const auto& e : p.emailsNFCe) ++vezes[e.chave + " " + e.dados.destinatario];
        for (const auto& j : p.impressoesAutorizacao) ++vezes[j.chave];
        trabalhos += int(p.emailsNFCe.size() + p.impressoesAutorizacao.size());
        // One statement: one view of the rows and of their count.
        const QStringList contagem =
            scalar(main_db(), "SELECT CONCAT_WS(' ', (SELECT n FROM escritas), "
                              "(SELECT COUNT(*) FROM email WHERE enviado = 1) + "
                              "(SELECT COUNT(*) FROM impressao WHERE enviou = 1), "
                              "(SELECT COUNT(*) FROM email WHERE enviado = 2) + "
                              "(SELECT COUNT(*) FROM impressao WHERE enviou = 2))")
                .split(' ');
        ASSERT_EQ(contagem.size(), 3);
        const long long escritas = contagem[0].toLongLong(), enviados = contagem[1].toLongLong(),
                        em_envio = contagem[2].toLongLong();
        figuras += std::to_string(pushes) + ": " + std::to_string(trabalhos) + " jobs, " + std::to_string(escritas) +
                   " rows written; ";
        EXPECT_LE(escritas, 2 * enviados + em_envio + kFolga)
            << "push " << pushes << ": " << enviados << " sent, " << em_envio << " being pushed";
    }
    EXPECT_EQ(trabalhos, 6 * kFila) << figuras;
    for (const auto& [trabalho, quantas] : vezes)
        EXPECT_EQ(quantas, trabalho.contains('@') ? 1 : kFila) << trabalho.toStdString();
    EXPECT_EQ(pendentes_quando("email", 0), 0);
    EXPECT_EQ(pendentes_quando("impressao", 0), 0);
    RecordProperty("pushes", figuras);
}

// A job that no message can hold (here over the 150 KB a message may
// carry) is logged and passed over, and the jobs behind it in its queue
// go: the second company's small e-mail comes in the first push, behind
// the first company's backlog (80 e-mails of 5 KB). The manager as it was
// passed such a job over only in a push it was the first of: with jobs
// before it in the push, its queue stopped there, push after push, until
// the other queues were empty.
TEST_F(PrinterManagerTest, AJobNoMessageCanHoldIsPassedOverAndTheJobsBehindItGo) {
    const int b = empresa(B);
    const int a = empresa(A);
    documento(b, 2);
    documento(a, 1);
    emails_grandes(b, 2, 80, 5000);
    exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                            "tipo_documento) VALUES (%1, '%2', CONCAT('enorme@b.c', REPEAT('d', 65000)), "
                            "REPEAT('c', 65000), REPEAT('o', 65000), 2, 5, 4), (%1, '%2', 'pequeno@b.c', '', '', 2, "
                            "5, 4)")
                        .arg(a)
                        .arg(QString::fromStdString(chave(1))));
    printer_manager::instance().set_limite_push(150000);
    Client& c = registrar({B, A});
    msg::RespostaConectarPrintServiceConcluido p;
    for (int i = 0; i < 20 && p.emailsNFCe.empty(); ++i) p = push(c);
    std::vector<QString> destinos;
    for (const auto& e : p.emailsNFCe) destinos.push_back(e.dados.destinatario.left(10));
    EXPECT_EQ(std::count(destinos.begin(), destinos.end(), "pequeno@b."), 1);
    EXPECT_EQ(std::count(destinos.begin(), destinos.end(), "enorme@b.c"), 0);
    EXPECT_GT(std::count(destinos.begin(), destinos.end(), "1@b.c"), 0);  // B's first
    const auto nao_cabe = registros("O trabalho de e-mail ");
    ASSERT_FALSE(nao_cabe.empty());
    EXPECT_NE(nao_cabe[0].find("não cabe em uma mensagem ao serviço de impressão"), std::string::npos) << nao_cabe[0];
    // B's backlog drains; the one no message can hold stays pending.
    for (int i = 0; i < 30 && pendentes("email") > 1; ++i) push(c);
    EXPECT_EQ(pendentes_quando("email", 1), 1);
}

// A job that fits a message on its own but not beside the records every
// push carries, its companies', can never go either: it is logged and
// passed over, and the job behind it goes. The limit here is one byte less
// than the push that carried the job with its company's record alone. The
// manager as it was compared the job with a message without those records:
// it neither went nor was passed over, and held its queue, unlogged.
TEST_F(PrinterManagerTest, AJobThatFitsNoMessageBesideTheCompaniesRecordsIsPassedOver) {
    const int a = empresa(A);
    documento(a, 1);
    const QString k = QString::fromStdString(chave(1));
    const QString insercao =
        "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
        "tipo_documento) VALUES (%1, '%2', CONCAT('%3@b.c', REPEAT('d', %4)), REPEAT('c', %4), "
        "'', 2, 5, 4)";
    exec(main_db(), insercao.arg(a).arg(k).arg("grande").arg(60000));
    Client& c = registrar({A});
    std::uint32_t carga = 0;  // the payload of the push that carried it
    for (int i = 0; i < 20 && carga == 0; ++i) {
        const std::uint32_t proximo = tamanho_do_proximo(c);
        if (!push(c).emailsNFCe.empty()) carga = proximo;
    }
    ASSERT_GT(carga, 120000u);
    ASSERT_EQ(pendentes_quando("email", 0), 0);

    exec(main_db(), "UPDATE email SET enviado = 0");
    exec(main_db(), insercao.arg(a).arg(k).arg("pequeno").arg(10));
    printer_manager::instance().set_limite_push(carga - 1);
    msg::RespostaConectarPrintServiceConcluido p;
    const auto tem = [&](const char* quem) {
        return std::any_of(p.emailsNFCe.begin(), p.emailsNFCe.end(),
                           [&](const auto& e) { return e.dados.destinatario.startsWith(quem); });
    };
    // Pushes made before the new limit may carry the large one again.
    for (int i = 0; i < 30 && !tem("pequeno@"); ++i) p = push(c);
    EXPECT_TRUE(tem("pequeno@")) << "the job behind it never went";
    EXPECT_FALSE(tem("grande@"));
    EXPECT_EQ(pendentes_quando("email", 1), 1);
    const auto nao_cabe = registros("O trabalho de e-mail ");
    ASSERT_FALSE(nao_cabe.empty());
    EXPECT_NE(nao_cabe[0].find("não cabe em uma mensagem ao serviço de impressão"), std::string::npos) << nao_cabe[0];
}

// A job that lacks room only in this push, beside the first jobs of the
// queues before it, waits for the next push with the jobs behind it: it is
// not one that no message can hold (limit 150 KB: the first company's
// e-mail of 80 KB, then the second's of 100 KB and a small one behind it).
TEST_F(PrinterManagerTest, AJobThatLacksRoomOnlyInThisPushWaitsWithTheJobsBehindIt) {
    const int b = empresa(B);
    const int a = empresa(A);
    documento(b, 2);
    documento(a, 1);
    const QString insercao =
        "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
        "tipo_documento) VALUES (%1, '%2', '%3@b.c', REPEAT('c', %4), REPEAT('o', %4), 2, 5, 4)";
    exec(main_db(), insercao.arg(b).arg(QString::fromStdString(chave(2))).arg("b1").arg(40000));
    exec(main_db(), insercao.arg(a).arg(QString::fromStdString(chave(1))).arg("a1").arg(50000));
    exec(main_db(), insercao.arg(a).arg(QString::fromStdString(chave(1))).arg("a2").arg(10));
    printer_manager::instance().set_limite_push(150000);
    Client& c = registrar({B, A});
    std::map<std::string, int> em;  // the push each e-mail came in
    for (int i = 1; i <= 20 && em.size() < 3; ++i)
        for (const auto& e : push(c).emailsNFCe) em.emplace(e.dados.destinatario.left(2).toStdString(), i);
    ASSERT_EQ(em.size(), 3u);
    EXPECT_LT(em["b1"], em["a1"]);
    EXPECT_LE(em["a1"], em["a2"]) << "the job behind it went first";
    EXPECT_TRUE(registros("O trabalho de e-mail ").empty()) << registros("O trabalho de e-mail ")[0];
    EXPECT_EQ(pendentes_quando("email", 0), 0);
}

// A look whose marking fails takes the jobs it put in back out of the push:
// they go once, in a later push (a trigger refuses the first marking).
TEST_F(PrinterManagerTest, JobsWhoseMarkingFailedLeaveThePushAndGoOnceLater) {
    struct AoSair {
        std::function<void()> f;
        ~AoSair() { f(); }
    } limpar{[this] {
        exec(main_db(), "DROP TRIGGER IF EXISTS email_recusa");
        exec(main_db(), "DROP TABLE IF EXISTS recusas");
    }};
    // Kept outside transactions, so that the refused statement does not undo its count.
    exec(main_db(), "CREATE TABLE recusas (n INT NOT NULL) ENGINE=MyISAM");
    exec(main_db(), "INSERT INTO recusas VALUES (0)");
    exec(main_db(),
         "CREATE TRIGGER email_recusa BEFORE UPDATE ON email FOR EACH ROW IF NEW.enviado = 2 AND "
         "(SELECT n FROM recusas) = 0 THEN UPDATE recusas SET n = 1; SIGNAL SQLSTATE '45000' SET "
         "MESSAGE_TEXT = 'recusado pelo teste'; END IF");
    const int a = empresa(A);
    documento(a, 1);
    emails_grandes(a, 1, 3, 10);
    Client& c = registrar({A});
    std::map<QString, int> vezes;
    for (int i = 0; i < 20 && (vezes.size() < 3 || pendentes("email") != 0); ++i)
        for (const auto& e : push(c).emailsNFCe) ++vezes[e.dados.destinatario];
    // Two pushes more: nothing comes again.
    for (int i = 0; i < 2; ++i)
        for (const auto& e : push(c).emailsNFCe) ++vezes[e.dados.destinatario];
    EXPECT_EQ(scalar(main_db(), "SELECT n FROM recusas"), "1");
    EXPECT_EQ(vezes.size(), 3u);
    for (const auto& [endereco, n] : vezes) EXPECT_EQ(n, 1) << endereco.toStdString();
}

// A push carries about what its print service's link takes in a window, as
// the push before it showed: after a push that took longer than the window,
// what the link took in a window at that push's rate; after one taken
// sooner that left jobs waiting, twice as much, but never more than that
// rate takes in a window. Every push after the first (128 KiB) stays within
// that, with room for the link's jitter (the pushes' rate is what the
// print service's system acknowledged, a few KB ahead of what it read) and
// for one job, whether the first push took longer than the window (15 KB/s
// over 2 s: the window's rule) or not (31 KB/s over 6 s, where twice the
// first push, 256 KiB, is more than the link's 186 KB and its jitter: the
// doubling's rule). Which rule sized a push shows in its size: the
// window's gives no more than the push before carried, the doubling's
// more. The second case's first push takes 4.2 s of its 6 s window; on a
// loaded machine that made it outlast the window, its pushes are sized by
// the window's rule and the doubling goes untested: the case is run again,
// three times at most, until a push has grown.
TEST_F(PrinterManagerTest, EveryPushAfterTheFirstCarriesAboutWhatTheLinkTakesInAWindow) {
    const struct {
        const char* caso;
        std::chrono::seconds janela;
        std::size_t taxa;     // bytes a second
        int emails;           // of about 5 KB each
        std::size_t margem;   // the room for jitter, in percent of a window's bytes
        bool dobra;           // the doubling's rule is the one under test
    } casos[] = {{"a first push longer than the window", std::chrono::seconds(2), 15 * 1000, 40, 140, false},
                 {"pushes within the window", std::chrono::seconds(6), 31 * 1000, 80, 125, true}};
    constexpr std::size_t kUmTrabalho = 6000;
    const int a = empresa(A);
    documento(a, 1);
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        printer_manager::instance().set_espera_push(caso.janela);
        const std::size_t por_janela = caso.taxa * std::size_t(caso.janela.count());
        bool cresceu = false;
        std::string figuras;
        for (int vez = 1; vez <= (caso.dobra ? 3 : 1) && !cresceu; ++vez) {
            exec(main_db(), "DELETE FROM email");
            emails_grandes(a, 1, caso.emails, 5000);
            std::vector<std::size_t> quadros;
            std::map<QString, int> recebidos;
            const auto leitura = ler_devagar(
                [&] { return caso.taxa; },
                [&] { return int(recebidos.size()) == caso.emails && pendentes("email") == 0; },
                std::chrono::steady_clock::now() + std::chrono::seconds(90),
                [&](const msg::RespostaConectarPrintServiceConcluido& p, std::size_t quadro) {
                    if (p.emailsNFCe.empty()) return;
                    for (const auto& e : p.emailsNFCe) ++recebidos[e.dados.destinatario];
                    quadros.push_back(quadro);
                });
            EXPECT_EQ(int(recebidos.size()), caso.emails);
            for (const auto& [endereco, vezes] : recebidos) EXPECT_EQ(vezes, 1) << endereco.toStdString();
            EXPECT_EQ(leitura.cortadas, 0);
            ASSERT_GE(quadros.size(), 3u);
            std::string tamanhos;
            for (std::size_t i = 0; i < quadros.size(); ++i) {
                // The rule that sized it, as its size shows.
                const bool maior = i > 0 && quadros[i] > quadros[i - 1] + kUmTrabalho;
                cresceu = cresceu || maior;
                tamanhos += std::to_string(quadros[i]) + (i == 0 ? "" : maior ? " (doubling)" : " (window)") + " ";
            }
            for (std::size_t i = 1; i < quadros.size(); ++i)
                EXPECT_LE(quadros[i], por_janela * caso.margem / 100 + kUmTrabalho)
                    << "push " << i << " of " << tamanhos;
            if (!caso.dobra) EXPECT_LE(quadros[1], quadros[0] + kUmTrabalho) << "not sized by the window: " << tamanhos;
            figuras += "run " + std::to_string(vez) + ": " + tamanhos;
        }
        if (caso.dobra) EXPECT_TRUE(cresceu) << "the doubling's rule sized no push in three runs: " << figuras;
        RecordProperty(caso.caso, figuras);
    }
}

// Marking a push's jobs sent fails (a trigger refuses it): the push is not
// logged as a success, the failure names the jobs that will come again, and
// they do, in a later push; once the marking works they are sent.
TEST_F(PrinterManagerTest, AFailedMarkingIsNotLoggedAsASuccessAndItsJobsComeAgain) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1);
    struct AoSair {
        std::function<void()> f;
        ~AoSair() { f(); }
    } sem_gatilho{[this] { exec(main_db(), "DROP TRIGGER IF EXISTS impressao_nao_marca"); }};
    exec(main_db(),
         "CREATE TRIGGER impressao_nao_marca BEFORE UPDATE ON impressao FOR EACH ROW "
         "IF NEW.enviou = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'recusado pelo teste'; END IF");
    const std::string falha = "Falha ao marcar como enviados os 1 trabalho(s) do envio ao serviço de impressão";
    const auto falhas = [&](std::size_t n) {
        for (int i = 0; i < 500 && registros(falha).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return registros(falha).size();
    };
    Client& c = registrar({A});
    EXPECT_EQ(push(c).impressoesAutorizacao.size(), 1u);
    ASSERT_EQ(falhas(1), 1u);
    EXPECT_TRUE(registros("Processo conluído com sucesso.").empty());

    // It comes again, and is not marked while the trigger stays.
    msg::RespostaConectarPrintServiceConcluido p;
    for (int i = 0; i < 20 && p.impressoesAutorizacao.empty(); ++i) p = push(c);
    EXPECT_EQ(p.impressoesAutorizacao.size(), 1u) << "the job did not come again";
    ASSERT_EQ(falhas(2), 2u);
    EXPECT_TRUE(registros("Processo conluído com sucesso.").empty());

    exec(main_db(), "DROP TRIGGER impressao_nao_marca");
    entrega_o_trabalho(c);
    EXPECT_TRUE(logou("Processo conluído com sucesso."));
    int enviou = 0;
    for (int i = 0; i < 500 && (enviou = scalar(main_db(), "SELECT enviou FROM impressao").toInt()) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(enviou, 1);
}

// Jobs left marked as being pushed (a daemon killed during a push, a
// marking that failed) with no push under way are pending again: each
// reaches the print service once and ends sent.
TEST_F(PrinterManagerTest, JobsLeftBeingPushedByNoPushGoOnceAndEndSent) {
    const int a = empresa(A);
    documento(a, 1);
    impressao(a, 1, 1);
    email(a, 1, 4);
    email(a, 1, 4);
    exec(main_db(), "UPDATE impressao SET enviou = 2");
    exec(main_db(), "UPDATE email SET enviado = 2");
    Client& c = registrar({A});
    const auto enviados = [&] {
        return scalar(main_db(),
                      "SELECT (SELECT COUNT(*) FROM email WHERE enviado = 1) + "
                      "(SELECT COUNT(*) FROM impressao WHERE enviou = 1)")
            .toInt();
    };
    std::size_t emails = 0, impressoes = 0;
    for (int i = 0; i < 20 && (emails + impressoes < 3 || enviados() < 3); ++i) {
        const auto p = push(c);
        emails += p.emailsNFCe.size();
        impressoes += p.impressoesAutorizacao.size();
    }
    // One push more: nothing comes twice.
    const auto mais = push(c);
    emails += mais.emailsNFCe.size();
    impressoes += mais.impressoesAutorizacao.size();
    EXPECT_EQ(emails, 2u);
    EXPECT_EQ(impressoes, 1u);
    EXPECT_EQ(enviados(), 3);
    EXPECT_TRUE(logou("3 trabalho(s) de um envio que não terminou voltam a ficar pendentes"));
}

}  // namespace
