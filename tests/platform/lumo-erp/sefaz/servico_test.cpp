// The authorization, receipt and query clients against the simulated tax
// authority over mutual TLS: answers read, and every transport failure
// reported with its own code.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/servico.h>

#include "amostras.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
namespace servico = erfb::nfe::servico;
using erfb::nfe::servico_result_category;

sd::requisicao::lote_autorizacao lote_de(const sd::requisicao::documento_fiscal& d, bool sincrono) {
    sd::requisicao::lote_autorizacao lote;
    core::result::stack stack;
    lote.set_id(0);
    lote.set_versao(d.get_versao());
    lote.set_indicador_sincrono(sincrono);
    lote.append_documento_fiscal(d, stack);
    return lote;
}

TEST(autorizacao, nfe_sincrona_autorizada_com_protocolo_e_distribuicao_valida) {
    auto& sefaz = amostras::simulador();
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1001);
    auto cliente = amostras::cliente<servico::autorizacao>();
    core::result::stack stack;
    auto resposta = cliente.executar(lote_de(d, true), erfb::nfe::servidor_emissao::normal, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack) << sefaz.requests();
    EXPECT_EQ(resposta.get_codigo_status(), 104u) << resposta.get_motivo();
    EXPECT_FALSE(resposta.get_numero_recibo().has_value());
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(resposta), 0);
    ASSERT_EQ(resposta.get_protocolos().size(), 1u);
    const auto& prot = resposta.get_protocolos()[0];
    EXPECT_EQ(prot.get_codigo_status(), 100u) << prot.get_motivo();
    EXPECT_EQ(prot.get_chave_acesso(), d.get_chave_acesso());
    ASSERT_TRUE(prot.get_numero_protocolo().has_value());
    EXPECT_FALSE(prot.get_data_recebimento().is_empty());
    EXPECT_EQ(prot.get_data_recebimento().get_offset(), -10800);

    auto dist = sd::distribuicao::autorizacao::from_data(d, prot, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(amostras::validar(amostras::texto(dist.get_xml()), "procNFe_v4.00.xsd"), "");

    // What went over the wire: SOAP 1.2 with the service's action.
    std::string recebido = sefaz.requests();
    EXPECT_NE(recebido.find("application/soap+xml; charset=utf-8; action=\\\"http://www.portalfiscal.inf.br/nfe/wsdl/"
                            "NFeAutorizacao4/nfeAutorizacaoLote\\\""),
              std::string::npos)
        << recebido;
    EXPECT_NE(recebido.find("\"cnpj_certificado\": \"11222333000181\""), std::string::npos);

    // The same document again: the authority knows it (204).
    auto de_novo = cliente.executar(lote_de(d, true), erfb::nfe::servidor_emissao::normal, stack);
    ASSERT_TRUE(stack.has_succedded());
    ASSERT_EQ(de_novo.get_protocolos().size(), 1u);
    EXPECT_EQ(de_novo.get_protocolos()[0].get_codigo_status(), 204u);
}

// A stored 3.10 document keeps its own layout in the nfeProc that joins it
// to its protocol.
TEST(autorizacao, distribuicao_de_documento_3_10_leva_a_versao_do_documento) {
    amostras::simulador();
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1003);
    core::result::stack stack;
    auto resposta = amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
    ASSERT_EQ(resposta.get_protocolos().size(), 1u) << amostras::descrever(stack);
    std::string texto = amostras::texto(d.get_xml());
    const auto versao = texto.find("versao=\"4.00\"");
    ASSERT_NE(versao, std::string::npos);
    texto.replace(versao, 13, "versao=\"3.10\"");
    auto d310 = sd::requisicao::documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(texto), stack),
                                                         stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ASSERT_EQ(d310.get_versao(), erfb::nfe::versao::v3_10);
    auto dist = sd::distribuicao::autorizacao::from_data(d310, resposta.get_protocolos()[0], stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    const std::string proc = amostras::texto(dist.get_xml());
    EXPECT_EQ(proc.rfind("<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"3.10\">", 0), 0u) << proc;
}

