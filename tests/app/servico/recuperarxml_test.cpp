// XML retrieval against the real database: documents stored directly in
// each situation with XMLs signed by the test PKI and hand-written answers
// of the tax authority; what comes back, what fails with which item and log
// record, and that nothing is written.
#include <lumo/erp/v0/erfb/nfe/sefaz_data.h>

#include "amostras.h"
#include "apoio.h"
#include "app/entidade/documentoeletronico.h"
#include "app/servico/recuperarxml.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::ColunaXml;
using TOVRA::App::Entidade::DocumentoEletronico;
using tovra::app::situacao_documento;
using companies::argumento;
using companies::itens;
namespace srv = tovra::app::servico;
namespace core = lumo::core::v0;
namespace erfb = lumo::erp::v0::erfb;
namespace sd = erfb::nfe::sefaz_data;
using bytes = std::vector<std::uint8_t>;

constexpr const char* ns = "http://www.portalfiscal.inf.br/nfe";
constexpr const char* cnpj_empresa = "11222333000181";
// The item of an internal error. The client sees little more than a code, so the tests look for
// the cause in the debug arguments and in the log.
constexpr const char* geral = "tovra-app-geral:1";

bytes para_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
std::string texto(const bytes& b) { return std::string(b.begin(), b.end()); }

// Only the key and the status vary; the digest is a fixed text and is not computed from the
// document. The result has the form of the stored answer, which the service joins with the request
// into the distribution XML.
std::string protocolo(const std::string& chave, unsigned cstat = 100) {
    return std::string("<protNFe xmlns=\"") + ns +
           "\" versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SIM</verAplic>"
           "<chNFe>" +
           chave +
           "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt>"
           "<digVal>abc=</digVal><cStat>" +
           std::to_string(cstat) +
           "</cStat><xMotivo>Motivo</xMotivo></infProt>"
           "</protNFe>";
}

// The type must match the event it answers: 110111 for the cancellation and 110110 for the
// correction letter in the tests below.
std::string retorno_evento(const std::string& chave, const char* tipo) {
    return std::string("<retEvento xmlns=\"") + ns +
           "\" versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><verAplic>SIM"
           "</verAplic><cOrgao>35</cOrgao><cStat>135</cStat><xMotivo>Evento registrado</xMotivo><chNFe>" +
           chave + "</chNFe><tpEvento>" + tipo +
           "</tpEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>2026-12-12T10:05:00-03:00"
           "</dhRegEvento><nProt>135260000000002</nProt></infEvento></retEvento>";
}

// What a stored document holds in doce_xml; absent columns stay NULL.
struct Xmls {
    // Filled by position, so the order of the members matters: {} means request and answer of the
    // authorization, {true, false} the request alone, and members left out keep the defaults given
    // here.
    bool envio = true, resposta = true;
    bool cancelamento = false, resposta_cancelamento = false;
    bool carta = false, resposta_carta = false;
};

// Stores documents straight into both databases, without the authorization service, so a test can
// choose a situation and a set of XMLs that do not fit each other. The calls then go through
// recuperar, and estado before and after shows whether the service wrote anything.
class RecuperarXmlTest : public companies::CompaniesTest {
protected:
    void SetUp() override {
        CompaniesTest::SetUp();
        // A fatal failure in the base SetUp ends only that method, so without this check the
        // registration would go on with an environment that is not ready.
        if (HasFatalFailure()) return;
        empresa_.emplace(cadastrar(cnpj_empresa));
    }

