// Result stacks, dates and situations into the gRPC data messages, and the
// client's date-time back.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <map>
#include <string>
#include <vector>

#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/conversao.h"
#include "app/grpc/detail/situacaodocumento.h"
#include "app/authenticator.h"
#include "app/canc/rules.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace {

using lumo::core::v0::result::category;
using lumo::core::v0::result::stack;
using TOVRA::App::Grpc::fromGrpcDateTime;
using TOVRA::App::Grpc::toGrpc;
using TOVRA::App::Grpc::toGrpcErro;
using TOVRA::Grpc::Data::Erro;
namespace servico = tovra::app::servico::status;
namespace app = tovra::app::status;
namespace nfe = lumo::erp::v0::erfb::nfe;

std::map<std::string, std::string> argumentos(const Erro& erro) {
    return {erro.argumentos().begin(), erro.argumentos().end()};
}

// Captures the records of the "memory" backend for one test.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        stack s;
        ASSERT_TRUE(lumo::log::v0::initialize({"memory"}, s));
        lumo::log::v0::set_rules("tovra", {lumo::log::v0::level::debug});
        lumo::log::v0::set_rules("*", {lumo::log::v0::level::debug});
        lumo::log::v0::clear_memory_records();
    }
    void TearDown() override {
        lumo::log::v0::clear_rules();
        lumo::log::v0::finalize();
    }
    std::vector<lumo::log::v0::record> records(const std::string& categoria) {
        std::vector<lumo::log::v0::record> out;
        for (auto& r : lumo::log::v0::memory_records())
            if (r.category == categoria) out.push_back(r);
        return out;
    }
};

struct Linha {
    const category& categoria;
    int codigo;
    Erro::CodigoCase membro;
    int valor;
};

int valorDe(const Erro& erro) {
    switch (erro.codigo_case()) {
        case Erro::kCodigoGeral: return erro.codigo_geral();
        case Erro::kCodigoAutorizacao: return erro.codigo_autorizacao();
        case Erro::kCodigoInutilizacao: return erro.codigo_inutilizacao();
        default: return -1;
    }
}

// Every mapped pair: its member, its value, the item's message and its
// arguments, and none of the "tovra_error_" entries.
TEST(ToGrpcErro, MappedPairsTakeTheirCodeMessageAndArguments) {
    const Linha linhas[] = {
        {servico::geral_result_category::instance(), 1, Erro::kCodigoGeral, 1},
        {servico::geral_result_category::instance(), 2, Erro::kCodigoGeral, 2},
        {servico::geral_result_category::instance(), 3, Erro::kCodigoGeral, 3},
        {servico::geral_result_category::instance(), 4, Erro::kCodigoGeral, 6},
        {servico::geral_result_category::instance(), 6, Erro::kCodigoGeral, 11},
        {servico::geral_result_category::instance(), 7, Erro::kCodigoGeral, 12},
        {servico::geral_result_category::instance(), 8, Erro::kCodigoGeral, 13},
        {servico::geral_result_category::instance(), 9, Erro::kCodigoGeral, 16},
        {servico::geral_result_category::instance(), 13, Erro::kCodigoGeral, 4},
        {servico::inutilizacao_result_category::instance(), 1, Erro::kCodigoInutilizacao, 0},
        {servico::inutilizacao_result_category::instance(), 2, Erro::kCodigoInutilizacao, 2},
        {servico::autorizacao_result_category::instance(), 1, Erro::kCodigoAutorizacao, 0},
        {servico::autorizacao_result_category::instance(), 2, Erro::kCodigoAutorizacao, 1},
        {servico::autorizacao_result_category::instance(), 3, Erro::kCodigoAutorizacao, 4},
        {servico::autorizacao_result_category::instance(), 4, Erro::kCodigoAutorizacao, 3},
        {servico::autorizacao_result_category::instance(), 5, Erro::kCodigoAutorizacao, 2},
        {app::authenticator_result_category::instance(), 1, Erro::kCodigoGeral, 10},
        {app::authenticator_result_category::instance(), 2, Erro::kCodigoGeral, 9},
        {app::authenticator_result_category::instance(), 3, Erro::kCodigoGeral, 8},
        {app::authenticator_result_category::instance(), 4, Erro::kCodigoGeral, 15},
        {nfe::servico_result_category::instance(), 1, Erro::kCodigoGeral, 19},
        {nfe::servico_result_category::instance(), 2, Erro::kCodigoGeral, 20},
        {nfe::servico_result_category::instance(), 3, Erro::kCodigoGeral, 5},
        {nfe::servico_result_category::instance(), 5, Erro::kCodigoGeral, 18},
        {nfe::processo_gerar_qrcode_result_category::instance(), 2, Erro::kCodigoAutorizacao, 5},
        {nfe::processo_gerar_qrcode_result_category::instance(), 3, Erro::kCodigoAutorizacao, 6},
    };
    for (const auto& l : linhas) {
        SCOPED_TRACE(std::string(l.categoria.name()) + " " + std::to_string(l.codigo));
        stack s;
        s.push_item(l.categoria, l.codigo).set_argument("cnpj", "12345678000195").set_argument("z", "1");
        auto erro = toGrpcErro(s);
        ASSERT_TRUE(erro);
        EXPECT_EQ(erro->codigo_case(), l.membro);
        EXPECT_EQ(valorDe(*erro), l.valor);
        EXPECT_EQ(erro->mensagem(), l.categoria.message(l.codigo));
        EXPECT_EQ(argumentos(*erro), (std::map<std::string, std::string>{{"cnpj", "12345678000195"}, {"z", "1"}}));
    }
}

