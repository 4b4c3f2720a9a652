// The endpoint table: the built-in addresses cover every state, environment,
// model and server the daemon can ask for, and a table file replaces them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>
#include <lumo/erp/v0/erfb/nfe/webservices.h>
#include <lumo/erp/v0/estado.h>

#include "support/memorylog.h"
#include "support/paths.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace nfe = erfb::nfe;

const char* const servicos[] = {nfe::servico_autorizacao, nfe::servico_retorno_autorizacao,
                                nfe::servico_consulta_protocolo, nfe::servico_inutilizacao,
                                nfe::servico_recepcao_evento, nfe::servico_status};

class tabela : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovra::test::make_temp_dir("tovra-webservices");
        setenv("TOVRA_CONFIG_DIR", dir_.c_str(), 1);
        nfe::recarregar_tabela_webservices();
    }
    void arquivo(const std::string& conteudo) {
        std::ofstream(dir_ + "/sefaz-webservices.json", std::ios::trunc) << conteudo;
        nfe::recarregar_tabela_webservices();
    }
    std::string url(const std::string& uf, int amb, int modelo, int servidor, const std::string& servico,
                    core::result::stack& stack) {
        return nfe::obter_url_webservice(uf, amb, modelo, servidor, servico, stack);
    }
    std::string dir_;
};

TEST_F(tabela, embutida_atende_todo_estado_ambiente_modelo_e_servico) {
    for (int i = 0; i < quantidade_estados; ++i) {
        std::string uf = get_uf(static_cast<estado>(i));
        for (int amb : {1, 2})
            for (int modelo : {55, 65})
                for (const char* servico : servicos) {
                    core::result::stack stack;
                    std::string u = url(uf, amb, modelo, 0, servico, stack);
                    EXPECT_EQ(u.rfind("https://", 0), 0u) << uf << " " << amb << " " << modelo << " " << servico;
                    EXPECT_TRUE(stack.has_succedded());
                }
        // Both contingency servers take every state's NF-e.
        for (int amb : {1, 2})
            for (int servidor : {1, 2})
                for (const char* servico : servicos) {
                    core::result::stack stack;
                    std::string u = url(uf, amb, 55, servidor, servico, stack);
                    EXPECT_NE(u.find(servidor == 1 ? "svrs.rs.gov.br" : "svc.fazenda.gov.br"), std::string::npos)
                        << uf << " " << amb << " " << servidor << " " << servico << ": " << u;
                }
        // The state's own consultation addresses: each environment has its
        // own, and the QR code's is never the key-query one of another state.
        for (int amb : {1, 2})
            for (const char* qr : {"NFCeQRCode", "NFCeURLChave"}) {
                core::result::stack stack;
                std::string u = url(uf, amb, 65, 0, qr, stack);
                EXPECT_FALSE(u.empty()) << uf << " " << amb << " " << qr;
                EXPECT_EQ(u.find('?'), std::string::npos) << u;
                EXPECT_EQ(u.find(' '), std::string::npos) << u;
            }
    }
}

// Addresses that the states publish, checked one by one where a wrong one
// has the QR code refused.
TEST_F(tabela, enderecos_de_consulta_nfce_publicados) {
    struct caso {
        const char* uf;
        int amb;
        const char* servico;
        const char* url;
    } casos[] = {
        {"SP", 1, "NFCeQRCode", "https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx"},
        {"SP", 2, "NFCeURLChave", "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"},
        {"RS", 2, "NFCeQRCode", "https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx"},
        {"RS", 1, "NFCeURLChave", "www.sefaz.rs.gov.br/nfce/consulta"},
        {"MG", 2, "NFCeQRCode", "https://hportalsped.fazenda.mg.gov.br/portalnfce/sistema/qrcode.xhtml"},
        {"BA", 1, "NFCeQRCode", "http://nfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx"},
        {"AC", 2, "NFCeQRCode", "http://www.hml.sefaznet.ac.gov.br/nfce/qrcode"},
        {"PR", 1, "NFCeURLChave", "http://www.fazenda.pr.gov.br/nfce/consulta"},
    };
    for (const auto& c : casos) {
        core::result::stack stack;
        EXPECT_EQ(url(c.uf, c.amb, 65, 0, c.servico, stack), c.url) << c.uf << " " << c.amb << " " << c.servico;
    }
    // No consultation address for an NF-e or a contingency server.
    core::result::stack stack;
    EXPECT_EQ(url("SP", 1, 55, 0, "NFCeQRCode", stack), "");
    EXPECT_EQ(url("SP", 1, 65, 1, "NFCeURLChave", stack), "");
}

