// SIGTERM while an authorization is still with the tax authority, through
// the real daemon: whether its client still waits or has given up, the
// daemon lets the work end, stores the document as the work left it,
// answers the client that still waits and exits with 0; a request that
// comes after SIGTERM, on either front-end, is not taken. And SIGTERM while
// a large reply is being written: a client that keeps reading gets all of
// it, one that takes nothing does not hold the daemon.
#include "daemonfiscal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <tovra/network/brisel/codec.h>

#include "amostras.h"
#include "app/brisel/server.h"
#include "app/encerramento.h"
#include "app/grpc/server.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

constexpr std::uint32_t kAutorizadoNoFio = 3;  // the flag's bit on the Brisel wire
constexpr const char* kColunaEnviado = "2";
constexpr const char* kColunaAutorizado = "4";
constexpr const char* kSemLinha = "<no row>";  // what scalar() reads without a row

class EncerramentoTest : public tovra::test::DaemonFiscalTest {
protected:
    // The stored situation column of the key (the flag's bit + 1; kSemLinha without the row).
    QString situacao(const std::string& chave) {
        return scalar(main_db(), QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'")
                                     .arg(QString::fromStdString(chave)));
    }

    // Waits until the simulator holds the request and the document is stored as sent.
    void aguardar_envio(const std::string& chave) {
        for (int i = 0; i < 1000 && (requisicoes("NFeAutorizacao4") == 0 || situacao(chave) != kColunaEnviado); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(requisicoes("NFeAutorizacao4"), 1);
        ASSERT_EQ(situacao(chave), kColunaEnviado);
    }

    // The Brisel authorization of the note.
    static msg::RequisicaoAutorizacaoNFe autorizacao_brisel(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
        msg::RequisicaoAutorizacaoNFe r;
        r.cnpj = cnpj();
        r.notaFiscal = nota;
        return r;
    }

    // Whether the daemon has read every byte the client sent: the client's
    // system holds none unacknowledged, and the daemon's socket of the
    // connection (in /proc/net/tcp) none unread.
    bool lido_pelo_daemon(TOVRA::Network::Brisel::Client& cliente) {
        int pendentes = 0;
        if (::ioctl(cliente.socket().native_handle(), TIOCOUTQ, &pendentes) != 0 || pendentes != 0) return false;
        asio::error_code ec;
        const unsigned porta_cliente = cliente.socket().local_endpoint(ec).port();
        const unsigned porta_daemon = unsigned(daemon_->brisel_port());
        std::ifstream tabela("/proc/net/tcp");
        std::string linha;
        std::getline(tabela, linha);  // the header
        while (std::getline(tabela, linha)) {
            std::istringstream campos(linha);
            std::string sl, local, remoto, estado, filas;
            campos >> sl >> local >> remoto >> estado >> filas;
            const auto porta = [](const std::string& endereco) {
                return unsigned(std::stoul(endereco.substr(endereco.find(':') + 1), nullptr, 16));
            };
            if (porta(local) != porta_daemon || porta(remoto) != porta_cliente) continue;
            return std::stoul(filas.substr(filas.find(':') + 1), nullptr, 16) == 0;
        }
        return false;
    }

    // Connects the client to the daemon's Brisel port, past the handshake.
    void conectar_brisel(TOVRA::Network::Brisel::Client& cliente) {
        ASSERT_FALSE(cliente.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
        ASSERT_FALSE(cliente.handshake());
    }

    // Reads the client's answer: its note authorized.
    static void receber_autorizada(TOVRA::Network::Brisel::Client& cliente) {
        cliente.setTimeout(std::chrono::seconds(5));
        TOVRA::Network::Brisel::MessageStorage m;
        EXPECT_FALSE(cliente.receive(m));
        EXPECT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
        if (m.holds<msg::RespostaAutorizacaoNFeConcluido>()) {
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
        }
    }

    // Whether the Brisel authorization of the note, sent on the client
    // (connected first when `conectar`), comes back answered.
    bool respondida(TOVRA::Network::Brisel::Client& cliente, const lumo::erp::v0::fiscal::nota_fiscal& nota,
                    bool conectar) {
        if (conectar && (cliente.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())) || cliente.handshake()))
            return false;
        cliente.setTimeout(std::chrono::seconds(5));
        TOVRA::Network::Brisel::MessageStorage m;
        return !cliente.call(autorizacao_brisel(nota), m);
    }
};