    // A signed NF-e of empresa1 stored in situation s with the listed XMLs;
    // its key.
    std::string guardar(std::uint32_t numero, situacao_documento s, const Xmls& x = {}) {
        stack st;
        const auto doc = amostras::documento_assinado(erfb::modelo::nfe, numero);
        const std::string chave = doc.get_chave_acesso().to_string();
        DocumentoEletronico d(empresa_.value(), QString::fromStdString(chave), tovra::app::modelo_nota::nfe, 1, numero,
                              1);
        d.setSituacao(s);
        d.setDataEmissao(QDateTime(QDate(2026, 12, 12), QTime(9, 0)));
        TOVRA::Sql::Error error;
        EXPECT_TRUE(d.persistir(main_db(), error)) << describe(error);
        // Kept in the fixture for the comparison byte for byte; the next document stored replaces
        // it.
        envio_ = para_bytes(amostras::texto(doc.get_xml()));
        const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);
        // The protocol is the one that protocolo writes, so the cancellation refers to the
        // authorization stored with it.
        auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ull,
                                                            st);
        auto ev_canc = sd::requisicao::evento::from_data(canc, doc.get_chave_acesso(), erfb::ambiente::homologacao,
                                                         agora, st);
        ev_canc.assinar(amostras::certificado(), st);
        auto cce = sd::requisicao::carta_correcao::from_data("Correcao do endereco do destinatario", st);
        auto ev_cce = sd::requisicao::evento::from_data(cce, doc.get_chave_acesso(), erfb::ambiente::homologacao, agora,
                                                        2, st);
        ev_cce.assinar(amostras::certificado(), st);
        // Building and signing the events all report to the same stack, so one check covers every
        // step above.
        EXPECT_TRUE(st.has_succeeded()) << amostras::descrever(st);
        // A denied document carries status 302 in its answer and every other one 100, whatever its
        // situation.
        const bytes resposta = para_bytes(protocolo(chave, s == situacao_documento::denegado ? 302 : 100));
        // The cancellation as the batch that was sent, the letter as its event.
        const bytes env_canc = para_bytes(std::string("<envEvento xmlns=\"") + ns +
                                          "\" versao=\"1.00\"><idLote>1</idLote>" + amostras::texto(ev_canc.get_xml()) +
                                          "</envEvento>");
        const bytes ret_canc = para_bytes(retorno_evento(chave, "110111"));
        const bytes env_cce = para_bytes(amostras::texto(ev_cce.get_xml()));
        const bytes ret_cce = para_bytes(retorno_evento(chave, "110110"));
        // A null pointer leaves the column NULL, and the row of nulls ends the list. The pointers
        // refer to local buffers and to envio_, all of which are alive until salvarXml returns.
        // Both events are always built, even when the document stores neither.
        const ColunaXml colunas[] = {
            {"xml_envio_autorizacao", x.envio ? &envio_ : nullptr, nullptr, true},
            {"xml_resposta_autorizacao", x.resposta ? &resposta : nullptr, nullptr, true},
            {"xml_envio_cancelamento", x.cancelamento ? &env_canc : nullptr, nullptr, true},
            {"xml_resposta_cancelamento", x.resposta_cancelamento ? &ret_canc : nullptr, nullptr, true},
            {"xml_envio_cartacorrecao", x.carta ? &env_cce : nullptr, nullptr, true},
            {"xml_resposta_cartacorrecao", x.resposta_carta ? &ret_cce : nullptr, nullptr, true},
            {nullptr, nullptr, nullptr, false}};
        EXPECT_TRUE(DocumentoEletronico::salvarXml(xml_db(), d, colunas, error)) << describe(error);
        return chave;
    }

    // Replaces one stored XML of the key with these bytes.
    void gravar_coluna(const std::string& chave, const char* coluna, const std::string& valor) {
        TOVRA::Sql::Error error;
        // The XML is saved through the entity, so the document must already be stored; a key
        // without a row stops the helper here.
        const auto d = DocumentoEletronico::carregar(main_db(), QString::fromStdString(chave), error);
        ASSERT_TRUE(d.has_value()) << describe(error);
        const bytes b = para_bytes(valor);
        // One column and the closing row: the other XMLs of the document stay as guardar left
        // them, which lets a test spoil a single one.
        const ColunaXml colunas[] = {{coluna, &b, nullptr, true}, {nullptr, nullptr, nullptr, false}};
        EXPECT_TRUE(DocumentoEletronico::salvarXml(xml_db(), d.value(), colunas, error)) << describe(error);
    }

    static srv::resultado_recuperar_xml recuperar(const std::string& chave, stack& s,
                                                  const std::string& cnpj = cnpj_empresa) {
        srv::recuperar_xml_entrada e;
        e.chave = chave;
        e.cnpj = companies::cnpj_de(cnpj);
        return srv::recuperar_xml(e, s);
    }

    // Error records of the service, in order.
    static std::vector<std::string> erros() {
        return textos("tovra.servico.recuperarxml", lumo::log::v0::level::error);
    }

    // A digest of every stored row: what a call must leave as it found.
    std::string estado() {
        // CONCAT_WS skips NULL values, so a row with empty columns still counts, and the ORDER BY
        // keeps the digest from changing with the order of the rows. Each XML row is hashed to 32
        // characters before the rows are joined, because MySQL cuts the result of GROUP_CONCAT at
        // a set length and whole XMLs would soon reach it.
        return scalar(main_db(),
                      "SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', id, idempresa, situacao, chave, data_emissao, "
                      "data_autorizacao, protocolo_autorizacao, numero_recibo, motivo, data_cancelamento, "
                      "protocolo_cancelamento, data_autorizacao_carta_correcao, protocolo_carta_correcao) "
                      "ORDER BY id)) FROM documento_eletronico")
                   .toStdString() +
               scalar(xml_db(),
                      "SELECT MD5(GROUP_CONCAT(MD5(CONCAT_WS('|', chave, xml_envio_autorizacao, "
                      "xml_resposta_autorizacao, xml_envio_cancelamento, xml_resposta_cancelamento, "
                      "xml_envio_cartacorrecao, xml_resposta_cartacorrecao)) ORDER BY chave)) FROM doce_xml")
                   .toStdString();
    }

    // An internal error's reply shows its codigo_erro_interno: exactly one
    // record of the service holds it, with the key and the step that failed
    // (the item's debug message, as the record's text or an argument).
    static void registro_do_codigo(const stack& s, const std::string& chave) {
        // The code is created during the call, so the test cannot know it beforehand: it is read
        // from the reply and then looked for in the log, as someone handling a client's report
        // would do.
        const std::string codigo = argumento(s, "codigo_erro_interno");
        ASSERT_NE(codigo, "");
        const std::string passo = argumento(s, "debug_message");
        std::vector<lumo::log::v0::record> com_codigo;
        for (const auto& r : registros("tovra.servico.recuperarxml"))
            for (const auto& [nome, v] : r.arguments)
                if (v == codigo || v == "codigo_erro_interno: " + codigo) {
                    // The break makes a record count once even if two of its arguments hold the
                    // code, so the size below is a number of records.
                    com_codigo.push_back(r);
                    break;
                }
        ASSERT_EQ(com_codigo.size(), 1u) << codigo;
        const auto& r = com_codigo.front();
        EXPECT_EQ(valor(r, "chave"), chave);
        // The step may be the text of the record itself or one of its arguments, and either is
        // accepted.
        bool tem_passo = r.text == passo;
        for (const auto& [nome, v] : r.arguments) tem_passo = tem_passo || v == "debug_message: " + passo;
        EXPECT_TRUE(tem_passo) << passo;
    }

    // Empty until SetUp has registered the company; guardar reads it for each document.
    lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> empresa_;
    bytes envio_;  // the request XML of the last document stored
};

