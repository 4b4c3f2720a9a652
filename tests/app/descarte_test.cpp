// Document discard through the real daemon: gRPC NFe.Descartar and Brisel
// request 6, against the simulated tax authority.
#include "daemonfiscal.h"

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

// The authority service whose requests the tests count: a discard that has to ask the authority
// about the document adds one to its count, and one refused on local data alone adds none.
constexpr const char* consulta = "NFeConsultaProtocolo4";

// Documents get into the daemon by the real path, NFe.Autorizar, and the tests then read or alter
// the rows directly in the two databases. The same discard is reachable through descartar (gRPC)
// and requisicao6 (Brisel), so a test can hold both front-ends to one result. Helpers that return
// a value check with EXPECT, since gtest's ASSERT macros need a void function.
class DescarteDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    // The sample NF-e of that number sent through NFe.Autorizar; the script
    // (none: authorized) decides its outcome. Its key.
    std::string enviar(std::uint32_t numero, const char* script = nullptr) {
        // Set before the call, because the simulator answers while Autorizar is running.
        if (script) sefaz().script("NFeAutorizacao4", script);
        const auto nota = amostras::nota(erfb::modelo::nfe, numero);
        lumo::core::v0::result::stack s;
        const auto documento = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            nota, erfb::nfe::versao::v4_00, s);
        // Conversion and serialization report into the same stack, so the one check below covers
        // both.
        const auto bytes = documento.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        gm::RequisicaoAutorizacao r;
        r.set_xml(std::string(bytes.chars(), bytes.size()));
        r.set_cnpj(kCnpjNumero);
        gm::RespostaAutorizacao resposta;
        chamar_grpc(&Stub::Autorizar, r, resposta);
        // Taken from the note and not from the reply, so a rejected document yields its key too;
        // the outcome itself is left for the caller to check.
        return nota.get_chave_44_digitos();
    }
    // Rejected by the authority, which keeps nothing of it.
    std::string rejeitada(std::uint32_t numero) {
        const std::string chave = enviar(numero, R"({"cstat_protocolo": 539})");
        // A rejection still leaves one row in each database. Without this check, a later "0/0"
        // could mean that the document was never stored.
        EXPECT_EQ(linhas(chave), "1/1");
        return chave;
    }
    // "document rows/XML rows" of the key.
    std::string linhas(const std::string& chave) {
        const QString k = QString::fromStdString(chave);
        // COUNT yields a row even when nothing matches, so an unknown or empty key reads "0/0".
        return (scalar(main_db(), QString("SELECT COUNT(*) FROM documento_eletronico WHERE chave = '%1'").arg(k)) +
                "/" + scalar(xml_db(), QString("SELECT COUNT(*) FROM doce_xml WHERE chave = '%1'").arg(k)))
            .toStdString();
    }
    // Changes only the daemon's own record; what the authority holds stays as it was, which is how
    // a test makes the two disagree.
    void mudar_situacao(const std::string& chave, int codigo) {
        exec(main_db(), QString("UPDATE documento_eletronico SET situacao = %1 WHERE chave = '%2'")
                            .arg(codigo)
                            .arg(QString::fromStdString(chave)));
    }
    gm::RespostaDescartarDocumento descartar(const std::string& chave) {
        gm::RequisicaoDescartarDocumento r;
        r.set_chave(chave);
        gm::RespostaDescartarDocumento resposta;
        chamar_grpc(&Stub::Descartar, r, resposta);
        return resposta;
    }
    // Requests 22 and 20 for the key: a print job and an e-mail job.
    void pedir_trabalhos(const std::string& chave) {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        const auto impressao = chamar(msg::RequisicaoImpressao{cnpj(), QString::fromStdString(chave), {}, 1});
        ASSERT_TRUE(impressao.holds<msg::RespostaImpressao>()) << impressao.index();
        EXPECT_EQ(impressao.get<msg::RespostaImpressao>().status, 0);
        msg::RequisicaoEnvioEmail e;
        e.cnpj = cnpj();
        e.chave = QString::fromStdString(chave);
        e.destinatario = "comprador@b.c";
        e.anexoDanfe = 1;
        const auto email = chamar(std::move(e));
        ASSERT_TRUE(email.holds<msg::RespostaEnvioEmail>()) << email.index();
        EXPECT_EQ(email.get<msg::RespostaEnvioEmail>().status, 0);
    }
    // "print jobs not sent/sent, e-mail jobs not sent/sent" of the key.
    std::string trabalhos(const std::string& chave) {
        const QString k = QString::fromStdString(chave);
        const auto contar = [&](const char* tabela, const char* coluna) {
            // Any value other than 1 counts as not sent, 2 included. SUM over no rows is NULL and
            // would turn the whole CONCAT into NULL, hence the COALESCE to 0.
            return scalar(main_db(),
                          QString("SELECT CONCAT(COALESCE(SUM(%2 != 1), 0), '/', COALESCE(SUM(%2 = 1), 0)) FROM %1 "
                                  "WHERE chave = '%3'")
                              .arg(tabela, coluna, k));
        };
        return (contar("impressao", "enviou") + ", " + contar("email", "enviado")).toStdString();
    }
    msg::RespostaDescarteDocumentoEletronico requisicao6(const std::string& chave) {
        msg::RequisicaoDescarteDocumentoEletronico r;
        r.cnpj = cnpj();
        r.chave = QString::fromStdString(chave);
        auto m = chamar(std::move(r));
        EXPECT_TRUE(m.holds<msg::RespostaDescarteDocumentoEletronico>()) << m.index();
        // A reply of another type has already failed the test above; the empty one keeps get from
        // being called on the wrong type.
        return m.holds<msg::RespostaDescarteDocumentoEletronico>() ? m.get<msg::RespostaDescarteDocumentoEletronico>()
                                                                   : msg::RespostaDescarteDocumentoEletronico{};
    }
};

