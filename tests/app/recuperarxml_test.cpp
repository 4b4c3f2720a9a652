// XML retrieval through the real daemon: gRPC NFe.RecuperarXml and Brisel
// request 27, on documents authorized, denied, rejected, corrected and
// cancelled by the daemon against the simulated tax authority.
#include "cancelamento_daemon.h"

#include "amostras.h"

namespace tovra::test::cancelamento {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
namespace erfb = lumo::erp::v0::erfb;

class RecuperarXmlDaemonTest : public CancelamentoDaemonTest {
protected:
    TOVRA::Network::Brisel::MessageStorage requisicao27(const std::string& chave, const char* cnpj_texto = kCnpj) {
        msg::RequisicaoRecuperaXml r;
        r.cnpj.set_cnpj(std::string_view(cnpj_texto));
        r.chave = chave;
        return chamar(std::move(r));
    }

    // A correction letter through NFe.CartaCorrecao.
    gm::RespostaCartaCorrecao carta(const std::string& chave, std::uint32_t sequencia) {
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave);
        r.set_correcao("Corrigir o endereco do destinatario para Rua Dois, 200");
        r.set_email("cliente@example.com");
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(sequencia);
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        gm::RespostaCartaCorrecao resposta;
        EXPECT_TRUE(nfe_->CartaCorrecao(&contexto, r, &resposta).ok());
        return resposta;
    }

    // The request XML stored for the key, as text.
    std::string envio_guardado(const std::string& chave) {
        return scalar(xml_db(), QString("SELECT xml_envio_autorizacao FROM doce_xml WHERE chave = '%1'")
                                    .arg(QString::fromStdString(chave)))
            .toStdString();
    }
};

TEST_F(RecuperarXmlDaemonTest, CadaSituacaoPelosDoisProtocolos) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string autorizada = autorizar(erfb::modelo::nfe, 501);
    const std::string nfce = autorizar(erfb::modelo::nfce, 502);
    sefaz().script("NFeAutorizacao4", R"({"cstat_protocolo": 301})");
    const std::string denegada = autorizar(erfb::modelo::nfe, 503, 301);
    sefaz().script("NFeAutorizacao4", R"({"cstat_protocolo": 528})");
    const std::string rejeitada = autorizar(erfb::modelo::nfe, 504, 528);
    sefaz().script("NFeAutorizacao4", R"({"cstat_protocolo": 528})");
    const std::string registrada = autorizar(erfb::modelo::nfe, 505, 528);
    mudar_situacao(registrada, 1);
    const std::string cancelada = autorizar(erfb::modelo::nfe, 506);
    ASSERT_EQ(cancelar_grpc(cancelada).codigo_status(), 135u);
    const std::string enviadas = sefaz().requests();

    const struct {
        std::string chave;
        gd::SituacaoDocumento situacao;
        bool distribuicao;  // nfeProc; else the stored request byte for byte
        bool cancelamento;
    } casos[] = {
        {autorizada, gd::SITUACAO_DOCUMENTO_AUTORIZADO, true, false},
        {nfce, gd::SITUACAO_DOCUMENTO_AUTORIZADO, true, false},
        {denegada, gd::SITUACAO_DOCUMENTO_DENEGADO, true, false},
        {cancelada, gd::SITUACAO_DOCUMENTO_CANCELADO, true, true},
        {rejeitada, gd::SITUACAO_DOCUMENTO_REJEITADO, false, false},
        {registrada, gd::SITUACAO_DOCUMENTO_REGISTRADO, false, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.chave + " " + gd::SituacaoDocumento_Name(c.situacao));
        const auto r = recuperar(c.chave);
        ASSERT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.situacao(), c.situacao);
        if (c.distribuicao) {
            EXPECT_EQ(r.xml_autorizacao().rfind("<nfeProc", 0), 0u) << r.xml_autorizacao().substr(0, 80);
            EXPECT_EQ(amostras::validar(r.xml_autorizacao(), "procNFe_v4.00.xsd"), "");
        } else {
            EXPECT_FALSE(r.xml_autorizacao().empty());
            EXPECT_EQ(r.xml_autorizacao(), envio_guardado(c.chave));
        }
        if (c.cancelamento) {
            EXPECT_EQ(amostras::validar(r.xml_cancelamento(), "procEventoCancNFe_v1.00.xsd"), "")
                << r.xml_cancelamento();
        } else {
            EXPECT_TRUE(r.xml_cancelamento().empty());
        }
        EXPECT_TRUE(r.xml_carta_correcao().empty());

        // Request 27: the same first XML, the situation as its wire value.
        const auto m = requisicao27(c.chave);
        ASSERT_TRUE(m.holds<msg::RespostaRecuperaXmlConcluido>()) << m.index();
        const auto& ok = m.get<msg::RespostaRecuperaXmlConcluido>();
        EXPECT_EQ(ok.chave, c.chave);
        EXPECT_EQ(ok.situacao, static_cast<std::uint32_t>(c.situacao));
        EXPECT_EQ(ok.xml.toStdString(), r.xml_autorizacao());
    }
    // Retrieval asks the authority nothing.
    EXPECT_EQ(sefaz().requests(), enviadas);
}

