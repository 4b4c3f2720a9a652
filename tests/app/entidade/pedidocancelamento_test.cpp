// Stored cancellation requests.
#include "entidades.h"

#include "app/entidade/pedidocancelamento.h"
#include "app/entidade/registro.h"

using namespace TOVRA::App::Entidade;
using tovra::test::cnpj_de;
using TOVRA::Sql::Error;

namespace {

// The tests save and load through the entity and check the stored row with SQL of their own, so a
// mistake shared by persistir and the loaders would still show.
class PedidoTest : public tovra::test::EntidadeTest {
protected:
    // The CNPJ and the justification are fixed and only the key varies, so two requests built with
    // the same key can clash on nothing but that key. The id and the dates stay unset.
    PedidoCancelamento pedido(const QString& chave) {
        PedidoCancelamento p;
        p.setCnpj(cnpj_de(112223330001ull));
        p.setChave(chave);
        p.setJustificativa("Erro na emissão do documento");
        return p;
    }
};

TEST_F(PedidoTest, InserirFicaPendenteComIdEDataDoBanco) {
    Error error;
    EXPECT_TRUE(PedidoCancelamento::carregarPendentes(main_db(), error).isEmpty());
    EXPECT_FALSE(error);

    // The key is the four characters K, quote, 1 and backslash: pasted unescaped into SQL text, it
    // would break the statement or match another value.
    auto p = pedido("K'1\\");
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), p, error)) << describe(error);
    // persistir writes the id and the request date back into its argument; p serves below as the
    // reference for what is loaded.
    EXPECT_NE(p.id(), 0u);
    EXPECT_TRUE(p.dataPedido().isValid());
    // CONCAT gives NULL as soon as one part is NULL, so each column is turned into a text first.
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(IFNULL(chave_substituta, 'null'), '|', IFNULL(data_resposta, 'null')) "
                                "FROM pedido_cancelamento"),
              "null|null");

    auto pendentes = PedidoCancelamento::carregarPendentes(main_db(), error);
    ASSERT_EQ(pendentes.size(), 1);
    EXPECT_EQ(pendentes[0].id(), p.id());
    ASSERT_TRUE(pendentes[0].dataResposta());  // loaded: present and null
    EXPECT_TRUE(pendentes[0].dataResposta()->isNull());
    EXPECT_FALSE(pendentes[0].chaveSubstituta());

    // Saving it unanswered keeps it pending (a null answer time is NULL).
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), pendentes[0], error)) << describe(error);
    EXPECT_EQ(PedidoCancelamento::carregarPendentes(main_db(), error).size(), 1);

    // Answered: the same row, never a new one.
    auto resp = pendentes[0];
    // The copy keeps the loaded id, so saving it lands on the row already there.
    resp.setDataResposta(QDateTime(QDate(2024, 3, 2), QTime(9, 0)));
    resp.setChaveSubstituta("K2");
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), resp, error));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM pedido_cancelamento"), "1");
    EXPECT_TRUE(PedidoCancelamento::carregarPendentes(main_db(), error).isEmpty());
    auto lido = PedidoCancelamento::carregarPorChave(main_db(), "K'1\\", error);
    ASSERT_TRUE(lido);
    EXPECT_EQ(lido->chaveSubstituta().value(), "K2");
    EXPECT_EQ(lido->dataPedido(), p.dataPedido());
    EXPECT_EQ(PedidoCancelamento::carregarPorId(main_db(), p.id(), error)->chave(), "K'1\\");
    // As pasted text this would be true for every row; as a value it matches none. Finding nothing
    // is no error, so the error stays clear.
    EXPECT_FALSE(PedidoCancelamento::carregarPorChave(main_db(), "' OR '1'='1", error));
    EXPECT_FALSE(error);
}

// One request per key: a second insert of the key is refused as a duplicate.
TEST_F(PedidoTest, SegundoPedidoDaMesmaChaveRecusado) {
    Error error;
    auto a = pedido("K");
    auto b = pedido("K");
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), a, error));
    // b has no id, so this is an insert and not an update of the row of a.
    EXPECT_FALSE(PedidoCancelamento::persistir(main_db(), b, error));
    EXPECT_TRUE(TOVRA::App::Entidade::registro::chave_duplicada(error)) << describe(error);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM pedido_cancelamento"), "1");
}

TEST_F(PedidoTest, CnpjRecusadoMantemIdELinha) {
    Error error;
    auto p = pedido("K");
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), p, error));
    // These check digits are wrong: for 123456789012 the sums are 272 and 286, which leave 8 and 0
    // when divided by 11, so the digits would be 30 and not 34.
    exec(main_db(), "UPDATE pedido_cancelamento SET cnpj = '12345678901234'");
    auto pendentes = PedidoCancelamento::carregarPendentes(main_db(), error);
    ASSERT_EQ(pendentes.size(), 1);
    EXPECT_EQ(pendentes[0].id(), p.id());
    EXPECT_TRUE(pendentes[0].cnpj().empty());
    EXPECT_EQ(pendentes[0].chave(), "K");
    auto resp = pendentes[0];
    resp.setDataResposta(QDateTime::currentDateTime());
    // The CNPJ in memory is empty here, yet the save must leave the stored text as it was.
    ASSERT_TRUE(PedidoCancelamento::persistir(main_db(), resp, error)) << describe(error);
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(COUNT(*), '|', MAX(cnpj), '|', MAX(chave)) FROM pedido_cancelamento"),
              "1|12345678901234|K");
}

TEST_F(PedidoTest, ConexaoPerdidaDaErro) {
    Error error;
    main_db().close();
    EXPECT_FALSE(PedidoCancelamento::carregarPorChave(main_db(), "K", error));
    EXPECT_TRUE(error);
    // An empty result looks the same for no rows and for a failure; only the error tells them
    // apart, so it is cleared before the second call.
    error.clear();
    EXPECT_TRUE(PedidoCancelamento::carregarPendentes(main_db(), error).isEmpty());
    EXPECT_TRUE(error);
}

}  // namespace
