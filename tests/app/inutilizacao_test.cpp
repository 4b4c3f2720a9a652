// Number voiding through the real daemon: gRPC NFe.Inutilizar and Brisel
// request 7, against the simulated tax authority.
#include "daemonfiscal.h"

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

// The two helpers send the same voiding over gRPC and over Brisel, for series 1 and, by default,
// model 55. Their default years differ in form, 2024 for gRPC and 24 for Brisel, and the tests
// pass the other form on a repeat to show that both name the same year.
class InutilizacaoDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    // Returns the response as it came, with `erro` unchecked, because several tests expect a
    // refusal; each caller checks `has_erro()` itself.
    gm::RespostaInutilizacao inutilizar(std::uint32_t inicial, std::uint32_t final_, std::uint32_t modelo = 55,
                                        std::uint32_t ano = 2024) {
        gm::RequisicaoInutilizacao r;
        r.set_justificativa("Numeracao pulada por falha do sistema emissor");
        r.set_cnpj(kCnpjNumero);
        r.set_modelo(modelo);
        r.set_serie(1);
        r.set_ano(ano);
        r.set_numero_inicial(inicial);
        r.set_numero_final(final_);
        gm::RespostaInutilizacao resposta;
        chamar_grpc(&Stub::Inutilizar, r, resposta);
        return resposta;
    }
    msg::RespostaInutilizacaoNumeracao requisicao7(std::uint32_t inicial, std::uint32_t final_,
                                                   std::uint32_t modelo = 55, std::uint32_t ano = 24) {
        msg::RequisicaoInutilizacaoNumeracao r;
        r.cnpj = cnpj();
        r.modelo = modelo;
        r.serie = 1;
        r.ano = ano;
        r.numeroInicial = inicial;
        r.numeroFinal = final_;
        r.justificativa = QStringLiteral("Numeração pulada por falha do sistema emissor");
        auto m = chamar(std::move(r));
        EXPECT_TRUE(m.holds<msg::RespostaInutilizacaoNumeracao>()) << m.index();
        // A reply of another type has already failed the expectation above; the empty response
        // keeps `get` off the wrong alternative and lets the test go on to its own checks.
        return m.holds<msg::RespostaInutilizacaoNumeracao>() ? m.get<msg::RespostaInutilizacaoNumeracao>()
                                                              : msg::RespostaInutilizacaoNumeracao{};
    }
};

// The steps build on each other: the repeat needs the record left by the first voiding, and the
// rebuild needs the simulator to remember that voiding after the local row is gone.
TEST_F(InutilizacaoDaemonTest, GrpcHomologaRecusaERecompoe) {
    auto r = inutilizar(10, 20);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 102u) << r.motivo();
    EXPECT_NE(r.protocolo(), 0u);
    EXPECT_EQ(amostras::validar(r.xml(), "procInutNFe_v4.00.xsd"), "") << r.xml();
    const std::uint64_t primeiro = r.protocolo();

    // The same range again: refused here, nothing sent.
    r = inutilizar(10, 20, 55, 24);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_inutilizacao(), TOVRA::Grpc::Data::CODIGO_INUTILIZACAO_FAIXA_JA_INUTILIZADA)
        << r.erro().DebugString();
    // Still 1, the first call's request: year 24 was matched with the range stored under 2024.
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 1);

    // The authority voided the range but this database lost it: 563, rebuilt.
    exec(main_db(), QStringLiteral("DELETE FROM inutilizacao"));
    r = inutilizar(10, 20);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 102u);
    // The same protocol as the first time shows that the answer was rebuilt from the original
    // voiding, not from a new one.
    EXPECT_EQ(r.protocolo(), primeiro);
    EXPECT_NE(r.xml().find("<cUF>35</cUF>"), std::string::npos);
    EXPECT_EQ(amostras::validar(r.xml(), "procInutNFe_v4.00.xsd"), "") << r.xml();

    // A refusal: the authority's answer beside `erro`.
    sefaz().script("NFeInutilizacao4", R"({"cstat": 241, "xmotivo": "Rejeicao: Um numero da faixa ja foi utilizado"})");
    // 30 to 40 lies clear of the voided 10 to 20, so the local check for a repeated range does not
    // answer before the authority does.
    r = inutilizar(30, 40);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_RECEITA_STATUS_ERRO);
    EXPECT_EQ(r.codigo_status(), 241u);
    EXPECT_EQ(r.protocolo(), 0u);
    EXPECT_TRUE(r.xml().empty());

    // Bad input, nothing sent.
    const int antes = requisicoes("NFeInutilizacao4");
    r = inutilizar(50, 60, 57);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_MODELO_NOTA_INVALIDO);
    // A year that is not valid is the client's error, told as such.
    for (std::uint32_t ano : {1999u, 100u, 2100u}) {
        SCOPED_TRACE(ano);
        r = inutilizar(50, 60, 55, ano);
        ASSERT_TRUE(r.has_erro());
        // The case is checked first because reading an unset oneof member gives its default value
        // instead of failing.
        EXPECT_EQ(r.erro().codigo_case(), TOVRA::Grpc::Data::Erro::kCodigoInutilizacao) << r.erro().DebugString();
        EXPECT_EQ(r.erro().codigo_inutilizacao(), TOVRA::Grpc::Data::CODIGO_INUTILIZACAO_ANO_INVALIDO);
    }
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), antes);
}

TEST_F(InutilizacaoDaemonTest, GrpcNFCeEmStandbyParaInutilizacao) {
    // The SELECT gives each company in the table a window from yesterday to tomorrow, so the
    // standby is in force throughout the test.
    exec(main_db(), QStringLiteral("INSERT INTO standby (idempresa, servico, data_inicio, data_fim) SELECT id, 4, "
                                   "NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY FROM empresa"));
    auto r = inutilizar(10, 20, 65);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_SERVIDOR_EM_STANDBY) << r.erro().DebugString();
    r = inutilizar(10, 20, 55);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    // Only the model 55 call reached the authority; the standby row stopped model 65 before
    // sending and left model 55 alone.
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 1);
}

TEST_F(InutilizacaoDaemonTest, BriselRequisicao7) {
    auto r = requisicao7(10, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.mensagem, "102 - Inutilizacao de numero homologado");
    r = requisicao7(10, 20, 55, 2024);
    EXPECT_EQ(r.status, 0);
    // Over Brisel a repeated range is a success, status 0 with its own text, whereas gRPC reports
    // it in `erro`.
    EXPECT_EQ(r.mensagem, "Sucesso! Numeração já inutilizada.");
    for (std::uint32_t ano : {100u, 1999u, 2100u}) {
        SCOPED_TRACE(ano);
        r = requisicao7(30, 40, 55, ano);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.mensagem, "O ano informado não é válido");
    }
    r = requisicao7(30, 40, 56);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.mensagem, "O modelo da nota informado não é valido");
    sefaz().script("NFeInutilizacao4", R"({"cstat": 241, "xmotivo": "Rejeicao: Um numero da faixa ja foi utilizado"})");
    r = requisicao7(30, 40, 65);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.mensagem, "241 - Rejeicao: Um numero da faixa ja foi utilizado");
    // The two requests are the first voiding and the scripted 241 refusal; the repeat, the three
    // bad years and model 56 were answered without sending.
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 2);
}

}  // namespace