// Pairs outside the table: general 0, "Erro desconhecido", the item's own
// arguments and the three entries that name the failure.
TEST(ToGrpcErro, UnmappedPairsNameTheirCategoryCodeAndMessage) {
    const std::pair<const category*, int> pares[] = {
        {&servico::cancelamento_result_category::instance(), 1},
        {&servico::cancelamento_result_category::instance(), 2},
        {&servico::impressao_result_category::instance(), 1},
        {&servico::instalacao_result_category::instance(), 1},
        {&servico::inutilizacao_result_category::instance(), 3},
        {&servico::autorizacao_result_category::instance(), 6},
        {&servico::geral_result_category::instance(), 10},
        {&servico::geral_result_category::instance(), 11},
        {&servico::geral_result_category::instance(), 12},
        {&servico::geral_result_category::instance(), 14},
        {&nfe::servico_result_category::instance(), 4},
        {&nfe::servico_result_category::instance(), 9},
        {&nfe::processo_gerar_qrcode_result_category::instance(), 1},
        {&nfe::processo_gerar_qrcode_result_category::instance(), 4},
    };
    std::vector<std::pair<const category*, int>> todos(std::begin(pares), std::end(pares));
    // Every code of the cancellation-rule category.
    for (int codigo = 1; codigo <= 8; ++codigo)
        todos.emplace_back(&tovra::app::canc::rules_result_category::instance(), codigo);
    for (const auto& [categoria, codigo] : todos) {
        SCOPED_TRACE(std::string(categoria->name()) + " " + std::to_string(codigo));
        stack s;
        s.push_item(*categoria, codigo).set_argument("local", "x");
        auto erro = toGrpcErro(s);
        EXPECT_EQ(erro->codigo_case(), Erro::kCodigoGeral);
        EXPECT_EQ(erro->codigo_geral(), 0);
        EXPECT_EQ(erro->mensagem(), "Erro desconhecido");
        EXPECT_EQ(argumentos(*erro), (std::map<std::string, std::string>{
                                         {"local", "x"},
                                         {"tovra_error_category", categoria->name()},
                                         {"tovra_error_code", std::to_string(codigo)},
                                         {"tovra_error_message", categoria->message(codigo)},
                                     }));
    }
}

TEST(ToGrpcErro, CancellationCodeOneIsReportedWithItsCategoryName) {
    stack s;
    s.push_item(servico::cancelamento_result_category::instance(), 1);
    auto erro = toGrpcErro(s);
    EXPECT_EQ(erro->argumentos().at("tovra_error_category"), "tovra-app-servico-cancelamento");
    EXPECT_EQ(erro->argumentos().at("tovra_error_code"), "1");
    EXPECT_EQ(erro->argumentos().at("tovra_error_message"), "Prazo de cancelamento superior ao previsto na Legislação");
}

// The item's own arguments win over the entries added for an unknown code.
TEST(ToGrpcErro, ItemArgumentsAreNotOverwritten) {
    stack s;
    s.push_item(servico::instalacao_result_category::instance(), 1).set_argument("tovra_error_code", "meu");
    auto erro = toGrpcErro(s);
    EXPECT_EQ(erro->argumentos().at("tovra_error_code"), "meu");
}

// Only the newest item (begin()) is read.
TEST(ToGrpcErro, ReadsTheNewestItem) {
    stack s;
    s.push_item(servico::cancelamento_result_category::instance(), 1).set_argument("antigo", "1");
    s.push_item(servico::geral_result_category::instance(), 1).set_argument("cnpj", "1");
    auto erro = toGrpcErro(s);
    EXPECT_EQ(erro->codigo_geral(), 1);
    EXPECT_EQ(erro->mensagem(), "A empresa não está cadastrada no servidor");
    EXPECT_EQ(argumentos(*erro), (std::map<std::string, std::string>{{"cnpj", "1"}}));
}

