// A signed document leaves only over https: an http address, from the
// endpoint table or handed to the transport itself, sends nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include "amostras.h"
#include "erfb/nfe/servico/soap.h"
#include "support/paths.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
namespace servico = erfb::nfe::servico;
using erfb::nfe::servico_result_category;

// A loopback port that listens and never accepts: a client that connects
// leaves a connection waiting in its queue.
class escuta {
public:
    escuta() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "escuta: " << errno;
        porta_ = ntohs(a.sin_port);
    }
    ~escuta() { ::close(fd_); }
    int porta() const { return porta_; }
    // Connections made to the port since the last call.
    int conexoes() {
        int total = 0;
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++total) ::close(c);
        return total;
    }

private:
    int fd_ = -1;
    int porta_ = 0;
};

TEST(https, endereco_http_nao_envia_nada) {
    auto& sefaz = amostras::simulador();
    escuta servidor;
    const std::string http = "http://127.0.0.1:" + std::to_string(servidor.porta()) + "/ws/{servico}";
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 6101);
    auto requisicao = sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00,
                                                          erfb::ambiente::homologacao);

    // From the table: the rule is refused and the client has no web service.
    const std::string dir = tovra::test::make_temp_dir("tovra-https");
    std::ofstream(dir + "/sefaz-webservices.json") << R"({"regras": [{"url": ")" << http << R"("}]})";
    setenv("TOVRA_CONFIG_DIR", dir.c_str(), 1);
    erfb::nfe::recarregar_tabela_webservices();
    core::result::stack stack;
    amostras::cliente<servico::consulta>().executar(requisicao, stack);
    amostras::apontar_tabela(sefaz.port());  // back to the simulator for the other tests
    ASSERT_TRUE(stack.has_failed());
    EXPECT_EQ(stack.get_value(), servico_result_category::sem_webservice) << amostras::descrever(stack);
    EXPECT_EQ(servidor.conexoes(), 0);

    // Handed to the transport itself, straight or through a proxy (which
    // would carry the request in clear text): refused before connecting.
    erfb::nfe::detail::configuracao_transporte configuracao;
    configuracao.certificado = amostras::certificado();
    configuracao.arquivo_ca = amostras::arquivo_ca();
    configuracao.timeout = std::chrono::milliseconds(5000);
    for (bool por_proxy : {false, true}) {
        const auto porta = static_cast<std::uint32_t>(servidor.porta());
        if (por_proxy) configuracao.proxy = lumo::network::v0::proxy("127.0.0.1", porta, "", "");
        core::result::stack s;
        erfb::nfe::detail::enviar_soap("http://127.0.0.1:" + std::to_string(servidor.porta()) + "/ws/NFeStatusServico4",
                                       "NFeStatusServico4", "nfeStatusServicoNF", core::byte_array("<consStatServ/>"),
                                       configuracao, s);
        ASSERT_TRUE(s.has_failed()) << por_proxy;
        EXPECT_EQ(s.get_value(), servico_result_category::comunicacao) << amostras::descrever(s);
        EXPECT_STREQ(s.top().get_argument_value("curl_code"), "1") << amostras::descrever(s);
        EXPECT_EQ(servidor.conexoes(), 0) << por_proxy;
    }
}

}  // namespace