TEST_F(RecuperarXmlTest, DevolveOQueCadaSituacaoGuarda) {
    const Xmls so_envio{true, false};
    const Xmls cancelado{true, true, true, true};
    const Xmls com_carta{true, true, false, false, true, true};
    // A letter that was sent but has no stored answer: the call must still succeed and simply
    // return no letter.
    const Xmls carta_sem_resposta{true, true, false, false, true, false};
    const struct {
        situacao_documento situacao;
        Xmls xmls;
        // Also names the schema that the result is validated against when a distribution XML is
        // expected.
        const char* autorizacao;  // "" = the stored request byte for byte
        bool cancelamento, carta;
    } casos[] = {
        {situacao_documento::autorizado, {}, "procNFe_v4.00.xsd", false, false},
        {situacao_documento::denegado, {}, "procNFe_v4.00.xsd", false, false},
        {situacao_documento::cancelado, cancelado, "procNFe_v4.00.xsd", true, false},
        {situacao_documento::autorizado, com_carta, "procNFe_v4.00.xsd", false, true},
        {situacao_documento::autorizado, carta_sem_resposta, "procNFe_v4.00.xsd", false, false},
        {situacao_documento::registrado, so_envio, "", false, false},
        {situacao_documento::enviado, so_envio, "", false, false},
        {situacao_documento::recebido, so_envio, "", false, false},
        {situacao_documento::rejeitado, {}, "", false, false},
        {situacao_documento::pendente, so_envio, "", false, false},
        {situacao_documento::rejeitado, com_carta, "", false, true},
    };
    // Raised before each use, so the eleven cases get the numbers 11 to 21 and each has a key of
    // its own.
    std::uint32_t numero = 10;
    for (const auto& c : casos) {
        const std::string chave = guardar(++numero, c.situacao, c.xmls);
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.situacao)) + " " + chave);
        // Taken after the document is stored, so any difference at the end of the round comes from
        // the call.
        const std::string antes = estado();
        stack s;
        const auto r = recuperar(chave, s);
        ASSERT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        EXPECT_EQ(r.situacao, static_cast<std::uint32_t>(c.situacao));
        // Authorized, denied and cancelled documents come back as request and answer joined in
        // nfeProc. In the other situations the request returns alone, even for a rejected document
        // that does have an answer stored.
        if (*c.autorizacao) {
            EXPECT_EQ(texto(r.xml_autorizacao).rfind("<nfeProc", 0), 0u) << texto(r.xml_autorizacao);
            EXPECT_EQ(amostras::validar(texto(r.xml_autorizacao), c.autorizacao), "");
        } else {
            // Holds because envio_ still belongs to the document of this round; the comparison has
            // to come before the next guardar.
            EXPECT_EQ(r.xml_autorizacao, envio_);
        }
        // Works in both directions: the XML must be there when expected and absent when not.
        EXPECT_EQ(r.xml_cancelamento.empty(), !c.cancelamento);
        if (c.cancelamento) {
            EXPECT_EQ(amostras::validar(texto(r.xml_cancelamento), "procEventoCancNFe_v1.00.xsd"), "")
                << texto(r.xml_cancelamento);
        }
        EXPECT_EQ(r.xml_carta_correcao.empty(), !c.carta);
        if (c.carta) {
            EXPECT_EQ(amostras::validar(texto(r.xml_carta_correcao), "procCCeNFe_v1.00.xsd"), "")
                << texto(r.xml_carta_correcao);
        }
        EXPECT_EQ(estado(), antes);
    }
    // A letter without an answer is a normal state, so it must not leave an error record either.
    EXPECT_TRUE(erros().empty());
}

