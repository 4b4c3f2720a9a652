// The document and void queries (2, 3, 4, 77) against a running daemon and
// the real database: every filter of each request, its refusals and a
// database failure in the middle of a request.

#include "daemonbrisel.h"

#include <set>
#include <vector>

namespace brisel_daemon {
namespace {

using Lista = msg::RespostaConsultaDocumentoEletronicoFiltrosConcluido;
using Falha = msg::RespostaConsultaDocumentoEletronicoFiltros;

// A 44-digit key made of the model, series and number.
QString chave(int modelo, int serie, int numero) {
    return QString("35261211222333000181%1%2%3100000010")
        .arg(modelo)
        .arg(serie, 3, 10, QChar('0'))
        .arg(numero, 9, 10, QChar('0'));
}

class ConsultasTest : public DaemonBriselTest {
protected:
    // situacao is the stored column code (4 authorized, 6 denied, 7 cancelled, 8 pending).
    void documento(int modelo, int serie, int numero, int situacao, const char* emissao, int idempresa = 1) {
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao, "
                                "data_autorizacao, protocolo_autorizacao, motivo) VALUES (%1, %2, %3, %4, 1, 1, %5, "
                                "'%6', '%7', '%7', '135260000000%4', 'Autorizado')")
                            .arg(idempresa)
                            .arg(modelo)
                            .arg(serie)
                            .arg(numero)
                            .arg(situacao)
                            .arg(chave(modelo, serie, numero))
                            .arg(emissao));
    }

    void SetUp() override {
        DaemonBriselTest::SetUp();
        if (HasFatalFailure()) return;
        documento(55, 1, 1, 4, "2026-12-01 00:00:00");
        documento(55, 1, 2, 7, "2026-12-01 23:59:59");
        documento(55, 1, 3, 6, "2026-12-02 12:00:00");
        documento(55, 2, 4, 4, "2026-12-03 08:00:00");
        documento(65, 1, 5, 4, "2026-12-01 10:00:00");
        empresa(2, "11444777000161");
        documento(55, 1, 6, 4, "2026-12-01 10:00:00", 2);  // another company's
    }

    static std::set<int> numeros(const Lista& lista) {
        std::set<int> n;
        for (const auto& d : lista.documentos) n.insert(int(d.numero));
        return n;
    }
};

constexpr std::uint16_t kAutorizado = 1u << 3, kDenegado = 1u << 5, kCancelado = 1u << 6;

struct CasoNumeracao {
    const char* nome;
    std::uint16_t situacoes;
    std::uint32_t inicial, final_;
    std::uint32_t modelo;
    std::optional<std::uint32_t> serie;
    std::set<int> esperado;
};

TEST_F(ConsultasTest, ByNumberRangeEveryFilter) {
    const CasoNumeracao casos[] = {
        {"every situation", 0xFF, 1, 10, 0, {}, {1, 2, 3, 4}},
        {"authorized only", kAutorizado, 1, 10, 0, {}, {1, 4}},
        {"cancelled or denied", kCancelado | kDenegado, 1, 10, 0, {}, {2, 3}},
        {"series 2", 0xFF, 1, 10, 0, 2u, {4}},
        {"bounds inclusive", 0xFF, 2, 3, 0, {}, {2, 3}},
        {"inverted range", 0xFF, 10, 1, 0, {}, {}},
        {"any non-zero model is NFC-e", 0xFF, 1, 10, 7, {}, {5}},
        {"high bits ignored", 0xFF00 | kAutorizado, 1, 10, 0, {}, {1, 4}},
    };
    for (const auto& c : casos) {
        msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao r;
        r.cnpj = cnpj(kCnpj);
        r.situacoes = c.situacoes;
        r.numeroInicial = c.inicial;
        r.numeroFinal = c.final_;
        r.modelo = c.modelo;
        r.serie = c.serie;
        EXPECT_EQ(numeros(resposta<Lista>(r)), c.esperado) << c.nome;
    }
}

