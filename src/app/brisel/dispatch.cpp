// The dispatch table: what each variant index of a received message does.

#include "app/brisel/processos.h"

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/connection.h"
#include "app/brisel/endprocess.h"
#include "app/brisel/workerpool.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace categories = tovra::app::log::categories;
using TOVRA::Network::Brisel::kAlternativeCount;
using lumo::log::v0::level;
using Entry = void (*)(const std::shared_ptr<Stream>&, MessageStorage&);

// What an index does: its process and, for a process that runs on the
// worker pool, the reply of a request that finds the pool full.
struct Entrada {
    Entry processo = nullptr;
    Entry ocupado = nullptr;  // null: the process runs on the I/O thread

    Entrada() = default;
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, Entry>>>
    Entrada(F f) : processo(f) {}  // NOLINT: a process converts implicitly
    Entrada(Entry p, Entry o) : processo(p), ocupado(o) {}
};

constexpr const char* kNaoDisponivel = "Operação não disponível nesta versão do servidor";
constexpr const char* kOcupado = "Servidor ocupado: todas as threads de processamento estão em uso. Tente novamente";

// A message that only the daemon sends: logged by its code, not answered;
// the connection ends with its last handle.
void respostaRecebida(const std::shared_ptr<Stream>&, MessageStorage& message) {
    tovra::app::log::write(categories::brisel_connection, level::information, "Mensagem (in)esperada recebida: {0}",
                           TOVRA::Network::Brisel::messageCode(message.index()));
}

// The plain reply of a request that is not processed: the request's
// failure status and the text, logged with the request's index.
template <typename Resposta, std::int32_t Status>
void recusar(const std::shared_ptr<Stream>& stream, MessageStorage& message, const char* registro,
             const char* texto) {
    tovra::app::log::write(categories::brisel_connection, level::error, registro, message.index(), texto);
    Resposta resposta;
    if constexpr (std::is_same_v<decltype(resposta.mensagem), QString>) {
        resposta.mensagem = QString::fromUtf8(texto);
    } else {
        resposta.mensagem = texto;
    }
    resposta.status = Status;
    EndProcess(stream, std::move(resposta));
}

// A request whose process this version does not have.
template <typename Resposta, std::int32_t Status>
void naoDisponivel(const std::shared_ptr<Stream>& stream, MessageStorage& message) {
    recusar<Resposta, Status>(stream, message, "Requisição {0} não disponível: {1}", kNaoDisponivel);
}

// A long request that finds every worker busy and the queue full.
template <typename Resposta, std::int32_t Status>
void ocupado(const std::shared_ptr<Stream>& stream, MessageStorage& message) {
    recusar<Resposta, Status>(stream, message, "Requisição {0} recusada: {1}", kOcupado);
}

// Marks a process as one that runs on the worker pool; Resposta and Status
// make the reply of a request that finds the pool full.
template <typename Resposta, std::int32_t Status>
Entrada naPool(Entry processo) {
    return Entrada(processo, &ocupado<Resposta, Status>);
}

