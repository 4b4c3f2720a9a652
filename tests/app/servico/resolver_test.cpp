// The resolution against the real database, the test PKI and the simulated
// tax authority: documents left half-way by the authorization or the
// cancellation road (or put back to an open situation by hand) are brought
// in line with what the authority holds.
#include "autorizacao_apoio.h"

#include "amostras.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/canc/rules.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/cancelar.h"
#include "app/servico/resolver.h"
#include "app/servico/status.h"
#include "app/variaveisambiente.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

constexpr unsigned registrado = 1, enviado = 2, recebido = 4, autorizado = 8, rejeitado = 16, denegado = 32,
                   cancelado = 64, pendente = 128;
constexpr const char* consulta = "NFeConsultaProtocolo4";
constexpr const char* envio = "NFeAutorizacao4";
constexpr const char* evento = "NFeRecepcaoEvento4";
constexpr const char* recibo = "NFeRetAutorizacao4";

class ResolverTest : public AutorizacaoTest {
protected:
    void SetUp() override {
        AutorizacaoTest::SetUp();
        empresa_ = instalar("SP");
        exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
        stack s;
        tovra::app::canc::rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view("[]")), s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
    }

    // Sends a note of the model through the authorization road (with a
    // script for its batch when given) and returns its key.
    std::string emitir(erfb::modelo modelo, std::uint32_t numero, const char* script = nullptr) {
        const auto n = nota(modelo, numero);
        if (script) sefaz().script(envio, script);
        stack s;
        srv::autorizacao(entrada(n), s);
        return n.get_chave_44_digitos();
    }

    static srv::resultado_resolver_documento_eletronico resolver(const std::string& chave, stack& s,
                                                                 const char* cnpj = cnpj_empresa) {
        return srv::resolver_documento_eletronico({chave, companies::cnpj_de(cnpj)}, s);
    }

    srv::cancelar_entrada pedido(const std::string& chave) {
        srv::cancelar_entrada e;
        e.chave = chave;
        e.justificativa = "Cancelamento de teste por erro de digitacao";
        e.cnpj = companies::cnpj_de(cnpj_empresa);
        return e;
    }

    // Waits (10 s at most) until the simulator received more requests of the service than antes.
    void aguardar_requisicao(const char* servico, int antes) {
        for (int i = 0; i < 1000 && requisicoes(servico) == antes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(requisicoes(servico), antes) << servico;
    }

    lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> empresa_;
};

TEST_F(ResolverTest, DenegadoECanceladoRespondemSemPerguntarAReceita) {
    const std::string negada = emitir(erfb::modelo::nfe, 11, R"({"cstat_protocolo": 110})");
    ASSERT_EQ(situacao(negada), denegado);
    const std::string cancelada = emitir(erfb::modelo::nfe, 12);
    stack s;
    srv::cancelar(pedido(cancelada), s);
    ASSERT_EQ(situacao(cancelada), cancelado) << descrever(s);
    const int antes = requisicoes(consulta);

    struct Caso {
        std::string chave;
        std::uint32_t status;
        unsigned situacao;
        const char* coluna_protocolo;
    };
    const Caso casos[] = {{negada, 110, denegado, "protocolo_autorizacao"},
                          {cancelada, 101, cancelado, "protocolo_cancelamento"}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.status);
        const auto r = resolver(c.chave, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(r.codigo_status, c.status);
        EXPECT_EQ(r.motivo, coluna(c.chave, "motivo").toStdString());
        EXPECT_EQ(static_cast<unsigned>(r.situacao), c.situacao);
        EXPECT_EQ(r.chave.value_or(""), c.chave);
        EXPECT_EQ(r.codigo_numerico_interno.value_or(0), amostras::codigo_numerico());
        ASSERT_TRUE(r.protocolo);
        EXPECT_EQ(QString::number(r.protocolo.value()), coluna(c.chave, c.coluna_protocolo));
        EXPECT_TRUE(r.data);
    }
    // Without a stored reason the reason is empty.
    exec(main_db(), QString("UPDATE documento_eletronico SET motivo = NULL WHERE chave = '%1'")
                        .arg(QString::fromStdString(negada)));
    EXPECT_EQ(resolver(negada, s).motivo, "");
    EXPECT_EQ(requisicoes(consulta), antes);
    const auto info = textos("tovra.servico.resolverdocumentoeletronico", lumo::log::v0::level::information);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), negada + ": 110 - ");
}

