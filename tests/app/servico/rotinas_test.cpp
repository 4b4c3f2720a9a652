// The routines every fiscal service shares: the SQL and request failure
// items, the text of an access key, the save of a document record and the
// log argument of a key.
#include "autorizacao_apoio.h"

#include <lumo/core/v0/converter.h>

#include "app/entidade/documentoeletronico.h"
#include "app/log.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// Adds nothing to the inherited fixture; the class gives these tests a suite name of their own.
class RotinasTest : public companies::CompaniesTest {};

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal
// assertion. A failed conversion marks the test as failed, yet the key is still returned and the
// caller carries on with it.
lumo::erp::v0::erfb::chave_acesso chave_de(const std::string& texto) {
    lumo::erp::v0::erfb::chave_acesso c;
    EXPECT_EQ(lumo::core::v0::make_value(c, texto), 0) << texto;
    return c;
}

// 44 digits. The 1, 1001 and 12345678 given to the record in the last test appear here as 001,
// 000001001 and 12345678, so change both together if they are to agree.
const std::string chave_valida = "35261211222333000181550010000010011123456782";

TEST_F(RotinasTest, ItensDeFalhaSubstituemOuEmpilham) {
    TOVRA::Sql::Error sql(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::execute_failed),
                          TOVRA::Sql::DriverError("1213", "Deadlock found", "40001"));
    struct Caso {
        const char* caso;
        // A plain function pointer, so the lambdas in the table may not capture; the error reaches
        // them as a parameter instead.
        void (*acao)(stack&, const TOVRA::Sql::Error&);
        std::vector<std::string> esperado;  // newest first, over two earlier items
    };
    const Caso casos[] = {
        {"erro sql substitui tudo", [](stack& s, const TOVRA::Sql::Error& e) { srv::substituir_por_erro_sql(s, e); },
         {"tovra-app-geral:1"}},
        {"erro de requisição empilha",
         [](stack& s, const TOVRA::Sql::Error&) { srv::push_erro_requisicao(s); },
         {"tovra-app-servico-geral:10", "tovra-app-servico-geral:4", "tovra-app-servico-geral:14"}},
        {"erro interno empilha",
         [](stack& s, const TOVRA::Sql::Error&) { srv::push_erro_interno(s, "Autorização", "mensagem"); },
         {"tovra-app-geral:1", "tovra-app-servico-geral:4", "tovra-app-servico-geral:14"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        stack s;
        // 14 goes in first and 4 second, so an untouched stack reads 4, 14. A routine that pushes
        // gives three items with its own in front; the one that replaces leaves a single item.
        tovra::app::servico::status::push<tovra::app::servico::status::geral_result_category, 14>(s);
        tovra::app::servico::status::push<tovra::app::servico::status::geral_result_category, 4>(s);
        c.acao(s, sql);
        EXPECT_EQ(itens(s), c.esperado);
    }

    // Here the stack starts empty, so the replacement is also exercised with nothing to remove.
    stack s;
    srv::substituir_por_erro_sql(s, sql);
    EXPECT_NE(s.top().get_argument_value(tovra::app::status::codigo_erro_interno), nullptr);
    bool tem_driver = false;
    // Searches the values of all the arguments, so the check does not depend on the name under
    // which the driver code is kept.
    for (const auto& a : s.top().get_argument_range()) tem_driver |= std::string(a.get_value()) == "1213";
    EXPECT_TRUE(tem_driver) << descrever(s);

    stack interno;
    srv::push_erro_interno(interno, "Autorização", "Não foi possível montar a distribuição");
    EXPECT_EQ(argumento(interno, "debug_operation"), "Autorização");
    EXPECT_EQ(argumento(interno, "debug_message"), "Não foi possível montar a distribuição");
}

TEST_F(RotinasTest, ChaveComoTexto) {
    stack s;
    EXPECT_EQ(tovra::app::chave_para_texto(chave_de(chave_valida), s), chave_valida);
    EXPECT_TRUE(s.has_succedded());

    // The same stack is reused: exactly one item is expected, which also confirms that the
    // successful conversion above left none.
    EXPECT_EQ(tovra::app::chave_para_texto(lumo::erp::v0::erfb::chave_acesso(), s), "");
    EXPECT_EQ(itens(s), std::vector<std::string>{"lumo-core-converter:2"}) << descrever(s);
}

TEST_F(RotinasTest, ArgumentoDeLogComChave) {
    tovra::app::log::argument valida("chave", chave_de(chave_valida));
    EXPECT_TRUE(valida.present());
    EXPECT_EQ(valida.value(), chave_valida);

    tovra::app::log::argument vazia("chave", lumo::erp::v0::erfb::chave_acesso());
    EXPECT_FALSE(vazia.present());
    lumo::log::v0::logger record;
    tovra::app::log::error(record, tovra::app::log::categories::servico_autorizacao, "linha")
        << vazia << tovra::app::log::argument("cnpj", std::string(cnpj_empresa)) << lumo::log::v0::flush;
    const auto r = registros("tovra.servico.autorizacao");
    // Fatal on purpose, since r[0] below must exist.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(valor(r[0], "chave"), "");
    // The argument streamed after the absent one must still reach the record.
    EXPECT_EQ(valor(r[0], "cnpj"), cnpj_empresa);
}

TEST_F(RotinasTest, PersistirDocumentoInsereEDepoisAtualiza) {
    const auto empresa = cadastrar(cnpj_empresa);
    TOVRA::App::Entidade::DocumentoEletronico d(empresa, QString::fromStdString(chave_valida),
                                                tovra::app::modelo_nota::nfe, 1, 1001, 12345678, 0);
    d.setSituacao(tovra::app::situacao_documento::registrado);
    TOVRA::Sql::Error error;
    ASSERT_TRUE(srv::persistir_documento(d, error)) << describe(error);
    EXPECT_NE(d.id(), 0u);
    EXPECT_EQ(linha(QString("SELECT id FROM documento_eletronico WHERE chave = '%1'").arg(d.chave())),
              QString::number(d.id()));

    // The first save gave this object its id, so saving it again must change the same row: the
    // count stays 1 and only the status moves.
    d.setSituacao(tovra::app::situacao_documento::enviado);
    ASSERT_TRUE(srv::persistir_documento(d, error)) << describe(error);
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico"), "1");
    EXPECT_EQ(linha("SELECT situacao FROM documento_eletronico"), "2");  // flag 2 is stored as 2

    // Without a connection: false with the error set, the record unchanged.
    companies::sem_banco([&] {
        // A fresh error, so that a set value can come only from this call.
        TOVRA::Sql::Error e;
        EXPECT_FALSE(srv::persistir_documento(d, e));
        EXPECT_TRUE(static_cast<bool>(e));
    });
}

}  // namespace
}  // namespace tovra::test::servico