TEST(autorizacao, nfce_com_qrcode_conferido_pela_receita) {
    auto& sefaz = amostras::simulador();
    sefaz.set_csc("11222333000181", "000001", "CSC0TESTE0123456789ABCDEF");
    auto d = amostras::documento_assinado(erfb::modelo::nfce, 1002);
    core::result::stack stack;
    auto resposta = amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ASSERT_EQ(resposta.get_protocolos().size(), 1u);
    EXPECT_EQ(resposta.get_protocolos()[0].get_codigo_status(), 100u) << resposta.get_protocolos()[0].get_motivo();

    sefaz.set_csc("11222333000181", "000001", "OUTRO0CSC0123456789ABCDEF");
    auto outra = amostras::documento_assinado(erfb::modelo::nfce, 1003);
    resposta = amostras::cliente<servico::autorizacao>().executar(lote_de(outra, true), stack);
    ASSERT_EQ(resposta.get_protocolos().size(), 1u);
    EXPECT_EQ(resposta.get_protocolos()[0].get_codigo_status(), 464u);
}

TEST(autorizacao, assincrona_consulta_o_recibo_ate_o_fim_do_processamento) {
    auto& sefaz = amostras::simulador();
    sefaz.script("NFeAutorizacao4", R"({"processando": 2})");
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1004);
    core::result::stack stack;
    auto resposta = amostras::cliente<servico::autorizacao>().executar(lote_de(d, false), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(resposta.get_codigo_status(), 103u);
    ASSERT_TRUE(resposta.get_numero_recibo().has_value());
    EXPECT_TRUE(resposta.get_protocolos().empty());

    auto consulta = sd::requisicao::consulta_recibo::from_data(erfb::ambiente::homologacao, erfb::nfe::versao::v4_00,
                                                               *resposta.get_numero_recibo(), estado::SP,
                                                               erfb::modelo::nfe);
    auto cliente = amostras::cliente<servico::consulta_recibo>();
    std::vector<std::uint32_t> status;
    do {
        resposta = cliente.executar(consulta, erfb::nfe::servidor_emissao::normal, stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        status.push_back(resposta.get_codigo_status());
    } while (resposta.get_codigo_status() == 105 && status.size() < 5);
    EXPECT_EQ(status, (std::vector<std::uint32_t>{105, 105, 104}));
    ASSERT_EQ(resposta.get_protocolos().size(), 1u);
    EXPECT_EQ(resposta.get_protocolos()[0].get_codigo_status(), 100u);
}

TEST(autorizacao, lote_recusado_e_uso_denegado) {
    auto& sefaz = amostras::simulador();
    sefaz.script("NFeAutorizacao4", R"({"cstat": 999, "xmotivo": "Rejeicao: Erro nao catalogado"})");
    core::result::stack stack;
    auto cliente = amostras::cliente<servico::autorizacao>();
    auto r = cliente.executar(lote_de(amostras::documento_assinado(erfb::modelo::nfe, 1005), true), stack);
    ASSERT_TRUE(stack.has_succedded());
    EXPECT_EQ(r.get_codigo_status(), 999u);
    EXPECT_EQ(r.get_motivo(), "Rejeicao: Erro nao catalogado");
    EXPECT_NE(erfb::nfe::obter_grupo_status_resposta(r), 0);

    sefaz.script("NFeAutorizacao4", R"({"cstat_protocolo": 302})");
    r = cliente.executar(lote_de(amostras::documento_assinado(erfb::modelo::nfe, 1006), true), stack);
    ASSERT_EQ(r.get_protocolos().size(), 1u);
    EXPECT_EQ(r.get_protocolos()[0].get_codigo_status(), 302u);
    EXPECT_TRUE(r.get_protocolos()[0].get_numero_protocolo().has_value());
}

TEST(autorizacao, assinatura_de_outra_empresa_recusada_pela_receita) {
    amostras::simulador();
    core::result::stack stack;
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1007);
    d.assinar(amostras::certificado("empresa2"), stack);
    auto r = amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 213u) << r.get_motivo();
}