TEST(ToGrpcErro, ReceitaStatusErrorKeepsTheAuthorityAnswer) {
    stack s;
    servico::push<servico::geral_result_category, 13>(s, 539u, std::string("Rejeição: duplicidade"));
    auto erro = toGrpcErro(s);
    EXPECT_EQ(erro->codigo_geral(), 4);
    EXPECT_EQ(erro->mensagem(), s.get_message());
    EXPECT_EQ(argumentos(*erro), (std::map<std::string, std::string>{{"receita_codigo_status", "539"},
                                                                      {"receita_motivo", "Rejeição: duplicidade"}}));
}

using ToGrpcErroLog = LogCapture;

TEST_F(ToGrpcErroLog, InternalErrorCarriesOnlyItsIdentifier) {
    for (int codigo : {1, 2}) {
        stack s;
        s.push_item(app::geral_result_category::instance(), codigo)
            .set_argument("debug_operation", "x")
            .set_argument("codigo_erro_interno", "{abc}");
        auto erro = toGrpcErro(s);
        EXPECT_EQ(erro->codigo_geral(), 14);
        EXPECT_EQ(erro->mensagem(), app::geral_result_category::instance().message(codigo));
        EXPECT_EQ(argumentos(*erro), (std::map<std::string, std::string>{{"codigo_erro_interno", "{abc}"}}));
    }
    EXPECT_TRUE(records("tovra.grpc.error").empty());
}

TEST_F(ToGrpcErroLog, InternalErrorWithoutIdentifierIsLogged) {
    for (const char* valor : {static_cast<const char*>(nullptr), ""}) {
        stack s;
        auto& it = s.push_item(app::geral_result_category::instance(), 1);
        it.set_argument("file-path", "/x");
        if (valor) it.set_argument("codigo_erro_interno", valor);
        auto erro = toGrpcErro(s);
        EXPECT_EQ(erro->codigo_geral(), 14);
        EXPECT_EQ(argumentos(*erro),
                  (std::map<std::string, std::string>{{"codigo_erro_interno", "<codigo_nao_especificado>"}}));
    }
    auto linhas = records("tovra.grpc.error");
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_EQ(linhas[0].severity, lumo::log::v0::level::error);
    EXPECT_EQ(linhas[0].text, "(rs) o servidor gerou um erro interno sem código");
}

TEST(ToGrpcErro, PushedInternalErrorKeepsItsGeneratedIdentifier) {
    stack s;
    app::push_erro_interno(s, std::string("op"), std::string("msg"));
    auto erro = toGrpcErro(s);
    EXPECT_EQ(erro->argumentos().size(), 1u);
    EXPECT_EQ(erro->argumentos().at("codigo_erro_interno"), s.begin()->get_argument_value("codigo_erro_interno"));
}

TEST(ErroCnpjInvalido, IsGeneral21WithoutArguments) {
    auto erro = TOVRA::App::Grpc::erroCnpjInvalido();
    EXPECT_EQ(erro->codigo_case(), Erro::kCodigoGeral);
    EXPECT_EQ(erro->codigo_geral(), 21);
    EXPECT_EQ(erro->mensagem(), "CNPJ inválido.");
    EXPECT_TRUE(erro->argumentos().empty());
}

TEST(ToGrpcDate, QDate) {
    auto d = toGrpc(QDate(2024, 12, 31));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->day(), 31);
    EXPECT_EQ(d->month(), 12);
    EXPECT_EQ(d->year(), 2024);
    for (const QDate& invalida : {QDate(), QDate(2024, 2, 30), QDate(-5, 1, 1), QDate(0, 1, 1)})
        EXPECT_FALSE(toGrpc(invalida)) << invalida.toString().toStdString();
}

TEST(ToGrpcDate, QTime) {
    auto t = toGrpc(QTime(23, 59, 58, 999));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->hour(), 23);
    EXPECT_EQ(t->minute(), 59);
    EXPECT_EQ(t->second(), 58);
    EXPECT_EQ(t->millisecond(), 999);
    EXPECT_FALSE(toGrpc(QTime()));
    EXPECT_FALSE(toGrpc(QTime(25, 0)));
}

TEST(ToGrpcDate, QDateTimeKeepsItsOffset) {
    QDateTime dt(QDate(2024, 3, 1), QTime(10, 20, 30, 400), Qt::OffsetFromUTC, -3 * 3600);
    auto m = toGrpc(dt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->offset(), -10800);
    EXPECT_EQ(m->date().day(), 1);
    EXPECT_EQ(m->date().month(), 3);
    EXPECT_EQ(m->time().hour(), 10);
    EXPECT_EQ(m->time().millisecond(), 400);
    EXPECT_FALSE(toGrpc(QDateTime()));
    EXPECT_FALSE(toGrpc(QDateTime(QDate(0, 1, 1), QTime(1, 0), Qt::UTC)));
}

