#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/text_formatter.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servidor_emissao.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/erp/v0/version.h>

namespace core = lumo::core::v0;
namespace erp = lumo::erp::v0;
namespace erfb = lumo::erp::v0::erfb;
namespace nfe = lumo::erp::v0::erfb::nfe;

namespace {

template <typename T>
int convert(T& out, const std::string& text) {
    return core::value_converter<T>::make_value(out, text.data(), text.size());
}

template <typename T>
std::string text_of(const T& value) {
    return core::format_text("{0}", value);
}

}  // namespace

// Alphabetical by abbreviation, AC = 0 ... TO = 26, with the IBGE codes.
TEST(Estado, EveryUfWithItsIbgeCode) {
    struct row {
        int value;
        const char* uf;
        int ibge;
    } rows[] = {
        {0, "AC", 12},  {1, "AL", 27},  {2, "AM", 13},  {3, "AP", 16},  {4, "BA", 29},  {5, "CE", 23},
        {6, "DF", 53},  {7, "ES", 32},  {8, "GO", 52},  {9, "MA", 21},  {10, "MG", 31}, {11, "MS", 50},
        {12, "MT", 51}, {13, "PA", 15}, {14, "PB", 25}, {15, "PE", 26}, {16, "PI", 22}, {17, "PR", 41},
        {18, "RJ", 33}, {19, "RN", 24}, {20, "RO", 11}, {21, "RR", 14}, {22, "RS", 43}, {23, "SC", 42},
        {24, "SE", 28}, {25, "SP", 35}, {26, "TO", 17},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(erp::quantidade_estados));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.uf);
        auto uf = static_cast<erp::estado>(r.value);
        EXPECT_STREQ(erp::get_uf(uf), r.uf);
        EXPECT_EQ(erp::get_codigo_ibge(uf), r.ibge);
        EXPECT_EQ(text_of(uf), r.uf);

        erp::estado back = erp::estado::TO;
        EXPECT_TRUE(erp::get_estado_por_codigo_ibge(static_cast<std::uint16_t>(r.ibge), back));
        EXPECT_EQ(back, uf);

        for (std::string text : {std::string(r.uf), std::string{char(r.uf[0] + 32), char(r.uf[1] + 32)}}) {
            erp::estado parsed = erp::estado::TO;
            EXPECT_EQ(convert(parsed, text), 0) << text;
            EXPECT_EQ(parsed, uf);
        }
    }
    // The two values the authorization treats apart.
    EXPECT_STREQ(erp::get_uf(static_cast<erp::estado>(4)), "BA");
    EXPECT_STREQ(erp::get_uf(static_cast<erp::estado>(24)), "SE");
}

TEST(Estado, RefusesUnknownText) {
    for (std::string text : {"", "S", "SPX", "XX", "AN", "EX", " SP", "S P", "35"}) {
        SCOPED_TRACE(text);
        erp::estado uf = erp::estado::MG;
        EXPECT_EQ(convert(uf, text), 3);
        EXPECT_EQ(uf, erp::estado::MG);
    }
    erp::estado uf;
    EXPECT_EQ(core::value_converter<erp::estado>::make_value(uf, nullptr, 2), 2);
    EXPECT_FALSE(erp::get_estado_por_codigo_ibge(91, uf));  // Ambiente Nacional is no state
    EXPECT_FALSE(erp::estado_valido(static_cast<erp::estado>(27)));
    EXPECT_EQ(text_of(static_cast<erp::estado>(27)), "<0: Invalid value>");
}

TEST(EstadoDeathTest, AbbreviationOfAnInvalidValueEndsTheProcess) {
    EXPECT_DEATH(erp::get_uf(static_cast<erp::estado>(-1)), "");
}

TEST(Enumeracoes, CodesBothWays) {
    EXPECT_EQ(erfb::get_codigo_modelo(erfb::modelo::nfe), 55);
    EXPECT_EQ(erfb::get_codigo_modelo(erfb::modelo::nfce), 65);
    EXPECT_EQ(erfb::get_codigo_modelo(static_cast<erfb::modelo>(2)), 0);
    EXPECT_EQ(erfb::get_codigo_tp_amb(erfb::ambiente::producao), 1);
    EXPECT_EQ(erfb::get_codigo_tp_amb(erfb::ambiente::homologacao), 2);
    EXPECT_EQ(static_cast<int>(erfb::ambiente::producao), 1);
    EXPECT_EQ(static_cast<int>(nfe::servidor_emissao::normal), 0);
    EXPECT_EQ(static_cast<int>(nfe::servidor_emissao::svc_rs), 1);
    EXPECT_EQ(static_cast<int>(nfe::servidor_emissao::svc_an), 2);

    const int tp_emis[] = {1, 2, 3, 4, 5, 6, 7, 9};
    for (int i = 0; i < 8; ++i) {
        auto tipo = static_cast<erfb::tipo_emissao>(i);
        EXPECT_EQ(erfb::get_codigo_tp_emis(tipo), tp_emis[i]);
        erfb::tipo_emissao back = erfb::tipo_emissao::normal;
        EXPECT_TRUE(erfb::get_tipo_emissao_por_tp_emis(tp_emis[i], back));
        EXPECT_EQ(back, tipo);
    }
    EXPECT_EQ(static_cast<int>(erfb::tipo_emissao::contingencia_fs_da), 4);
    erfb::tipo_emissao t;
    EXPECT_FALSE(erfb::get_tipo_emissao_por_tp_emis(8, t));
    EXPECT_FALSE(erfb::get_tipo_emissao_por_tp_emis(0, t));
}