// Each failure of the exchange as its own servico_result_category code.
TEST(autorizacao, falhas_de_transporte) {
    struct caso {
        const char* nome;
        const char* script;
        int codigo;
    } casos[] = {
        {"tempo esgotado", R"({"atraso_ms": 2500})", servico_result_category::timeout},
        {"conexao derrubada", R"({"derrubar": true})", servico_result_category::comunicacao},
        {"HTTP 500", R"({"http_status": 500})", servico_result_category::comunicacao},
        {"SOAP Fault", R"({"soap_fault": true})", servico_result_category::comunicacao},
        {"XML malformado", R"({"malformado": true})", servico_result_category::resposta},
        {"outro documento", R"({"corpo": "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg><x/></nfeResultMsg></soap:Body></soap:Envelope>"})",
         servico_result_category::resposta},
    };
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1008);
    for (const auto& c : casos) {
        auto& sefaz = amostras::simulador();
        sefaz.script("NFeAutorizacao4", c.script);
        core::result::stack stack;
        auto r = amostras::cliente<servico::autorizacao>("empresa1", 1000).executar(lote_de(d, true), stack);
        ASSERT_TRUE(stack.has_failed()) << c.nome;
        EXPECT_TRUE(stack.get_category() == servico_result_category::instance()) << c.nome << amostras::descrever(stack);
        EXPECT_EQ(stack.get_value(), c.codigo) << c.nome << amostras::descrever(stack);
        EXPECT_EQ(r.get_codigo_status(), 0u) << c.nome;
    }
    // The two answers of a failing authority say which they were.
    struct detalhe {
        const char* script;
        const char* argumento;
        const char* valor;
    } detalhes[] = {{R"({"http_status": 503})", "http_status", "503"},
                    {R"({"soap_fault": true})", "soap_fault", "Falha simulada"}};
    for (const auto& c : detalhes) {
        amostras::simulador().script("NFeAutorizacao4", c.script);
        core::result::stack stack;
        amostras::cliente<servico::autorizacao>("empresa1", 1000).executar(lote_de(d, true), stack);
        ASSERT_TRUE(stack.has_failed()) << c.script;
        const char* valor = stack.top().get_argument_value(c.argumento);
        EXPECT_STREQ(valor ? valor : "", c.valor) << amostras::descrever(stack);
    }
}

TEST(autorizacao, sem_webservice_sem_assinatura_e_servidor_nao_confiavel) {
    amostras::simulador();
    core::result::stack stack;
    // The table sends AC nowhere.
    auto nota = amostras::nota(erfb::modelo::nfe, 1009);
    nota.ide.uf = estado::AC;
    auto d = sd::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    d.assinar(amostras::certificado(), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::sem_webservice);

    stack.clear();
    sd::requisicao::lote_autorizacao vazio;
    amostras::cliente<servico::autorizacao>().executar(vazio, stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::requisicao);

    // Without the test CA the server's certificate is not trusted.
    stack.clear();
    servico::autorizacao sem_ca;
    sem_ca.set_auth(amostras::certificado(), "");
    sem_ca.set_timeout(5000);
    sem_ca.executar(lote_de(amostras::documento_assinado(erfb::modelo::nfe, 1010), true), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::comunicacao) << amostras::descrever(stack);

    // An expired client certificate is refused in the handshake.
    stack.clear();
    amostras::cliente<servico::autorizacao>("expirado")
        .executar(lote_de(amostras::documento_assinado(erfb::modelo::nfe, 1011), true), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::comunicacao) << amostras::descrever(stack);

    // No certificate at all.
    stack.clear();
    servico::autorizacao sem_certificado;
    sem_certificado.executar(lote_de(amostras::documento_assinado(erfb::modelo::nfe, 1012), true), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::certificado);
}

TEST(consulta, documento_autorizado_e_desconhecido) {
    amostras::simulador();
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 1013);
    core::result::stack stack;
    amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
    auto cliente = amostras::cliente<servico::consulta>();
    auto r = cliente.executar(sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00,
                                                                  erfb::ambiente::homologacao),
                              stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 100u);
    ASSERT_TRUE(r.get_protocolo_nfe().has_value());
    EXPECT_EQ(r.get_protocolo_nfe()->get_chave_acesso(), d.get_chave_acesso());
    EXPECT_TRUE(r.get_eventos().empty());
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(r), 0);

    auto outra = amostras::documento_assinado(erfb::modelo::nfe, 1014);
    r = cliente.executar(sd::requisicao::consulta::from_data(outra.get_chave_acesso(), erfb::nfe::versao::v4_00, 0),
                         stack);
    ASSERT_TRUE(stack.has_succedded());
    EXPECT_EQ(r.get_codigo_status(), 217u);
    EXPECT_FALSE(r.get_protocolo_nfe().has_value());
}

}  // namespace

