// Date/time conversions, emission type, time-zone test, UTF-8 re-encoding
// and the document model numbers.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/conversoes.h"
#include "app/entidade/empresa.h"
#include "app/modelonota.h"
#include "app/versaodocumento.h"

using namespace tovra::app;

namespace {

// QDateTime equality compares only the instant, so 10:20:30 at UTC-3 would equal 13:20:30 in UTC.
// The time spec and the offset are therefore checked on their own before the final comparison.
TEST(Conversoes, DataHoraIdaEVolta) {
    const QDateTime qt(QDate(2024, 3, 1), QTime(10, 20, 30, 400), Qt::OffsetFromUTC, -10800);
    const auto dt = to_datetime(qt);
    // Here the arguments go day, month, year, the reverse of QDate: both name 1 March 2024.
    EXPECT_EQ(dt.get_date(), lumo::core::v0::date(1, 3, 2024));
    EXPECT_EQ(dt.get_time(), lumo::core::v0::time(10, 20, 30, 400));
    EXPECT_EQ(dt.get_offset(), -10800);
    const QDateTime volta = to_qdatetime(dt);
    EXPECT_EQ(volta.timeSpec(), Qt::OffsetFromUTC);
    EXPECT_EQ(volta.offsetFromUtc(), -10800);
    EXPECT_EQ(volta, qt);
}

// Null and invalid Qt values both become empty ones, as hour 25 shows. A year that does not fit is
// held at the nearest limit, not wrapped: 70000 gives 65535 and -5 gives 0.
TEST(Conversoes, ValoresNulosELimites) {
    EXPECT_TRUE(to_datetime(QDateTime()).is_empty());
    EXPECT_TRUE(to_date(QDate()).is_empty());
    EXPECT_TRUE(to_time(QTime()).is_empty());
    EXPECT_TRUE(to_time(QTime(25, 0)).is_empty());
    EXPECT_EQ(to_date(QDate(70000, 1, 2)).get_year(), 65535);
    EXPECT_EQ(to_date(QDate(-5, 1, 2)).get_year(), 0);
    EXPECT_EQ(to_qdate(lumo::core::v0::date(29, 2, 2024)), QDate(2024, 2, 29));
    EXPECT_EQ(to_qtime(lumo::core::v0::time(23, 59, 59, 999)), QTime(23, 59, 59, 999));
}

TEST(Conversoes, TipoEmissaoEFuso) {
    // 0, 4 and 7 pass unchanged; the other inputs tried, 8 and -1, fall back to 0.
    const struct {
        int entrada, saida;
    } casos[] = {{0, 0}, {4, 4}, {7, 7}, {8, 0}, {-1, 0}};
    for (const auto& c : casos) EXPECT_EQ(converter_tipo_emissao(c.entrada), c.saida) << c.entrada;

    TOVRA::App::Entidade::Grupo g(1, "g");
    TOVRA::App::Entidade::Empresa e(g, tovra::core::cnpj());
    // Offsets are whole hours from -12 to 14, and 0 counts as not set. The seconds are limited
    // even when the offset is invalid: 15 gives 14 * 3600 = 50400. The last two rows would
    // overflow a 32-bit product taken before the limit.
    const struct {
        std::int32_t fuso;
        bool valido;
        int segundos;
    } fusos[] = {{0, false, 0},          {-3, true, -10800},     {3, true, 10800},
                 {-12, true, -43200},    {14, true, 50400},      {-13, false, -43200},
                 {15, false, 50400},     {1000000, false, 50400}, {INT32_MIN, false, -43200}};
    for (const auto& c : fusos) {
        e.setFusoHorario(c.fuso);
        EXPECT_EQ(fuso_horario_valido(e), c.valido) << c.fuso;
        EXPECT_EQ(fuso_horario_em_segundos(e), c.segundos) << c.fuso;
    }
}

// An authority time stored at the company's wall clock and read back as the
// SQL library reads it (the host's local time with the stored fields) names
// the authority's instant again, at the company's offset.
TEST(Conversoes, HorarioArmazenadoNoFusoDaEmpresa) {
    TOVRA::App::Entidade::Grupo g(1, "g");
    TOVRA::App::Entidade::Empresa e(g, tovra::core::cnpj());
    // 00:30 at UTC-3 is 03:30 UTC. At -4 the company's clock shows 23:30 on 31 December 2024, so
    // the stored day, month and year change too; at 9 it shows 12:30 on 1 January.
    const lumo::core::v0::datetime receita(lumo::core::v0::date(1, 1, 2025), lumo::core::v0::time(0, 30, 0, 0), -10800);
    const QDateTime instante = to_qdatetime(receita);
    for (const int fuso : {-3, -4, -2, 9}) {
        e.setFusoHorario(fuso);
        const QDateTime armazenada = to_qdatetime_empresa(receita, e);
        // Only the date and time fields are carried over; the offset is lost here and has to come
        // back from the company.
        const QDateTime lida(armazenada.date(), armazenada.time(), Qt::LocalTime);
        const QDateTime dada = data_hora_armazenada(lida, e);
        EXPECT_EQ(dada.offsetFromUtc(), fuso * 3600) << fuso;
        EXPECT_EQ(dada.toMSecsSinceEpoch(), instante.toMSecsSinceEpoch()) << fuso;
    }
    // No valid time zone: the value as read; no value: none.
    e.setFusoHorario(0);
    const QDateTime lida(QDate(2025, 1, 1), QTime(0, 30), Qt::LocalTime);
    EXPECT_EQ(data_hora_armazenada(lida, e).timeSpec(), Qt::LocalTime);
    EXPECT_EQ(data_hora_armazenada(lida, e), lida);
    e.setFusoHorario(-3);
    EXPECT_FALSE(data_hora_armazenada(QDateTime(), e).isValid());
}

// The result is 3 when the bytes are kept as they are, empty input included, and 2 when a byte had
// to be replaced.
TEST(Conversoes, ToUtf8) {
    QByteArray out;
    const std::string valido = "ação ✓";
    EXPECT_EQ(to_utf8(out, std::vector<unsigned char>(valido.begin(), valido.end())), 3);
    EXPECT_EQ(out.toStdString(), valido);

    // In UTF-8, 0xE7 opens a three-byte sequence, which 'b' cannot continue. That one byte becomes
    // '?' and 'b' is kept.
    const std::vector<unsigned char> latin1 = {'a', 0xE7, 'b'};
    EXPECT_EQ(to_utf8(out, latin1), 2);
    EXPECT_EQ(out, "a?b");

    // The buffer still holds "a?b" here, so empty input must clear it.
    EXPECT_EQ(to_utf8(out, {}), 3);
    EXPECT_TRUE(out.isEmpty());
}

TEST(ModeloNota, Numeros) {
    EXPECT_EQ(numero_modelo(modelo_nota::nfe), 55u);
    EXPECT_EQ(numero_modelo(modelo_nota::nfce), 65u);
    modelo_nota m = modelo_nota::nfe;
    EXPECT_TRUE(modelo_de_numero(65, m));
    EXPECT_EQ(m, modelo_nota::nfce);
    // An unknown number leaves the output argument alone: it keeps nfce from the call with 65.
    EXPECT_FALSE(modelo_de_numero(57, m));
    EXPECT_EQ(m, modelo_nota::nfce);
    EXPECT_EQ(to_versao_documento(versao_documento::v3_10), lumo::erp::v0::erfb::nfe::versao::v3_10);
    EXPECT_EQ(to_versao_documento(versao_documento::v4_00), lumo::erp::v0::erfb::nfe::versao::v4_00);
}

// EXPECT_DEATH runs each call in a child process, so its end does not stop the test program, and
// matches the text against the child's stderr.
TEST(ModeloNotaMorte, ValoresForaDaFaixaEncerram) {
    EXPECT_DEATH(numero_modelo(static_cast<modelo_nota>(2)), "BUG FOUND");
    EXPECT_DEATH(to_versao_documento(static_cast<versao_documento>(2)), "BUG FOUND");
}

}  // namespace
