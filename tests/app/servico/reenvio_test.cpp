// Registration races, the resend of a stored request, the document query and
// the structured-note road.
#include "autorizacao_apoio.h"

#include <atomic>
#include <thread>

#include "app/entidade/documentoeletronico.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/consultardocumentoeletronico.h"
#include "app/servico/status.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// Values that the service results and situacao() carry for the two states used here. SQL that
// reads the column as a number sees another value for the same state (4 for autorizado, further
// down), so these constants must not go into a query.
constexpr unsigned enviado = 2, autorizado = 8;

// What one thread got back. Each thread has its own stack, so the items of one call cannot mix
// with another's.
struct Saida {
    stack s;
    srv::resultado_autorizacao r;
};

// Runs every entry on its own thread (its own database connections), all
// released at once.
std::vector<Saida> ao_mesmo_tempo(const std::vector<srv::autorizacao_entrada>& entradas) {
    // Sized before a thread starts: each thread writes only its own element, so no lock is needed
    // and no growth can move an element being written.
    std::vector<Saida> saidas(entradas.size());
    std::atomic<std::size_t> prontos{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < entradas.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run; the rest is shared by reference.
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until the count reaches the number of
            // entries. With four entries, the first three wait for the fourth, so thread start-up
            // time does not spread the calls out.
            ++prontos;
            while (prontos < entradas.size()) std::this_thread::yield();
            saidas[i].r = srv::autorizacao(entradas[i], saidas[i].s);
        });
    }
    // The threads hold references to locals of this function, so all must end before it returns.
    // The join also makes their writes visible to the caller.
    for (auto& t : threads) t.join();
    return saidas;
}

// Which thread wins is not fixed, so the outcomes are counted instead of tied to an index: one
// authorized, three refused with code 3, and a single batch at the authority.
TEST_F(AutorizacaoTest, AutorizacoesDaMesmaChaveAoMesmoTempoEnviamUmaSo) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 8001);
    // The delay keeps the winner's batch at the authority while the others arrive. Without it the
    // winner could finish first, and the others would no longer meet an authorization in progress.
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 300})");
    // One key, four contents (the key does not cover the additional
    // information): the request stored must be the one that was sent.
    std::vector<srv::autorizacao_entrada> entradas;
    for (int i = 0; i < 4; ++i) {
        auto variante = n;
        variante.informacoes_complementares = "Variante " + std::to_string(i);
        entradas.push_back(entrada(variante));
    }
    const auto saidas = ao_mesmo_tempo(entradas);

    int autorizadas = 0, recusadas = 0;
    std::string todas;
    for (const auto& saida : saidas) {
        if (saida.s.has_succedded() && saida.r.situacao == autorizado) ++autorizadas;
        // The whole item list is compared, so a refusal with a second item does not count;
        // situacao 0 is the result left unfilled.
        if (itens(saida.s) == std::vector<std::string>{"tovra-app-servico-geral:3"} && saida.r.situacao == 0)
            ++recusadas;
        todas += descrever(saida.s);
    }
    EXPECT_EQ(autorizadas, 1) << todas;
    EXPECT_EQ(recusadas, 3) << todas;
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    EXPECT_EQ(situacao(n.get_chave_44_digitos()), autorizado);
    const QString guardada = coluna_xml(n.get_chave_44_digitos(), "xml_envio_autorizacao");
    const std::string enviada = sefaz().requests();
    // Counts the variants found both in the stored XML and in what the simulator received. If
    // "Variante 2" were stored but "Variante 0" sent, neither would match on both sides and the
    // count would be 0.
    int iguais = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string texto = "<infCpl>Variante " + std::to_string(i) + "</infCpl>";
        iguais += guardada.contains(QString::fromStdString(texto)) && enviada.find(texto) != std::string::npos;
    }
    EXPECT_EQ(iguais, 1);
}

// The refusal seen with a shared key must not reach other keys: simultaneous calls for different
// notes all go through.
TEST_F(AutorizacaoTest, ChavesDiferentesAoMesmoTempoSaoTodasAutorizadas) {
    instalar("SP");
    std::vector<srv::autorizacao_entrada> entradas;
    // Numbers 8010 to 8017, hence the 8 rows and 8 requests expected at the end.
    for (std::uint32_t numero = 8010; numero < 8018; ++numero) entradas.push_back(entrada(nota(erfb::modelo::nfe, numero)));
    const auto saidas = ao_mesmo_tempo(entradas);
    for (std::size_t i = 0; i < saidas.size(); ++i) {
        EXPECT_TRUE(saidas[i].s.has_succedded()) << i << descrever(saidas[i].s);
        EXPECT_EQ(saidas[i].r.situacao, autorizado) << i;
    }
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico WHERE situacao = 4"), "8");  // Autorizado
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 8);
}