namespace {

// The daemon signs and sends from many threads at once: every document of
// every thread must come back authorized.
TEST(autorizacao, varias_threads_assinam_e_enviam_ao_mesmo_tempo) {
    amostras::simulador();
    constexpr int threads = 4, por_thread = 3;
    std::vector<std::thread> grupo;
    std::atomic<int> autorizados{0};
    std::vector<std::string> erros(threads);
    for (int t = 0; t < threads; ++t) {
        grupo.emplace_back([t, &autorizados, &erros] {
            auto cliente = amostras::cliente<servico::autorizacao>();
            for (int i = 0; i < por_thread; ++i) {
                core::result::stack stack;
                auto d = amostras::documento_assinado(erfb::modelo::nfe, 3000 + t * 100 + i);
                auto r = cliente.executar(lote_de(d, true), stack);
                if (stack.has_failed()) erros[t] += amostras::descrever(stack);
                if (!r.get_protocolos().empty() && r.get_protocolos()[0].get_codigo_status() == 100) ++autorizados;
            }
        });
    }
    for (auto& g : grupo) g.join();
    for (const auto& e : erros) EXPECT_EQ(e, "");
    EXPECT_EQ(autorizados.load(), threads * por_thread);
}

}  // namespace

namespace {

// A client's own XML (unsigned NFe text) read, signed and authorized.
TEST(autorizacao, documento_lido_de_xml_do_cliente) {
    amostras::simulador();
    for (auto modelo : {erfb::modelo::nfe, erfb::modelo::nfce}) {
        core::result::stack stack;
        auto gerado = sd::requisicao::documento_fiscal::from_nota_fiscal(amostras::nota(modelo, 4001),
                                                                          erfb::nfe::versao::v4_00, stack);
        std::string texto = amostras::texto(gerado.get_xml());
        auto doc = lumo::xml::v0::document::load(core::byte_array(texto), stack);
        auto d = sd::requisicao::documento_fiscal::from_xml(doc, stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        EXPECT_FALSE(d.is_assinado());
        if (modelo == erfb::modelo::nfce) {
            d.adicionar_url_chave(stack);
            d.gerar_qrcode("1", "CSC0TESTE0123456789ABCDEF", stack);
        }
        d.assinar(amostras::certificado(), stack);
        auto r = amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        ASSERT_EQ(r.get_protocolos().size(), 1u);
        EXPECT_EQ(r.get_protocolos()[0].get_codigo_status(), 100u) << r.get_protocolos()[0].get_motivo();
    }
}

}  // namespace

namespace {

// An answer larger than the transport accepts is cut off, not buffered whole.
TEST(autorizacao, resposta_grande_demais_recusada) {
    auto& sefaz = amostras::simulador();
    std::string enorme(17 * 1024 * 1024, 'a');
    sefaz.script("NFeAutorizacao4", "{\"corpo\": \"" + enorme + "\"}");
    core::result::stack stack;
    amostras::cliente<servico::autorizacao>().executar(
        lote_de(amostras::documento_assinado(erfb::modelo::nfe, 4101), true), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::resposta) << amostras::descrever(stack);
}

}  // namespace

// An HTTP proxy that only tunnels (CONNECT), as a company's proxy does for
// HTTPS: it keeps each request head it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace {

class proxy_tunel {
public:
    proxy_tunel() {
        escuta_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(escuta_, reinterpret_cast<sockaddr*>(&a), n);
        listen(escuta_, 8);
        getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &n);
        porta_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { aceitar(); });
    }
    ~proxy_tunel() {
        shutdown(escuta_, SHUT_RDWR);
        close(escuta_);
        thread_.join();
    }
    int porta() const { return porta_; }
    std::vector<std::string> cabecalhos() {
        std::lock_guard<std::mutex> l(mutex_);
        return cabecalhos_;
    }

