// XML retrieval through the real daemon: gRPC NFe.RecuperarXml and Brisel
// request 27, on documents authorized, denied, rejected, corrected and
// cancelled by the daemon against the simulated tax authority.
#include "cancelamento_daemon.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <regex>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/xml/v0/document.h>

#include "amostras.h"

namespace tovra::test::cancelamento {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
namespace erfb = lumo::erp::v0::erfb;

constexpr const char* kNsNfe = "http://www.portalfiscal.inf.br/nfe";

// The unsigned NFe text of the sample NF-e of that number.
std::string texto_nfe(std::uint32_t numero) {
    lumo::core::v0::result::stack s;
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        amostras::nota(erfb::modelo::nfe, numero), erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    return std::string(bytes.chars(), bytes.size());
}

// The note with `n` prefixes of the NF-e namespace declared on infNFe, each
// used by one of its first `n` elements that hold only text.
std::string com_prefixos(const std::string& nfe, int n) {
    const std::size_t inf = nfe.find("<infNFe ") + 7;
    std::string saida = nfe.substr(0, inf);
    for (int i = 1; i <= n; ++i) saida += " xmlns:p" + std::to_string(i) + "=\"" + kNsNfe + "\"";
    static const std::regex folha("<([A-Za-z]+)>([^<]*)</\\1>");
    auto resto = nfe.cbegin() + std::ptrdiff_t(inf);
    std::smatch m;
    for (int i = 1; i <= n && std::regex_search(resto, nfe.cend(), m, folha); ++i) {
        const std::string p = "p" + std::to_string(i) + ":";
        saida += m.prefix().str() + "<" + p + m.str(1) + ">" + m.str(2) + "</" + p + m.str(1) + ">";
        resto = m.suffix().first;
    }
    return saida + std::string(resto, nfe.cend());
}

// The infNFe of the note alone, declaring the NF-e namespace itself.
std::string infNFe_nua(const std::string& nfe) {
    const std::size_t inicio = nfe.find("<infNFe ");
    const std::size_t fim = nfe.find("</infNFe>") + 9;
    return "<infNFe xmlns=\"" + std::string(kNsNfe) + "\"" + nfe.substr(inicio + 7, fim - inicio - 7);
}

// The note with `niveis` elements nested one in the other at the end of
// its infNFe.
std::string aninhada(const std::string& nfe, std::size_t niveis) {
    std::string cadeia;
    for (std::size_t i = 0; i < niveis; ++i) cadeia += "<nivel>";
    for (std::size_t i = 0; i < niveis; ++i) cadeia += "</nivel>";
    std::string saida = nfe;
    return saida.insert(saida.find("</infNFe>"), cadeia);
}

// The content of the one file of a zip archive ("" when it holds another
// number of files), read by Python's zipfile.
std::string unico_no_zip(const std::vector<std::uint8_t>& arquivo) {
    QTemporaryDir dir;
    QFile f(dir.filePath("a.zip"));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(arquivo.data()), qint64(arquivo.size()));
    f.close();
    QProcess p;
    p.start("/usr/bin/python3", {"-c",
                                 "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                 "n=z.namelist()\nsys.stdout.buffer.write(z.read(n[0]) if len(n)==1 else b'')",
                                 f.fileName()});
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().toStdString();
}