TEST_F(ResolverTest, RecusasAntesDaConsulta) {
    const std::string chave = emitir(erfb::modelo::nfe, 21);
    mudar_situacao(chave, pendente);
    const std::string desconhecida = nota(erfb::modelo::nfe, 22).get_chave_44_digitos();
    stack s;

    auto r = resolver(chave, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:7"}) << descrever(s);
    EXPECT_EQ(argumento(s, "situação"), "Pendente");
    EXPECT_EQ(r.situacao, tovra::app::situacao_documento::nao_registrado);

    r = resolver(desconhecida, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:6"}) << descrever(s);
    EXPECT_EQ(argumento(s, "chave"), desconhecida);

    // A key that is no key is only ever a bound value.
    resolver("' OR '1'='1", s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:6"}) << descrever(s);

    // The company is checked before the document is read.
    r = resolver(chave, s, "11444777000161");
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:1"}) << descrever(s);
    EXPECT_EQ(r.codigo_status, 0u);

    exec(main_db(), "UPDATE configuracao SET fuso_horario = 0");
    resolver(chave, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:9"}) << descrever(s);
    EXPECT_EQ(requisicoes(consulta), 0);
    const auto erros = textos("tovra.servico.resolverdocumentoeletronico", lumo::log::v0::level::error);
    ASSERT_FALSE(erros.empty());
    EXPECT_EQ(erros.front(), "A situação do documento no banco está como \"Pendente\". Chave: " + chave);
}

// A document the authority authorized, put back to an open situation, and
// what each answer of the query does to it.
TEST_F(ResolverTest, ConsultaPorSituacaoArmazenada) {
    struct Caso {
        const char* caso;
        unsigned armazenada;
        const char* script;  // the query's answer; null: what the authority holds (100)
        std::uint32_t status;
        unsigned depois;
        bool resposta_guardada;  // xml_resposta_autorizacao still (or now) set
    };
    const Caso casos[] = {
        {"1, 100", registrado, nullptr, 100, autorizado, true},
        {"2, 100", enviado, nullptr, 100, autorizado, true},
        {"4, 100", recebido, nullptr, 100, autorizado, true},
        {"8, 100", autorizado, nullptr, 100, autorizado, true},
        {"16, 100", rejeitado, nullptr, 100, autorizado, true},
        {"4, 656", recebido, R"({"cstat": 656, "xmotivo": "Rejeicao: Consumo Indevido"})", 656, rejeitado, false},
        {"4, 999", recebido, R"({"cstat": 999})", 999, recebido, true},
        {"4, 108", recebido, R"({"cstat": 108})", 108, recebido, true},
        {"16, 656", rejeitado, R"({"cstat": 656})", 656, rejeitado, true},
        // An authorized document keeps its protocol whatever else is answered.
        {"8, 656", autorizado, R"({"cstat": 656})", 656, autorizado, true},
        {"8, 217", autorizado, R"({"cstat": 217})", 217, autorizado, true},
        {"8, 999", autorizado, R"({"cstat": 999})", 999, autorizado, true},
        {"8, 215", autorizado, R"({"cstat": 215})", 215, autorizado, true},
    };
    std::uint32_t numero = 100;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = emitir(erfb::modelo::nfe, ++numero);
        ASSERT_EQ(situacao(chave), autorizado);
        const QString protocolo = coluna(chave, "protocolo_autorizacao");
        mudar_situacao(chave, c.armazenada);
        if (c.script) sefaz().script(consulta, c.script);
        const int enviados = requisicoes(envio);

        stack s;
        const auto r = resolver(chave, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(r.codigo_status, c.status) << r.motivo;
        EXPECT_EQ(static_cast<unsigned>(r.situacao), c.depois);
        EXPECT_EQ(situacao(chave), c.depois);
        EXPECT_EQ(r.chave.value_or(""), chave);
        EXPECT_EQ(requisicoes(envio), enviados);
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"), c.resposta_guardada);
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), protocolo);  // kept also by a rejection
        if (c.depois == autorizado) {
            EXPECT_EQ(r.protocolo.has_value() ? QString::number(r.protocolo.value()) : QString(), protocolo);
            EXPECT_TRUE(r.data);
        } else {
            EXPECT_FALSE(r.protocolo);
            EXPECT_FALSE(r.data);
        }
    }
}

TEST_F(ResolverTest, LoteQueNaoChegouEReenviado) {
    struct Caso {
        const char* caso;
        const char* script;  // the query's answer; null: what the authority holds (217)
        unsigned armazenada;
        unsigned depois;
    };
    const Caso casos[] = {
        {"2, 217", nullptr, enviado, autorizado},
        {"2, 999", R"({"cstat": 999})", enviado, autorizado},
        {"1, 217", nullptr, registrado, autorizado},
        {"4, 999", R"({"cstat": 999})", recebido, recebido},
    };
    std::uint32_t numero = 200;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = emitir(erfb::modelo::nfe, ++numero, R"({"derrubar": true})");
        ASSERT_EQ(situacao(chave), enviado);
        mudar_situacao(chave, c.armazenada);
        if (c.script) sefaz().script(consulta, c.script);
        const int enviados = requisicoes(envio);

        stack s;
        const auto r = resolver(chave, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(static_cast<unsigned>(r.situacao), c.depois);
        EXPECT_EQ(situacao(chave), c.depois);
        const bool reenviou = c.depois == autorizado;
        EXPECT_EQ(requisicoes(envio), enviados + (reenviou ? 1 : 0));
        if (reenviou) {
            EXPECT_EQ(r.codigo_status, 100u);
            EXPECT_EQ(r.chave.value_or(""), chave);
            ASSERT_TRUE(r.protocolo);
            EXPECT_EQ(QString::number(r.protocolo.value()), coluna(chave, "protocolo_autorizacao"));
            EXPECT_TRUE(r.data);
        }
    }
}

TEST_F(ResolverTest, DenegacaoPendenteGuardaOProtocolo) {
    const char* codigos[] = {"110", "301", "302", "303"};
    std::uint32_t numero = 300;
    for (const char* codigo : codigos) {
        SCOPED_TRACE(codigo);
        const std::string chave = emitir(erfb::modelo::nfe, ++numero,
                                         (std::string(R"({"cstat_protocolo": )") + codigo + "}").c_str());
        ASSERT_EQ(situacao(chave), denegado);
        const QString protocolo = coluna(chave, "protocolo_autorizacao");
        // Left pending, its answer lost.
        mudar_situacao(chave, recebido);
        exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'")
                           .arg(QString::fromStdString(chave)));
        exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_autorizacao = NULL, data_autorizacao = "
                                "NULL, motivo = NULL WHERE chave = '%1'")
                            .arg(QString::fromStdString(chave)));
        stack s;
        const auto r = resolver(chave, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(std::to_string(r.codigo_status), codigo);
        EXPECT_EQ(r.situacao, tovra::app::situacao_documento::denegado);
        EXPECT_EQ(situacao(chave), denegado);
        ASSERT_TRUE(r.protocolo);
        EXPECT_EQ(QString::number(r.protocolo.value()), protocolo);
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), protocolo);
        EXPECT_EQ(coluna(chave, "motivo").toStdString(), r.motivo);
        EXPECT_NE(coluna(chave, "data_autorizacao"), "<NULL>");
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
    }
}