TEST_F(AutorizacaoTest, ReenvioDeUmEnvioDerrubadoAutoriza) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 8101);
    const std::string chave = n.get_chave_44_digitos();
    // The simulator drops the call, so the authorization fails but the row stays as enviado with
    // its request stored, which is what the resend starts from.
    sefaz().script("NFeAutorizacao4", R"({"derrubar": true})");
    auto e = entrada(n);
    e.imprimir = true;
    stack s;
    srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_failed());
    ASSERT_EQ(situacao(chave), enviado);

    // Removes the dropped send's failure, so the stack checked next speaks only of the resend.
    s.clear();
    // Leaves only log records from the resend on, for the check of the last information record at
    // the end.
    lumo::log::v0::clear_memory_records();
    const auto r = srv::reenviar_autorizacao({chave, companies::cnpj_de(cnpj_empresa)}, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado);
    EXPECT_EQ(r.chave.value_or(""), chave);
    EXPECT_FALSE(r.xml_distribuicao.empty());
    EXPECT_EQ(situacao(chave), autorizado);
    // The resend asks for no job of its own; the print job the dropped
    // authorization asked for is due now that the document is authorized.
    EXPECT_EQ(linha("SELECT CONCAT(COUNT(*), '|', MAX(enviou)) FROM impressao"), "1|0");
    // The resend updates the existing row and adds no second one.
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico"), "1");

    // Once authorized it is not sent again.
    const auto de_novo = srv::reenviar_autorizacao({chave, companies::cnpj_de(cnpj_empresa)}, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:7"}) << descrever(s);
    EXPECT_EQ(argumento(s, "situação"), "Autorizado");
    EXPECT_EQ(de_novo.situacao, 0u);
    EXPECT_EQ(situacao(chave), autorizado);
    // The dropped send and the resend; the refused third attempt adds none.
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 2);
    const auto info = textos("tovra.servico.autorizacao", lumo::log::v0::level::information);
    ASSERT_FALSE(info.empty());
    // Still the authorization's line, so the refused attempt logged no information record after
    // it.
    EXPECT_EQ(info.back(), "Nota " + chave + ": 100 - Autorizado o uso da NF-e");
}

TEST_F(AutorizacaoTest, ReenvioSemDocumentoOuSemXml) {
    const auto empresa = instalar("SP");
    const std::string sem_registro = nota(erfb::modelo::nfe, 8201).get_chave_44_digitos();
    const std::string sem_xml = nota(erfb::modelo::nfe, 8202).get_chave_44_digitos();
    // Saved directly, without the authorization road, so the row exists while no request XML was
    // stored for it.
    TOVRA::App::Entidade::DocumentoEletronico d(empresa, QString::fromStdString(sem_xml), tovra::app::modelo_nota::nfe,
                                                1, 8202, 12345678, 0);
    // A state the resend accepts, as the previous test shows, so the refusal comes from the
    // missing XML and not from the situation.
    d.setSituacao(tovra::app::situacao_documento::enviado);
    TOVRA::Sql::Error error;
    ASSERT_TRUE(d.persistir(main_db(), error)) << describe(error);

    struct Caso {
        std::string chave;
        std::string item;
        const char* argumento;
        std::string valor;
    };
    const Caso casos[] = {
        {sem_registro, "tovra-app-servico-geral:6", "chave", sem_registro},
        {sem_xml, "tovra-app-servico-autorizacao:3", "description",
         "O XML de autorização não está gravado no banco de dados"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.chave);
        stack s;
        const auto r = srv::reenviar_autorizacao({c.chave, companies::cnpj_de(cnpj_empresa)}, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{c.item}) << descrever(s);
        EXPECT_EQ(argumento(s, c.argumento), c.valor);
        EXPECT_EQ(r.situacao, 0u);
    }
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
}