TEST(ToGrpcDate, PlatformValuesConvertWithoutTest) {
    lumo::core::v0::datetime dt(lumo::core::v0::date(5, 6, 2025), lumo::core::v0::time(7, 8, 9, 10), 3600);
    auto m = toGrpc(dt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->date().day(), 5);
    EXPECT_EQ(m->date().month(), 6);
    EXPECT_EQ(m->date().year(), 2025);
    EXPECT_EQ(m->time().hour(), 7);
    EXPECT_EQ(m->time().minute(), 8);
    EXPECT_EQ(m->time().second(), 9);
    EXPECT_EQ(m->time().millisecond(), 10);
    EXPECT_EQ(m->offset(), 3600);
    EXPECT_TRUE(toGrpc(lumo::core::v0::datetime()));
    EXPECT_TRUE(toGrpc(lumo::core::v0::date()));
}

TEST(FromGrpcDateTime, AbsentPartsGiveAnEmptyValue) {
    EXPECT_TRUE(fromGrpcDateTime(nullptr).is_empty());
    TOVRA::Grpc::Data::DateTime m;
    EXPECT_TRUE(fromGrpcDateTime(&m).is_empty());
    m.mutable_date()->set_day(1);
    EXPECT_TRUE(fromGrpcDateTime(&m).is_empty());
    m.clear_date();
    m.mutable_time()->set_hour(1);
    EXPECT_TRUE(fromGrpcDateTime(&m).is_empty());
}

TEST(FromGrpcDateTime, MembersSaturate) {
    struct Caso {
        int day, month, year, hour, minute, second, ms, offset;
        unsigned e_day, e_month;
        int e_year;
        int e_hour;
        unsigned e_minute, e_second, e_ms;
    };
    const Caso casos[] = {
        {31, 12, 2024, 23, 59, 59, 999, -10800, 31, 12, 2024, 23, 59, 59, 999},
        {256, 300, 70000, 256, 1000, 256, 65536, 0, 255, 255, 65535, 255, 255, 255, 65535},
        {-1, -1, -1, -1, -1, -1, -1, 60, 255, 255, 65535, 255, 255, 255, 65535},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : casos) {
        TOVRA::Grpc::Data::DateTime m;
        m.mutable_date()->set_day(c.day);
        m.mutable_date()->set_month(c.month);
        m.mutable_date()->set_year(c.year);
        m.mutable_time()->set_hour(c.hour);
        m.mutable_time()->set_minute(c.minute);
        m.mutable_time()->set_second(c.second);
        m.mutable_time()->set_millisecond(c.ms);
        m.set_offset(c.offset);
        auto v = fromGrpcDateTime(&m);
        SCOPED_TRACE(c.day);
        EXPECT_FALSE(v.is_empty());
        EXPECT_EQ(v.get_date(), lumo::core::v0::date(c.e_day, c.e_month, c.e_year));
        EXPECT_EQ(v.get_time(), lumo::core::v0::time(c.e_hour, c.e_minute, c.e_second, c.e_ms));
        EXPECT_EQ(v.get_offset(), c.offset);
    }
}

using ToGrpcSituacao = LogCapture;

TEST_F(ToGrpcSituacao, FlagsBecomeTheirBitPosition) {
    for (unsigned k = 0; k < 8; ++k) {
        auto v = TOVRA::App::Grpc::toGrpcSituacao(1u << k);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(static_cast<unsigned>(*v), k);
    }
    EXPECT_EQ(TOVRA::App::Grpc::toGrpcSituacao(tovra::app::situacao_documento::autorizado),
              TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    EXPECT_TRUE(records("*").empty());
}

TEST_F(ToGrpcSituacao, NaoRegistradoAndOtherValuesHaveNoValue) {
    EXPECT_FALSE(TOVRA::App::Grpc::toGrpcSituacao(0u).has_value());
    auto linhas = records("*");
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].severity, lumo::log::v0::level::critical);
    EXPECT_EQ(linhas[0].text,
              "Tentativa de converter a situacao \"NaoRegistrado\" para o GRPC (TOVRA::Grpc::Data::SituacaoDocumento)");
    for (unsigned v : {3u, 256u, 0xffffffffu}) EXPECT_FALSE(TOVRA::App::Grpc::toGrpcSituacao(v).has_value());
    EXPECT_EQ(records("*").size(), 1u);
}

}  // namespace