private:
    void aceitar() {
        for (;;) {
            int c = accept(escuta_, nullptr, nullptr);
            if (c < 0) return;
            tunelar(c);  // one connection at a time is enough here
            close(c);
        }
    }
    void tunelar(int c) {
        std::string cabeca;
        char b[4096];
        while (cabeca.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, b, sizeof b);
            if (n <= 0) return;
            cabeca.append(b, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            cabecalhos_.push_back(cabeca);
        }
        unsigned porta = 0;
        if (std::sscanf(cabeca.c_str(), "CONNECT 127.0.0.1:%u", &porta) != 1) return;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(porta));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return;
        }
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (write(c, ok, sizeof ok - 1) < 0) {
            close(s);
            return;
        }
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        for (bool aberto = true; aberto && poll(p, 2, 10000) > 0;)
            for (int i = 0; i < 2 && aberto; ++i) {
                if (!p[i].revents) continue;
                ssize_t n = read(p[i].fd, b, sizeof b);
                aberto = n > 0 && write(p[1 - i].fd, b, static_cast<std::size_t>(n)) == n;
            }
        close(s);
    }

    int escuta_ = -1;
    int porta_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> cabecalhos_;  // guarded by mutex_
};

// With a proxy set, the exchange goes through it (with its credentials),
// also to a loopback address; a proxy that is down fails the call.
TEST(consulta, passa_pelo_proxy_configurado) {
    auto& sefaz = amostras::simulador();
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 4201);
    auto requisicao =
        sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00, erfb::ambiente::homologacao);
    proxy_tunel proxy;
    auto cliente = amostras::cliente<servico::consulta>();
    cliente.set_proxy(lumo::network::v0::proxy("127.0.0.1", static_cast<std::uint32_t>(proxy.porta()), "usuario",
                                               "segredo"));
    core::result::stack stack;
    auto r = cliente.executar(requisicao, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 217u);
    auto vistos = proxy.cabecalhos();
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].rfind("CONNECT 127.0.0.1:" + std::to_string(sefaz.port()) + " ", 0), 0u) << vistos[0];
    EXPECT_NE(vistos[0].find("Proxy-Authorization: Basic dXN1YXJpbzpzZWdyZWRv"), std::string::npos) << vistos[0];

    // Nobody listens on the proxy's port any more.
    int porta_fechada = proxy.porta();
    {
        proxy_tunel outro;
        porta_fechada = outro.porta();
    }
    cliente.set_proxy(lumo::network::v0::proxy("127.0.0.1", static_cast<std::uint32_t>(porta_fechada), "", ""));
    cliente.executar(requisicao, stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::comunicacao) << amostras::descrever(stack);

    // No proxy again: straight to the authority.
    stack.clear();
    cliente.set_proxy({});
    cliente.executar(requisicao, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(proxy.cabecalhos().size(), 1u);
}

}  // namespace

namespace {

// The authority's own checks of what it receives: a document changed after
// it was signed (297) and one that the schema refuses although signed (225).
TEST(autorizacao, receita_recusa_assinatura_que_nao_confere_e_esquema_invalido) {
    amostras::simulador();
    struct caso {
        const char* nome;
        std::string de, para;
        bool reassinar;
        std::uint32_t status;
    } casos[] = {
        {"alterado depois de assinado", "<vNF>20.00</vNF>", "<vNF>21.00</vNF>", false, 297},
        {"natOp vazio", "<natOp>VENDA DE MERCADORIA</natOp>", "<natOp></natOp>", true, 225},
    };
    std::uint32_t numero = 4301;
    for (const auto& c : casos) {
        std::string xml = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, numero++).get_xml());
        auto p = xml.find(c.de);
        ASSERT_NE(p, std::string::npos) << c.nome;
        xml.replace(p, c.de.size(), c.para);
        core::result::stack stack;
        auto d = sd::requisicao::documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(xml), stack),
                                                            stack);
        if (c.reassinar) d.assinar(amostras::certificado(), stack);
        ASSERT_TRUE(stack.has_succedded()) << c.nome << amostras::descrever(stack);
        auto r = amostras::cliente<servico::autorizacao>().executar(lote_de(d, true), stack);
        ASSERT_TRUE(stack.has_succedded()) << c.nome << amostras::descrever(stack);
        EXPECT_EQ(r.get_codigo_status(), c.status) << c.nome << ": " << r.get_motivo();
        EXPECT_TRUE(r.get_protocolos().empty()) << c.nome;
    }
}

}  // namespace
