// The print (22, 68) and e-mail (20, 73) requests against a running daemon:
// the jobs they store, one print job per key and kind even under concurrent
// requests, their failure replies, and a registered print service that then
// receives the jobs in its next push.

#include "daemonbrisel.h"

#include <thread>
#include <vector>

namespace brisel_daemon {
namespace {

constexpr const char* kDesconhecido = "11444777000242";

// Keys of an NF-e, an NFC-e and an FS-DA NF-e of the company.
const QString kNFe = "35261211222333000181550010000000011000000010";
const QString kNFCe = "35261211222333000181650010000000021000000020";
const QString kFsda = "35261211222333000181550010000000035000000030";

class TrabalhosTest : public DaemonBriselTest {
protected:
    void SetUp() override {
        DaemonBriselTest::SetUp();
        if (HasFatalFailure()) return;
        documento(kNFe, 55, 1, 1);
        documento(kNFCe, 65, 2, 1);
        documento(kFsda, 55, 3, 5);  // emission type 4 (FS-DA), stored as 5
    }
    void documento(const QString& chave, int modelo, int numero, int tipoEmissao) {
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao) VALUES (1, %1, 1, "
                                "%2, 1, %3, 4, '%4', '2026-12-10 10:00:00')")
                            .arg(modelo)
                            .arg(numero)
                            .arg(tipoEmissao)
                            .arg(chave));
    }
    msg::RespostaImpressao imprimir(const QString& chave, std::optional<QString> impressora = {},
                                    std::optional<std::uint8_t> copias = {}, const char* empresa = kCnpj) {
        return resposta<msg::RespostaImpressao>(msg::RequisicaoImpressao{cnpj(empresa), chave, impressora, copias});
    }
    // "copias tipo impressora enviou" of the print jobs of a key, one a line.
    QString jobs(const QString& chave) {
        return linha(QString("SELECT GROUP_CONCAT(CONCAT_WS(' ', copias, tipo_documento, COALESCE(impressora, '-'), "
                             "enviou, prioridade) ORDER BY tipo_documento SEPARATOR '|') FROM impressao WHERE chave "
                             "= '%1'")
                         .arg(chave));
    }
};