TEST_F(ConsultasTest, ByPeriodEveryFilter) {
    struct Caso {
        const char* nome;
        QDate inicio, fim;
        std::uint16_t situacoes;
        std::uint32_t modelo;
        std::set<int> esperado;
    } casos[] = {
        {"one day, from 00:00:00 to 23:59:59", QDate(2026, 12, 1), QDate(2026, 12, 1), 0xFF, 0, {1, 2}},
        {"three days, authorized", QDate(2026, 12, 1), QDate(2026, 12, 3), kAutorizado, 0, {1, 4}},
        {"inverted", QDate(2026, 12, 3), QDate(2026, 12, 1), 0xFF, 0, {}},
        {"NFC-e", QDate(2026, 12, 1), QDate(2026, 12, 1), 0xFF, 1, {5}},
    };
    for (const auto& c : casos) {
        msg::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo r;
        r.cnpj = cnpj(kCnpj);
        r.dataInicial = c.inicio;
        r.dataFinal = c.fim;
        r.situacoes = c.situacoes;
        r.modelo = c.modelo;
        EXPECT_EQ(numeros(resposta<Lista>(r)), c.esperado) << c.nome;
    }
}

TEST_F(ConsultasTest, ListRecordsCarryTheirKeyAndStoredData) {
    msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao r;
    r.cnpj = cnpj(kCnpj);
    r.situacoes = kCancelado;
    r.numeroInicial = 1;
    r.numeroFinal = 9;
    const auto lista = resposta<Lista>(r);
    ASSERT_EQ(lista.documentos.size(), 1u);
    const auto& d = lista.documentos[0];
    EXPECT_EQ(d.chave, chave(55, 1, 2));
    EXPECT_EQ(d.situacao, 6u);
    EXPECT_EQ(d.serie, 1u);
    EXPECT_EQ(d.dataEmissao, QDate(2026, 12, 1));
    EXPECT_EQ(d.protocoloAutorizacao, "1352600000002");
    EXPECT_TRUE(d.dataCancelamento.isNull());
}

TEST_F(ConsultasTest, FilterRefusalsInTheirOrder) {
    struct Caso {
        const char* nome;
        const char* cnpj;
        std::uint16_t situacoes;
        std::uint32_t final_;
        std::int32_t status;
        const char* texto;
    } casos[] = {
        {"unknown company before an empty mask", "11444777000242", 0, 5, 0, "Falha ao obter os dados da empresa'"},
        {"empty mask", kCnpj, 0, 5, 1, "Parametros inválidos para consulta'"},
        {"only bits 8 to 15", kCnpj, 0xFF00, 5, 1, "Parametros inválidos para consulta'"},
        {"no final number and no dates", kCnpj, 0xFF, 0, 0, "Falha ao obter os dados do documento eletronico'"},
    };
    for (const auto& c : casos) {
        msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao r;
        r.cnpj = cnpj(c.cnpj);
        r.situacoes = c.situacoes;
        r.numeroInicial = 1;
        r.numeroFinal = c.final_;
        const auto f = resposta<Falha>(r);
        EXPECT_EQ(f.status, c.status) << c.nome;
        EXPECT_EQ(f.mensagem, QString::fromUtf8(c.texto)) << c.nome;
    }
    // A period with one end only is no search pattern either.
    msg::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo p;
    p.cnpj = cnpj(kCnpj);
    p.dataInicial = QDate(2026, 12, 1);
    p.situacoes = 0xFF;
    EXPECT_EQ(resposta<Falha>(p).mensagem, QString("Falha ao obter os dados do documento eletronico'"));
}