// The authority holds its answer 6 s. A gRPC client that gives up waits 2 s,
// a Brisel one closes its connection; SIGTERM comes after that, while the
// authorization waits for the authority. A second note sent 1 s after
// SIGTERM, while the first one holds the shutdown, gets no answer and never
// reaches the authority.
TEST_F(EncerramentoTest, SigtermComAutorizacaoNaReceita) {
    enum class Frente { grpc, brisel };
    // Where the second note goes after SIGTERM.
    enum class Depois { nada, grpc, brisel_conexao_nova, brisel_conexao_aberta };
    const struct {
        const char* caso;
        Frente frente;
        bool desistiu;
        Depois depois;
    } casos[] = {
        {"gRPC, cliente desistiu", Frente::grpc, true, Depois::nada},
        {"gRPC, cliente esperando", Frente::grpc, false, Depois::nada},
        {"Brisel, cliente desistiu", Frente::brisel, true, Depois::nada},
        {"Brisel, cliente esperando sozinho", Frente::brisel, false, Depois::nada},
        {"gRPC esperando, Brisel novo em conexão nova", Frente::grpc, false, Depois::brisel_conexao_nova},
        {"gRPC esperando, Brisel novo em conexão ociosa", Frente::grpc, false, Depois::brisel_conexao_aberta},
        {"Brisel esperando, gRPC novo", Frente::brisel, false, Depois::grpc},
    };
    std::uint32_t numero = 10;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        if (!daemon_) {
            ASSERT_NO_FATAL_FAILURE(iniciar_daemon());
        }
        sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 6000})");
        const auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = nota.get_chave_44_digitos();

        gm::RespostaAutorizacao resposta;
        std::future<::grpc::Status> chamada;
        std::unique_ptr<TOVRA::Network::Brisel::Client> cliente;
        if (c.frente == Frente::grpc) {
            chamada = std::async(std::launch::async, [&] {
                ::grpc::ClientContext contexto;
                contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(c.desistiu ? 2 : 30));
                return nfe_->Autorizar(&contexto, requisicao_autorizacao(nota), &resposta);
            });
        } else {
            cliente = std::make_unique<TOVRA::Network::Brisel::Client>();
            ASSERT_NO_FATAL_FAILURE(conectar_brisel(*cliente));
            ASSERT_FALSE(cliente->send(autorizacao_brisel(nota)));
        }
        // Opened, past its handshake, and idle when SIGTERM comes.
        TOVRA::Network::Brisel::Client ociosa;
        if (c.depois == Depois::brisel_conexao_aberta) {
            ASSERT_NO_FATAL_FAILURE(conectar_brisel(ociosa));
        }
        ASSERT_NO_FATAL_FAILURE(aguardar_envio(chave));
        if (c.desistiu && chamada.valid()) {
            const ::grpc::Status status = chamada.get();
            ASSERT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
        }
        if (c.desistiu) cliente.reset();
        ASSERT_EQ(situacao(chave), kColunaEnviado);  // the authority still holds it

        daemon_->signal(SIGTERM);
        const auto tardia = amostras::nota(erfb::modelo::nfe, ++numero);
        if (c.depois != Depois::nada) {
            ASSERT_TRUE(daemon_->wait_for("Finalizando servidor GRPC...")) << daemon_->log();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (c.depois == Depois::grpc) {
            ::grpc::ClientContext contexto;
            contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            gm::RespostaAutorizacao recusada;
            const ::grpc::Status status = nfe_->Autorizar(&contexto, requisicao_autorizacao(tardia), &recusada);
            EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();
        } else if (c.depois != Depois::nada) {
            TOVRA::Network::Brisel::Client nova;
            const bool conexao_nova = c.depois == Depois::brisel_conexao_nova;
            EXPECT_FALSE(respondida(conexao_nova ? nova : ociosa, tardia, conexao_nova));
        }
        EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
        EXPECT_EQ(situacao(chave), kColunaAutorizado);
        EXPECT_EQ(situacao(tardia.get_chave_44_digitos()), kSemLinha);
        EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);

        if (chamada.valid()) {
            const ::grpc::Status status = chamada.get();
            ASSERT_TRUE(status.ok()) << status.error_message();
            EXPECT_EQ(resposta.codigo_status(), 100u) << resposta.motivo() << resposta.erro().DebugString();
        }
        // Its connection closes only once the answer has been written.
        if (cliente) receber_autorizada(*cliente);
        daemon_.reset();
        sefaz().reset();
    }
}

// One Brisel worker: a second authorization waits in the worker pool's
// queue while the first is with the authority when SIGTERM comes. It was
// taken, so it runs after the first one, and both clients get their answers
// before the daemon exits with 0.
TEST_F(EncerramentoTest, SigtermComAutorizacaoBriselNaFila) {
    EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_THREADS_COMUNICACAO_RECEITA", "1"}}));
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 6000})");
    const auto primeira = amostras::nota(erfb::modelo::nfe, 30);
    const auto segunda = amostras::nota(erfb::modelo::nfe, 31);
    TOVRA::Network::Brisel::Client com_a_receita, na_fila;
    ASSERT_NO_FATAL_FAILURE(conectar_brisel(com_a_receita));
    ASSERT_NO_FATAL_FAILURE(conectar_brisel(na_fila));
    ASSERT_FALSE(com_a_receita.send(autorizacao_brisel(primeira)));
    ASSERT_NO_FATAL_FAILURE(aguardar_envio(primeira.get_chave_44_digitos()));
    ASSERT_FALSE(na_fila.send(autorizacao_brisel(segunda)));
    // Received (and so queued) before SIGTERM.
    bool lida = false;
    for (int i = 0; i < 6000 && !(lida = lido_pelo_daemon(na_fila)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(lida);
    ASSERT_EQ(requisicoes("NFeAutorizacao4"), 1);

    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 2);
    for (const auto* nota : {&primeira, &segunda}) {
        EXPECT_EQ(situacao(nota->get_chave_44_digitos()), kColunaAutorizado);
    }
    receber_autorizada(com_a_receita);
    receber_autorizada(na_fila);
    daemon_.reset();
}