TEST_F(ResolverTest, CancelamentoRegistradoPerdidoOuRecusado) {
    ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    constexpr const char* recusa = R"({"cstat_evento": 222, "xmotivo": "Rejeicao: protocolo difere"})";
    constexpr const char* perda = R"({"derrubar": true})";
    struct Caso {
        const char* caso;
        std::vector<const char*> scripts;  // one per cancellation attempt, in order
        unsigned depois;
        int eventos_na_resolucao;  // events the resolution sends
    };
    const Caso casos[] = {
        // The authority registered it after the daemon gave up.
        {"registrado depois do tempo", {R"({"atraso_ms": 2000})"}, cancelado, 0},
        // It never arrived.
        {"perdido", {perda}, cancelado, 1},
        // It was refused: not sent again.
        {"recusado", {recusa}, autorizado, 0},
        // The answer of the refused attempt does not answer the later one.
        {"recusado e depois perdido", {recusa, perda}, cancelado, 1},
    };
    std::uint32_t numero = 400;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = emitir(erfb::modelo::nfce, ++numero);
        ASSERT_EQ(situacao(chave), autorizado);
        stack s;
        for (const char* script : c.scripts) {
            sefaz().script(evento, script);
            srv::cancelar(pedido(chave), s);
            ASSERT_TRUE(s.has_failed());
        }
        ASSERT_EQ(situacao(chave), autorizado);
        // The late event lands at the authority.
        if (c.depois == cancelado && c.eventos_na_resolucao == 0) {
            ASSERT_TRUE(sefaz().aguardar_evento(chave, "110111"));
        }
        const int eventos = requisicoes(evento);

        const auto r = resolver(chave, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(requisicoes(evento), eventos + c.eventos_na_resolucao);
        EXPECT_EQ(static_cast<unsigned>(r.situacao), c.depois);
        EXPECT_EQ(situacao(chave), c.depois);
        EXPECT_EQ(r.chave.value_or(""), chave);
        EXPECT_TRUE(r.data);
        ASSERT_TRUE(r.protocolo);
        if (c.depois == cancelado) {
            EXPECT_EQ(r.codigo_status, 135u) << r.motivo;
            EXPECT_EQ(QString::number(r.protocolo.value()), coluna(chave, "protocolo_cancelamento"));
            EXPECT_NE(coluna(chave, "data_cancelamento"), "<NULL>");
            EXPECT_TRUE(coluna_xml(chave, "xml_envio_cancelamento").startsWith("<evento"));
            EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cancelamento").startsWith("<retEvento"));
        } else {
            EXPECT_EQ(r.codigo_status, 100u);
            EXPECT_EQ(QString::number(r.protocolo.value()), coluna(chave, "protocolo_autorizacao"));
            EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), "<NULL>");
        }
    }
    ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
    tovra::app::load_variaveis_ambiente();
}