TEST_F(RecuperarXmlDaemonTest, FalhasPelosDoisProtocolos) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string autorizada = autorizar(erfb::modelo::nfe, 601);
    const std::string desconhecida = amostras::nota(erfb::modelo::nfe, 602).get_chave_44_digitos();

    auto r = recuperar(desconhecida);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), gd::SITUACAO_DOCUMENTO_REGISTRADO);  // the enumeration's default
    EXPECT_TRUE(r.xml_autorizacao().empty());
    r = recuperar(autorizada, 12345678000190ull);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 21) << r.erro().DebugString();
    r = recuperar(autorizada, 11444777000161ull);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 1) << r.erro().DebugString();
    EXPECT_TRUE(r.xml_autorizacao().empty());

    const struct {
        const char* nome;
        std::string chave;
        const char* cnpj;
        std::string mensagem;
    } casos[] = {
        {"chave desconhecida", desconhecida, kCnpj, "O documento eletrônico não foi encontrado"},
        {"chave com espaço", " " + autorizada, kCnpj, "O documento eletrônico não foi encontrado"},
        {"empresa sem cadastro", autorizada, "11444777000161", "A empresa não está cadastrada no servidor"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto m = requisicao27(c.chave, c.cnpj);
        ASSERT_TRUE(m.holds<msg::RespostaRecuperaXml>()) << m.index();
        EXPECT_EQ(m.get<msg::RespostaRecuperaXml>().status, 2);
        EXPECT_EQ(m.get<msg::RespostaRecuperaXml>().mensagem, c.mensagem);
    }
    // The connection's daemon still serves.
    EXPECT_TRUE(requisicao27(autorizada).holds<msg::RespostaRecuperaXmlConcluido>());
}

// A stored note that cannot be rebuilt is answered "Ocorreu um erro interno
// ({id})" by both protocols; the daemon's log has a line of the service
// with that id, the key and the step that failed.
TEST_F(RecuperarXmlDaemonTest, ErroInternoTemLinhaNoLog) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfe, 611);
    exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_autorizacao = 'isto não é XML' WHERE chave = '%1'")
                       .arg(QString::fromStdString(chave)));
    const std::string passo = "Não foi possível carregar o XML de resposta da autorização";
    // The whole line of the service's record with the code (the code has
    // its own record on tovra.errointerno too), waiting up to 5 s for it.
    const auto linha_com = [&](const std::string& codigo) {
        for (int i = 0; i < 100; ++i) {
            daemon_->wait_for(std::string(1, '\0'), std::chrono::milliseconds(50));  // reads what came meanwhile
            const std::string& log = daemon_->log();
            for (std::size_t at = log.find(codigo); at != std::string::npos; at = log.find(codigo, at + 1)) {
                const std::size_t inicio = log.rfind('\n', at) + 1;
                const std::size_t fim = log.find('\n', at);
                if (fim == std::string::npos) break;
                const std::string linha = log.substr(inicio, fim - inicio);
                if (linha.find("tovra.servico.recuperarxml: ") != std::string::npos) return linha;
            }
        }
        return std::string();
    };

    const auto r = recuperar(chave);
    ASSERT_TRUE(r.has_erro());
    ASSERT_EQ(r.erro().argumentos().count("codigo_erro_interno"), 1u) << r.erro().DebugString();
    const std::string codigo_grpc = r.erro().argumentos().at("codigo_erro_interno");
    std::string linha = linha_com(codigo_grpc);
    EXPECT_NE(linha.find(chave), std::string::npos) << linha;
    EXPECT_NE(linha.find(passo), std::string::npos) << linha;

    const auto m = requisicao27(chave);
    ASSERT_TRUE(m.holds<msg::RespostaRecuperaXml>()) << m.index();
    const std::string mensagem = m.get<msg::RespostaRecuperaXml>().mensagem;
    const std::string prefixo = "Ocorreu um erro interno (";
    ASSERT_EQ(mensagem.rfind(prefixo, 0), 0u) << mensagem;
    const std::string codigo_brisel = mensagem.substr(prefixo.size(), mensagem.size() - prefixo.size() - 1);
    EXPECT_NE(codigo_brisel, codigo_grpc);
    linha = linha_com(codigo_brisel);
    EXPECT_NE(linha.find(chave), std::string::npos) << linha;
    EXPECT_NE(linha.find(passo), std::string::npos) << linha;
}

TEST_F(RecuperarXmlDaemonTest, CartaDeCorrecaoMaisRecente) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfe, 701);
    ASSERT_EQ(carta(chave, 1).codigo_status(), 135u);
    const auto segunda = carta(chave, 2);
    ASSERT_EQ(segunda.codigo_status(), 135u);
    // A refused letter leaves the accepted one in place.
    sefaz().script("NFeRecepcaoEvento4",
                   R"({"cstat_evento": 494, "xmotivo": "Rejeicao: Chave de Acesso inexistente"})");
    EXPECT_EQ(carta(chave, 2).codigo_status(), 494u);

    const auto verificar = [&](gd::SituacaoDocumento situacao, bool cancelamento) {
        const auto r = recuperar(chave);
        ASSERT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.situacao(), situacao);
        EXPECT_EQ(amostras::validar(r.xml_autorizacao(), "procNFe_v4.00.xsd"), "");
        EXPECT_EQ(r.xml_cancelamento().empty(), !cancelamento);
        const std::string& xml = r.xml_carta_correcao();
        EXPECT_NE(xml.find("<nSeqEvento>2</nSeqEvento>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<nProt>" + segunda.protocolo() + "</nProt>"), std::string::npos) << xml;
        EXPECT_EQ(amostras::validar(xml, "procCCeNFe_v1.00.xsd"), "") << xml;
    };
    verificar(gd::SITUACAO_DOCUMENTO_AUTORIZADO, false);
    ASSERT_EQ(cancelar_grpc(chave).codigo_status(), 135u);
    verificar(gd::SITUACAO_DOCUMENTO_CANCELADO, true);
}

}  // namespace
}  // namespace tovra::test::cancelamento