TEST_F(ConsultasTest, LatestDocumentOfASeriesByEmissionTime) {
    using Documento = msg::RespostaConsultaDocumentoEletronicoConcluido;
    using FalhaDocumento = msg::RespostaConsultaDocumentoEletronico;
    // Number 1 is emitted later than number 9: the time decides.
    documento(55, 3, 9, 4, "2026-12-05 10:00:00");
    documento(55, 3, 1, 4, "2026-12-05 11:00:00");
    msg::RequisicaoConsultaDocumentoEletronicoEmpresa r;
    r.cnpj = cnpj(kCnpj);
    r.modelo = 0;
    r.serie = 3;
    auto d = resposta<Documento>(r).documento;
    EXPECT_EQ(d.numero, 1u);
    EXPECT_TRUE(d.chave.isEmpty());
    EXPECT_EQ(d.situacao, 3u);

    r.modelo = 2;  // NFC-e
    r.serie = 1;
    EXPECT_EQ(resposta<Documento>(r).documento.numero, 5u);

    struct Caso {
        const char* cnpj;
        std::uint32_t serie;
        QString texto;
    } falhas[] = {
        {kCnpj, 9, "Falha ao obter os dados do documento eletronico"},
        {"11444777000242", 1, "Falha ao obter os dados da empresa '11444777000242"},
    };
    for (const auto& f : falhas) {
        r.cnpj = cnpj(f.cnpj);
        r.modelo = 0;
        r.serie = f.serie;
        const auto falha = resposta<FalhaDocumento>(r);
        EXPECT_EQ(falha.status, 0);
        EXPECT_EQ(falha.mensagem, f.texto);
    }
}

class InutilizacoesTest : public DaemonBriselTest {
protected:
    using Lista = msg::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido;
    using Falha = msg::RespostaConsultaNumeracaoInutilizadaFiltros;

    void inutilizacao(int modelo, int serie, int inicial, int final_, const char* data) {
        exec(main_db(), QString("INSERT INTO inutilizacao (ano, modelo, serie, idempresa, numero_nota_inicial, "
                                "numero_nota_final, data_emissao) VALUES (26, %1, %2, 1, %3, %4, '%5')")
                            .arg(modelo)
                            .arg(serie)
                            .arg(inicial)
                            .arg(final_)
                            .arg(data));
    }
    void SetUp() override {
        DaemonBriselTest::SetUp();
        if (HasFatalFailure()) return;
        inutilizacao(55, 1, 12, 15, "2026-12-01 10:00:00");
        inutilizacao(55, 1, 15, 25, "2026-12-02 10:00:00");
        inutilizacao(65, 70000, 1, 3, "2026-12-03 10:00:00");
    }
    static std::set<int> iniciais(const Lista& l) {
        std::set<int> n;
        for (const auto& i : l.inutilizacoes) n.insert(int(i.numeroInicial));
        return n;
    }
};