// The XMLs go in before the row: a row that cannot be saved leaves the new
// XMLs stored and the old row, and a later resolution finishes the work.
TEST_F(ResolverTest, FalhaAoGravarALinhaDeixaOXmlNovoEALinhaAntiga) {
    ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    const std::string autorizada = emitir(erfb::modelo::nfce, 451);
    mudar_situacao(autorizada, recebido);
    exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'")
                       .arg(QString::fromStdString(autorizada)));
    const std::string cancelada = emitir(erfb::modelo::nfce, 452);
    sefaz().script(evento, R"({"atraso_ms": 2000})");
    stack s;
    srv::cancelar(pedido(cancelada), s);
    ASSERT_TRUE(sefaz().aguardar_evento(cancelada, "110111"));
    ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
    tovra::app::load_variaveis_ambiente();

    {
        companies::FalhaNaTabela falha(main_db(), "documento_eletronico", "UPDATE");
        for (const auto& chave : {autorizada, cancelada}) {
            SCOPED_TRACE(chave);
            const auto r = resolver(chave, s);
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
            EXPECT_EQ(r.codigo_status, 0u);
        }
        EXPECT_EQ(situacao(autorizada), recebido);
        EXPECT_TRUE(coluna_xml(autorizada, "xml_resposta_autorizacao").startsWith("<protNFe"));
        EXPECT_EQ(situacao(cancelada), autorizado);
        EXPECT_TRUE(coluna_xml(cancelada, "xml_resposta_cancelamento").startsWith("<retEvento"));
        EXPECT_EQ(coluna(cancelada, "protocolo_cancelamento"), "<NULL>");
    }
    resolver(autorizada, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(situacao(autorizada), autorizado);
    resolver(cancelada, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(situacao(cancelada), cancelado);
}

TEST_F(ResolverTest, PedidoGuardadoQueNaoECancelamento) {
    const std::string chave = emitir(erfb::modelo::nfe, 501);
    // A correction letter where a cancellation request should be.
    const std::string carta =
        "<evento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><infEvento Id=\"ID110110" + chave +
        "01\"><cOrgao>35</cOrgao><tpAmb>2</tpAmb><CNPJ>" + cnpj_empresa + "</CNPJ><chNFe>" + chave +
        "</chNFe><dhEvento>2026-01-01T10:00:00-03:00</dhEvento><tpEvento>110110</tpEvento><nSeqEvento>1"
        "</nSeqEvento><verEvento>1.00</verEvento><detEvento versao=\"1.00\"><descEvento>Carta de Correcao"
        "</descEvento><xCorrecao>Correcao de teste com texto suficiente</xCorrecao><xCondUso>x</xCondUso>"
        "</detEvento></infEvento></evento>";
    exec(xml_db(), QString("UPDATE doce_xml SET xml_envio_cancelamento = '%1' WHERE chave = '%2'")
                       .arg(QString::fromStdString(carta), QString::fromStdString(chave)));
    const int eventos = requisicoes(evento);
    stack s;
    const auto r = resolver(chave, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
    EXPECT_EQ(argumento(s, "debug_message"), "A lumoerp não disponibizou o cancelamento na requisicao do evento");
    EXPECT_EQ(r.codigo_status, 0u);
    EXPECT_EQ(requisicoes(evento), eventos);
}

TEST_F(ResolverTest, FalhasDaConsultaNaoEscrevemNada) {
    const char* scripts[] = {R"({"derrubar": true})", R"({"http_status": 500})", R"({"soap_fault": true})"};
    std::uint32_t numero = 600;
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const std::string chave = emitir(erfb::modelo::nfe, ++numero);
        mudar_situacao(chave, recebido);
        sefaz().script(consulta, script);
        stack s;
        const auto r = resolver(chave, s);
        EXPECT_TRUE(s.has_failed());
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_FALSE(r.chave);
        EXPECT_EQ(situacao(chave), recebido);
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
    }
    const auto erros = textos("tovra.servico.resolverdocumentoeletronico", lumo::log::v0::level::error);
    ASSERT_FALSE(erros.empty());

    // An NFC-e company in standby for the query is not asked.
    const std::string nfce = emitir(erfb::modelo::nfce, 610);
    mudar_situacao(nfce, recebido);
    stack s;
    tovra::app::gerenciador_standby::instance().habilitar_standby(
        empresa_.value(), tovra::app::servico_receita::consulta_protocolo, 600000, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const int consultas = requisicoes(consulta);
    resolver(nfce, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:4"}) << descrever(s);
    EXPECT_EQ(requisicoes(consulta), consultas);
}

TEST_F(ResolverTest, ResolucoesDaMesmaChaveAoMesmoTempoReenviamUmaVez) {
    const std::string chave = emitir(erfb::modelo::nfe, 701, R"({"derrubar": true})");
    ASSERT_EQ(situacao(chave), enviado);
    sefaz().script(envio, R"({"atraso_ms": 500})");
    const int enviados = requisicoes(envio);

    constexpr int n = 4;
    std::vector<stack> pilhas(n);
    std::vector<srv::resultado_resolver_documento_eletronico> resultados(n);
    std::atomic<int> prontos{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ++prontos;
            while (prontos < n) std::this_thread::yield();
            resultados[i] = resolver(chave, pilhas[i]);
        });
    }
    for (auto& t : threads) t.join();
    // The one that takes the key resends; one that finds the resend running
    // is answered at once (code 3).
    int resolvidas = 0;
    for (int i = 0; i < n; ++i) {
        if (pilhas[i].has_failed()) {
            EXPECT_EQ(itens(pilhas[i]), std::vector<std::string>{"tovra-app-servico-geral:3"})
                << i << descrever(pilhas[i]);
            continue;
        }
        ++resolvidas;
        EXPECT_EQ(static_cast<unsigned>(resultados[i].situacao), autorizado) << i;
        EXPECT_EQ(resultados[i].codigo_status, 100u) << i;
    }
    EXPECT_GE(resolvidas, 1);
    EXPECT_EQ(requisicoes(envio), enviados + 1);
    EXPECT_EQ(situacao(chave), autorizado);
}

// Each path writes only the columns it changes: a correction letter
// recorded while the authority is being asked keeps its time and protocol.
TEST_F(ResolverTest, CartaDuranteAConsultaNaoEDesfeita) {
    struct Caso {
        const char* caso;
        erfb::modelo modelo;
        unsigned armazenada;
        const char* consulta;       // the query's script (always delayed)
        bool cancelada_na_receita;  // a cancellation whose answer was lost
        unsigned depois;
    };
    const Caso casos[] = {
        {"autorizada", erfb::modelo::nfe, autorizado, R"({"atraso_ms": 1500})", false, autorizado},
        {"cancelada na receita", erfb::modelo::nfce, autorizado, R"({"atraso_ms": 1500})", true, cancelado},
        {"rejeitada", erfb::modelo::nfe, recebido, R"({"atraso_ms": 1500, "cstat": 656})", false, rejeitado},
    };
    std::uint32_t numero = 900;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = emitir(c.modelo, ++numero);
        ASSERT_EQ(situacao(chave), autorizado);
        if (c.cancelada_na_receita) {
            ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
            ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
            sefaz().script(evento, R"({"atraso_ms": 2000})");
            stack s;
            srv::cancelar(pedido(chave), s);
            ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
            tovra::app::load_variaveis_ambiente();
            ASSERT_TRUE(sefaz().aguardar_evento(chave, "110111"));
            // The letter is the daemon's record of one accepted earlier.
        }
        const bool carta_pela_receita = c.armazenada == autorizado && !c.cancelada_na_receita;
        mudar_situacao(chave, c.armazenada);
        sefaz().script(consulta, c.consulta);
        const int consultas = requisicoes(consulta);
        auto resolucao = std::async(std::launch::async, [&] {
            stack s;
            srv::resolver_documento_eletronico({chave, companies::cnpj_de(cnpj_empresa)}, s);
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
        });
        for (int i = 0; i < 500 && requisicoes(consulta) == consultas; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (carta_pela_receita) {
            corrigir(chave);
        } else {
            exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_carta_correcao = '135000000000777', "
                                    "data_autorizacao_carta_correcao = '2026-01-02 03:04:05' WHERE chave = '%1'")
                                .arg(QString::fromStdString(chave)));
        }
        const QString protocolo_carta = coluna(chave, "protocolo_carta_correcao");
        const QString data_carta = coluna(chave, "data_autorizacao_carta_correcao");
        ASSERT_NE(protocolo_carta, "<NULL>");
        resolucao.get();
        EXPECT_EQ(situacao(chave), c.depois);
        EXPECT_EQ(coluna(chave, "protocolo_carta_correcao"), protocolo_carta);
        EXPECT_EQ(coluna(chave, "data_autorizacao_carta_correcao"), data_carta);
    }
}

