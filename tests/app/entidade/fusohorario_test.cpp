// Stored date-times under a host zone unlike the documents' own offset.
//
// This binary runs with TZ set (see CMakeLists.txt) to a zone nine hours east
// of UTC whose summer time starts at midnight on 2024-03-10: the documents
// below are at -03:00, so their day is not the host's day, and some of their
// wall clocks do not exist on the host at all.
#include "entidades.h"

#include <QTimeZone>
#include <cstdlib>

#include "app/conversoes.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/pedidocancelamento.h"

using namespace TOVRA::App::Entidade;
using tovra::app::modelo_nota;
using tovra::app::situacao_documento;
using TOVRA::Sql::Error;

namespace {

class FusoHorarioTest : public tovra::test::EntidadeTest {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        ASSERT_TRUE(tz && QDateTime::currentDateTime().offsetFromUtc() >= 9 * 3600)
            << "this binary runs with TZ set to a zone east of UTC: " << (tz ? tz : "(none)");
        EntidadeTest::SetUp();
        if (HasFatalFailure()) return;
        empresa_.emplace(nova_empresa());
    }

    QStringList periodo(QDate dia) {
        Error error;
        QStringList chaves;
        for (const auto& d : DocumentoEletronico::carregarPorPeriodo(main_db(), empresa_.value(), dia, dia,
                                                                     modelo_nota::nfce, 0, error))
            chaves << d.chave();
        EXPECT_FALSE(error) << describe(error);
        chaves.sort();
        return chaves;
    }

    lumo::core::v0::optional<Empresa> empresa_;
};

// A document's emission and authorization times are its own wall clock,
// whatever the host's zone: stored and read back unchanged, and found by the
// day they name.
TEST_F(FusoHorarioTest, OsHorariosDoDocumentoSaoGuardadosComoOProprioRelogio) {
    const int menos3 = -3 * 3600;
    const struct {
        const char* chave;
        QDate dia;
        QTime hora;
        const char* caso;
    } casos[] = {
        {"noite", QDate(2024, 3, 1), QTime(22, 30), "already 3/2 in UTC and on the host"},
        {"fim-do-dia", QDate(2024, 3, 1), QTime(23, 59, 59), "the last second of the day"},
        {"meia-noite-pulada", QDate(2024, 3, 10), QTime(0, 0), "a midnight the host's summer time skips"},
        {"hora-pulada", QDate(2024, 3, 10), QTime(0, 30), "a wall clock the host skips"},
    };
    unsigned numero = 0;
    for (const auto& c : casos) {
        DocumentoEletronico d(empresa_.value(), c.chave, modelo_nota::nfce, 1, ++numero, 12345678);
        d.setSituacao(situacao_documento::autorizado);
        // As the services build them: the document's own offset.
        const QDateTime quando(c.dia, c.hora, Qt::OffsetFromUTC, menos3);
        d.setDataEmissao(quando);
        d.setDataAutorizacao(quando.addSecs(1));
        Error error;
        ASSERT_TRUE(d.persistir(main_db(), error)) << c.caso << ": " << describe(error);

        const auto lido = DocumentoEletronico::carregar(main_db(), c.chave, error);
        ASSERT_TRUE(lido) << c.caso << ": " << describe(error);
        EXPECT_EQ(lido->dataEmissao().date(), c.dia) << c.caso;
        EXPECT_EQ(lido->dataEmissao().time(), c.hora) << c.caso;
        ASSERT_TRUE(lido->dataAutorizacao()) << c.caso;
        EXPECT_EQ(lido->dataAutorizacao()->time(), c.hora.addSecs(1)) << c.caso;
        EXPECT_EQ(scalar(main_db(), QStringLiteral("SELECT DATE_FORMAT(data_emissao, '%Y-%m-%d %H:%i:%s') FROM "
                                                   "documento_eletronico WHERE chave = '%1'")
                                        .arg(c.chave)),
                  quando.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
            << c.caso;
    }
    EXPECT_EQ(periodo(QDate(2024, 3, 1)), (QStringList{"fim-do-dia", "noite"}));
    EXPECT_TRUE(periodo(QDate(2024, 3, 2)).isEmpty());
    EXPECT_EQ(periodo(QDate(2024, 3, 10)), (QStringList{"hora-pulada", "meia-noite-pulada"}));
}

// What the server writes itself (CURRENT_TIMESTAMP) is the host's wall
// clock, the same as what the daemon binds for "now".
TEST_F(FusoHorarioTest, OBancoEscreveOMesmoRelogioQueODaemon) {
    PedidoCancelamento p;
    p.setCnpj(empresa_->cnpj());
    p.setChave("35240311222333000181650010000000011123456780");
    p.setJustificativa("Erro na emissão do documento");
    Error error;
    const QDateTime antes = QDateTime::currentDateTime();
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), p, error)) << describe(error);
    const QDateTime depois = QDateTime::currentDateTime();
    // Compared by their fields: second-rounded, so one second of slack.
    const QDateTime pedido(p.dataPedido().date(), p.dataPedido().time(), Qt::UTC);
    EXPECT_GE(pedido, QDateTime(antes.date(), antes.time(), Qt::UTC).addSecs(-1))
        << p.dataPedido().toString(Qt::ISODate).toStdString();
    EXPECT_LE(pedido, QDateTime(depois.date(), depois.time(), Qt::UTC).addSecs(1))
        << p.dataPedido().toString(Qt::ISODate).toStdString();
}

}  // namespace