TEST_F(InutilizacoesTest, EveryFilterAndEveryRefusal) {
    using R = msg::RequisicaoConsultaNumeracaoInutilizadaFiltros;
    const QDateTime dia1(QDate(2026, 12, 1), QTime(0, 0)), dia2(QDate(2026, 12, 2), QTime(23, 59, 59));
    struct Caso {
        const char* nome;
        R r;
        std::set<int> esperado;
    } casos[] = {
        {"model only", {{}, {}, {}, 0u, {}, {}, {}}, {12, 15}},
        {"any non-zero model is 65", {{}, {}, {}, 2u, {}, {}, {}}, {1}},
        {"series", {{}, {}, {}, {}, 1u, {}, {}}, {12, 15}},
        {"inside the range only", {{}, {}, {}, {}, {}, 10u, 20u}, {12}},
        {"period, ends included", {{}, dia1, dia2, {}, {}, {}, {}}, {12, 15}},
        {"inverted period", {{}, dia2, dia1, {}, {}, {}, {}}, {}},
    };
    for (auto& c : casos) {
        c.r.cnpj = cnpj(kCnpj);
        EXPECT_EQ(iniciais(resposta<Lista>(c.r)), c.esperado) << c.nome;
    }
    // Series 70000 travels as its low 16 bits, the model as its number.
    R so65{cnpj(kCnpj), {}, {}, 1u, {}, {}, {}};
    const auto l = resposta<Lista>(so65);
    ASSERT_EQ(l.inutilizacoes.size(), 1u);
    EXPECT_EQ(l.inutilizacoes[0].serie, 4464u);
    EXPECT_EQ(l.inutilizacoes[0].modelo, 65u);
    EXPECT_EQ(l.inutilizacoes[0].numeroFinal, 3u);
    EXPECT_EQ(l.inutilizacoes[0].dataEmissao, QDateTime(QDate(2026, 12, 3), QTime(10, 0)));

    struct Refusal {
        const char* nome;
        R r;
        std::int32_t status;
        const char* texto;
    } recusas[] = {
        {"period by one end, numbers malformed too", {cnpj(kCnpj), dia1, {}, {}, {}, 1u, {}}, 0,
         "Preencha corretamente os periodos de emissao"},
        {"range by one end", {cnpj(kCnpj), {}, {}, {}, {}, {}, 5u}, 0, "Preencha corretamente a faixa de numeracao"},
        {"no filter", {cnpj(kCnpj), {}, {}, {}, {}, {}, {}}, 0, "Insira ao menos um filtro para seleção"},
        {"unknown company", {cnpj("11444777000242"), {}, {}, 0u, {}, {}, {}}, 1, "Falha ao obter os dados da empresa'"},
    };
    for (const auto& c : recusas) {
        const auto f = resposta<Falha>(c.r);
        EXPECT_EQ(f.status, c.status) << c.nome;
        EXPECT_EQ(f.mensagem, QString::fromUtf8(c.texto)) << c.nome;
    }
}

// A table that cannot be read is answered with the failure reply, and the
// same connection is served again once the table is back.
TEST_F(ConsultasTest, ADatabaseFailureIsAnsweredAndTheNextRequestSucceeds) {
    msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao porNumero{cnpj(kCnpj), 0xFF, 1, 9, 0, {}};
    msg::RequisicaoConsultaNumeracaoInutilizadaFiltros inut{cnpj(kCnpj), {}, {}, 0u, {}, {}, {}};

    exec(main_db(), "RENAME TABLE documento_eletronico TO documento_eletronico_fora");
    exec(main_db(), "RENAME TABLE inutilizacao TO inutilizacao_fora");
    const auto f = resposta<Falha>(porNumero);
    const auto fi = resposta<msg::RespostaConsultaNumeracaoInutilizadaFiltros>(inut);
    exec(main_db(), "RENAME TABLE documento_eletronico_fora TO documento_eletronico");
    exec(main_db(), "RENAME TABLE inutilizacao_fora TO inutilizacao");
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.mensagem, QString("Falha ao obter os dados do documento eletronico'"));
    EXPECT_EQ(fi.status, 2);
    EXPECT_TRUE(fi.mensagem.contains("inutilizacao")) << fi.mensagem.toStdString();

    EXPECT_EQ(numeros(resposta<Lista>(porNumero)), (std::set<int>{1, 2, 3, 4}));
    EXPECT_TRUE(resposta<msg::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido>(inut).inutilizacoes.empty());

    // The daemon's connections killed under it: each request is answered,
    // a failure at most once per I/O thread, then the list again.
    const QString ids = linha("SELECT GROUP_CONCAT(id) FROM information_schema.processlist WHERE db = DATABASE() "
                              "AND id <> CONNECTION_ID()");
    for (const QString& n : ids.split(',', Qt::SkipEmptyParts)) {
        TOVRA::Sql::Error ignorado;
        main_db().executeQuery(QString("KILL CONNECTION %1").arg(n), ignorado);
    }
    bool listou = false;
    for (int i = 0; i < 6 && !listou; ++i) {
        MessageStorage m = chamar(porNumero);
        ASSERT_TRUE(m.holds<Lista>() || m.holds<Falha>()) << m.index();
        listou = m.holds<Lista>() && numeros(m.get<Lista>()) == std::set<int>{1, 2, 3, 4};
    }
    EXPECT_TRUE(listou);
}

}  // namespace
}  // namespace brisel_daemon