TEST_F(tabela, autorizadores_e_contingencia) {
    struct caso {
        const char* uf;
        int amb, modelo, servidor;
        const char* contem;
    } casos[] = {
        {"SP", 1, 55, 0, "nfe.fazenda.sp.gov.br"},      {"SP", 2, 55, 0, "homologacao.nfe.fazenda.sp.gov.br"},
        {"SP", 1, 65, 0, "nfce.fazenda.sp.gov.br"},     {"MA", 1, 55, 0, "sefazvirtual"},
        {"AC", 1, 55, 0, "nfe.svrs.rs.gov.br"},         {"AC", 1, 65, 0, "nfce.svrs.rs.gov.br"},
        {"SP", 1, 55, 2, "www.svc.fazenda.gov.br"},     {"BA", 1, 55, 1, "nfe.svrs.rs.gov.br"},
        {"AN", 1, 55, 0, "www.nfe.fazenda.gov.br"},
    };
    for (const auto& c : casos) {
        core::result::stack stack;
        std::string u = url(c.uf, c.amb, c.modelo, c.servidor, nfe::servico_autorizacao, stack);
        EXPECT_NE(u.find(c.contem), std::string::npos) << c.uf << " " << c.servidor << ": " << u;
    }
    // No contingency server for NFC-e, no environment 0.
    for (auto [amb, modelo, servidor] : {std::tuple{1, 65, 1}, std::tuple{0, 55, 0}}) {
        core::result::stack stack;
        EXPECT_EQ(url("SP", amb, modelo, servidor, nfe::servico_autorizacao, stack), "");
        ASSERT_TRUE(stack.has_failed());
        EXPECT_EQ(stack.get_value(), nfe::servico_result_category::sem_webservice);
        EXPECT_STREQ(stack.top().get_argument_value("uf"), "SP");
    }
}

TEST_F(tabela, arquivo_substitui_a_tabela_e_a_primeira_regra_vale) {
    arquivo(R"({"regras": [
        {"uf": ["SP", "RJ"], "ambiente": "homologacao", "modelo": 55, "servico": "NFeAutorizacao4",
         "url": "https://a.example/{servico}"},
        {"uf": "SP", "servidor": "svc-an", "url": "https://svc.example/{servico}"},
        {"uf": "MG", "url": ""},
        {"uf": "*", "ambiente": 2, "url": "https://b.example/ws/{servico}"}
    ]})");
    core::result::stack stack;
    EXPECT_EQ(url("RJ", 2, 55, 0, nfe::servico_autorizacao, stack), "https://a.example/NFeAutorizacao4");
    EXPECT_EQ(url("SP", 2, 55, 2, nfe::servico_autorizacao, stack), "https://a.example/NFeAutorizacao4");
    EXPECT_EQ(url("SP", 2, 55, 2, nfe::servico_inutilizacao, stack), "https://svc.example/NFeInutilizacao4");
    EXPECT_EQ(url("BA", 2, 65, 0, nfe::servico_status, stack), "https://b.example/ws/NFeStatusServico4");
    ASSERT_TRUE(stack.has_succedded());
    // Nothing of the built-in table is left: production has no rule now.
    EXPECT_EQ(url("BA", 1, 55, 0, nfe::servico_status, stack), "");
    EXPECT_EQ(url("MG", 2, 55, 0, nfe::servico_status, stack), "");
    EXPECT_EQ(stack.size(), 2u);
}

TEST_F(tabela, arquivo_invalido_falha_toda_consulta_com_o_motivo) {
    arquivo("{\"regras\": [ nao e json");
    core::result::stack stack;
    EXPECT_EQ(url("SP", 1, 55, 0, nfe::servico_autorizacao, stack), "");
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), nfe::servico_result_category::sem_webservice);
    ASSERT_NE(stack.top().get_argument_value("motivo"), nullptr);
    EXPECT_NE(std::string(stack.top().get_argument_value("motivo")).find("sefaz-webservices.json"), std::string::npos);

    // Fixed and reloaded, it answers again.
    arquivo(R"({"regras": [{"url": "https://c.example/{servico}"}]})");
    core::result::stack depois;
    EXPECT_EQ(url("SP", 1, 55, 0, nfe::servico_autorizacao, depois), "https://c.example/NFeAutorizacao4");
}