// SIGTERM while a large reply is being written. The company's documents of
// series 9: numbers 1 to kDocumentos, each with a motivo of kMotivo bytes,
// so that request 2 for all of them is answered with a frame of about
// 18 MB; and number kNumeroXmlGrande, rejected, whose stored request XML of
// kXmlGrande bytes NFe.RecuperarXml sends back as it is.
constexpr int kDocumentos = 300;
constexpr int kMotivo = 60 * 1024;
constexpr int kNumeroXmlGrande = kDocumentos + 1;
constexpr int kXmlGrande = 12 * 1024 * 1024;
constexpr const char* kPrefixoChave = "3526121122233300018155009";  // UF, AAMM, CNPJ, model, series
constexpr const char* kSufixoChave = "1000000010";                  // emission type, cNF, check digit
// What a test allows beyond the daemon's bound on a reply for the rest of the exit.
constexpr std::chrono::seconds kFolgaSaida{5};

class EncerramentoEscritaTest : public EncerramentoTest {
protected:
    static QString chave_serie9(int numero) {
        return QString("%1%2%3").arg(kPrefixoChave).arg(numero, 9, 10, QChar('0')).arg(kSufixoChave);
    }

    void guardar_documentos_grandes() {
        const QString empresa = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(kCnpj));
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao, motivo) "
                                "SELECT %1, 55, 9, seq, 1, 1, 4, CONCAT('%2', LPAD(seq, 9, '0'), '%3'), "
                                "'2026-12-01 10:00:00', REPEAT('x', %4) FROM seq_1_to_%5")
                            .arg(empresa, kPrefixoChave, kSufixoChave)
                            .arg(kMotivo)
                            .arg(kDocumentos));
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao) "
                                "VALUES (%1, 55, 9, %2, 1, 1, 5, '%3', '2026-12-01 10:00:00')")
                            .arg(empresa)
                            .arg(kNumeroXmlGrande)
                            .arg(chave_serie9(kNumeroXmlGrande)));
        exec(xml_db(), QString("INSERT INTO doce_xml (chave, xml_envio_autorizacao) VALUES ('%1', REPEAT('x', %2))")
                           .arg(chave_serie9(kNumeroXmlGrande))
                           .arg(kXmlGrande));
    }

    // Request 2 for the authorized documents 1 to kDocumentos.
    static msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao lista() {
        msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao r;
        r.cnpj = cnpj();
        r.situacoes = 1u << 3;
        r.numeroInicial = 1;
        r.numeroFinal = kDocumentos;
        return r;
    }

    // A client whose receive buffer is 4 KiB, so that a reply it does not
    // read fills the buffers of the connection at once.
    void conectar_buffer_pequeno(TOVRA::Network::Brisel::Client& cliente) {
        asio::error_code ec;
        cliente.socket().open(asio::ip::tcp::v4(), ec);
        ASSERT_FALSE(ec) << ec.message();
        cliente.socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_NO_FATAL_FAILURE(conectar_brisel(cliente));
        cliente.setTimeout(std::chrono::seconds(10));
    }

    // Waits until the first bytes of a reply are in the client's receive buffer.
    static bool chegando(TOVRA::Network::Brisel::Client& cliente) {
        for (int i = 0; i < 3000; ++i) {
            int n = 0;
            if (::ioctl(cliente.socket().native_handle(), FIONREAD, &n) == 0 && n > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM: the daemon exits with 0 within the front-end's bound, and
    // gRPC lets go of its connections, those cut at the deadline included:
    // a gRPC that held on to them would be abandoned, and the process would
    // end within the bound all the same; only its record tells.
    void sigterm_e_saida_no_limite(std::chrono::seconds limite) {
        const auto inicio = std::chrono::steady_clock::now();
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(limite + kFolgaSaida), 0) << daemon_->log();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              inicio);
        EXPECT_LT(ms, limite + kFolgaSaida) << ms.count() << " ms";
        EXPECT_EQ(daemon_->log().find("o servidor é abandonado"), std::string::npos) << daemon_->log();
    }

    // A Brisel client that asks for the list and never reads a byte of it.
    void brisel_nao_le() {
        TOVRA::Network::Brisel::Client cliente;
        ASSERT_NO_FATAL_FAILURE(conectar_buffer_pequeno(cliente));
        ASSERT_FALSE(cliente.send(lista()));
        ASSERT_TRUE(chegando(cliente));
        sigterm_e_saida_no_limite(TOVRA::App::Brisel::Server::kReplyStallLimit);
        EXPECT_NE(daemon_->log().find("Resposta abandonada no encerramento"), std::string::npos) << daemon_->log();
    }

    // A Brisel client that reads the list at about 4 MB/s and writes its
    // next request as the first bytes arrive; SIGTERM 0.3 s after them. It
    // gets the whole list, then the end of the stream: the next request is
    // not answered, and no reset cuts the reply.
    void brisel_le_devagar() {
        TOVRA::Network::Brisel::Client cliente;
        ASSERT_NO_FATAL_FAILURE(conectar_buffer_pequeno(cliente));
        ASSERT_FALSE(cliente.send(lista()));
        ASSERT_TRUE(chegando(cliente));
        ASSERT_FALSE(cliente.send(lista()));
        constexpr std::size_t kBytesPorMicrossegundo = 4;
        std::vector<std::uint8_t> recebido;
        std::uint8_t bloco[16 * 1024];
        std::chrono::steady_clock::time_point primeiro;
        bool sinal = false;
        int erro = 0;
        for (;;) {
            const ssize_t n = ::recv(cliente.socket().native_handle(), bloco, sizeof bloco, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                erro = n < 0 ? errno : 0;
                break;
            }
            if (recebido.empty()) primeiro = std::chrono::steady_clock::now();
            recebido.insert(recebido.end(), bloco, bloco + n);
            if (!sinal && std::chrono::steady_clock::now() - primeiro >= std::chrono::milliseconds(300)) {
                daemon_->signal(SIGTERM);
                sinal = true;
            }
            std::this_thread::sleep_until(primeiro +
                                          std::chrono::microseconds(recebido.size() / kBytesPorMicrossegundo));
        }
        EXPECT_EQ(erro, 0) << std::strerror(erro) << " after " << recebido.size() << " bytes";
        EXPECT_TRUE(sinal);
        EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
        ASSERT_GE(recebido.size(), TOVRA::Network::Brisel::kFrameHeaderSize);
        const auto cabecalho = TOVRA::Network::Brisel::readFrameHeader(recebido.data());
        ASSERT_EQ(recebido.size(), TOVRA::Network::Brisel::kFrameHeaderSize + cabecalho.length);
        TOVRA::Network::Brisel::MessageStorage m;
        ASSERT_FALSE(TOVRA::Network::Brisel::decodePayload(
            cabecalho, recebido.data() + TOVRA::Network::Brisel::kFrameHeaderSize, m));
        ASSERT_TRUE(m.holds<msg::RespostaConsultaDocumentoEletronicoFiltrosConcluido>()) << m.index();
        const auto& documentos = m.get<msg::RespostaConsultaDocumentoEletronicoFiltrosConcluido>().documentos;
        EXPECT_EQ(documentos.size(), std::size_t(kDocumentos));
        for (const auto& d : documentos) EXPECT_EQ(d.motivo.size(), kMotivo) << d.numero;
    }

    // A gRPC client that asks for the large XML and never reads the reply:
    // it takes the headers that the handler's Finish sends, and nothing of
    // the message, whose HTTP/2 window it never opens. The daemon also holds
    // a UDP socket whose local port is the gRPC port's number, connected to
    // one of the test's (support/udpnaporta): the cut of the gRPC
    // connections neither shuts it down nor logs it as a client.
    void grpc_nao_le() {
        const char* biblioteca = std::getenv("TOVRA_UDP_NA_PORTA_LIB");
        ASSERT_NE(biblioteca, nullptr);
        const int par = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(par, 0) << std::strerror(errno);
        const struct Fechar {
            int fd;
            ~Fechar() { ::close(fd); }
        } fechar_par{par};
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tamanho = sizeof endereco;
        ASSERT_EQ(::bind(par, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0) << std::strerror(errno);
        ASSERT_EQ(::getsockname(par, reinterpret_cast<sockaddr*>(&endereco), &tamanho), 0);
        const std::string porta_par = std::to_string(ntohs(endereco.sin_port));
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon(
            {{"LD_PRELOAD", biblioteca}, {"TOVRA_UDP_NA_PORTA_PAR", QString::fromStdString(porta_par)}}));
        const std::string udp = "127.0.0.1:" + std::to_string(daemon_->grpc_port());
        ASSERT_NE(daemon_->log().find("udpnaporta: socket UDP " + udp + " -> 127.0.0.1:" + porta_par), std::string::npos)
            << daemon_->log();

        ::grpc::GenericStub generico(::grpc::CreateChannel("127.0.0.1:" + std::to_string(daemon_->grpc_port()),
                                                           ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext contexto;
        ::grpc::CompletionQueue fila;
        auto chamada = generico.PrepareCall(&contexto, "/TOVRA.Grpc.Service.NFe/RecuperarXml", &fila);
        // Whatever happens below, the call ends and the queue is drained.
        struct Fim {
            ::grpc::ClientContext& contexto;
            ::grpc::CompletionQueue& fila;
            ~Fim() {
                contexto.TryCancel();
                fila.Shutdown();
                void* tag;
                bool ok;
                while (fila.Next(&tag, &ok)) {
                }
            }
        } fim{contexto, fila};
        const auto passo = [&fila](std::intptr_t esperado) {
            void* tag = nullptr;
            bool ok = false;
            const auto prazo = std::chrono::system_clock::now() + std::chrono::seconds(30);
            return fila.AsyncNext(&tag, &ok, prazo) == ::grpc::CompletionQueue::GOT_EVENT &&
                   tag == reinterpret_cast<void*>(esperado) && ok;
        };
        chamada->StartCall(reinterpret_cast<void*>(1));
        ASSERT_TRUE(passo(1));
        gm::RequisicaoRecuperarXml r;
        r.set_chave(chave_serie9(kNumeroXmlGrande).toStdString());
        r.set_cnpj(kCnpjNumero);
        ::grpc::Slice fatia(r.SerializeAsString());
        ::grpc::ByteBuffer mensagem(&fatia, 1);
        chamada->WriteLast(mensagem, ::grpc::WriteOptions(), reinterpret_cast<void*>(2));
        ASSERT_TRUE(passo(2));
        chamada->ReadInitialMetadata(reinterpret_cast<void*>(3));
        ASSERT_TRUE(passo(3));
        sigterm_e_saida_no_limite(tovra::app::kReplyGrace);
        const std::string& log = daemon_->log();
        EXPECT_NE(log.find("Respostas canceladas no encerramento"), std::string::npos) << log;
        EXPECT_EQ(log.find("o cliente 127.0.0.1:" + porta_par + " "), std::string::npos) << log;
        EXPECT_EQ(log.find("udpnaporta: shutdown do socket UDP " + udp), std::string::npos) << log;
    }
};

// One row per client; the daemon of each row ends with SIGTERM.
TEST_F(EncerramentoEscritaTest, SigtermComRespostaGrandeNaEscrita) {
    enum class Cliente { brisel_nao_le, brisel_le_devagar, grpc_nao_le };
    const struct {
        const char* caso;
        Cliente cliente;
    } casos[] = {
        {"Brisel, nunca lê a lista", Cliente::brisel_nao_le},
        {"Brisel, lê a lista devagar com a próxima requisição já escrita", Cliente::brisel_le_devagar},
        {"gRPC, nunca lê o XML", Cliente::grpc_nao_le},
    };
    ASSERT_NO_FATAL_FAILURE(guardar_documentos_grandes());
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        if (!daemon_) {
            ASSERT_NO_FATAL_FAILURE(iniciar_daemon());
        }
        switch (c.cliente) {
        case Cliente::brisel_nao_le: brisel_nao_le(); break;
        case Cliente::brisel_le_devagar: brisel_le_devagar(); break;
        case Cliente::grpc_nao_le: grpc_nao_le(); break;
        }
        daemon_.reset();
    }
}

// ---- clients that would hold the stop past its grace ----

// A TCP relay on loopback between one gRPC client and the daemon. What the
// client sends goes through at once; what the daemon sends is read from a
// socket whose receive buffer is 4 KiB, at `bytes_por_segundo` (0: as fast
// as it comes), until `para_apos` bytes have passed: from then on it is no
// longer read, as by a client whose TCP stalls.
class Rele {
public:
    Rele(int destino, std::size_t bytes_por_segundo, std::size_t para_apos)
        : taxa_(bytes_por_segundo), para_apos_(para_apos) {
        escuta_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tamanho = sizeof endereco;
        if (::bind(escuta_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0 &&
            ::listen(escuta_, 1) == 0 && ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&endereco), &tamanho) == 0)
            porta_ = ntohs(endereco.sin_port);
        thread_ = std::thread([this, destino] { executar(destino); });
    }
    ~Rele() {
        parar_ = true;
        for (const int fd : {escuta_, cliente_.load(), daemon_.load()})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        for (const int fd : {escuta_, cliente_.load(), daemon_.load()})
            if (fd >= 0) ::close(fd);
    }
    Rele(const Rele&) = delete;
    Rele& operator=(const Rele&) = delete;

    int porta() const { return porta_; }
    // The relay's own port towards the daemon, by which the daemon names
    // its client; 0 until connected.
    int porta_no_daemon() const { return porta_no_daemon_.load(); }
    // Bytes of the daemon passed on to the client.
    std::size_t repassados() const { return repassados_.load(); }

private:
    void executar(int destino) {
        const int cliente = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cliente < 0) return;
        cliente_ = cliente;
        const int daemon = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        daemon_ = daemon;
        const int pequeno = 4096;
        ::setsockopt(daemon, SOL_SOCKET, SO_RCVBUF, &pequeno, sizeof pequeno);
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        endereco.sin_port = htons(static_cast<std::uint16_t>(destino));
        if (parar_ || ::connect(daemon, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) return;
        socklen_t tamanho = sizeof endereco;
        ::getsockname(daemon, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
        porta_no_daemon_ = ntohs(endereco.sin_port);
        std::thread subida([this, cliente, daemon] { copiar(cliente, daemon, 0, SIZE_MAX, nullptr); });
        copiar(daemon, cliente, taxa_, para_apos_, &repassados_);
        while (!parar_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        subida.join();
    }

    // Copies until the end of either side, the stop, or `ate` bytes.
    void copiar(int de, int para, std::size_t taxa, std::size_t ate, std::atomic<std::size_t>* contagem) {
        std::uint8_t bloco[16 * 1024];
        const auto inicio = std::chrono::steady_clock::now();
        std::size_t total = 0;
        while (!parar_ && total < ate) {
            std::size_t n = std::min(sizeof bloco, ate - total);
            if (taxa > 0) n = std::min(n, std::max<std::size_t>(taxa / 10, 1));
            const ssize_t lidos = ::recv(de, bloco, n, 0);
            if (lidos < 0 && errno == EINTR) continue;
            if (lidos <= 0) break;
            for (ssize_t enviados = 0; enviados < lidos;) {
                const ssize_t k = ::send(para, bloco + enviados, static_cast<std::size_t>(lidos - enviados),
                                         MSG_NOSIGNAL);
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) return;
                enviados += k;
            }
            total += static_cast<std::size_t>(lidos);
            if (contagem) contagem->store(total);
            if (taxa > 0) std::this_thread::sleep_until(inicio + std::chrono::microseconds(total * 1000000 / taxa));
        }
        if (total < ate) ::shutdown(para, SHUT_WR);
    }

    const std::size_t taxa_;
    const std::size_t para_apos_;
    int escuta_ = -1;
    int porta_ = 0;
    std::atomic<int> cliente_{-1};
    std::atomic<int> daemon_{-1};
    std::atomic<int> porta_no_daemon_{0};
    std::atomic<std::size_t> repassados_{0};
    std::atomic<bool> parar_{false};
    std::thread thread_;
};

// What the clients of the grace rows hold the stop with.
constexpr int kEmails = 1000;           // pending e-mail jobs of the company
constexpr int kCopiaEmail = 24 * 1024;  // bytes of each job's cc: 24 MB in all
constexpr std::size_t kBriselBytesPorSegundo = 50 * 1024;
constexpr std::size_t kGrpcBytesPorSegundo = 110 * 1024;
constexpr std::size_t kGrpcAntesDeParar = 64 * 1024;  // what the stalled relay passes before it stops reading
// What a grace row allows beyond kReplyGrace for the rest of the exit: the
// orderly close of the Brisel connections (kCloseDrain, 2 s) and gRPC's
// release after its connections are cut (kReleaseWait, 5 s). Each of its
// clients held the daemon's stop 59 s or more before the stop had one
// grace (the slow gRPC reader 59 s, the print services 92 s, the Brisel
// reader several minutes); a daemon that released gRPC's library after the
// cut still ended 9 s past the grace now and then (gRPC polls a cut write
// 10 s a round, and the release waits for the round).
constexpr std::chrono::seconds kFolgaGraca = std::chrono::duration_cast<std::chrono::seconds>(
                                                 TOVRA::Network::Brisel::kCloseDrain) +
                                             TOVRA::App::Grpc::Server::kReleaseWait;

class EncerramentoGracaTest : public EncerramentoEscritaTest {
protected:
    // Pending e-mail jobs of the company for the documents of series 9,
    // each with a large cc.
    void guardar_emails() {
        const QString empresa = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(kCnpj));
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) SELECT %1, CONCAT('%2', LPAD(1 + seq MOD %3, 9, '0'), '%4'), "
                                "'a@b.c', REPEAT('c', %5), '', 2, 5, 1 FROM seq_1_to_%6")
                            .arg(empresa, kPrefixoChave)
                            .arg(kDocumentos)
                            .arg(kSufixoChave)
                            .arg(kCopiaEmail)
                            .arg(kEmails));
    }
    // Waits while reading the daemon's log, so that its pipe never fills
    // (the print manager logs each document whose XML it cannot build).
    void esperar_lendo_log(std::chrono::milliseconds tempo) { daemon_->wait_for(std::string(1, '\0'), tempo); }
    int emails_pendentes() { return scalar(main_db(), "SELECT COUNT(*) FROM email WHERE enviado = 0").toInt(); }

    // A print service registered for the company's e-mails (request 17)
    // with a 4 KiB receive buffer, that never reads.
    void registrar_servico_impressao(TOVRA::Network::Brisel::Client& cliente) {
        ASSERT_NO_FATAL_FAILURE(conectar_buffer_pequeno(cliente));  // protocol version 17
        msg::RequisicaoConectarPrintService r;
        r.cnpjs.push_back(cnpj());
        r.impressoras = {"hp"};
        r.receberEmails = true;
        ASSERT_FALSE(cliente.send(std::move(r)));
    }

    static int porta_local(TOVRA::Network::Brisel::Client& cliente) {
        asio::error_code ec;
        return cliente.socket().local_endpoint(ec).port();
    }

    // RecuperarXml of the large XML through the relay; its status.
    std::future<::grpc::Status> recuperar_pelo(const Rele& rele) {
        const std::string destino = "127.0.0.1:" + std::to_string(rele.porta());
        return std::async(std::launch::async, [destino] {
            auto stub = TOVRA::Grpc::Service::NFe::NewStub(
                ::grpc::CreateChannel(destino, ::grpc::InsecureChannelCredentials()));
            ::grpc::ClientContext contexto;
            contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
            gm::RequisicaoRecuperarXml r;
            r.set_chave(chave_serie9(kNumeroXmlGrande).toStdString());
            r.set_cnpj(kCnpjNumero);
            gm::RespostaRecuperarXml resposta;
            return stub->RecuperarXml(&contexto, r, &resposta);
        });
    }
};