const std::array<Entrada, kAlternativeCount> kTabela = [] {
    std::array<Entrada, kAlternativeCount> t{};
    t.fill(Entrada(&respostaRecebida));
    t[0] = naPool<msg::RespostaCancelamento, 6>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessCancelamento(s, m.get<msg::RequisicaoCancelamento>());
    });
    t[1] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessConsultaDocumentoEletronico(s, m.get<msg::RequisicaoConsultaDocumentoEletronico>());
    };
    t[2] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConsultaDocumentoEletronicoFiltrosNumeracao(s, m.get<msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao>()); };
    t[3] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConsultaDocumentoEletronicoFiltrosPeriodo(s, m.get<msg::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo>()); };
    t[4] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConsultaUltimoDocumentoEletronico(s, m.get<msg::RequisicaoConsultaDocumentoEletronicoEmpresa>()); };
    t[5] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConsultaVencimentoCertificado(s, m.get<msg::RequisicaoConsultaVencimentoCertificado>()); };
    t[6] = naPool<msg::RespostaDescarteDocumentoEletronico, 4>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessDescarteDocumentoEletronico(s, m.get<msg::RequisicaoDescarteDocumentoEletronico>());
    });
    t[7] = naPool<msg::RespostaInutilizacaoNumeracao, 4>([](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessInutilizacaoNumeracao(s, m.get<msg::RequisicaoInutilizacaoNumeracao>()); });
    t[8] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessAlteracaoModoEmissao(s, m.get<msg::RequisicaoAlteracaoModoEmissao>()); };
    t[9] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessAlteraConfiguracaoGeral(s, m.get<msg::RequisicaoAlteraConfiguracaoGeral>()); };
    t[10] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessAlteraInformacoesEmpresa(s, m.get<msg::RequisicaoAlteraInformacoesEmpresa>()); };
    t[11] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessAtualizaCertificado(s, m.get<msg::RequisicaoAtualizaCertificado>()); };
    t[12] = naPool<msg::RespostaAutorizacaoNFCe, 13>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessAutorizacaoNFCe(s, m.get<msg::RequisicaoAutorizacaoNFCe>());
    });
    t[13] = naPool<msg::RespostaAutorizacaoNFCe, 13>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessAutorizacaoNFCeXml(s, m.get<msg::RequisicaoAutorizacaoNFCeXml>());
    });
    t[14] = naPool<msg::RespostaAutorizacaoNFe, 15>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessAutorizacaoNFe(s, m.get<msg::RequisicaoAutorizacaoNFe>());
    });
    t[15] = naPool<msg::RespostaAutorizacaoNFe, 15>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessAutorizacaoNFeXml(s, m.get<msg::RequisicaoAutorizacaoNFeXml>());
    });
    t[16] = naPool<msg::RespostaCartaCorrecao, 3>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessCartaCorrecao(s, m.get<msg::RequisicaoCartaCorrecao>());
    });
    // The registration hands the connection over, which ends the request:
    // mark its loop idle before the process runs, so that the first push
    // restarts it (Stream::claimIdleLoop).
    t[17] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        s->setLoopIdle();
        s->endRequest();
        ProcessConectarPrintService(s, m.get<msg::RequisicaoConectarPrintService>());
    };
    t[18] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessConfiguracaoBackup(s, m.get<msg::RequisicaoConfiguracaoBackup>());
    };
    // The download and the import can read or write many XMLs: the worker pool.
    t[19] = naPool<msg::RespostaDownloadXML, 3>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessDownloadXML(s, m.get<msg::RequisicaoDownloadXML>());
    });
    t[20] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessEnvioEmail(s, m.get<msg::RequisicaoEnvioEmail>()); };
    t[21] = naPool<msg::RespostaImportaXml, 1>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessImportaXml(s, m.get<msg::RequisicaoImportaXml>());
    });
    t[22] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessImpressao(s, m.get<msg::RequisicaoImpressao>()); };
    t[23] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessIniciarNovaInstalacao(s, m.get<msg::RequisicaoIniciarNovaInstalacao>()); };
    t[24] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessMudancaAmbiente(s, m.get<msg::RequisicaoMudancaAmbiente>()); };
    t[25] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessObterVersaoLayout(s, m.get<msg::RequisicaoObterVersaoLayout>()); };
    t[26] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessRecuperaEmpresas(s, m.get<msg::RequisicaoRecuperaEmpresas>());
    };
    // The retrieval rebuilds distribution XMLs from the database: the worker pool too.
    t[27] = naPool<msg::RespostaRecuperaXml, 2>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessRecuperaXml(s, m.get<msg::RequisicaoRecuperaXml>());
    });
    t[28] = naPool<msg::RespostaResolverDocumentoEletronico, 15>(
        [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
            ProcessResolverDocumentoEletronico(s, m.get<msg::RequisicaoResolverDocumentoEletronico>());
        });
    t[67] = naPool<msg::RespostaBackup, 2>([](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessBackup(s, m.get<msg::RequisicaoBackup>());
    });
    t[68] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessImpressaoCartaCorrecao(s, m.get<msg::RequisicaoImpressaoCartaCorrecao>()); };
    t[70] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConfiguracaoStandBy(s, m.get<msg::RequisicaoConfiguracaoStandBy>()); };
    t[73] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessEnvioEmailCCe(s, m.get<msg::RequisicaoEnvioEmailCCe>()); };
    t[74] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) {
        ProcessPedidoCancelamento(s, m.get<msg::RequisicaoPedidoCancelamento>());
    };
    t[77] = [](const std::shared_ptr<Stream>& s, MessageStorage& m) { ProcessConsultaNumeracaoInutilizadaFiltros(s, m.get<msg::RequisicaoConsultaNumeracaoInutilizadaFiltros>()); };
    return t;
}();

// A process that throws must not take its thread with it: the failure is
// logged and, unless the process replied already, the connection ends.
void executar(Entry entry, const std::shared_ptr<Stream>& stream, MessageStorage& message) {
    try {
        entry(stream, message);
    } catch (const std::exception& e) {
        tovra::app::log::write(categories::brisel_connection, level::error,
                               "Falha inesperada ao processar a mensagem {0}: {1}", message.index(), e.what());
    } catch (...) {
        tovra::app::log::write(categories::brisel_connection, level::error,
                               "Falha inesperada ao processar a mensagem {0}: {1}", message.index(),
                               "exceção desconhecida");
    }
}

// Runs the entry's process here, or hands it with its request to the
// worker pool; a request the pool cannot take gets the busy reply here.
void despachar(const Entrada& entrada, std::shared_ptr<Stream> stream, MessageStorage& message) {
    if (entrada.ocupado == nullptr) {
        executar(entrada.processo, stream, message);
        return;
    }
    auto request = std::make_shared<MessageStorage>(std::move(message));
    const Entry processo = entrada.processo;
    if (WorkerPool::instance().submit([processo, stream, request] { executar(processo, stream, *request); })) return;
    executar(entrada.ocupado, stream, *request);
}

}  // namespace

void DispatchMessage(std::uint64_t index, std::shared_ptr<Stream> stream, MessageStorage& message) {
    if (index == 0 || index >= kAlternativeCount) return;
    despachar(kTabela[index], std::move(stream), message);
}

void ProcessCancelamentoRecebido(const std::shared_ptr<Stream>& stream, MessageStorage& message) {
    despachar(kTabela[0], stream, message);
}

}  // namespace TOVRA::App::Brisel