TEST(Versao, TextBothWays) {
    EXPECT_EQ(text_of(nfe::versao::v3_10), "3.10");
    EXPECT_EQ(text_of(nfe::versao::v4_00), "4.00");
    EXPECT_EQ(static_cast<int>(nfe::versao::v4_00), 1);
    EXPECT_EQ(text_of(static_cast<nfe::versao>(2)), "<0: Invalid value>");

    char small[3];
    std::size_t size = sizeof small;
    EXPECT_EQ(core::chars_converter<nfe::versao>::make_chars(small, size, nfe::versao::v4_00), 1);
    EXPECT_EQ(size, 4u);

    nfe::versao v = nfe::versao::v3_10;
    EXPECT_EQ(convert(v, "4.00"), 0);
    EXPECT_EQ(v, nfe::versao::v4_00);
    EXPECT_EQ(convert(v, "4.0"), 3);
    EXPECT_EQ(convert(v, ""), 3);
}

TEST(Versao, LibraryVersionText) { EXPECT_STREQ(erp::get_version_string(), "0.5.0"); }

// Check digits computed apart from the code under test.
TEST(ChaveAcesso, ValidKeysAndTheirParts) {
    struct row {
        const char* chave;
        erp::estado uf;
        unsigned ano, mes;
        const char* cnpj;
        erfb::modelo modelo;
        unsigned serie;
        std::uint32_t numero;
        erfb::tipo_emissao tipo;
        std::uint32_t codigo;
        unsigned dv;
    } rows[] = {
        {"35200111222333000181550010000000071123456784", erp::estado::SP, 20, 1, "11222333000181", erfb::modelo::nfe,
         1, 7, erfb::tipo_emissao::normal, 12345678, 4},
        {"53260312345678000195650021234567899000000015", erp::estado::DF, 26, 3, "12345678000195", erfb::modelo::nfce,
         2, 123456789, erfb::tipo_emissao::contingencia_offline_nfce, 1, 5},
        {"43191211222333000181559999999999997999999997", erp::estado::RS, 19, 12, "11222333000181", erfb::modelo::nfe,
         999, 999999999, erfb::tipo_emissao::contingencia_svc_rs, 99999999, 7},
        {"12250200000000000000550000000000011000000001", erp::estado::AC, 25, 2, "00000000000000", erfb::modelo::nfe, 0,
         1, erfb::tipo_emissao::normal, 0, 1},
        // Remainders 1 and 0 both give the check digit 0.
        {"35200111222333000181550010000000071123450000", erp::estado::SP, 20, 1, "11222333000181", erfb::modelo::nfe,
         1, 7, erfb::tipo_emissao::normal, 12345000, 0},
        {"35200111222333000181550010000000071123450050", erp::estado::SP, 20, 1, "11222333000181", erfb::modelo::nfe,
         1, 7, erfb::tipo_emissao::normal, 12345005, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.chave);
        erfb::chave_acesso chave;
        ASSERT_EQ(convert(chave, r.chave), 0);
        EXPECT_EQ(chave.to_string(), r.chave);
        EXPECT_EQ(chave.get_estado(), r.uf);
        EXPECT_EQ(chave.get_ano(), r.ano);
        EXPECT_EQ(chave.get_mes(), r.mes);
        EXPECT_EQ(chave.get_cnpj(), r.cnpj);
        EXPECT_EQ(chave.get_modelo(), r.modelo);
        EXPECT_EQ(chave.get_serie(), r.serie);
        EXPECT_EQ(chave.get_numero(), r.numero);
        EXPECT_EQ(chave.get_tipo_emissao(), r.tipo);
        EXPECT_EQ(chave.get_codigo_numerico(), r.codigo);
        EXPECT_EQ(chave.get_digito_verificador(), r.dv);
        EXPECT_EQ(text_of(chave), r.chave);

        erfb::chave_acesso built;
        ASSERT_TRUE(built.from_data(r.uf, r.ano, r.mes, r.cnpj, r.modelo, r.serie, r.numero, r.tipo, r.codigo));
        EXPECT_EQ(built, chave);
    }
}

