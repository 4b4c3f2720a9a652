// Internal errors through the real daemon: whatever method and front-end
// answers one, its codigo_erro_interno names a record of the daemon's log
// that holds the error and what failed beneath it. The failures: the
// authority's transport (simulator scenarios), a digest and an RSA signature
// that OpenSSL does not compute (support/falhacripto), answered alike by
// every method that signs.
#include "daemonfiscal.h"

#include <functional>
#include <string>
#include <vector>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

// A text only the requests meant to fail carry: the digests of bytes that
// hold it fail.
constexpr const char* kMarca = "MARCARESUMORECUSADO";
const std::string kJustificativa = std::string("Justificativa de teste ") + kMarca;
const std::string kCorrecao = std::string("Corrigir o endereco do destinatario ") + kMarca;

std::string argumento(const gd::Erro& erro, const std::string& nome) {
    const auto it = erro.argumentos().find(nome);
    return it == erro.argumentos().end() ? std::string() : it->second;
}

// The code of a Brisel reply "Ocorreu um erro interno ({code})"; empty for any other text.
std::string codigo_brisel(const std::string& mensagem) {
    const std::string prefixo = "Ocorreu um erro interno (";
    if (mensagem.rfind(prefixo, 0) != 0 || mensagem.back() != ')') return {};
    return mensagem.substr(prefixo.size(), mensagem.size() - prefixo.size() - 1);
}

// What one call answered: the internal error's code (empty when the answer
// was no internal error) and the answer, for the failure message.
struct Resposta {
    std::string codigo;
    std::string descricao;
};

class ErroInternoDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    // The sample NF-e of that number, its natOp carrying the mark.
    static lumo::erp::v0::fiscal::nota_fiscal nota(std::uint32_t numero) {
        auto n = amostras::nota(erfb::modelo::nfe, numero);
        n.ide.natureza_operacao = std::string("VENDA ") + kMarca;
        return n;
    }

    Resposta grpc(const gd::Erro& erro, bool tem_erro) {
        Resposta r{std::string(), tem_erro ? erro.DebugString() : std::string("sem erro")};
        if (tem_erro && erro.codigo_case() == gd::Erro::kCodigoGeral &&
            erro.codigo_geral() == gd::CODIGO_GERAL_ERRO_INTERNO)
            r.codigo = argumento(erro, "codigo_erro_interno");
        return r;
    }
    // The Brisel reply of type T (its mensagem), or the index of another.
    template <typename T>
    Resposta brisel(const TOVRA::Network::Brisel::MessageStorage& m) {
        if (!m.holds<T>()) return {std::string(), "resposta Brisel " + std::to_string(m.index())};
        const std::string mensagem = m.get<T>().mensagem;
        return {codigo_brisel(mensagem), mensagem};
    }

    Resposta autorizar_grpc(std::uint32_t numero) {
        gm::RespostaAutorizacao r;
        chamar_grpc(&Stub::Autorizar, requisicao_autorizacao(nota(numero)), r);
        return grpc(r.erro(), r.has_erro());
    }
    Resposta autorizar_brisel(std::uint32_t numero) {
        msg::RequisicaoAutorizacaoNFe r;
        r.cnpj = cnpj();
        r.notaFiscal = nota(numero);
        return brisel<msg::RespostaAutorizacaoNFe>(chamar(std::move(r)));
    }
    Resposta cancelar_grpc() {
        gm::RequisicaoCancelamento r;
        r.set_chave(chave_);
        r.set_justificativa(kJustificativa);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaCancelamento resposta;
        chamar_grpc(&Stub::Cancelar, r, resposta);
        return grpc(resposta.erro(), resposta.has_erro());
    }
    Resposta cancelar_brisel() {
        msg::RequisicaoCancelamento r;
        r.cnpj = cnpj();
        r.chave = QString::fromStdString(chave_);
        r.justificativa = QString::fromStdString(kJustificativa);
        return brisel<msg::RespostaCancelamento>(chamar(std::move(r)));
    }
    Resposta carta_grpc() {
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave_);
        r.set_correcao(kCorrecao);
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(1);
        gm::RespostaCartaCorrecao resposta;
        chamar_grpc(&Stub::CartaCorrecao, r, resposta);
        return grpc(resposta.erro(), resposta.has_erro());
    }
    Resposta carta_brisel() {
        msg::RequisicaoCartaCorrecao r;
        r.cnpj = cnpj();
        r.chave = QString::fromStdString(chave_);
        r.sequencia = 1;
        r.correcao = QString::fromStdString(kCorrecao);
        return brisel<msg::RespostaCartaCorrecao>(chamar(std::move(r)));
    }
    Resposta inutilizar_grpc(std::uint32_t numero) {
        gm::RequisicaoInutilizacao r;
        r.set_justificativa(kJustificativa);
        r.set_cnpj(kCnpjNumero);
        r.set_modelo(55);
        r.set_serie(1);
        r.set_ano(26);
        r.set_numero_inicial(numero);
        r.set_numero_final(numero);
        gm::RespostaInutilizacao resposta;
        chamar_grpc(&Stub::Inutilizar, r, resposta);
        return grpc(resposta.erro(), resposta.has_erro());
    }
    Resposta inutilizar_brisel(std::uint32_t numero) {
        msg::RequisicaoInutilizacaoNumeracao r;
        r.cnpj = cnpj();
        r.modelo = 55;
        r.serie = 1;
        r.ano = 26;
        r.numeroInicial = numero;
        r.numeroFinal = numero;
        r.justificativa = QString::fromStdString(kJustificativa);
        return brisel<msg::RespostaInutilizacaoNumeracao>(chamar(std::move(r)));
    }

    // The lines of the daemon's log that hold the code, waiting a little
    // for the first.
    std::vector<std::string> registros(const std::string& codigo) {
        std::vector<std::string> linhas;
        if (!daemon_->wait_for(codigo, std::chrono::seconds(5))) return linhas;
        // A long line may come in more than one read: up to 5 s for its end.
        for (int i = 0; i < 100; ++i) {
            const std::string& log = daemon_->log();
            if (log.find('\n', log.rfind(codigo)) != std::string::npos) break;
            daemon_->wait_for(std::string(1, '\0'), std::chrono::milliseconds(50));  // reads what came meanwhile
        }
        const std::string& log = daemon_->log();
        for (std::size_t p = log.find(codigo); p != std::string::npos; p = log.find(codigo, p + 1)) {
            const std::size_t inicio = log.rfind('\n', p) + 1;  // npos + 1 is 0
            const std::size_t fim = log.find('\n', p);
            linhas.push_back(log.substr(inicio, fim - inicio));
            if (fim == std::string::npos) break;
            p = fim;
        }
        return linhas;
    }

    // The answer is an internal error, and a record of the log with its
    // code holds the error (the step that failed) and the detail beneath it.
    void conferir(const Resposta& r, const std::string& erro, const std::string& detalhe) {
        ASSERT_FALSE(r.codigo.empty()) << "não é um erro interno: " << r.descricao;
        const auto linhas = registros(r.codigo);
        ASSERT_FALSE(linhas.empty()) << "nenhum registro com o código " << r.codigo;
        bool achado = false;
        for (const auto& linha : linhas)
            achado = achado || (linha.find(erro) != std::string::npos && linha.find(detalhe) != std::string::npos);
        EXPECT_TRUE(achado) << "nenhum registro de " << r.codigo << " com \"" << erro << "\" e \"" << detalhe << "\":\n"
                            << ::testing::PrintToString(linhas);
    }

    std::string chave_;  // an NF-e authorized before the failures
};