// One document for each front-end, since a successful discard consumes it.
TEST_F(DescarteDaemonTest, RejeitadaDesconhecidaSaiDosDoisBancos) {
    const std::string pelo_grpc = rejeitada(10);
    const std::string pelo_brisel = rejeitada(11);

    const auto r = descartar(pelo_grpc);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(linhas(pelo_grpc), "0/0");

    // Its jobs not sent go with it (they could never go); a job sent stays.
    ASSERT_NO_FATAL_FAILURE(pedir_trabalhos(pelo_brisel));
    // Asked twice to have two e-mail jobs, one to mark as sent and one to leave pending. The
    // counts expected below show that the print request leaves a single row both times.
    ASSERT_NO_FATAL_FAILURE(pedir_trabalhos(pelo_brisel));
    exec(main_db(), QString("UPDATE email SET enviado = 1 WHERE chave = '%1' ORDER BY id LIMIT 1")
                        .arg(QString::fromStdString(pelo_brisel)));
    // Copies the one print row with enviou 2, a value that is neither 0 nor sent: 1 + 1 gives the
    // "2/0", and the discard has to remove this row too.
    exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias, "
                            "enviou) SELECT idempresa, chave, 9, NULL, 2, 1, 2 FROM impressao WHERE chave = '%1'")
                        .arg(QString::fromStdString(pelo_brisel)));
    EXPECT_EQ(trabalhos(pelo_brisel), "2/0, 1/1");
    const auto b = requisicao6(pelo_brisel);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.mensagem, "");
    EXPECT_EQ(linhas(pelo_brisel), "0/0");
    // Both print jobs and the pending e-mail are gone; the e-mail marked as sent is the 1 that
    // remains.
    EXPECT_EQ(trabalhos(pelo_brisel), "0/0, 0/1");
    // One query for each of the two discards: the authority is asked before anything is deleted.
    EXPECT_EQ(requisicoes(consulta), 2);
    EXPECT_TRUE(daemon_->wait_for("Documento descartado com sucesso " + pelo_brisel)) << daemon_->log();
}