// The clients that take a reply too slowly or not at all, each on the
// daemon at the same time, when SIGTERM comes with no work under way: the
// replies share one grace, kReplyGrace from then, and the daemon exits 0
// within it and the margin; each client that is cut is logged with its
// address, and the print jobs of the push cut stay pending.
TEST_F(EncerramentoGracaTest, SigtermComClientesQueSeguramAsRespostas) {
    ASSERT_NO_FATAL_FAILURE(guardar_documentos_grandes());
    ASSERT_NO_FATAL_FAILURE(guardar_emails());
    EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_INTERVALO_PRINTERMANAGER_MS", "200"}}));

    // Three print services that never read a push (the first on a
    // connection: about 128 KiB of the 24 MB queued).
    TOVRA::Network::Brisel::Client servicos[3];
    for (auto& s : servicos) ASSERT_NO_FATAL_FAILURE(registrar_servico_impressao(s));
    bool push = false;
    for (int i = 0; i < 3000 && !push; ++i) {
        for (auto& s : servicos) {
            int n = 0;
            push = push || (::ioctl(s.socket().native_handle(), FIONREAD, &n) == 0 && n > 0);
        }
        if (!push) esperar_lendo_log(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(push) << daemon_->log();

    // A Brisel client reading the 18 MB list at about 50 KB/s.
    TOVRA::Network::Brisel::Client leitor;
    ASSERT_NO_FATAL_FAILURE(conectar_buffer_pequeno(leitor));
    ASSERT_FALSE(leitor.send(lista()));
    std::atomic<std::size_t> lidos{0};
    std::thread leitura([&leitor, &lidos] {
        std::uint8_t bloco[16 * 1024];
        const auto inicio = std::chrono::steady_clock::now();
        for (;;) {
            const ssize_t n = ::recv(leitor.socket().native_handle(), bloco, sizeof bloco, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            lidos += static_cast<std::size_t>(n);
            std::this_thread::sleep_until(inicio +
                                          std::chrono::microseconds(lidos.load() * 1000000 / kBriselBytesPorSegundo));
        }
    });

    // gRPC clients of the large XML: one whose TCP stops being read, one reading at about 110 KB/s.
    auto parado = std::make_unique<Rele>(daemon_->grpc_port(), 0, kGrpcAntesDeParar);
    auto lento = std::make_unique<Rele>(daemon_->grpc_port(), kGrpcBytesPorSegundo, SIZE_MAX);
    auto chamada_parada = recuperar_pelo(*parado);
    auto chamada_lenta = recuperar_pelo(*lento);

    // Every reply is under way.
    for (int i = 0;
         i < 3000 && (lidos < 64 * 1024 || parado->repassados() < kGrpcAntesDeParar || lento->repassados() < 64 * 1024);
         ++i)
        esperar_lendo_log(std::chrono::milliseconds(10));
    EXPECT_GE(lidos.load(), 64u * 1024);
    EXPECT_GE(parado->repassados(), kGrpcAntesDeParar);
    EXPECT_GE(lento->repassados(), 64u * 1024);

    sigterm_e_saida_no_limite(tovra::app::kReplyGrace + kFolgaGraca - kFolgaSaida);
    const std::string& log = daemon_->log();
    const auto cortado = [&log](const std::string& texto) { return log.find(texto) != std::string::npos; };
    EXPECT_TRUE(cortado("o cliente 127.0.0.1:" + std::to_string(porta_local(leitor)) + " recebeu")) << log;
    bool servico_cortado = false;
    for (auto& s : servicos)
        servico_cortado = servico_cortado || cortado("Envio ao serviço de impressão 127.0.0.1:" +
                                                     std::to_string(porta_local(s)) + " abandonado no encerramento");
    EXPECT_TRUE(servico_cortado) << log;
    // The stalled connection may be gone by then: the kernel gives it up
    // 20 s after its client last took something (gRPC's TCP user timeout).
    EXPECT_TRUE(cortado("o cliente 127.0.0.1:" + std::to_string(lento->porta_no_daemon()) + " recebeu")) << log;
    EXPECT_EQ(emails_pendentes(), kEmails);

    ::shutdown(leitor.socket().native_handle(), SHUT_RDWR);
    leitura.join();
    EXPECT_LT(lidos.load(), std::size_t(kDocumentos) * kMotivo);  // cut before its end
    parado.reset();
    lento.reset();
    EXPECT_FALSE(chamada_parada.get().ok());
    EXPECT_FALSE(chamada_lenta.get().ok());
}

// A print service's own request is work like any other. SIGTERM comes while
// its authorization is with the authority (12 s) and its push (its
// connection's first with jobs, about 128 KiB of the 24 MB queued) stands
// still, as it does not read for a while (busy printing, say): neither the
// grace nor the rule of a reply taken nothing of for 10 s may start before
// that work has ended. It reads again once the work has ended and gets its
// push, whose jobs are then marked sent, and its answer; no push starts
// once the daemon stops, so the other jobs stay pending.
TEST_F(EncerramentoGracaTest, SigtermComPedidoDeServicoDeImpressaoNaReceita) {
    ASSERT_NO_FATAL_FAILURE(guardar_documentos_grandes());
    EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_INTERVALO_PRINTERMANAGER_MS", "2000"}}));

    // Registered, its first push (no job yet) read: its requests are taken.
    TOVRA::Network::Brisel::Client servico;
    ASSERT_NO_FATAL_FAILURE(registrar_servico_impressao(servico));
    TOVRA::Network::Brisel::MessageStorage m;
    ASSERT_FALSE(servico.receive(m)) << daemon_->log();
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();

    // The jobs of the next push, which it does not read, and its authorization.
    ASSERT_NO_FATAL_FAILURE(guardar_emails());
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 12000})");
    const auto nota = amostras::nota(erfb::modelo::nfe, 40);
    ASSERT_FALSE(servico.send(autorizacao_brisel(nota)));
    ASSERT_NO_FATAL_FAILURE(aguardar_envio(nota.get_chave_44_digitos()));
    // The push fills its receive buffer, which an empty push never does.
    int chegados = 0;
    for (int i = 0; i < 500 && chegados < 1024; ++i) {
        if (::ioctl(servico.socket().native_handle(), FIONREAD, &chegados) != 0) chegados = 0;
        if (chegados < 1024) esperar_lendo_log(std::chrono::milliseconds(10));
    }
    ASSERT_GE(chegados, 1024) << daemon_->log();

    daemon_->signal(SIGTERM);
    // It reads again once the work has ended (the authorization logs its
    // answer at its end): from then the 10 s rule runs, so it reads at once.
    ASSERT_TRUE(daemon_->wait_for("Nota " + nota.get_chave_44_digitos() + ": 100", std::chrono::seconds(90)))
        << daemon_->log();
    std::size_t emails = 0;
    do {
        ASSERT_FALSE(servico.receive(m)) << daemon_->log();
        if (m.holds<msg::RespostaConectarPrintServiceConcluido>())
            emails += m.get<msg::RespostaConectarPrintServiceConcluido>().emailsAutorizacao.size();
    } while (m.holds<msg::RespostaConectarPrintServiceConcluido>());
    EXPECT_GE(emails, 1u);
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);

    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
    EXPECT_EQ(situacao(nota.get_chave_44_digitos()), kColunaAutorizado);
    EXPECT_EQ(emails_pendentes(), kEmails - int(emails));
    daemon_.reset();
}

