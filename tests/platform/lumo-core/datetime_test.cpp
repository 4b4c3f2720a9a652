// Instants of date-times: milliseconds since the epoch, offsets, ordering,
// the current time and the NF-e text form.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/datetime_converter.h>

namespace core = lumo::core::v0;

namespace {

core::datetime dt(int ano, unsigned mes, unsigned dia, int h, unsigned m, unsigned s, unsigned ms, int offset) {
    return core::datetime(core::date(dia, mes, ano), core::time(h, m, s, ms), offset);
}

std::string texto(const core::datetime& v) {
    std::string t = "<invalid>";
    core::make_text(t, v);
    return t;
}

TEST(Datetime, MilissegundosDesdeAEpoca) {
    const struct {
        const char* nome;
        core::datetime valor;
        std::int64_t ms;
    } casos[] = {
        {"a época", dt(1970, 1, 1, 0, 0, 0, 0, 0), 0},
        {"um milissegundo antes", dt(1969, 12, 31, 23, 59, 59, 999, 0), -1},
        {"dia bissexto", dt(2024, 2, 29, 12, 0, 0, 500, 0), 1709208000500},
        {"ano 2000 é bissexto", dt(2000, 3, 1, 0, 0, 0, 0, 0), 951868800000},
        {"antes de 1970", dt(1600, 1, 1, 0, 0, 0, 0, 0), -11676096000000},
        {"último instante de 9999", dt(9999, 12, 31, 23, 59, 59, 999, 0), 253402300799999},
        {"-03:00 vira o dia em UTC", dt(2024, 3, 1, 22, 30, 0, 0, -10800), 1709343000000},
        {"+03:00 volta o ano em UTC", dt(2024, 12, 31, 23, 0, 0, 0, 10800), 1735675200000},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(c.valor.to_milliseconds_since_epoch(), c.ms) << c.nome;
        // Built back from the instant at the value's own offset, the fields are the same.
        EXPECT_EQ(core::datetime::from_milliseconds_since_epoch(c.ms, c.valor.get_offset()), c.valor) << c.nome;
    }
    EXPECT_EQ(core::datetime().to_milliseconds_since_epoch(), 0);
}

TEST(Datetime, DeslocamentoMoveCamposOuInstante) {
    const core::datetime utc = dt(2024, 3, 2, 1, 30, 0, 0, 0);
    const struct {
        int offset;
        core::datetime campos;  // the same instant read at offset
    } casos[] = {
        {-10800, dt(2024, 3, 1, 22, 30, 0, 0, -10800)},
        {-7200, dt(2024, 3, 1, 23, 30, 0, 0, -7200)},
        {10800, dt(2024, 3, 2, 4, 30, 0, 0, 10800)},
        {0, utc},
    };
    for (const auto& c : casos) {
        const core::datetime movido = utc.to_offset(c.offset);
        EXPECT_EQ(movido, c.campos) << c.offset;
        EXPECT_EQ(movido.to_milliseconds_since_epoch(), utc.to_milliseconds_since_epoch()) << c.offset;

        // set_offset keeps the fields: the stored wall clock read at another offset.
        core::datetime lido = utc;
        lido.set_offset(c.offset);
        EXPECT_EQ(lido.get_date(), utc.get_date()) << c.offset;
        EXPECT_EQ(lido.get_time(), utc.get_time()) << c.offset;
        EXPECT_EQ(lido.get_offset(), c.offset) << c.offset;
        EXPECT_EQ(lido.to_milliseconds_since_epoch(), utc.to_milliseconds_since_epoch() - c.offset * 1000LL)
            << c.offset;
    }
    core::datetime vazio;
    vazio.set_offset(-10800);
    EXPECT_TRUE(vazio.is_empty());
    EXPECT_TRUE(vazio.to_offset(-10800).is_empty());
}

TEST(Datetime, OrdemPorInstante) {
    const core::datetime a = dt(2024, 3, 1, 22, 30, 0, 0, -10800);
    const core::datetime mesmo_instante = dt(2024, 3, 2, 1, 30, 0, 0, 0);
    const core::datetime um_ms_depois = dt(2024, 3, 2, 1, 30, 0, 1, 0);
    const core::datetime vazio;

    EXPECT_FALSE(a < mesmo_instante);
    EXPECT_FALSE(a > mesmo_instante);
    EXPECT_TRUE(a <= mesmo_instante && a >= mesmo_instante);
    EXPECT_NE(a, mesmo_instante);  // equality compares the fields

    EXPECT_TRUE(a < um_ms_depois);
    EXPECT_TRUE(um_ms_depois > a);
    EXPECT_FALSE(um_ms_depois <= a);

    EXPECT_TRUE(vazio < a);
    EXPECT_FALSE(a < vazio);
    EXPECT_FALSE(vazio < vazio);
    EXPECT_TRUE(vazio <= vazio);
}

TEST(Datetime, AgoraEhOInstanteAtualEmUtc) {
    using namespace std::chrono;
    const auto antes = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const core::datetime agora = core::datetime::now();
    const auto depois = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(agora.get_offset(), 0);
    EXPECT_GE(agora.to_milliseconds_since_epoch(), antes);
    EXPECT_LE(agora.to_milliseconds_since_epoch(), depois);
}

TEST(Datetime, TextoNfe) {
    const struct {
        core::datetime valor;
        const char* texto;  // "<invalid>" when the value has no text form
    } escritos[] = {
        {dt(2024, 3, 1, 22, 30, 5, 999, -10800), "2024-03-01T22:30:05-03:00"},
        {dt(2024, 3, 1, 22, 30, 5, 0, 0), "2024-03-01T22:30:05+00:00"},
        {dt(5, 1, 2, 3, 4, 5, 0, 5 * 3600 + 30 * 60), "0005-01-02T03:04:05+05:30"},
        {dt(2024, 2, 29, 0, 0, 0, 0, -(23 * 3600 + 59 * 60)), "2024-02-29T00:00:00-23:59"},
        {core::datetime(), "<invalid>"},
        {dt(2023, 2, 29, 0, 0, 0, 0, 0), "<invalid>"},
        {dt(10000, 1, 1, 0, 0, 0, 0, 0), "<invalid>"},
        {dt(2024, 13, 1, 0, 0, 0, 0, 0), "<invalid>"},
        {dt(2024, 1, 1, 24, 0, 0, 0, 0), "<invalid>"},
        {dt(2024, 1, 1, 0, 60, 0, 0, 0), "<invalid>"},
        {dt(2024, 1, 1, 0, 0, 0, 0, 30), "<invalid>"},
        {dt(2024, 1, 1, 0, 0, 0, 0, 24 * 3600), "<invalid>"},
    };
    for (const auto& c : escritos) EXPECT_EQ(texto(c.valor), c.texto) << c.texto;

    const struct {
        const char* texto;
        int resultado;
        core::datetime valor;
    } lidos[] = {
        {"2024-03-01T22:30:05-03:00", 0, dt(2024, 3, 1, 22, 30, 5, 0, -10800)},
        {"2024-03-01T22:30:05+05:30", 0, dt(2024, 3, 1, 22, 30, 5, 0, 19800)},
        {"2024-03-01T22:30:05Z", 0, dt(2024, 3, 1, 22, 30, 5, 0, 0)},
        {"2024-03-01T22:30:05.5-03:00", 0, dt(2024, 3, 1, 22, 30, 5, 500, -10800)},
        {"2024-03-01T22:30:05.123456Z", 0, dt(2024, 3, 1, 22, 30, 5, 123, 0)},
        {"2024-03-01T22:30:05", 3, {}},
        {"2024-03-01 22:30:05-03:00", 3, {}},
        {"2024-03-01T22:30:05.-03:00", 3, {}},
        {"2024-03-01T22:30:05-0300", 3, {}},
        {"2024-03-01T22:30:05-03:00 ", 3, {}},
        {"2024-03-01T22:30:05-24:00", 3, {}},
        {"2024-03-01T24:00:00Z", 3, {}},
        {"2024-03-01T23:60:00Z", 3, {}},
        {"2024-02-30T10:00:00Z", 3, {}},
        {"2024-03-01T2a:30:05Z", 3, {}},
        {"", 3, {}},
    };
    for (const auto& c : lidos) {
        core::datetime lido = dt(1, 1, 1, 0, 0, 0, 0, 0);
        const core::datetime antes = lido;
        EXPECT_EQ(core::make_value(lido, c.texto), c.resultado) << c.texto;
        EXPECT_EQ(lido, c.resultado == 0 ? c.valor : antes) << c.texto;
    }
    core::datetime nada;
    EXPECT_EQ(core::value_converter<core::datetime>::make_value(nada, nullptr, 0), 2);
}

TEST(Datetime, TextoPedeEspaco) {
    char pequeno[10];
    std::size_t tamanho = sizeof pequeno;
    EXPECT_EQ(core::chars_converter<core::datetime>::make_chars(pequeno, tamanho, dt(2024, 1, 1, 0, 0, 0, 0, 0)), 1);
    EXPECT_EQ(tamanho, 25u);
    char justo[25];
    tamanho = sizeof justo;
    ASSERT_EQ(core::chars_converter<core::datetime>::make_chars(justo, tamanho, dt(2024, 1, 1, 0, 0, 0, 0, 0)), 0);
    EXPECT_EQ(std::string(justo, tamanho), "2024-01-01T00:00:00+00:00");
}

}  // namespace