TEST(ChaveAcesso, BrokenKeysAreRefused) {
    const std::string good = "35200111222333000181550010000000071123456784";
    auto with = [&](std::size_t pos, const std::string& part) {
        std::string k = good;
        k.replace(pos, part.size(), part);
        std::string body = k.substr(0, 43);
        return body + std::to_string(erfb::chave_acesso::calcular_digito_verificador(body));
    };
    struct row {
        const char* what;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"43 digits", good.substr(0, 43)},
        {"45 digits", good + "0"},
        {"wrong check digit", good.substr(0, 43) + "5"},
        {"two digits swapped", "35200111222333000181550010000000071123456748"},
        {"letter", "3520011122233300018155001000000007112345678A"},
        {"blank at the end", good.substr(0, 43) + " "},
        {"Id prefix", "NFe" + good},
        {"unknown UF code 99", with(0, "99")},
        {"national code 91", with(0, "91")},
        {"month 00", with(4, "00")},
        {"month 13", with(4, "13")},
        {"model 57", with(20, "57")},
        {"tpEmis 8", with(34, "8")},
        {"tpEmis 0", with(34, "0")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        erfb::chave_acesso chave;
        EXPECT_FALSE(erfb::chave_acesso::valida(r.text));
        EXPECT_EQ(convert(chave, r.text), 3);
        EXPECT_TRUE(chave.empty());
    }
    // A failed conversion leaves a key that was already set unchanged.
    erfb::chave_acesso chave;
    ASSERT_EQ(convert(chave, good), 0);
    EXPECT_EQ(convert(chave, "123"), 3);
    EXPECT_EQ(chave.to_string(), good);
    EXPECT_EQ(core::value_converter<erfb::chave_acesso>::make_value(chave, nullptr, 44), 2);
}

TEST(ChaveAcesso, CharsConverterResults) {
    erfb::chave_acesso chave;
    char buffer[64];
    std::size_t size = sizeof buffer;
    EXPECT_EQ(core::chars_converter<erfb::chave_acesso>::make_chars(buffer, size, chave), 3);  // empty key
    EXPECT_EQ(text_of(chave), "<0: Invalid value>");

    ASSERT_EQ(convert(chave, "35200111222333000181550010000000071123456784"), 0);
    char small[10];
    size = sizeof small;
    EXPECT_EQ(core::chars_converter<erfb::chave_acesso>::make_chars(small, size, chave), 1);
    EXPECT_EQ(size, 44u);
    size = 44;
    EXPECT_EQ(core::chars_converter<erfb::chave_acesso>::make_chars(nullptr, size, chave), 2);
    size = sizeof buffer;
    ASSERT_EQ(core::chars_converter<erfb::chave_acesso>::make_chars(buffer, size, chave), 0);
    EXPECT_EQ(std::string(buffer, size), chave.to_string());
}

TEST(ChaveAcesso, FromDataRefusesOutOfRangeParts) {
    erfb::chave_acesso chave;
    const auto nfe55 = erfb::modelo::nfe;
    const auto normal = erfb::tipo_emissao::normal;
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 100, 1, "11222333000181", nfe55, 1, 1, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 13, "11222333000181", nfe55, 1, 1, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 1, "1122233300018", nfe55, 1, 1, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 1, "1122233300018X", nfe55, 1, 1, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 1, "11222333000181", nfe55, 1000, 1, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 1, "11222333000181", nfe55, 1, 1000000000, normal, 1));
    EXPECT_FALSE(chave.from_data(erp::estado::SP, 20, 1, "11222333000181", nfe55, 1, 1, normal, 100000000));
    EXPECT_FALSE(chave.from_data(static_cast<erp::estado>(30), 20, 1, "11222333000181", nfe55, 1, 1, normal, 1));
    EXPECT_TRUE(chave.empty());
}

