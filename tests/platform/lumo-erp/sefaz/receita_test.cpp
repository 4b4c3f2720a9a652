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
#include <functional>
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

// The status of the one protocol of a synchronous batch of d, or the
// batch's own when the authority refused the batch.
std::uint32_t autorizar(const sd::requisicao::documento_fiscal& d, std::string* motivo = nullptr) {
    sd::requisicao::lote_autorizacao lote;
    core::result::stack stack;
    lote.append_documento_fiscal(d, stack);
    auto r = amostras::cliente<servico::autorizacao>().executar(lote, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    if (r.get_protocolos().empty() && r.get_codigo_status() != 104) {
        if (motivo) *motivo = r.get_motivo();
        return r.get_codigo_status();
    }
    if (r.get_protocolos().size() != 1) return 0;
    if (motivo) *motivo = r.get_protocolos()[0].get_motivo();
    return r.get_protocolos()[0].get_codigo_status();
}

// The answer to a cancellation of the document, sent alone in its batch.
sd::resposta::cancelamento cancelar(const sd::requisicao::documento_fiscal& d, unsigned long long protocolo,
                                    erfb::ambiente ambiente, const core::datetime& momento) {
    core::result::stack stack;
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento pedido pelo cliente", protocolo, stack);
    auto ev = sd::requisicao::evento::from_data(canc, d.get_chave_acesso(), ambiente, momento, stack);
    ev.assinar(amostras::certificado(), stack);
    sd::requisicao::lote_evento eventos;
    eventos.append(ev);
    auto r = amostras::cliente<servico::evento>().executar(eventos, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    if (r.get_eventos().size() != 1) {
        ADD_FAILURE() << r.get_eventos().size() << " events answered";
        return {};
    }
    return std::get<sd::resposta::cancelamento>(r.get_eventos()[0]);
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

using trocas = std::vector<std::pair<std::string, std::string>>;

// A signed note from its structured form, with texts of its unsigned XML
// replaced first, for what the generator never writes.
sd::requisicao::documento_fiscal assinado_com(const fiscal::nota_fiscal& nota, const trocas& t) {
    core::result::stack stack;
    auto gerado = sd::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    std::string xml = amostras::texto(gerado.get_xml());
    for (const auto& [de, para] : t) {
        const auto onde = xml.find(de);
        EXPECT_NE(onde, std::string::npos) << de;
        if (onde != std::string::npos) xml.replace(onde, de.size(), para);
    }
    auto doc = lumo::xml::v0::document::load(core::byte_array(xml), stack);
    auto d = sd::requisicao::documento_fiscal::from_xml(doc, stack);
    if (nota.ide.modelo == erfb::modelo::nfce) {
        d.adicionar_url_chave(stack);
        d.gerar_qrcode("000001", "CSC0TESTE0123456789ABCDEF", stack);
    }
    d.assinar(amostras::certificado(), stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return d;
}

// What the authority checks in each note besides its schema, signature and
// the notes it already holds, as a homologation authority does: the
// environment, the emission time against the moment it receives the note, and the texts homologation
// requires in place of the real ones. Each case changes one thing of a note
// it authorizes; the notes refused leave no trace in its state.
TEST(receita, regras_de_cada_nota) {
    auto& sefaz = amostras::simulador();
    using fiscal::nota_fiscal;
    const auto nfe = erfb::modelo::nfe;
    const auto nfce = erfb::modelo::nfce;
    const auto antes = [](nota_fiscal& n, std::int64_t segundos) {
        n.ide.data_emissao = core::datetime::from_milliseconds_since_epoch(
            n.ide.data_emissao.to_milliseconds_since_epoch() - segundos * 1000, -3 * 3600);
        if (n.ide.tipo_emissao != erfb::tipo_emissao::normal) n.ide.data_contingencia = n.ide.data_emissao;
    };
    const auto contingencia = [](nota_fiscal& n, erfb::tipo_emissao tipo) {
        n.ide.tipo_emissao = tipo;
        n.ide.data_contingencia = n.ide.data_emissao;
        n.ide.justificativa_contingencia = "SISTEMA DA RECEITA FORA DO AR NO MOMENTO DA EMISSAO";
    };
    const std::string homologacao_nfe = "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
    const std::string homologacao_nfce = "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
    const std::string diverge = "Rejeicao: Ambiente informado diverge do Ambiente de recebimento";
    const std::string posterior = "Rejeicao: Data-Hora de Emissao posterior ao horario de recebimento";
    const std::string edicao =
        "Rejeicao: Nao e permitida a presenca de caracteres de edicao no inicio/fim da "
        "mensagem ou entre as tags da mensagem";
    struct caso {
        const char* nome;
        erfb::modelo modelo;
        std::function<void(nota_fiscal&)> mudar;
        trocas t;  // texts of the unsigned XML replaced
        std::uint32_t cstat;
        std::string motivo;
    } casos[] = {
        {"NF-e como o gerador a escreve", nfe, nullptr, {}, 100, "Autorizado o uso da NF-e"},
        {"NFC-e como o gerador a escreve", nfce, nullptr, {}, 100, "Autorizado o uso da NF-e"},
        {"NF-e de produção", nfe, [](nota_fiscal& n) { n.ide.ambiente = erfb::ambiente::producao; }, {}, 252, diverge},
        {"NFC-e de produção", nfce, [](nota_fiscal& n) { n.ide.ambiente = erfb::ambiente::producao; }, {}, 252, diverge},
        {"NFC-e sem o texto de homologação no primeiro item",
         nfce,
         nullptr,
         {{"<xProd>" + homologacao_nfce, "<xProd>CANETA AZUL"}},
         373,
         "Rejeicao: Descricao do primeiro item diferente de " + homologacao_nfce},
        {"NF-e com o nome real do destinatário",
         nfe,
         nullptr,
         {{"<xNome>" + homologacao_nfe, "<xNome>CLIENTE TESTE SA"}},
         598,
         "Rejeicao: NF-e emitida em ambiente de homologacao com Razao Social do destinatario diferente de " +
             homologacao_nfe},
        {"NFC-e com quebras de linha entre as tags",
         nfce,
         nullptr,
         {{"<ide>", "<ide>\n  "}, {"</ide>", "</ide>\n"}},
         588,
         edicao},
        {"NF-e de produção, emitida daqui a dez minutos, com um espaço entre as tags",
         nfe,
         [&](nota_fiscal& n) {
             n.ide.ambiente = erfb::ambiente::producao;
             antes(n, -600);
         },
         {{"</cUF><", "</cUF> <"}},
         588,
         edicao},
        {"NF-e emitida daqui a dez minutos", nfe, [&](nota_fiscal& n) { antes(n, -600); }, {}, 703, posterior},
        {"NFC-e emitida daqui a dez minutos", nfce, [&](nota_fiscal& n) { antes(n, -600); }, {}, 703, posterior},
        {"NF-e emitida daqui a um minuto",
         nfe,
         [&](nota_fiscal& n) { antes(n, -60); },
         {},
         100,
         "Autorizado o uso da NF-e"},
        {"NF-e emitida há 31 dias",
         nfe,
         [&](nota_fiscal& n) { antes(n, 31 * 86400); },
         {},
         228,
         "Rejeicao: Data de Emissao muito atrasada"},
        {"NF-e emitida há 29 dias",
         nfe,
         [&](nota_fiscal& n) { antes(n, 29 * 86400); },
         {},
         100,
         "Autorizado o uso da NF-e"},
        {"NF-e em FS-DA emitida há 31 dias",
         nfe,
         [&](nota_fiscal& n) {
             contingencia(n, erfb::tipo_emissao::contingencia_fs_da);
             antes(n, 31 * 86400);
         },
         {},
         100,
         "Autorizado o uso da NF-e"},
        {"NFC-e emitida há dez minutos",
         nfce,
         [&](nota_fiscal& n) { antes(n, 600); },
         {},
         704,
         "Rejeicao: NFC-e com Data-Hora de emissao atrasada"},
        {"NFC-e emitida há um minuto", nfce, [&](nota_fiscal& n) { antes(n, 60); }, {}, 100, "Autorizado o uso da NF-e"},
        {"NFC-e offline emitida há um dia",
         nfce,
         [&](nota_fiscal& n) {
             contingencia(n, erfb::tipo_emissao::contingencia_offline_nfce);
             antes(n, 86400);
         },
         {},
         100,
         "Autorizado o uso da NF-e"},
    };
    std::uint32_t numero = 5300;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto n = amostras::nota(c.modelo, ++numero);
        if (c.mudar) c.mudar(n);
        std::string motivo;
        EXPECT_EQ(autorizar(assinado_com(n, c.t), &motivo), c.cstat) << motivo;
        EXPECT_EQ(motivo, c.motivo);
        const bool guardada = sefaz.state().find(n.get_chave_44_digitos()) != std::string::npos;
        EXPECT_EQ(guardada, c.cstat == 100);
    }
}

// Every service a homologation authority offers refuses a request for
// production with 252.
TEST(receita, pedidos_de_producao_recusados) {
    amostras::simulador();
    core::result::stack stack;
    auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::producao,
                                                       "Numeracao pulada por falha do sistema", estado::SP,
                                                       erfb::modelo::nfe, 26, 1, 5401, 5402, 11222333000181ULL, stack);
    req.assinar(amostras::certificado(), stack);
    auto inut = amostras::cliente<servico::inutilizacao>().executar(req, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(inut.get_codigo_status(), 252u) << inut.get_motivo();
    EXPECT_EQ(inut.get_motivo(), "Rejeicao: Ambiente informado diverge do Ambiente de recebimento");

    auto d = amostras::documento_assinado(erfb::modelo::nfe, 5403);
    ASSERT_EQ(autorizar(d), 100u);
    auto c = amostras::cliente<servico::consulta>().executar(
        sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00, erfb::ambiente::producao),
        stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(c.get_codigo_status(), 252u) << c.get_motivo();

    const auto resp = cancelar(d, 1, erfb::ambiente::producao, amostras::agora());
    EXPECT_EQ(resp.get_codigo_status(), 252u) << resp.get_motivo();
}

// The answer to a SOAP 1.2 request with this message for the service, sent
// by curl with empresa1's certificate, as a client other than ours would.
std::string postar(const std::string& servico, const std::string& mensagem) {
    const auto& pki = tovra::test::test_pki();
    const std::string pasta = tovra::test::make_temp_dir("tovra-receita-postar");
    const std::string corpo =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap12:Envelope "
        "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body><nfeDadosMsg "
        "xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/" +
        servico + "\">" + mensagem + "</nfeDadosMsg></soap12:Body></soap12:Envelope>";
    std::ofstream(pasta + "/corpo.xml") << corpo;
    const std::string comando = "curl -s --cacert '" + pki.ca_pem + "' --cert '" + pki.empresa("empresa1").cert_pem +
                                "' --key '" + pki.client_key +
                                "' -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @'" + pasta +
                                "/corpo.xml' " + amostras::simulador().url(servico);
    FILE* saida = popen(comando.c_str(), "r");
    std::string resposta;
    char bloco[4096];
    for (size_t n; saida && (n = std::fread(bloco, 1, sizeof bloco, saida)) > 0;) resposta.append(bloco, n);
    if (saida) pclose(saida);
    return resposta;
}

// Every service refuses blanks and line breaks at the start or end of its
// message or between its tags with 588, answered in the service's own
// form, before it looks at the schema, the signature or the environment
// (the messages here are unsigned, and one is for production); the same
// message without them passes that check.
TEST(receita, caracteres_de_edicao_em_cada_servico) {
    amostras::simulador();
    const std::string ns = " xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    const std::string chave = "35261211222333000181550010000000011000000011";
    const std::string status = "<consStatServ" + ns + " versao=\"4.00\"><tpAmb>2</tpAmb><cUF>35</cUF>" +
                               "<xServ>STATUS</xServ></consStatServ>";
    struct caso {
        const char* servico;
        std::string mensagem;
        const char* resposta;  // the root of the service's answer
    } casos[] = {
        {"NFeStatusServico4", "\n" + status, "retConsStatServ"},
        {"NFeStatusServico4", status + "\r\n", "retConsStatServ"},
        {"NFeAutorizacao4",
         "<enviNFe" + ns + " versao=\"4.00\">\n  <idLote>1</idLote>\n  <indSinc>1</indSinc>\n" + "</enviNFe>",
         "retEnviNFe"},
        {"NFeRetAutorizacao4",
         "<consReciNFe" + ns +
             " versao=\"4.00\"><tpAmb>2</tpAmb>\t<nRec>351000000000001</nRec>"
             "</consReciNFe>",
         "retConsReciNFe"},
        {"NFeConsultaProtocolo4",
         "<consSitNFe" + ns + " versao=\"4.00\"><tpAmb>1</tpAmb> <xServ>CONSULTAR</xServ>" + "<chNFe>" + chave +
             "</chNFe></consSitNFe>",
         "retConsSitNFe"},
        {"NFeRecepcaoEvento4", "<envEvento" + ns + " versao=\"1.00\"><idLote>1</idLote>\n</envEvento>", "retEnvEvento"},
        {"NFeInutilizacao4",
         " <inutNFe" + ns + " versao=\"4.00\"><infInut Id=\"ID1\"><tpAmb>2</tpAmb></infInut>" + "</inutNFe>",
         "retInutNFe"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.servico) + ": " + c.mensagem);
        const std::string r = postar(c.servico, c.mensagem);
        EXPECT_NE(r.find("<" + std::string(c.resposta) + " "), std::string::npos) << r;
        EXPECT_NE(r.find("<cStat>588</cStat><xMotivo>Rejeicao: Nao e permitida a presenca de caracteres de edicao no "
                         "inicio/fim da mensagem ou entre as tags da mensagem</xMotivo>"),
                  std::string::npos)
            << r;
    }
    const std::string r = postar("NFeStatusServico4", status);
    EXPECT_NE(r.find("<cStat>107</cStat>"), std::string::npos) << r;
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
    const auto resp = cancelar(d, protocolo, erfb::ambiente::homologacao,
                               core::datetime(core::date(12, 12, 2026), core::time(11, 0, 0, 0), -3 * 3600));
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