// Autorizar over gRPC and Brisel 14 when the authority's transport fails:
// the request dropped, an answer that cannot be read. Before, the record of
// the failure was written before the answer's code was made: no record held it.
TEST_F(ErroInternoDaemonTest, EnvioQueFalhaNomeiaSeuRegistro) {
    const struct {
        const char* acao;
        const char* detalhe;
    } falhas[] = {
        {R"({"derrubar": true})", "Falha de comunicação com a receita"},
        {R"({"malformado": true})", "A resposta da receita não pôde ser interpretada"},
    };
    std::uint32_t numero = 900;
    for (const auto& f : falhas) {
        SCOPED_TRACE(f.acao);
        sefaz().script("NFeAutorizacao4", f.acao, 2);
        {
            SCOPED_TRACE("gRPC");
            conferir(autorizar_grpc(++numero), "Ocorreu um erro ao iniciar o processo de autorização", f.detalhe);
        }
        {
            SCOPED_TRACE("Brisel 14");
            conferir(autorizar_brisel(++numero), "Ocorreu um erro ao iniciar o processo de autorização", f.detalhe);
        }
    }
}

// Every method that signs, over gRPC and Brisel, when OpenSSL computes no
// digest or no RSA signature: an internal error (the request is not at
// fault), whose record names what was not computed, and nothing is sent.
// Before, a failed RSA signature of Autorizar answered "Ocorreu um erro ao
// construir a requisição", Cancelar and CartaCorrecao answered a failed
// digest or signature with "Erro desconhecido", and the codes of Autorizar
// and Inutilizar named no record.
TEST_F(ErroInternoDaemonTest, AssinaturaQueFalhaEErroInternoEmTodoMetodo) {
    const char* biblioteca = std::getenv("TOVRA_FALHA_CRIPTO_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_FALHA_CRIPTO_LIB is set by CTest";
    chave_ = autorizar_nfe(950);
    ASSERT_FALSE(chave_.empty());

    const struct {
        const char* nome;
        std::vector<std::pair<QString, QString>> ambiente;
        const char* detalhe;  // in the record
    } falhas[] = {
        {"resumo",
         {{"LD_PRELOAD", biblioteca}, {"TOVRA_FALHAR_RESUMO", kMarca}},
         "Não foi possível calcular o resumo SHA-1"},
        {"assinatura RSA",
         {{"LD_PRELOAD", biblioteca}, {"TOVRA_FALHAR_ASSINATURA", "1"}},
         "Não foi possível calcular a assinatura RSA-SHA1"},
    };
    struct Metodo {
        const char* nome;
        std::function<Resposta(std::uint32_t)> chamar;
        const char* erro;  // the step, in the record
    };
    const Metodo metodos[] = {
        {"Autorizar gRPC", [&](std::uint32_t n) { return autorizar_grpc(n); }, "debug_operation: Autorização"},
        {"Autorizar Brisel 14", [&](std::uint32_t n) { return autorizar_brisel(n); }, "debug_operation: Autorização"},
        {"Cancelar gRPC", [&](std::uint32_t) { return cancelar_grpc(); }, "debug_operation: Cancelar nota"},
        {"Cancelar Brisel 0", [&](std::uint32_t) { return cancelar_brisel(); }, "debug_operation: Cancelar nota"},
        {"CartaCorrecao gRPC", [&](std::uint32_t) { return carta_grpc(); }, "debug_operation: carta-correção"},
        {"CartaCorrecao Brisel 16", [&](std::uint32_t) { return carta_brisel(); }, "debug_operation: carta-correção"},
        {"Inutilizar gRPC", [&](std::uint32_t n) { return inutilizar_grpc(n); }, "debug_operation: inutilização"},
        {"Inutilizar Brisel 7", [&](std::uint32_t n) { return inutilizar_brisel(n); }, "debug_operation: inutilização"},
    };
    std::uint32_t numero = 960;
    for (const auto& f : falhas) {
        SCOPED_TRACE(f.nome);
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon(f.ambiente));
        for (const auto& m : metodos) {
            SCOPED_TRACE(m.nome);
            conferir(m.chamar(++numero), m.erro, f.detalhe);
        }
    }
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), 0);
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 0);
}

}  // namespace