// A key stored under another installed company is refused before anything
// is asked, sent or written: the company of the CNPJ does not hold it.
TEST_F(ResolverTest, ChaveDeOutraEmpresaNaoEConsultada) {
    const std::string chave = emitir(erfb::modelo::nfe, 951, R"({"derrubar": true})");
    ASSERT_EQ(situacao(chave), enviado);
    const auto outra = cadastrar_pki("empresa2");
    exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
    const QString envio_antes = coluna_xml(chave, "xml_envio_autorizacao");
    stack s;
    const auto r = resolver(chave, s, outra.cnpj().to_string().c_str());
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:6"}) << descrever(s);
    EXPECT_EQ(argumento(s, "chave"), chave);
    EXPECT_EQ(r.codigo_status, 0u);
    EXPECT_EQ(requisicoes(consulta), 0);
    EXPECT_EQ(requisicoes(envio), 1);
    EXPECT_EQ(situacao(chave), enviado);
    EXPECT_EQ(coluna_xml(chave, "xml_envio_autorizacao"), envio_antes);

    // Its own company resolves it.
    resolver(chave, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(situacao(chave), autorizado);
}

// A resolution asked while an authorization of the key is still with the
// authority is answered at once as a second authorization is (code 3),
// without waiting for the key's lock or sending anything; once the
// authorization ends it resolves. A cancellation in course is waited for.
TEST_F(ResolverTest, ResolucaoDuranteAAutorizacaoRespondeEmProcessamento) {
    const auto n = nota(erfb::modelo::nfe, 801);
    const std::string chave = n.get_chave_44_digitos();
    sefaz().script(envio, R"({"atraso_ms": 2000})");
    stack s_autorizacao;
    std::thread autorizacao([&] { srv::autorizacao(entrada(n), s_autorizacao); });
    for (int i = 0; i < 500 && requisicoes(envio) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(situacao(chave), enviado);

    stack s;
    auto r = resolver(chave, s);
    // Still with the authority: the resolution did not wait for the key's
    // lock, which the authorization holds to its end.
    const bool ainda_na_receita = situacao(chave) == enviado;
    autorizacao.join();
    ASSERT_TRUE(ainda_na_receita);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:3"}) << descrever(s);
    EXPECT_EQ(argumento(s, "chave"), chave);
    EXPECT_EQ(r.codigo_status, 0u);
    EXPECT_EQ(requisicoes(consulta), 0);
    EXPECT_TRUE(s_autorizacao.has_succedded()) << descrever(s_autorizacao);
    EXPECT_EQ(requisicoes(envio), 1);

    r = resolver(chave, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(static_cast<unsigned>(r.situacao), autorizado);
    EXPECT_EQ(r.codigo_status, 100u) << r.motivo;

    // An authorized document whose cancellation holds the key waits for it.
    sefaz().script(evento, R"({"atraso_ms": 1500})");
    stack s_cancelamento;
    std::thread cancelamento([&] { srv::cancelar(pedido(chave), s_cancelamento); });
    for (int i = 0; i < 500 && requisicoes(evento) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = resolver(chave, s);
    cancelamento.join();
    ASSERT_TRUE(s_cancelamento.has_succedded()) << descrever(s_cancelamento);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(static_cast<unsigned>(r.situacao), cancelado);
    EXPECT_EQ(r.codigo_status, 101u) << r.motivo;
}

// An asynchronous authorization (BA) writes only the columns it decides: a
// correction letter the authority registered while the receipt still
// answered 105 keeps its time and protocol, on a first authorization and on
// the resolution's resend.
TEST_F(ResolverTest, CartaDuranteAAutorizacaoAssincronaNaoEDesfeita) {
    exec(main_db(), "UPDATE empresa SET uf = 'BA'");
    const bool pela_resolucao[] = {false, true};
    std::uint32_t numero = 1000;
    for (const bool resolucao : pela_resolucao) {
        SCOPED_TRACE(resolucao ? "reenvio da resolução" : "autorização");
        const auto n = nota(erfb::modelo::nfe, ++numero, estado::BA);
        const std::string chave = n.get_chave_44_digitos();
        if (resolucao) {
            // The first batch never arrives: the resolution sends it again.
            sefaz().script(envio, R"({"derrubar": true})");
            stack s;
            srv::autorizacao(entrada(n), s);
            ASSERT_EQ(situacao(chave), enviado) << descrever(s);
        }
        sefaz().script(envio, R"({"processando": 3})");
        const int recibos = requisicoes(recibo);
        auto execucao = std::async(std::launch::async, [&] {
            stack s;
            const unsigned depois = resolucao ? static_cast<unsigned>(resolver(chave, s).situacao)
                                              : srv::autorizacao(entrada(n), s).situacao;
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
            return depois;
        });
        // The authority holds the note from the batch's receipt on.
        aguardar_requisicao(recibo, recibos);
        corrigir(chave);
        const QString protocolo_carta = coluna(chave, "protocolo_carta_correcao");
        const QString data_carta = coluna(chave, "data_autorizacao_carta_correcao");
        ASSERT_NE(protocolo_carta, "<NULL>");
        EXPECT_EQ(execucao.get(), autorizado);
        EXPECT_EQ(situacao(chave), autorizado);
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), sefaz().protocolo(chave));
        EXPECT_NE(coluna(chave, "numero_recibo"), "<NULL>");
        EXPECT_EQ(coluna(chave, "protocolo_carta_correcao"), protocolo_carta);
        EXPECT_EQ(coluna(chave, "data_autorizacao_carta_correcao"), data_carta);
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_cartacorrecao").startsWith("<evento"));
    }
}

// A slow authority: the first send of an NFC-e, held past the daemon's
// time-out, is registered after the resolution's query (217) and before its
// resend, which the authority refuses as a duplicate (204). The key is at
// the authority: it is asked once more and the document is authorized with
// its protocol, never stored rejected.
TEST_F(ResolverTest, ReenvioRespondidoComDuplicidadeConsultaAReceita) {
    ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "3000ms", 1);
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    const auto n = nota(erfb::modelo::nfce, 1101);
    const std::string chave = n.get_chave_44_digitos();
    sefaz().script(envio, R"({"atraso_ms": 4000})");
    sefaz().script(envio, R"({"atraso_ms": 1500})");
    stack s;
    srv::autorizacao(entrada(n), s);
    const unsigned apos_tempo = situacao(chave);
    srv::resultado_resolver_documento_eletronico r;
    if (apos_tempo == enviado) r = resolver(chave, s);
    ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
    tovra::app::load_variaveis_ambiente();
    ASSERT_EQ(apos_tempo, enviado);

    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    ASSERT_NE(sefaz().requests().find("Duplicidade de NF-e"), std::string::npos);
    EXPECT_EQ(requisicoes(envio), 2);
    EXPECT_EQ(requisicoes(consulta), 2);  // 217 before the resend, one after its 204
    EXPECT_EQ(static_cast<unsigned>(r.situacao), autorizado);
    EXPECT_EQ(r.codigo_status, 100u) << r.motivo;
    const std::string protocolo = sefaz().protocolo(chave);
    ASSERT_FALSE(protocolo.empty());
    EXPECT_EQ(r.protocolo ? std::to_string(r.protocolo.value()) : std::string(), protocolo);
    EXPECT_TRUE(r.data);
    EXPECT_EQ(situacao(chave), autorizado);
    EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo);
    EXPECT_NE(coluna(chave, "data_autorizacao"), "<NULL>");
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
}