TEST_F(RecuperarXmlTest, PedidoGuardadoVoltaByteAByte) {
    // Single quotes, CRLF and a declaration: a reparse would change them all.
    const std::string chave = guardar(30, situacao_documento::rejeitado, {true, false});
    const std::string guardado = "<?xml version='1.0' encoding='UTF-8'?>\r\n<NFe xmlns='" + std::string(ns) +
                                 "'>\r\n  <infNFe versao='4.00' Id='NFe" + chave + "'/>\r\n</NFe>\r\n";
    // What is stored here is neither signed nor complete, and it replaces the request from
    // guardar. It can come back only because the service does not interpret the request of a
    // rejected document.
    gravar_coluna(chave, "xml_envio_autorizacao", guardado);
    stack s;
    const auto r = recuperar(chave, s);
    ASSERT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    EXPECT_EQ(texto(r.xml_autorizacao), guardado);
}

TEST_F(RecuperarXmlTest, DocumentoDeOutraEmpresaEAtendido) {
    const std::string chave = guardar(31, situacao_documento::autorizado);
    // The second company is registered but owns no documents. The key belongs to the first one, so
    // the success shows that the caller has to be registered, not to be the issuer.
    cadastrar("11444777000161");
    stack s;
    const auto r = recuperar(chave, s, "11444777000161");
    ASSERT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    // The number of the situation autorizado, in which the document was stored, written out
    // because clients receive it as a plain number.
    EXPECT_EQ(r.situacao, 8u);
    EXPECT_FALSE(r.xml_autorizacao.empty());
}