// A signed document must never leave in clear text or to an address that
// hides a user and password: rules for the web services that are not plain
// https are refused when the file is read, logged, and fail the calls they
// match; the NFC-e consultation addresses stay as written.
TEST_F(tabela, regras_sem_https_recusadas_para_os_web_services) {
    std::stringstream fixture;
    fixture << std::ifstream(tovra::test::source_dir() + "/tests/platform/lumo-erp/webservices/enderecos.json").rdbuf();
    ASSERT_FALSE(fixture.str().empty());
    tovra::test::start_memory_log();
    arquivo(fixture.str());

    struct caso {
        const char* uf;
        int amb, modelo;
        const char* servico;
        const char* url;     // "" when the call fails
        const char* motivo;  // part of the failure's "motivo"; "" for none
    } casos[] = {
        {"AC", 2, 55, nfe::servico_autorizacao, "", "regra 1 de "},
        {"AC", 2, 65, "NFCeQRCode", "http://ac.example/ws/NFCeQRCode", ""},
        {"AL", 1, 55, nfe::servico_status, "HTTPS://al.example/ws/NFeStatusServico4", ""},
        {"AM", 1, 55, nfe::servico_status, "", "regra 3 de "},
        {"AM", 1, 55, nfe::servico_status, "", "não é https"},
        {"AP", 1, 55, nfe::servico_status, "", "não tem host"},
        {"BA", 1, 55, nfe::servico_inutilizacao, "", "usuário ou senha"},
        {"CE", 1, 55, nfe::servico_status, "", "espaço ou caractere de controle"},
        {"DF", 2, 55, nfe::servico_recepcao_evento, "https://df.example:8443/ws/NFeRecepcaoEvento4", ""},
        {"DF", 1, 55, nfe::servico_recepcao_evento, "https://todos.example/ws/NFeRecepcaoEvento4", ""},
        {"ES", 1, 65, "NFCeQRCode", "http://es.example/nfce/qrcode", ""},
        {"ES", 1, 65, "NFCeURLChave", "www.es.example/nfce/consulta", ""},
        {"ES", 1, 65, nfe::servico_autorizacao, "https://todos.example/ws/NFeAutorizacao4", ""},
        {"GO", 1, 65, nfe::servico_autorizacao, "", "regra 10 de "},
        {"MA", 2, 65, nfe::servico_retorno_autorizacao, "", "regra 10 de "},
        {"GO", 1, 65, "NFCeURLChave", "http://go.example/NFCeURLChave", ""},
        {"GO", 1, 55, nfe::servico_autorizacao, "https://todos.example/ws/NFeAutorizacao4", ""},
        {"MG", 1, 55, nfe::servico_status, "", "porta inválida"},
        {"MS", 1, 55, nfe::servico_status, "https://[::1]:8443/ws/NFeStatusServico4", ""},
        {"MT", 1, 55, nfe::servico_status, "", "espaço ou caractere de controle"},
        {"PA", 1, 55, nfe::servico_status, "", "barra invertida"},
        {"PB", 1, 55, nfe::servico_status, "", ""},
    };
    for (const auto& c : casos) {
        core::result::stack stack;
        EXPECT_EQ(url(c.uf, c.amb, c.modelo, 0, c.servico, stack), c.url) << c.uf << " " << c.servico;
        if (*c.url) {
            EXPECT_TRUE(stack.has_succedded()) << c.uf << " " << c.servico;
            continue;
        }
        ASSERT_TRUE(stack.has_failed()) << c.uf;
        EXPECT_EQ(stack.get_value(), nfe::servico_result_category::sem_webservice);
        const char* motivo = stack.top().get_argument_value("motivo");
        if (*c.motivo) {
            EXPECT_NE(std::string(motivo ? motivo : "").find(c.motivo), std::string::npos)
                << c.uf << ": " << (motivo ? motivo : "(sem motivo)");
        } else {
            EXPECT_EQ(motivo, nullptr) << c.uf << ": " << motivo;
        }
    }

    // One error per refused rule, read once, naming the rule and why; the
    // password of rule 5 is not written to the log.
    std::set<std::string> recusadas;
    for (const auto& r : lumo::log::v0::memory_records()) {
        if (r.category != "tovra.webservices") continue;
        EXPECT_EQ(r.severity, lumo::log::v0::level::error);
        std::string regra, url_registrada, motivo;
        for (const auto& [nome, valor] : r.arguments) {
            EXPECT_EQ(valor.find("segredo"), std::string::npos) << nome << "=" << valor;
            if (nome == "regra") regra = valor;
            if (nome == "url") url_registrada = valor;
            if (nome == "motivo") motivo = valor;
        }
        EXPECT_FALSE(motivo.empty()) << regra;
        EXPECT_TRUE(recusadas.insert(regra).second) << "regra " << regra << " registrada duas vezes";
        if (regra == "5") {
            EXPECT_EQ(url_registrada, "https://***@ba.example/ws/{servico}");
        }
        if (regra == "10") {
            EXPECT_NE(r.text.find("NFCeQRCode"), std::string::npos) << r.text;
            EXPECT_NE(std::find(r.arguments.begin(), r.arguments.end(),
                                std::pair<std::string, std::string>("uf", R"(["GO","MA"])")),
                      r.arguments.end());
        }
    }
    EXPECT_EQ(recusadas, (std::set<std::string>{"1", "3", "4", "5", "6", "10", "11", "13", "14"}));
    tovra::test::stop_memory_log();
}

}  // namespace