// Every send of the daemon answered 204 (the resolution's resend, and a new
// authorization of a key the authority holds from elsewhere) is settled by
// one query. A query that still does not give the protocol leaves the
// document as it stands and nothing is sent again.
TEST_F(ResolverTest, DuplicidadeEResolvidaPelaConsulta) {
    constexpr const char* de_novo_217 =
        R"({"cstat": 217, "xmotivo": "Rejeicao: NF-e nao consta na base de dados da SEFAZ"})";
    struct Caso {
        const char* caso;
        bool pela_resolucao;       // else a new authorization of the key, its rows gone
        const char* primeiro;      // the first batch's script (null: authorized)
        const char* consulta_204;  // the query after the 204 (null: what the authority holds)
        unsigned depois;
        std::uint32_t status;     // 0: the authorization fails (an internal error)
        bool outra_nota = false;  // the new authorization sends another note under the key
    };
    const Caso casos[] = {
        {"resolução, autorizada", true, nullptr, nullptr, autorizado, 100},
        {"resolução, denegada", true, R"({"cstat_protocolo": 110})", nullptr, denegado, 110},
        {"resolução, consulta 217 de novo", true, nullptr, de_novo_217, enviado, 217},
        {"nova autorização, autorizada", false, nullptr, nullptr, autorizado, 100},
        {"nova autorização, denegada", false, R"({"cstat_protocolo": 110})", nullptr, denegado, 110},
        {"nova autorização, consulta 217 de novo", false, nullptr, de_novo_217, enviado, 0},
        // The authority's protocol is of the note it holds, whose digest is
        // not this one's: the duplicate refuses this note, nothing of the
        // other is recorded.
        {"nova autorização, outra nota com a chave", false, nullptr, nullptr, rejeitado, 204, true},
    };
    std::uint32_t numero = 1200;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto n = nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        const QString qchave = QString::fromStdString(chave);
        if (c.primeiro) sefaz().script(envio, c.primeiro);
        stack s;
        srv::autorizacao(entrada(n), s);
        const std::string protocolo = sefaz().protocolo(chave);
        ASSERT_FALSE(protocolo.empty()) << descrever(s);
        if (c.pela_resolucao) {
            // Left as sent, the answer lost; the authority does not find it at first.
            mudar_situacao(chave, enviado);
            exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_autorizacao = NULL, data_autorizacao = "
                                    "NULL, motivo = NULL WHERE chave = '%1'")
                                .arg(qchave));
            exec(xml_db(),
                 QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'").arg(qchave));
            sefaz().script(consulta, de_novo_217);
        } else {
            exec(main_db(), QString("DELETE FROM documento_eletronico WHERE chave = '%1'").arg(qchave));
            exec(xml_db(), QString("DELETE FROM doce_xml WHERE chave = '%1'").arg(qchave));
        }
        if (c.consulta_204) sefaz().script(consulta, c.consulta_204);
        const int envios = requisicoes(envio);
        const int consultas = requisicoes(consulta);

        std::uint32_t status = 0;
        unsigned respondida = 0;
        lumo::core::v0::optional<std::uint64_t> protocolo_respondido;
        if (c.pela_resolucao) {
            const auto r = resolver(chave, s);
            status = r.codigo_status;
            respondida = static_cast<unsigned>(r.situacao);
            protocolo_respondido = r.protocolo;
        } else {
            auto outra = n;
            if (c.outra_nota) outra.ide.natureza_operacao = "VENDA DE OUTRA NOTA";
            const auto r = srv::autorizacao(entrada(outra), s);
            status = r.codigo_status;
            respondida = r.situacao;
            protocolo_respondido = r.protocolo;
            if (c.depois == autorizado) {
                EXPECT_TRUE(std::string(r.xml_distribuicao.chars(), r.xml_distribuicao.size()).rfind("<nfeProc", 0) ==
                            0);
            }
        }
        EXPECT_EQ(requisicoes(envio), envios + 1);
        EXPECT_EQ(requisicoes(consulta), consultas + (c.pela_resolucao ? 2 : 1));
        EXPECT_EQ(situacao(chave), c.depois);
        if (c.status == 0) {
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
            EXPECT_EQ(respondida, 0u);
            continue;
        }
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(respondida, c.depois);
        if (c.depois == enviado || c.depois == rejeitado) {
            EXPECT_FALSE(protocolo_respondido);
            EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), "<NULL>");
        } else {
            EXPECT_EQ(protocolo_respondido ? std::to_string(protocolo_respondido.value()) : std::string(), protocolo);
            EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo);
            EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
        }
    }
}

