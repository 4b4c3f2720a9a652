// The cancellation requests kept for tovra-canc: one row per key, the first
// request's times answered to every later one, nothing stored on a refusal.
#include <QDateTime>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "apoio.h"
#include "app/servico/pedidocancelamento.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;
using companies::itens;

constexpr const char* cnpj_empresa = "11222333000181";
// Carries the CNPJ above right after its first six digits, so key and company agree.
constexpr const char* chave = "35240111222333000181550010000010011123456780";

// Registers one company per test and builds requests that all carry the same key, so whatever the
// service stores or answers concerns a single row.
class PedidoCancelamentoTest : public companies::CompaniesTest {
protected:
    void SetUp() override {
        CompaniesTest::SetUp();
        cadastrar(cnpj_empresa);
        exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
    }
    static srv::pedido_cancelamento_entrada entrada(const char* justificativa = "Cancelamento pedido pelo cliente") {
        srv::pedido_cancelamento_entrada e;
        e.cnpj = companies::cnpj_de(cnpj_empresa);
        e.chave = QString::fromLatin1(chave);
        e.justificativa = QString::fromUtf8(justificativa);
        return e;
    }
    QString linhas() { return linha("SELECT COUNT(*) FROM pedido_cancelamento"); }
};

TEST_F(PedidoCancelamentoTest, PrimeiroPedidoGuardadoEOsSeguintesRespondidosDele) {
    stack s;
    const auto primeiro = srv::pedido_cancelamento(entrada(), s);
    ASSERT_TRUE(s.has_succedded()) << itens(s).front();
    ASSERT_TRUE(primeiro.data_pedido.isValid());
    // The offset is in seconds, -10800, and comes from the time zone that SetUp stored for the
    // company.
    EXPECT_EQ(primeiro.data_pedido.offsetFromUtc(), -3 * 3600);
    EXPECT_LE(std::llabs(primeiro.data_pedido.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()), 5000);
    EXPECT_FALSE(primeiro.data_resposta);
    // CONCAT gives NULL as soon as one argument is NULL, so the two optional columns are turned
    // into text first.
    EXPECT_EQ(linha("SELECT CONCAT(cnpj, '|', chave, '|', justificativa, '|', IFNULL(chave_substituta, 'NULL'), "
                    "'|', IFNULL(data_resposta, 'NULL')) FROM pedido_cancelamento"),
              QString("%1|%2|Cancelamento pedido pelo cliente|NULL|NULL").arg(cnpj_empresa, chave));

    // Another justification and a substitute change nothing.
    auto outra = entrada("Outra justificativa qualquer");
    outra.chave_substituta = QStringLiteral("35240111222333000181550010000010021123456781");
    const auto segundo = srv::pedido_cancelamento(outra, s);
    ASSERT_TRUE(s.has_succedded());
    // Compared in whole seconds, so a difference in the milliseconds alone does not count.
    EXPECT_EQ(segundo.data_pedido.toMSecsSinceEpoch() / 1000, primeiro.data_pedido.toMSecsSinceEpoch() / 1000);
    EXPECT_FALSE(segundo.data_resposta);
    EXPECT_EQ(linhas(), "1");
    EXPECT_EQ(linha("SELECT CONCAT(justificativa, '|', IFNULL(chave_substituta, 'NULL')) FROM pedido_cancelamento"),
              "Cancelamento pedido pelo cliente|NULL");

    // Once answered, the answer time comes back too.
    exec(main_db(), "UPDATE pedido_cancelamento SET data_resposta = data_pedido + INTERVAL 1 MINUTE");
    const auto respondido = srv::pedido_cancelamento(entrada(), s);
    ASSERT_TRUE(respondido.data_resposta);
    EXPECT_EQ(respondido.data_pedido.secsTo(respondido.data_resposta.value()), 60);
}

TEST_F(PedidoCancelamentoTest, PedidosSimultaneosDaMesmaChaveDeixamUmaLinha) {
    constexpr int n = 6;
    std::vector<std::thread> threads;
    std::atomic<int> sucessos{0};
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            // One stack per thread; only the counter is shared, and it is atomic.
            stack s;
            srv::pedido_cancelamento(entrada(), s);
            if (s.has_succedded()) ++sucessos;
        });
    }
    for (auto& t : threads) t.join();
    // All six must succeed, including those that find the row already inserted by another thread:
    // they are answered from it instead of failing on the duplicate.
    EXPECT_EQ(sucessos.load(), n);
    EXPECT_EQ(linhas(), "1");
}

TEST_F(PedidoCancelamentoTest, EmpresaDesconhecidaEBancoFalhoNaoGuardamNada) {
    auto e = entrada();
    e.cnpj = companies::cnpj_de("11444777000161");
    stack s;
    auto r = srv::pedido_cancelamento(e, s);
    // The CNPJ is well formed but not registered, so the call ends before a row is written.
    EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-geral:1"}));
    EXPECT_FALSE(r.data_pedido.isValid());
    EXPECT_EQ(linhas(), "0");

    exec(main_db(), "RENAME TABLE pedido_cancelamento TO pedido_cancelamento_fora");
    // The stack still holds the item of the failure above. Only the new item is expected
    // afterwards, so the call must start from an empty stack.
    r = srv::pedido_cancelamento(entrada(), s);
    // Renamed back at once, because the count at the end needs the table under its own name.
    exec(main_db(), "RENAME TABLE pedido_cancelamento_fora TO pedido_cancelamento");
    EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-geral:1"}));
    EXPECT_FALSE(r.data_pedido.isValid());
    EXPECT_FALSE(r.data_resposta);
    EXPECT_EQ(linhas(), "0");
}

}  // namespace
}  // namespace tovra::test::servico
