// What the simulated tax authority answers from the state it keeps (a number
// authorized under another key, a range with a used number, a voided number,
// a cancellation out of time), its technical-notes endpoint, and the one
// command that runs it beside the daemon. The fiscal services' tests rely on
// these answers being the ones a real authority gives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include "amostras.h"
#include "support/paths.h"
#include "support/pki.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
namespace servico = erfb::nfe::servico;

sd::requisicao::documento_fiscal assinado(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
    core::result::stack stack;
    auto d = sd::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    d.assinar(amostras::certificado(), stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return d;
}

// The status of the one protocol of a synchronous batch of d.
std::uint32_t autorizar(const sd::requisicao::documento_fiscal& d, std::string* motivo = nullptr) {
    sd::requisicao::lote_autorizacao lote;
    core::result::stack stack;
    lote.append_documento_fiscal(d, stack);
    auto r = amostras::cliente<servico::autorizacao>().executar(lote, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    if (r.get_protocolos().size() != 1) return 0;
    if (motivo) *motivo = r.get_protocolos()[0].get_motivo();
    return r.get_protocolos()[0].get_codigo_status();
}

sd::resposta::inutilizacao inutilizar(std::uint32_t inicial, std::uint32_t final) {
    core::result::stack stack;
    auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                       "Numeracao pulada por falha do sistema", estado::SP,
                                                       erfb::modelo::nfe, 26, 1, inicial, final, 11222333000181ULL,
                                                       stack);
    req.assinar(amostras::certificado(), stack);
    auto r = amostras::cliente<servico::inutilizacao>().executar(req, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return r;
}

TEST(receita, recusas_que_dependem_do_que_ela_ja_registrou) {
    amostras::simulador();
    ASSERT_EQ(autorizar(amostras::documento_assinado(erfb::modelo::nfe, 5001)), 100u);

    // The same series and number under another key (another cNF): 539,
    // naming the key the authority holds.
    auto nota = amostras::nota(erfb::modelo::nfe, 5001);
    nota.ide.codigo_numerico = 87654321;
    std::string motivo;
    EXPECT_EQ(autorizar(assinado(nota), &motivo), 539u);
    EXPECT_NE(motivo.find("[chNFe:" + amostras::nota(erfb::modelo::nfe, 5001).get_chave_44_digitos() + "]"),
              std::string::npos)
        << motivo;

    // A range that holds the authorized number cannot be voided.
    auto r = inutilizar(5000, 5002);
    EXPECT_EQ(r.get_codigo_status(), 241u) << r.get_motivo();
    EXPECT_FALSE(r.get_protocolo().has_value());

    // A voided number cannot be authorized afterwards.
    r = inutilizar(5010, 5011);
    ASSERT_EQ(r.get_codigo_status(), 102u) << r.get_motivo();
    EXPECT_EQ(autorizar(amostras::documento_assinado(erfb::modelo::nfe, 5011), &motivo), 206u) << motivo;
    EXPECT_EQ(autorizar(amostras::documento_assinado(erfb::modelo::nfe, 5012)), 100u);
}

// A cancellation homologated out of time (155) is a success with a
// protocol, and the query then reports the document as cancelled out of
// time (151).
TEST(receita, cancelamento_fora_de_prazo) {
    auto& sefaz = amostras::simulador();
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 5101);
    sd::requisicao::lote_autorizacao lote;
    core::result::stack stack;
    lote.append_documento_fiscal(d, stack);
    auto a = amostras::cliente<servico::autorizacao>().executar(lote, stack);
    ASSERT_EQ(a.get_protocolos().size(), 1u) << amostras::descrever(stack);
    auto protocolo = a.get_protocolos()[0].get_numero_protocolo().value_or(0);

    sefaz.script("NFeRecepcaoEvento4", R"({"fora_prazo": true})");
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento pedido pelo cliente", protocolo, stack);
    auto ev = sd::requisicao::evento::from_data(
        canc, d.get_chave_acesso(), erfb::ambiente::homologacao,
        core::datetime(core::date(12, 12, 2026), core::time(11, 0, 0, 0), -3 * 3600), stack);
    ev.assinar(amostras::certificado(), stack);
    sd::requisicao::lote_evento eventos;
    eventos.append(ev);
    auto r = amostras::cliente<servico::evento>().executar(eventos, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ASSERT_EQ(r.get_eventos().size(), 1u);
    const auto& resp = std::get<sd::resposta::cancelamento>(r.get_eventos()[0]);
    EXPECT_EQ(resp.get_codigo_status(), 155u) << resp.get_motivo();
    EXPECT_TRUE(resp.get_numero_protocolo().has_value());
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(resp), 0);

    auto c = amostras::cliente<servico::consulta>().executar(
        sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00, erfb::ambiente::homologacao),
        stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(c.get_codigo_status(), 151u);
    EXPECT_EQ(c.get_eventos().size(), 1u);
}

// The technical-notes endpoint: the rule array by default, or what a test
// scripts (other rules, an HTTP error, a slow answer, a body that is not
// JSON), each for one request.
TEST(receita, notas_tecnicas) {
    auto& sefaz = amostras::simulador();
    struct caso {
        const char* nome;
        const char* script;  // nullptr: the default answer
        int status;
        const char* contem;
    } casos[] = {
        {"regras padrão", nullptr, 200, "\"notaTecnica\": \"DFE.NFCE.CANC\""},
        {"regras do teste", R"({"json": [{"notaTecnica": "DFE.NFCE.CANC", "uf": "SP", "dataInicial": "2024-01-01", "descricao": "PRODUCAO.MINUTOS.15"}]})",
         200, "PRODUCAO.MINUTOS.15"},
        {"HTTP 500", R"({"http_status": 500})", 500, "erro simulado"},
        {"lenta", R"({"atraso_ms": 300})", 200, "\"notaTecnica\": \"DFE.NFCE.CANC\""},
        {"JSON inválido", R"({"corpo": "[{\"notaTecnica\": "})", 200, "[{\"notaTecnica\": "},
    };
    for (const auto& c : casos) {
        if (c.script) sefaz.script("notas-tecnicas", c.script);
        int status = 0;
        std::string corpo = sefaz.control("GET", "/notas-tecnicas", "", &status);
        EXPECT_EQ(status, c.status) << c.nome;
        EXPECT_NE(corpo.find(c.contem), std::string::npos) << c.nome << ": " << corpo;
    }
    // Each script served one request: the next one has the default rules.
    EXPECT_NE(sefaz.control("GET", "/notas-tecnicas").find("HOMOLOGACAO.MINUTOS.30"), std::string::npos);
}

// `receita --local DIR --config-dir CONFIG` is the one command that runs it
// beside the daemon: it keeps its state under DIR, writes CONFIG's endpoint
// table and answers a client configured from that table alone.
TEST(receita, um_comando_com_local_e_pasta_de_configuracao) {
    amostras::simulador();  // the shared simulator's table is restored below
    std::string base = tovra::test::make_temp_dir("tovra-receita-local");
    // A PKI made beforehand is used as it is (the first run would make one).
    ASSERT_EQ(symlink(tovra::test::test_pki().dir.c_str(), (base + "/pki").c_str()), 0);
    // popen's shell says its pid, then becomes the simulator.
    std::string comando = "echo $$; exec /usr/bin/python3 \"" + tovra::test::source_dir() +
                          "/tests/receita/receita\" --local \"" + base + "\" --config-dir \"" + base +
                          "/config\" --port 0 --control-port 0 2>/dev/null";
    FILE* saida = popen(comando.c_str(), "r");
    ASSERT_NE(saida, nullptr);
    char linha[256] = {0};
    pid_t pid = std::fgets(linha, sizeof linha, saida) ? static_cast<pid_t>(std::atol(linha)) : 0;
    std::string pronta = std::fgets(linha, sizeof linha, saida) ? linha : "";
    EXPECT_EQ(pronta.rfind("RECEITA PRONTA porta=", 0), 0u) << pronta;
    int porta = std::atoi(pronta.c_str() + pronta.find('=') + 1);

    std::stringstream tabela;
    tabela << std::ifstream(base + "/config/sefaz-webservices.json").rdbuf();
    EXPECT_NE(tabela.str().find("https://127.0.0.1:" + std::to_string(porta) + "/ws/{servico}"), std::string::npos)
        << tabela.str();

    setenv("TOVRA_CONFIG_DIR", (base + "/config").c_str(), 1);
    erfb::nfe::recarregar_tabela_webservices();
    core::result::stack stack;
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 5201);
    auto r = amostras::cliente<servico::consulta>().executar(
        sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00, erfb::ambiente::homologacao),
        stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 217u);
    EXPECT_EQ(access((base + "/estado").c_str(), F_OK), 0);  // its state folder

    if (pid > 0) kill(pid, SIGTERM);
    pclose(saida);
    amostras::apontar_tabela(amostras::simulador().port());
}

}  // namespace