TEST_F(AutorizacaoTest, ConsultaDevolveOQueAReceitaGuarda) {
    const auto empresa = instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 8301);
    stack s;
    const auto r = srv::autorizacao(entrada(n), s);
    ASSERT_EQ(r.situacao, autorizado) << descrever(s);

    TOVRA::Sql::Error error;
    auto d = TOVRA::App::Entidade::DocumentoEletronico::carregar(main_db(), QString::fromStdString(r.chave.value()), error);
    ASSERT_TRUE(d);
    const auto resposta = tovra::app::consultar_documento_eletronico(empresa, d.value(), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(resposta.get_codigo_status(), 100u) << resposta.get_motivo();
    ASSERT_TRUE(resposta.get_protocolo_nfe());
    EXPECT_EQ(resposta.get_protocolo_nfe()->get_numero_protocolo(), r.protocolo);

    // A document the authority never received.
    TOVRA::App::Entidade::DocumentoEletronico desconhecido(
        empresa, QString::fromStdString(nota(erfb::modelo::nfe, 8302).get_chave_44_digitos()),
        tovra::app::modelo_nota::nfe, 1, 8302, 12345678, 0);
    // The entity was built in memory and not saved. A 217 is an answer from the authority, so the
    // call succeeds and just carries no protocol.
    const auto nada = tovra::app::consultar_documento_eletronico(empresa, desconhecido, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(nada.get_codigo_status(), 217u);
    EXPECT_FALSE(nada.get_protocolo_nfe());

    // A call that fails leaves an empty answer and the client's item.
    sefaz().script("NFeConsultaProtocolo4", R"({"http_status": 500})");
    const auto falha = tovra::app::consultar_documento_eletronico(empresa, d.value(), s);
    EXPECT_TRUE(s.has_failed());
    EXPECT_EQ(falha.get_codigo_status(), 0u);
}

TEST_F(AutorizacaoTest, ConsultaDeNFCeEmStandbyERecusada) {
    const auto empresa = instalar("SP");
    stack s;
    tovra::app::gerenciador_standby::instance().habilitar_standby(empresa, tovra::app::servico_receita::consulta_protocolo,
                                                                  600000, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    TOVRA::App::Entidade::DocumentoEletronico nfce(
        empresa, QString::fromStdString(nota(erfb::modelo::nfce, 8401).get_chave_44_digitos()),
        tovra::app::modelo_nota::nfce, 1, 8401, 12345678, 0);
    // Refused with code 4 before a request leaves.
    tovra::app::consultar_documento_eletronico(empresa, nfce, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:4"}) << descrever(s);
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), 0);

    // An NF-e is still asked.
    s.clear();
    TOVRA::App::Entidade::DocumentoEletronico nfe(
        empresa, QString::fromStdString(nota(erfb::modelo::nfe, 8402).get_chave_44_digitos()),
        tovra::app::modelo_nota::nfe, 1, 8402, 12345678, 0);
    tovra::app::consultar_documento_eletronico(empresa, nfe, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    // The count covers the whole test: the NFC-e added nothing, and the NF-e went out with the
    // same company still in standby.
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), 1);
}

TEST_F(AutorizacaoTest, NotaEstruturadaGeraOQrCodeDaNFCe) {
    instalar("SP");
    // The simulator gets the same token and code that the entry carries below.
    sefaz().set_csc(cnpj_empresa, id_token, csc);
    srv::autorizacao_nota_fiscal_entrada e;
    e.cnpj = companies::cnpj_de(cnpj_empresa);
    e.nota_fiscal = nota(erfb::modelo::nfce, 8501);
    e.id_token = std::string(id_token);
    e.csc = std::string(csc);
    e.envio_email = 3;  // behaves as 0
    stack s;
    const auto r = srv::autorizacao_nota_fiscal(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado) << r.codigo_status << " " << r.motivo;
    ASSERT_TRUE(r.qrcode);
    EXPECT_EQ(linha("SELECT COUNT(*) FROM email"), "0");

    struct Caso {
        const char* caso;
        // Spoils one thing in a copy of the entry that was accepted above, so each failure has a
        // single cause.
        std::function<void(srv::autorizacao_nota_fiscal_entrada&)> preparar;
        std::string item;
    };
    const Caso casos[] = {
        {"empresa sem cadastro", [](auto& x) { x.cnpj = companies::cnpj_de("12345678000195"); },
         "tovra-app-servico-geral:1"},
        {"nota que não vira documento", [](auto& x) { x.nota_fiscal.itens.clear(); }, "tovra-app-servico-geral:10"},
        {"NFC-e sem token", [](auto& x) { x.id_token.reset(); }, "tovra-app-servico-autorizacao:4"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto x = e;
        // A new number gives a key not yet authorized. It must be set before preparar, or it would
        // put back the items that the second case clears.
        x.nota_fiscal = nota(erfb::modelo::nfce, 8502);
        c.preparar(x);
        stack falha;
        const auto vazio = srv::autorizacao_nota_fiscal(x, falha);
        ASSERT_TRUE(falha.has_failed());
        // Only the first item is fixed; others may follow it.
        EXPECT_EQ(itens(falha).front(), c.item) << descrever(falha);
        EXPECT_EQ(vazio.situacao, 0u);
    }
    // Just note 8501: none of the failed cases left a row.
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico"), "1");
}

}  // namespace
}  // namespace tovra::test::servico