TEST_F(TrabalhosTest, PrintRequestsKeepOneJobPerKeyAndKind) {
    struct Passo {
        const char* nome;
        std::function<std::pair<std::int32_t, QString>()> pedir;
        QString chave;
        QString jobs;  // copies, kind (stored 1..3), printer, sent, priority
    } passos[] = {
        {"without copies: one", [&] { auto r = imprimir(kNFe); return std::make_pair(r.status, r.mensagem); }, kNFe,
         "1 1 - 0 9"},
        {"three copies for a printer, same row",
         [&] { auto r = imprimir(kNFe, QString("caixa"), 3); return std::make_pair(r.status, r.mensagem); }, kNFe,
         "3 1 caixa 0 9"},
        {"no printer keeps the printer, zero copies stay zero",
         [&] { auto r = imprimir(kNFe, {}, 0); return std::make_pair(r.status, r.mensagem); }, kNFe, "0 1 caixa 0 9"},
        {"FS-DA document",
         [&] { auto r = imprimir(kFsda); return std::make_pair(r.status, r.mensagem); }, kFsda, "1 3 - 0 9"},
        {"correction letter missing",
         [&] {
             auto r = resposta<msg::RespostaImpressaoCartaCorrecao>(
                 msg::RequisicaoImpressaoCartaCorrecao{cnpj(kCnpj), kNFCe, QString("caixa")});
             return std::make_pair(r.status, r.mensagem);
         },
         kNFCe, "<NULL>"},
    };
    const QString semCarta = QString::fromUtf8("O documento não possui carta de correção");
    for (const auto& p : passos) {
        const auto [status, texto] = p.pedir();
        const bool falha = p.jobs == "<NULL>";
        EXPECT_EQ(status, falha ? 3 : 0) << p.nome;
        EXPECT_EQ(texto, falha ? semCarta : QString()) << p.nome;
        EXPECT_EQ(jobs(p.chave), p.jobs) << p.nome;
    }

    // With a correction letter: its own job beside the document's.
    exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_carta_correcao = '135260000000001' WHERE "
                            "chave = '%1'")
                        .arg(kNFe));
    auto r = resposta<msg::RespostaImpressaoCartaCorrecao>(msg::RequisicaoImpressaoCartaCorrecao{cnpj(kCnpj), kNFe, {}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(jobs(kNFe), "0 1 caixa 0 9|1 2 - 0 9");

    // A job handed out already is armed again by a new request.
    exec(main_db(), "UPDATE impressao SET enviou = 1");
    EXPECT_EQ(imprimir(kNFe).status, 0);
    EXPECT_EQ(jobs(kNFe), "1 1 caixa 0 9|1 2 - 1 9");

    struct Falha {
        const char* nome;
        const char* empresa;
        QString chave;
        QString texto;
    } falhas[] = {
        {"unknown company", kDesconhecido, kNFe, QString::fromUtf8("A empresa não está cadastrada no servidor")},
        {"unknown key", kCnpj, "3526", QString::fromUtf8("O documento eletrônico não foi encontrado")},
    };
    for (const auto& f : falhas) {
        auto rf = imprimir(f.chave, {}, {}, f.empresa);
        EXPECT_EQ(rf.status, 3) << f.nome;
        EXPECT_EQ(rf.mensagem, f.texto) << f.nome;
    }
}

TEST_F(TrabalhosTest, SimultaneousPrintRequestsForOneKeyStoreOneJob) {
    constexpr int kClientes = 8;
    std::vector<std::unique_ptr<Client>> clientes;
    for (int i = 0; i < kClientes; ++i) clientes.push_back(conectar());
    for (int rodada = 0; rodada < 5; ++rodada) {
        exec(main_db(), "DELETE FROM impressao");
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (auto& c : clientes) {
            threads.emplace_back([&c, &ok] {
                MessageStorage m;
                if (c->send(MessageStorage(msg::RequisicaoImpressao{cnpj(kCnpj), kNFe, {}, {}})) || c->receive(m))
                    return;
                ok += m.holds<msg::RespostaImpressao>() && m.get<msg::RespostaImpressao>().status == 0;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), kClientes);
        EXPECT_EQ(linha("SELECT COUNT(*) FROM impressao"), "1") << "round " << rodada;
    }
}

TEST_F(TrabalhosTest, EmailRequestsStoreOneJobEach) {
    struct Caso {
        const char* nome;
        bool cce;
        QString chave;
        std::uint8_t anexo;
        const char* esperado;  // stored kind (1..4) and anexodanfe (1 attach, 2 do not)
    } casos[] = {
        {"NF-e", false, kNFe, 0, "1 1"},   {"NFC-e", false, kNFCe, 1, "4 1"}, {"FS-DA", false, kFsda, 2, "3 2"},
        {"letter of an NFC-e", true, kNFCe, 7, "2 1"},
    };
    for (const auto& c : casos) {
        exec(main_db(), "DELETE FROM email");
        QString texto;
        std::int32_t status = -1;
        if (c.cce) {
            auto r = resposta<msg::RespostaEnvioEmailCCe>(
                msg::RequisicaoEnvioEmailCCe{cnpj(kCnpj), c.chave, "a@example.com; b@example.com", "", "", c.anexo});
            status = r.status, texto = r.mensagem;
        } else {
            auto r = resposta<msg::RespostaEnvioEmail>(
                msg::RequisicaoEnvioEmail{cnpj(kCnpj), c.chave, "a@example.com; b@example.com", "", "", c.anexo});
            status = r.status, texto = r.mensagem;
        }
        EXPECT_EQ(status, 0) << c.nome;
        EXPECT_TRUE(texto.isEmpty()) << c.nome;
        EXPECT_EQ(linha("SELECT CONCAT_WS(' ', tipo_documento, anexodanfe) FROM email"), c.esperado) << c.nome;
        EXPECT_EQ(linha("SELECT CONCAT_WS('|', destinatario, prioridade, enviado, idempresa) FROM email"),
                  "a@example.com; b@example.com|9|0|1")
            << c.nome;
    }
    // The same request twice stores two jobs.
    msg::RequisicaoEnvioEmail dobro{cnpj(kCnpj), kNFe, "x@example.com", "", "", 0};
    resposta<msg::RespostaEnvioEmail>(dobro);
    resposta<msg::RespostaEnvioEmail>(dobro);
    EXPECT_EQ(linha("SELECT COUNT(*) FROM email WHERE destinatario = 'x@example.com'"), "2");
}

TEST_F(TrabalhosTest, EmailFailuresAreAnsweredOnce) {
    struct Caso {
        const char* nome;
        bool cce;
        const char* empresa;
        QString chave;
        std::int32_t status;
        QString texto;
    } casos[] = {
        {"company, document request", false, kDesconhecido, kNFe, 1,
         QString("Falha ao obter os dados da empresa ") + kDesconhecido},
        {"company, letter request", true, kDesconhecido, kNFe, 1,
         QString("Falha ao obter os dados da empresa '") + kDesconhecido},
        {"unknown key, document request", false, kCnpj, "3526999", 2,
         "Falha ao obter o documento eletronico '3526999'"},
        {"unknown key, letter request", true, kCnpj, "3526999", 2, "Falha ao obter o documento eletronico '3526999'"},
    };
    for (const auto& c : casos) {
        msg::RespostaEnvioEmail r;
        if (c.cce) {
            auto x = resposta<msg::RespostaEnvioEmailCCe>(
                msg::RequisicaoEnvioEmailCCe{cnpj(c.empresa), c.chave, "a@example.com", "", "", 0});
            r.status = x.status, r.mensagem = x.mensagem;
        } else {
            r = resposta<msg::RespostaEnvioEmail>(
                msg::RequisicaoEnvioEmail{cnpj(c.empresa), c.chave, "a@example.com", "", "", 0});
        }
        EXPECT_EQ(r.status, c.status) << c.nome;
        EXPECT_EQ(r.mensagem, c.texto) << c.nome;
    }
    EXPECT_EQ(linha("SELECT COUNT(*) FROM email"), "0");
}

TEST_F(TrabalhosTest, ARegisteredPrintServiceReceivesTheQueuedJobs) {
    ASSERT_EQ(imprimir(kNFe, {}, 2).status, 0);
    ASSERT_EQ(imprimir(kFsda).status, 0);
    ASSERT_EQ(resposta<msg::RespostaEnvioEmail>(msg::RequisicaoEnvioEmail{cnpj(kCnpj), kNFCe, "n@example.com", "", "", 0})
                  .status,
              0);
    ASSERT_EQ(resposta<msg::RespostaEnvioEmail>(msg::RequisicaoEnvioEmail{cnpj(kCnpj), kNFe, "e@example.com", "", "", 2})
                  .status,
              0);

    auto servico = conectar();
    ASSERT_FALSE(servico->send(MessageStorage(msg::RequisicaoConectarPrintService{{cnpj(kCnpj)}, {}, true, true})));
    MessageStorage m;
    ASSERT_FALSE(servico->receive(m));
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
    const auto& push = m.get<msg::RespostaConectarPrintServiceConcluido>();
    ASSERT_EQ(push.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(push.impressoesAutorizacao[0].chave, kNFe);
    EXPECT_EQ(push.impressoesAutorizacao[0].copias, 2u);
    ASSERT_EQ(push.impressoesFsda.size(), 1u);
    EXPECT_EQ(push.impressoesFsda[0].chave, kFsda);
    ASSERT_EQ(push.emailsNFCe.size(), 1u);
    EXPECT_EQ(push.emailsNFCe[0].dados.destinatario, "n@example.com");
    ASSERT_EQ(push.emailsAutorizacao.size(), 1u);
    EXPECT_EQ(push.emailsAutorizacao[0].chave, kNFe);
    EXPECT_EQ(push.emailsAutorizacao[0].anexo, 2u);
}

}  // namespace
}  // namespace brisel_daemon