// The authority's digVal against the stored note's DigestValue: base64
// ignores whitespace, so a line break or blanks around or inside either
// text do not make the protocol another note's; another value does.
TEST(ProtocoloDeOutraNota, DigValComparadoComoValor) {
    const std::string chave = amostras::nota(erfb::modelo::nfe, 1).get_chave_44_digitos();
    const std::string valor = "T3V0cmFOb3RhRGVPdXRyb0NOUEo=", outro = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const struct {
        const char* caso;
        std::string digval;  // in the answer's protNFe
        std::string digest;  // of the stored note
        bool outra;
    } casos[] = {
        {"o mesmo", valor, valor, false},
        {"o mesmo com quebra de linha e brancos em volta", "\n        " + valor + "\n      ", valor, false},
        {"o mesmo quebrado no meio", "T3V0cmFOb3RhRGVP\r\ndXRyb0NOUEo=", valor, false},
        {"o armazenado com brancos em volta", valor, " " + valor + "\t", false},
        {"outro", outro, valor, true},
        {"outro com brancos em volta", "\n " + outro + " \n", valor, true},
        {"sem digVal", "", valor, false},
        {"sem nota armazenada", valor, "", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string xml =
            "<retConsSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
            "<verAplic>SP</verAplic><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo><cUF>35</cUF>"
            "<dhRecbto>2026-01-02T10:00:00-03:00</dhRecbto><chNFe>" +
            chave + "</chNFe><protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP</verAplic><chNFe>" + chave +
            "</chNFe><dhRecbto>2026-01-02T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt><digVal>" + c.digval +
            "</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>"
            "</retConsSitNFe>";
        stack s;
        const auto documento = lumo::xml::v0::document::load(lumo::core::v0::byte_array(std::string_view(xml)), s);
        const auto resposta = erfb::nfe::sefaz_data::resposta::consulta::from_xml(documento, s);
        ASSERT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        ASSERT_TRUE(resposta.get_protocolo_nfe());
        EXPECT_EQ(srv::protocolo_de_outra_nota(resposta, c.digest), c.outra);
    }
}

}  // namespace
}  // namespace tovra::test::servico