// A print service that took its push and closed its connection: the next
// push to it ends as soon as the connection is known to be closed, its jobs
// pending, not 30 s later; so a SIGTERM after it, with no work under way,
// ends the daemon at once rather than waiting for that push.
TEST_F(EncerramentoGracaTest, SigtermDepoisDeServicoDeImpressaoQueFechou) {
    ASSERT_NO_FATAL_FAILURE(guardar_documentos_grandes());
    EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_INTERVALO_PRINTERMANAGER_MS", "1000"}}));
    TOVRA::Network::Brisel::Client servico;
    ASSERT_NO_FATAL_FAILURE(registrar_servico_impressao(servico));
    TOVRA::Network::Brisel::MessageStorage m;
    ASSERT_FALSE(servico.receive(m)) << daemon_->log();
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
    // One small job: the push fits in the socket buffers, so its write ends
    // whatever the print service's system answers.
    const QString empresa = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(kCnpj));
    exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                            "tipo_documento) VALUES (%1, '%2', 'a@b.c', '', '', 2, 5, 1)")
                        .arg(empresa, chave_serie9(1)));
    servico.close();
    const auto fechou = std::chrono::steady_clock::now();

    // Its next push comes a second after the first ended.
    ASSERT_TRUE(daemon_->wait_for("Falha ao concluir processo.", std::chrono::seconds(60))) << daemon_->log();
    const auto levou = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fechou);
    EXPECT_LT(levou, std::chrono::seconds(10)) << levou.count() << " ms";
    sigterm_e_saida_no_limite(std::chrono::seconds(5));
    EXPECT_EQ(emails_pendentes(), 1);
    daemon_.reset();
}

}  // namespace
