// Number voids and their XMLs.
#include "entidades.h"

#include "app/entidade/inutilizacao.h"
#include "support/memorylog.h"

#include <atomic>
#include <string>
#include <thread>

using namespace TOVRA::App::Entidade;
using tovra::app::modelo_nota;
using TOVRA::Sql::Error;

namespace {

class InutilizacaoTest : public tovra::test::EntidadeTest {
protected:
    void SetUp() override {
        EntidadeTest::SetUp();
        if (HasFatalFailure()) return;
        empresa_.emplace(nova_empresa());
    }
    Inutilizacao salva(unsigned de, unsigned ate, modelo_nota modelo = modelo_nota::nfe, unsigned serie = 1) {
        Inutilizacao i(empresa_.value(), 24, modelo, serie, de, ate);
        Error error;
        EXPECT_TRUE(Inutilizacao::persistir(i, main_db(), error)) << describe(error);
        return i;
    }
    static QStringList faixas(const std::vector<Inutilizacao>& v) {
        QStringList out;
        for (const auto& i : v) out << QString("%1-%2").arg(i.numeroNotaInicial()).arg(i.numeroNotaFinal());
        out.sort();
        return out;
    }
    lumo::core::v0::optional<Empresa> empresa_;
};

TEST_F(InutilizacaoTest, PersistirUmaVezSo) {
    auto i = salva(10, 20);
    EXPECT_NE(i.id(), 0u);
    EXPECT_TRUE(i.dataEmissao().isValid());
    Error error;
    tovra::test::start_memory_log();
    EXPECT_FALSE(Inutilizacao::persistir(i, main_db(), error));
    EXPECT_FALSE(error);
    const auto registros = lumo::log::v0::memory_records();
    tovra::test::stop_memory_log();
    ASSERT_EQ(registros.size(), 1u);
    EXPECT_EQ(registros[0].category, "tovra.entidade.inutilizacao");
    EXPECT_EQ(registros[0].severity, lumo::log::v0::level::error);
    EXPECT_EQ(registros[0].text, "Foi feita a tentativa de atualizar uma inutilização no banco de dados");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM inutilizacao"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT modelo FROM inutilizacao"), "55");

    auto lidas = Inutilizacao::carregar(main_db(), empresa_.value(), 24, modelo_nota::nfe, 1, {10, 20}, error);
    ASSERT_EQ(lidas.size(), 1u);
    EXPECT_EQ(lidas[0].id(), i.id());
    EXPECT_TRUE(Inutilizacao::carregar(main_db(), empresa_.value(), 24, modelo_nota::nfe, 1, {10, 21}, error).empty());
    EXPECT_FALSE(error);
}

TEST_F(InutilizacaoTest, CarregarPorFiltros) {
    salva(5, 9);
    salva(10, 20);
    salva(15, 30);
    salva(10, 20, modelo_nota::nfce);
    salva(1, 2, modelo_nota::nfe, 2);
    Error error;
    const auto& e = empresa_.value();
    using F = Inutilizacao::Faixa;
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, {}, {}, {}, {}, error)).size(), 5);
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, {}, {}, {}, F{5, 20}, error)),
              (QStringList{"10-20", "10-20", "5-9"}));
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, {}, 65u, {}, {}, error)), QStringList{"10-20"});
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, {}, 55u, 2u, {}, error)), QStringList{"1-2"});
    const QDateTime agora = QDateTime::currentDateTime();
    Inutilizacao::Periodo hoje{agora.addSecs(-3600), agora.addSecs(3600)};
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, hoje, {}, {}, {}, error)).size(), 5);
    Inutilizacao::Periodo ontem{agora.addDays(-2), agora.addDays(-1)};
    EXPECT_TRUE(Inutilizacao::carregarPorFiltros(main_db(), e, ontem, {}, {}, {}, error).empty());
    // Both ends of the period are included.
    exec(main_db(), "UPDATE inutilizacao SET data_emissao = '2024-03-01 10:00:00' WHERE numero_nota_inicial = 15");
    const QDateTime dez(QDate(2024, 3, 1), QTime(10, 0));
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, Inutilizacao::Periodo{dez, dez}, {}, {}, {}, error)),
              QStringList{"15-30"});
    EXPECT_TRUE(Inutilizacao::carregarPorFiltros(main_db(), e, Inutilizacao::Periodo{dez.addSecs(1), dez.addSecs(60)},
                                                 {}, {}, {}, error)
                    .empty());

    // A stored model other than 55/65 is logged and skipped.
    exec(main_db(), "UPDATE inutilizacao SET modelo = 57 WHERE numero_nota_inicial = 5");
    EXPECT_EQ(faixas(Inutilizacao::carregarPorFiltros(main_db(), e, {}, {}, {}, F{5, 9}, error)), QStringList{});
    EXPECT_FALSE(error);
}

TEST_F(InutilizacaoTest, SalvarXmlDuasVezesFicaComOSegundoPar) {
    auto i = salva(10, 20);
    Error error;
    const auto cnpj = empresa_->cnpj();
    using lumo::core::v0::byte_array;
    ASSERT_TRUE(Inutilizacao::salvarXml(xml_db(), i, cnpj, byte_array(std::string_view("<inutNFe/>")),
                                        byte_array(std::string_view("<retInutNFe/>")), error));
    ASSERT_TRUE(Inutilizacao::salvarXml(xml_db(), i, cnpj, byte_array(std::string_view("<inutNFe v='2'/>")),
                                        byte_array(std::string_view("<retInutNFe v='2'/>")), error));
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_inutilizacao_xml"), "1");
    EXPECT_EQ(scalar(xml_db(), "SELECT CONCAT_WS('|', cnpj, ano, modelo, serie, numero_inicial, numero_final, xml_envio, "
                               "xml_resposta) FROM doce_inutilizacao_xml"),
              QString::fromStdString(cnpj.to_string()) + "|24|55|1|10|20|<inutNFe v='2'/>|<retInutNFe v='2'/>");
}

TEST_F(InutilizacaoTest, EscritoresConcorrentesDaMesmaFaixaNaoFalham) {
    // Each writer probes, may find no row and insert; the losers of the
    // insert race must store their pair instead of failing.
    const auto i = salva(10, 20);
    const auto cnpj = empresa_->cnpj();
    using lumo::core::v0::byte_array;
    constexpr int escritores = 4;
    for (int rodada = 0; rodada < 5; ++rodada) {
        exec(xml_db(), "DELETE FROM doce_inutilizacao_xml");
        std::atomic<int> prontos{0}, ok{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < escritores; ++t) {
            threads.emplace_back([&, t] {
                TOVRA::Sql::Database db;
                Error error;
                const bool conectado = db.connect(tovra::test::DatabasePair::instance().xml_url(), error);
                ++prontos;
                while (prontos.load() < escritores) std::this_thread::yield();
                if (!conectado) return;
                const std::string envio = "<inutNFe n='" + std::to_string(t) + "'/>";
                if (Inutilizacao::salvarXml(db, i, cnpj, byte_array(std::string_view(envio)),
                                            byte_array(std::string_view("<retInutNFe/>")), error))
                    ++ok;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), escritores);
        EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_inutilizacao_xml"), "1");
    }
}

}  // namespace
