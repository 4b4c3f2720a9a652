// What bench/memoria says of failed requests (bench/memoria/falhas.h): the
// replies of one cause, each carrying what differs from one request to the
// next (the internal error's code as the daemon itself makes it, an access
// key, a protocol, a date and time), counted as one reason, and different
// causes kept apart; and a figure that stands for failed requests marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumo/core/v0/result.h>
#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/messagestorage.h>

#include "app/grpc/conversao.h"
#include "app/status.h"
#include "falhas.h"

namespace {

namespace bm = tovra::bench::memoria;
namespace br = TOVRA::Network::Brisel;
using lumo::core::v0::result::stack;

constexpr int kPedidos = 20;

// "Brisel reply N" as the bench names the reply T.
template <typename T>
std::string resposta() {
    return "Brisel reply " + std::to_string(br::codeOf<T>);
}

// The daemon's reply texts of one internal error, fresh codigo_erro_interno
// and all, as the bench reads them: over Brisel (request 15's reply, its
// status and text) and over gRPC (the Erro's text).
std::string erro_interno_brisel() {
    stack s;
    tovra::app::status::push_erro_interno(s, "autorizacao", "sem conexão com o banco");
    return resposta<br::message::RespostaAutorizacaoNFe>() +
           ", status 15: " + tovra::app::status::result_stack_message(s);
}
std::string erro_interno_grpc() {
    stack s;
    tovra::app::status::push_erro_interno(s, "NFe.Autorizar", "sem conexão com o banco");
    return "gRPC Erro: " + TOVRA::App::Grpc::toGrpcErro(s)->ShortDebugString();
}

// The authority's refusal of the i-th note sent again: its own protocol,
// time and key in the text.
std::string duplicidade(int i) {
    char t[160];
    std::snprintf(t, sizeof t,
                  ", cStat 204: Rejeicao: Duplicidade de NF-e [nProt:1352600000%05d][dhAut:2026-01-%02dT10:%02d:00-"
                  "03:00]",
                  i, 1 + i % 28, i % 60);
    return resposta<br::message::RespostaAutorizacaoNFeConcluido>() + t;
}
std::string chave_diferente(int i) {
    char t[160];
    std::snprintf(t, sizeof t,
                  ", cStat 539: Rejeicao: Duplicidade de NF-e com diferenca na Chave de Acesso "
                  "[chNFe:352601112223330001815500100000%04d1%08d]",
                  i, 12345678 + i);
    return resposta<br::message::RespostaAutorizacaoNFeConcluido>() + t;
}

struct Causa {
    const char* nome;
    std::string (*resposta)(int i);
};
const Causa kCausas[] = {
    {"internal error over Brisel", [](int) { return erro_interno_brisel(); }},
    {"internal error over gRPC", [](int) { return erro_interno_grpc(); }},
    {"cStat 204, its protocol and time", duplicidade},
    {"cStat 539, its key", chave_diferente},
    {"the Brisel client's error", [](int) { return std::string("Brisel client: Connection reset by peer"); }},
    {"a gRPC status", [](int) { return std::string("gRPC status 4: Deadline Exceeded"); }},
    {"another gRPC status", [](int) { return std::string("gRPC status 14: Socket closed"); }},
};

TEST(MemoriaBenchFalhas, RepliesOfOneCauseAreOneReason) {
    for (const Causa& c : kCausas) {
        SCOPED_TRACE(c.nome);
        bm::Falhas falhas;
        std::vector<std::string> textos;
        for (int i = 0; i < kPedidos; ++i) {
            textos.push_back(c.resposta(i));
            falhas.anotar(textos.back());
        }
        EXPECT_EQ(falhas.motivos.size(), 1u) << textos[0] << "\n" << textos[1];
        EXPECT_EQ(falhas.motivos.begin()->second, kPedidos);
    }
}

// Each cause keeps its own reason, the text that tells it apart kept.
TEST(MemoriaBenchFalhas, DifferentCausesStayApart) {
    bm::Falhas falhas;
    for (int i = 0; i < kPedidos; ++i) falhas.anotar(kCausas[i % std::size(kCausas)].resposta(i));
    ASSERT_EQ(falhas.motivos.size(), std::size(kCausas));
    int todas = 0;
    for (const auto& [motivo, vezes] : falhas.motivos) todas += vezes;
    EXPECT_EQ(todas, kPedidos);

    EXPECT_EQ(bm::motivo_comum(erro_interno_brisel()),
              resposta<br::message::RespostaAutorizacaoNFe>() + ", status 15: Ocorreu um erro interno (<id>)");
    EXPECT_EQ(bm::motivo_comum(duplicidade(7)),
              resposta<br::message::RespostaAutorizacaoNFeConcluido>() +
                  ", cStat 204: Rejeicao: Duplicidade de NF-e [nProt:<n>][dhAut:<n>]");
    const std::string grpc = bm::motivo_comum(erro_interno_grpc());
    EXPECT_NE(grpc.find("codigo_erro_interno"), std::string::npos) << grpc;
    EXPECT_NE(grpc.find("\"<id>\""), std::string::npos) << grpc;
}

// A figure that stands for failed requests says so and how many, every
// request failed included; one that does not carries nothing.
TEST(MemoriaBenchFalhas, FiguresOfFailedRequestsAreMarked) {
    const struct {
        int falhas, pedidos;
        const char* marca;
    } bursts[] = {
        {0, 10, ""},
        {3, 10, " FAILURES (3 of 10)"},
        {10, 10, " FAILURES (10 of 10)"},
    };
    for (const auto& b : bursts) EXPECT_EQ(bm::marca_falhas(b.falhas, b.pedidos), b.marca) << b.falhas;

    // The summary of a repeated road: each burst's CPU a request, marked
    // when any burst failed; a burst of failures costs less.
    const struct {
        std::vector<int> falhas;
        const char* linha;
    } resumos[] = {
        {{0, 0, 0}, "  CPU a request, each burst: 1.20 s 1.18 s 310.5 ms"},
        {{0, 0, 10}, "  CPU a request, each burst: 1.20 s 1.18 s 310.5 ms FAILURES (10 of 30, in burst 3)"},
        {{2, 0, 10}, "  CPU a request, each burst: 1.20 s 1.18 s 310.5 ms FAILURES (12 of 30, in bursts 1, 3)"},
        {{10, 10, 10}, "  CPU a request, each burst: 1.20 s 1.18 s 310.5 ms FAILURES (30 of 30, in bursts 1, 2, 3)"},
    };
    for (const auto& r : resumos) EXPECT_EQ(bm::linha_cpu({1200, 1180, 310.5}, r.falhas, 10), r.linha);
}

}  // namespace