// The simulator's action that answers this body as it is.
std::string corpo(const std::string& resposta) {
    return QJsonDocument(QJsonObject{{"corpo", QString::fromStdString(resposta)}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

// What the authority answers a note its schema refuses when the test needs
// it authorized: the synchronous batch with the protocol of the note, whose
// digest the test computes as the daemon signs it (an infNFe, bare or in
// its NFe).
std::string autorizacao_roteirizada(const std::string& nota) {
    const std::string nfe = nota.rfind("<infNFe", 0) == 0
                                ? "<NFe xmlns=\"" + std::string(kNsNfe) + "\">" + nota + "</NFe>"
                                : nota;
    lumo::core::v0::result::stack s;
    const auto xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(nfe), s);
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_xml(xml, s);
    const std::string digest = d.calcular_digest_value(s);
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    const std::string agora =
        QDateTime::currentDateTimeUtc().addSecs(-3 * 3600).toString("yyyy-MM-ddThh:mm:ss").toStdString() + "-03:00";
    const std::string comum = "<tpAmb>2</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic>";
    return std::string("<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>") +
           "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\">" + "<retEnviNFe xmlns=\"" +
           kNsNfe + "\" versao=\"4.00\">" + comum +
           "<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>" + agora +
           "</dhRecbto><protNFe versao=\"4.00\"><infProt>" + comum + "<chNFe>" + d.get_chave_acesso().to_string() +
           "</chNFe><dhRecbto>" + agora + "</dhRecbto><nProt>135" + agora.substr(2, 2) + "0000000099</nProt><digVal>" +
           digest +
           "</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>"
           "</retEnviNFe></nfeResultMsg></soap:Body></soap:Envelope>";
}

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

// Whatever the daemon takes and sends it gives back wrapped: a note at the
// load's bounds (32 namespace declarations in scope, 64 elements open) is
// authorized and its nfeProc, one level and one declaration more, is
// answered by NFe.Autorizar and by RecuperarXml. A bare infNFe goes inside
// the daemon's NFe, which is held to those bounds: one beyond them is a
// request error that names the bound, and nothing is sent.
TEST_F(RecuperarXmlDaemonTest, NotaNosLimitesDaCargaDevolvidaComoNfeProc) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const struct {
        const char* nome;
        std::uint32_t numero;
        std::string (*nota)(const std::string&);
        bool esquema;        // valid for the authority's schema; else its answer is scripted
        const char* recusa;  // the request error's text; nullptr when authorized
    } casos[] = {
        {"31 prefixos no infNFe, o namespace no NFe", 801, [](const std::string& n) { return com_prefixos(n, 31); },
         true, nullptr},
        {"infNFe sem NFe com 30 prefixos", 802, [](const std::string& n) { return infNFe_nua(com_prefixos(n, 30)); },
         true, nullptr},
        {"64 elementos abertos", 803, [](const std::string& n) { return aninhada(n, 62); }, false, nullptr},
        {"infNFe sem NFe a 63 de profundidade", 804, [](const std::string& n) { return infNFe_nua(aninhada(n, 62)); },
         false, nullptr},
        {"infNFe sem NFe com 31 prefixos", 805, [](const std::string& n) { return infNFe_nua(com_prefixos(n, 31)); },
         true, "mais de 32 declarações de namespace em escopo"},
        {"infNFe sem NFe a 64 de profundidade", 806, [](const std::string& n) { return infNFe_nua(aninhada(n, 63)); },
         false, "profundidade maior que 64"},
    };
    // One case; a failed assertion ends that case only.
    const auto verificar = [&](const auto& c) {
        const std::string nota = c.nota(texto_nfe(c.numero));
        // The client's own text is within the load's bounds.
        lumo::core::v0::result::stack carga;
        lumo::xml::v0::document::load(lumo::core::v0::byte_array(nota), carga);
        ASSERT_TRUE(carga.has_succeeded()) << amostras::descrever(carga);
        if (!c.esquema && !c.recusa) sefaz().script("NFeAutorizacao4", corpo(autorizacao_roteirizada(nota)));
        const int enviadas = requisicoes("NFeAutorizacao4");
        gm::RequisicaoAutorizacao r;
        r.set_xml(nota);
        r.set_cnpj(kCnpjNumero);
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        gm::RespostaAutorizacao autorizada;
        ASSERT_TRUE(nfe_->Autorizar(&contexto, r, &autorizada).ok());
        const std::string chave = amostras::nota(erfb::modelo::nfe, c.numero).get_chave_44_digitos();
        if (c.recusa) {
            ASSERT_TRUE(autorizada.has_erro());
            const auto& erro = autorizada.erro();
            EXPECT_EQ(erro.codigo_geral(), gd::CODIGO_GERAL_ERRO_DESCONHECIDO) << erro.DebugString();
            const auto& argumentos = erro.argumentos();
            EXPECT_EQ(argumentos.count("tovra_error_code") ? argumentos.at("tovra_error_code") : "", "10");
            EXPECT_EQ(argumentos.count("erro") ? argumentos.at("erro") : "", c.recusa) << erro.DebugString();
            EXPECT_EQ(recuperar(chave).erro().codigo_geral(), gd::CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO);
            EXPECT_EQ(requisicoes("NFeAutorizacao4"), enviadas);
            return;
        }
        ASSERT_FALSE(autorizada.has_erro()) << autorizada.erro().DebugString();
        EXPECT_EQ(autorizada.codigo_status(), 100u) << autorizada.motivo();
        EXPECT_EQ(autorizada.xml().rfind("<nfeProc", 0), 0u) << autorizada.xml().substr(0, 80);

        const auto recuperada = recuperar(chave);
        ASSERT_FALSE(recuperada.has_erro()) << recuperada.erro().DebugString();
        EXPECT_EQ(recuperada.situacao(), gd::SITUACAO_DOCUMENTO_AUTORIZADO);
        EXPECT_TRUE(recuperada.xml_autorizacao() == autorizada.xml());
        if (c.esquema) {
            EXPECT_EQ(amostras::validar(recuperada.xml_autorizacao(), "procNFe_v4.00.xsd"), "");
        }
        const auto m = requisicao27(chave);
        ASSERT_TRUE(m.holds<msg::RespostaRecuperaXmlConcluido>()) << m.index();
        EXPECT_TRUE(m.get<msg::RespostaRecuperaXmlConcluido>().xml.toStdString() == autorizada.xml());
        // The download (Brisel 52) puts the same nfeProc in its zip.
        msg::RequisicaoDownloadXML d;
        d.cnpj = cnpj();
        d.filtros = 1;
        d.numeroInicial = c.numero;
        d.numeroFinal = c.numero;
        const auto baixado = chamar(std::move(d));
        ASSERT_TRUE(baixado.holds<msg::RespostaDownloadXMLConcluido>()) << baixado.index();
        EXPECT_NE(unico_no_zip(baixado.get<msg::RespostaDownloadXMLConcluido>().arquivo).find(autorizada.xml()),
                  std::string::npos);

        // The rows gone (an older backup restored), the nfeProc given back is
        // imported (Brisel 21) and given back again as it was.
        const QString k = QString::fromStdString(chave);
        exec(main_db(), QString("DELETE FROM documento_eletronico WHERE chave = '%1'").arg(k));
        exec(xml_db(), QString("DELETE FROM doce_xml WHERE chave = '%1'").arg(k));
        const auto n = amostras::nota(erfb::modelo::nfe, c.numero);
        TOVRA::Network::Brisel::data::DocumentoEletronicoImportado importada;
        importada.cnpj = cnpj();
        importada.chave = k;
        importada.modelo = 55;
        importada.serie = 1;
        importada.numero = n.ide.numero;
        importada.codigoNumerico = n.ide.codigo_numerico;
        importada.dataEmissao = QDate::currentDate();
        importada.horaEmissao = QTime(10, 0);
        importada.xml.assign(autorizada.xml().begin(), autorizada.xml().end());
        const auto i = chamar(msg::RequisicaoImportaXml{{importada}, {}});
        ASSERT_TRUE(i.holds<msg::RespostaImportaXml>()) << i.index();
        EXPECT_EQ(i.get<msg::RespostaImportaXml>().status, 0)
            << i.get<msg::RespostaImportaXml>().mensagem.toStdString();
        EXPECT_TRUE(recuperar(chave).xml_autorizacao() == autorizada.xml());
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        verificar(c);
    }
}

}  // namespace
}  // namespace tovra::test::cancelamento