TEST_F(RecuperarXmlTest, FalhasDevolvemASaidaVazia) {
    // Each document below lacks or spoils just the part that its case is about. This one is
    // authorized but has no answer, so its request cannot be joined with anything.
    const std::string autorizado = guardar(40, situacao_documento::autorizado, {true, false});
    // The cancellation is complete and the authorization answer is what is missing, so a good
    // event must not be returned without its authorization.
    const std::string cancelado_sem_resposta = guardar(41, situacao_documento::cancelado, {true, false, true, true});
    const std::string cancelado_sem_evento = guardar(42, situacao_documento::cancelado, {true, true, true, false});
    const std::string rejeitado_sem_envio = guardar(43, situacao_documento::rejeitado, {false, false});
    const std::string carta_ilegivel = guardar(44, situacao_documento::autorizado,
                                               {true, true, false, false, true, true});
    // Well-formed XML with nothing inside: it passes the parser and fails only when the answer is
    // loaded, a later step than the text that is not XML further down.
    gravar_coluna(carta_ilegivel, "xml_resposta_cartacorrecao", "<retEvento xmlns=\"" + std::string(ns) + "\"/>");
    const std::string evento_desconhecido = guardar(45, situacao_documento::cancelado, {true, true, true, true});
    // Changes the type in the request only. The stored answer still says 110111, so the failure
    // has to come from the type found in the event that was sent.
    exec(xml_db(), QString("UPDATE doce_xml SET xml_envio_cancelamento = REPLACE(xml_envio_cancelamento, "
                           "'<tpEvento>110111</tpEvento>', '<tpEvento>210200</tpEvento>') WHERE chave = '%1'")
                       .arg(QString::fromStdString(evento_desconhecido)));
    // A denied document, because its request has to be parsed to build the distribution XML; for a
    // rejected one the same text would be returned as it is.
    const std::string envio_nao_xml = guardar(46, situacao_documento::denegado);
    gravar_coluna(envio_nao_xml, "xml_envio_autorizacao", "isto não é XML");
    // The document is signed but never stored, which gives a valid key that no row has.
    const std::string sem_linha = amostras::documento_assinado(erfb::modelo::nfe, 47).get_chave_acesso().to_string();

    const struct {
        const char* nome;
        std::string chave, cnpj;
        // Compared as a whole, so an extra item fails the case as much as a missing one.
        std::vector<std::string> itens;  // newest first
        const char* operacao;            // debug_operation of the newest item; "" = none
        std::string registro;            // the service's error record; "" = none
    } casos[] = {
        {"empresa sem cadastro",
         autorizado,
         "11444777000161",
         {"tovra-app-servico-geral:1"},
         "",
         "A empresa 11444777000161 não está cadastrada no servidor"},
        {"chave desconhecida",
         sem_linha,
         cnpj_empresa,
         {"tovra-app-servico-geral:6"},
         "",
         "O documento " + sem_linha + " não existe no servidor"},
        {"chave que não é chave",
         "'; DROP TABLE doce_xml; --",
         cnpj_empresa,
         {"tovra-app-servico-geral:6"},
         "",
         "O documento '; DROP TABLE doce_xml; -- não existe no servidor"},
        {"autorizado sem resposta",
         autorizado,
         cnpj_empresa,
         {geral},
         "Montar XML de distribuição",
         "Falha ao construir XML de distribuição da autorização da nota " + autorizado},
        {"cancelado sem resposta da autorização",
         cancelado_sem_resposta,
         cnpj_empresa,
         {geral},
         "Montar XML de distribuição",
         "Falha ao construir XML de distribuição da autorização da nota " + cancelado_sem_resposta},
        {"cancelado sem resposta do evento",
         cancelado_sem_evento,
         cnpj_empresa,
         {geral},
         "Montar XML de distribuição",
         "Falha ao construir XML de distribuição do evento da nota " + cancelado_sem_evento},
        {"rejeitado sem pedido",
         rejeitado_sem_envio,
         cnpj_empresa,
         {geral},
         "Recuperar XML",
         "O documento " + rejeitado_sem_envio + " não possui o XML de envio de autorização"},
        {"resposta da carta ilegível",
         carta_ilegivel,
         cnpj_empresa,
         {geral},
         "Load Resposta",
         "Falha ao construir XML de distribuição da carta correção da nota " + carta_ilegivel},
        {"evento de tipo desconhecido",
         evento_desconhecido,
         cnpj_empresa,
         {geral},
         "Load Resposta",
         "Falha ao construir XML de distribuição do evento da nota " + evento_desconhecido},
        {"pedido que não é XML",
         envio_nao_xml,
         cnpj_empresa,
         {geral, "lumo-xml:1"},
         "Load XML",
         "Falha ao construir XML de distribuição da autorização da nota " + envio_nao_xml},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The records outlive a call, so without this the errors of earlier cases would be counted
        // in this one.
        lumo::log::v0::clear_memory_records();
        const std::string antes = estado();
        stack s;
        const auto r = recuperar(c.chave, s, c.cnpj);
        EXPECT_EQ(itens(s), c.itens) << amostras::descrever(s);
        EXPECT_EQ(argumento(s, "debug_operation"), c.operacao);
        // All the outputs must be empty, even where the failure came late: with the unreadable
        // letter, the authorization could already be built by then but is not handed over.
        EXPECT_TRUE(r.xml_autorizacao.empty());
        EXPECT_TRUE(r.xml_cancelamento.empty());
        EXPECT_TRUE(r.xml_carta_correcao.empty());
        // Zero also when the document was found and its situation read, so a client cannot take a
        // failed call for a partial result.
        EXPECT_EQ(r.situacao, 0u);
        const auto registros = erros();
        if (c.registro.empty()) {
            EXPECT_TRUE(registros.empty()) << registros.front();
        } else {
            EXPECT_EQ(registros, std::vector<std::string>{c.registro});
        }
        // Only internal errors name an operation and carry a code to search for; the refusals for
        // an unknown company or document have neither.
        if (*c.operacao) registro_do_codigo(s, c.chave);
        EXPECT_EQ(estado(), antes);
    }
}