TEST(StatusResposta, GroupsPerKindOfAnswer) {
    using nfe::tipo_resposta;
    struct row {
        tipo_resposta tipo;
        std::uint32_t codigo;
        int grupo;
    } rows[] = {
        {tipo_resposta::lote_autorizacao, 103, 0}, {tipo_resposta::lote_autorizacao, 104, 0},
        {tipo_resposta::lote_autorizacao, 105, 0}, {tipo_resposta::lote_autorizacao, 100, 1},
        {tipo_resposta::lote_autorizacao, 108, 2}, {tipo_resposta::lote_autorizacao, 109, 2},
        {tipo_resposta::lote_autorizacao, 225, 3}, {tipo_resposta::lote_autorizacao, 656, 3},
        {tipo_resposta::lote_autorizacao, 999, 1}, {tipo_resposta::lote_autorizacao, 0, 1},

        {tipo_resposta::protocolo_nfe, 100, 0},    {tipo_resposta::protocolo_nfe, 150, 0},
        {tipo_resposta::protocolo_nfe, 110, 3},    {tipo_resposta::protocolo_nfe, 301, 3},
        {tipo_resposta::protocolo_nfe, 302, 3},    {tipo_resposta::protocolo_nfe, 303, 3},
        {tipo_resposta::protocolo_nfe, 204, 3},    {tipo_resposta::protocolo_nfe, 104, 1},

        {tipo_resposta::lote_evento, 128, 0},      {tipo_resposta::lote_evento, 135, 1},
        {tipo_resposta::lote_evento, 489, 3},      {tipo_resposta::lote_evento, 108, 2},

        {tipo_resposta::evento, 135, 0},           {tipo_resposta::evento, 136, 0},
        {tipo_resposta::evento, 155, 0},           {tipo_resposta::evento, 573, 3},
        {tipo_resposta::evento, 128, 1},

        {tipo_resposta::inutilizacao, 102, 0},     {tipo_resposta::inutilizacao, 241, 3},
        {tipo_resposta::inutilizacao, 563, 3},     {tipo_resposta::inutilizacao, 109, 2},

        {tipo_resposta::consulta, 100, 0},         {tipo_resposta::consulta, 150, 0},
        {tipo_resposta::consulta, 101, 0},         {tipo_resposta::consulta, 151, 0},
        {tipo_resposta::consulta, 155, 0},         {tipo_resposta::consulta, 110, 0},
        {tipo_resposta::consulta, 217, 3},         {tipo_resposta::consulta, 526, 3},
        {tipo_resposta::consulta, 108, 2},         {tipo_resposta::consulta, 999, 1},

        {tipo_resposta::status_servico, 107, 0},   {tipo_resposta::status_servico, 108, 2},
        {tipo_resposta::status_servico, 109, 2},   {tipo_resposta::status_servico, 113, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(r.tipo)) + " cStat " + std::to_string(r.codigo));
        EXPECT_EQ(nfe::obter_grupo_status(r.tipo, r.codigo), r.grupo);
    }
}

// Codes that are no kind's success fall in the same group for every kind:
// the edges of the rejection range, the pauses and the uncatalogued ones.
TEST(StatusResposta, GroupsOutsideSuccessAreTheSameForEveryKind) {
    using nfe::tipo_resposta;
    const tipo_resposta tipos[] = {tipo_resposta::lote_autorizacao, tipo_resposta::protocolo_nfe,
                                   tipo_resposta::lote_evento,      tipo_resposta::evento,
                                   tipo_resposta::inutilizacao,     tipo_resposta::consulta,
                                   tipo_resposta::status_servico};
    const struct {
        std::uint32_t codigo;
        int grupo;
    } rows[] = {
        {0, 1},   {1, 1},   {106, 1}, {108, 2}, {109, 2}, {111, 1},  {199, 1},         {200, 3},
        {201, 3}, {301, 3}, {997, 3}, {998, 3}, {999, 1}, {1000, 1}, {4294967295u, 1},
    };
    for (auto tipo : tipos) {
        for (const auto& r : rows) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(tipo)) + " cStat " + std::to_string(r.codigo));
            EXPECT_EQ(nfe::obter_grupo_status(tipo, r.codigo), r.grupo);
        }
    }
}

namespace {
// The smallest answer that the template reads, as the fiscal library's answer types provide it.
struct resposta_teste {
    std::uint32_t codigo;
    std::uint32_t get_codigo_status() const { return codigo; }
};
}  // namespace

template <>
struct nfe::tipo_resposta_de<resposta_teste> {
    static constexpr nfe::tipo_resposta value = nfe::tipo_resposta::consulta;
};

TEST(StatusResposta, AnswerTypesPickTheirKind) {
    core::result::stack s;
    EXPECT_EQ(nfe::obter_grupo_status_resposta(resposta_teste{110}), 0);
    EXPECT_EQ(nfe::obter_grupo_status_resposta(resposta_teste{217}, s), 3);
    EXPECT_TRUE(s.has_succedded());
}

TEST(Categorias, EveryCodeHasAMessageAndDistinctNames) {
    std::set<std::string> names;
    const core::result::category* categories[] = {
        &nfe::servico_result_category::instance(),
        &nfe::processo_gerar_qrcode_result_category::instance(),
        &core::converter_result_category::instance(),
    };
    const int codes[] = {9, 5, 2};
    for (int i = 0; i < 3; ++i) {
        names.insert(categories[i]->name());
        for (int code = 1; code <= codes[i]; ++code) EXPECT_GT(std::strlen(categories[i]->message(code)), 0u);
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_DEATH(nfe::servico_result_category::instance().message(10), "");
}