TEST_F(DescarteDaemonTest, RecusasNaoApagamNada) {
    const std::string autorizada = enviar(20);
    // Stored as rejected, but the authority holds it as authorized.
    const std::string autorizada_na_receita = enviar(21);
    // Done after the authorization, so that the local state lets the discard go on and only the
    // authority's answer can refuse it.
    mudar_situacao(autorizada_na_receita, 5);
    const std::string rejeitada_ = rejeitada(22);
    // Inserted by SQL because the key is malformed. Its situation is 5, as for a rejected
    // document, so the refusal comes from the key and not from the state.
    exec(main_db(), QStringLiteral("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                   "codigo_numerico_interno, tipo_emissao, situacao, chave) SELECT id, 55, 1, 1, 1, "
                                   "1, 5, '123' FROM empresa"));
    struct Caso {
        const char* caso;
        std::string chave;
        const char* script;  // for the query; null: none
        int consultas;       // queries sent
        TOVRA::Grpc::Data::CodigoGeral codigo;
        std::string brisel;  // request 6's text (status 4)
    };
    using namespace TOVRA::Grpc::Data;
    const std::string situacao = "A situação atual do documento não é permitida para a realização desta operação";
    // Three rows share rejeitada_, which works only because every refusal leaves it in place.
    const Caso casos[] = {
        {"autorizada", autorizada, nullptr, 0, CODIGO_GERAL_SITUACAO_NAO_PERMITIDA, situacao},
        {"autorizada na receita", autorizada_na_receita, nullptr, 1, CODIGO_GERAL_SITUACAO_NAO_PERMITIDA, situacao},
        {"999", rejeitada_, R"({"cstat": 999, "xmotivo": "Rejeicao: Erro nao catalogado"})", 1,
         CODIGO_GERAL_RECEITA_STATUS_ERRO, "999 - Rejeicao: Erro nao catalogado"},
        {"108", rejeitada_, R"({"cstat": 108, "xmotivo": "Servico Paralisado Momentaneamente"})", 1,
         CODIGO_GERAL_RECEITA_STATUS_ERRO, "108 - Servico Paralisado Momentaneamente"},
        {"656", rejeitada_, R"({"cstat": 656, "xmotivo": "Rejeicao: Consumo Indevido"})", 1,
         CODIGO_GERAL_RECEITA_STATUS_ERRO, "656 - Rejeicao: Consumo Indevido"},
        {"chave sem documento", std::string(44, '9'), nullptr, 0, CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO,
         "O documento eletrônico não foi encontrado"},
        {"chave vazia", "", nullptr, 0, CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO,
         "O documento eletrônico não foi encontrado"},
        {"chave armazenada inválida", "123", nullptr, 0, CODIGO_GERAL_ERRO_DESCONHECIDO, "Campo possuí valor inválido"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Read once, before either front-end runs, so that the second is also compared with the
        // untouched state.
        const std::string antes = linhas(c.chave);
        for (const bool grpc : {true, false}) {
            SCOPED_TRACE(grpc ? "gRPC" : "Brisel");
            // The count runs on through the whole test, so each call is measured by its
            // difference: row "999" adds 1 through gRPC and 1 more through Brisel.
            const int consultas = requisicoes(consulta);
            if (c.script) sefaz().script(consulta, c.script);
            if (grpc) {
                const auto r = descartar(c.chave);
                ASSERT_TRUE(r.has_erro());
                EXPECT_EQ(r.erro().codigo_geral(), c.codigo) << r.erro().DebugString();
            } else {
                const auto b = requisicao6(c.chave);
                // Request 6 gives the same status for every refusal; only the text tells them
                // apart, while gRPC has a code.
                EXPECT_EQ(b.status, 4);
                EXPECT_EQ(b.mensagem, c.brisel);
            }
            EXPECT_EQ(requisicoes(consulta) - consultas, c.consultas);
            EXPECT_EQ(linhas(c.chave), antes);
        }
    }
    // Only the row "autorizada na receita" can log this: the other authorized document is refused
    // without a query.
    EXPECT_TRUE(daemon_->wait_for("Situação atual: Registrado na receita (100 - Autorizado o uso da NF-e)"))
        << daemon_->log();
}

}  // namespace