TEST_F(RecuperarXmlTest, FalhasDoBanco) {
    const std::string chave = guardar(50, situacao_documento::autorizado);
    const struct {
        // A reference, so a case can point at either of the fixture's databases without copying a
        // connection.
        TOVRA::Sql::Database& db;
        const char* tabela;
        std::string registro;
    } casos[] = {
        {main_db(), "empresa", "Falha ao carregar dados da empresa 11222333000181"},
        {main_db(), "documento_eletronico", "Falha ao obter dados do documento " + chave},
        {xml_db(), "doce_xml", "Falha ao obter XMLs da nota " + chave},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.tabela);
        lumo::log::v0::clear_memory_records();
        stack s;
        srv::resultado_recuperar_xml r;
        {
            // The table is away only during the call and is back at the end of the block, before
            // the next case runs. Each case fails at a different read: the company, the document
            // and then its XMLs.
            TabelaAusente sem(c.db, c.tabela);
            r = recuperar(chave, s);
        }
        EXPECT_EQ(itens(s), std::vector<std::string>{geral}) << amostras::descrever(s);
        EXPECT_TRUE(r.xml_autorizacao.empty());
        EXPECT_EQ(r.situacao, 0u);
        // The text tells which read failed, while the client gets the same item in all three
        // cases.
        EXPECT_EQ(erros(), std::vector<std::string>{c.registro});
    }
    stack s;
    // The same key works once the tables are back, so the failures above came from the missing
    // tables and left nothing behind that stops later calls.
    recuperar(chave, s);
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
}

}  // namespace
}  // namespace tovra::test::servico
