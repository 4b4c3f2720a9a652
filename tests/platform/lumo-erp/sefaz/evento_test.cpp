// Cancellation, correction letter, EPEC and voiding against the simulated
// tax authority, and the distribution documents built from their answers.
#include <gtest/gtest.h>

#include <lumo/erp/v0/erfb/nfe/servico.h>

#include "amostras.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
namespace servico = erfb::nfe::servico;

// A fixed moment instead of the clock, so that an event built twice from the same data is the same
// event. The offset is in seconds.
const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);

// An authorized NF-e (number n) and its protocol number.
std::pair<sd::requisicao::documento_fiscal, std::uint64_t> autorizada(std::uint32_t n,
                                                                      erfb::modelo modelo = erfb::modelo::nfe) {
    auto d = amostras::documento_assinado(modelo, n);
    sd::requisicao::lote_autorizacao lote;
    core::result::stack stack;
    lote.append_documento_fiscal(d, stack);
    auto r = amostras::cliente<servico::autorizacao>().executar(lote, stack);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has to return one. The function goes on after a failure, so callers that need
    // the protocol have to check it.
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // 0 stands for no protocol, whether the answer has no entry or the entry has no number.
    // cancelamento::from_data refuses 0, so the cancellation tests stop on it first.
    std::uint64_t prot = r.get_protocolos().empty() ? 0 : r.get_protocolos()[0].get_numero_protocolo().value_or(0);
    return {d, prot};
}

// The batch text of one signed event, as the client sends it.
std::string lote_texto(const sd::requisicao::evento& e) {
    // The event must be signed already. The tests call this after enviar, which signs in place, or
    // after assinar, so that the schema check covers the signature too.
    sd::requisicao::lote_evento lote;
    lote.set_id(1);
    lote.append(e);
    return lote.to_xml_string();
}

// Signs the event in place and sends it alone.
sd::resposta::lote_evento enviar(sd::requisicao::evento& e, core::result::stack& stack) {
    // This has to work on an event that is signed already: the cancellation test signs for its own
    // schema check and then comes here, and its distribution document must still be valid.
    e.assinar(amostras::certificado(), stack);
    sd::requisicao::lote_evento lote;
    lote.append(e);
    auto cliente = amostras::cliente<servico::evento>();
    cliente.set_versao(erfb::nfe::versao::v4_00);
    // Neither the model nor the address is named here. The normal server is passed for each event,
    // and the service has to follow from the event itself, as the NFC-e test checks by the path.
    return cliente.executar(lote, erfb::nfe::servidor_emissao::normal, stack);
}

TEST(evento, cancelamento_registrado_consultado_e_duplicado) {
    amostras::simulador();
    // Each test that authorizes notes takes numbers that no other test here uses, because the
    // simulator remembers the events of a note and answers the same one with 573 the second time.
    auto [d, protocolo] = autorizada(2001);
    ASSERT_NE(protocolo, 0u);
    core::result::stack stack;
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", protocolo, stack);
    auto ev = sd::requisicao::evento::from_data(canc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ev.assinar(amostras::certificado(), stack);
    // The batch is written by hand around the event, so this check does not depend on
    // lote_evento::to_xml_string.
    EXPECT_EQ(amostras::validar("<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><idLote>1</idLote>" +
                                    amostras::texto(ev.get_xml()) + "</envEvento>",
                                "envEventoCancNFe_v1.00.xsd"),
              "");
    auto r = enviar(ev, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // There are two levels of status: 128 is for the batch as a whole, and 135 below is for the
    // one event in it. An accepted batch does not say that the event was registered, so both are
    // checked.
    EXPECT_EQ(r.get_codigo_status(), 128u);
    ASSERT_EQ(r.get_eventos().size(), 1u);
    // In the answer's variant the cancellation is alternative 0, the correction letter 1 and EPEC
    // 2. The request's variant counts differently: there the cancellation is 1, as checked further
    // down.
    ASSERT_EQ(r.get_eventos()[0].index(), 0u);
    // This refers into r, so it must not be used any more once r takes the next answer at the end
    // of the test.
    const auto& resp = std::get<sd::resposta::cancelamento>(r.get_eventos()[0]);
    EXPECT_EQ(resp.get_codigo_status(), 135u) << resp.get_motivo();
    EXPECT_TRUE(resp.get_numero_protocolo().has_value());
    EXPECT_FALSE(resp.get_data_registro_evento().is_empty());
    EXPECT_EQ(resp.get_chave_acesso().value_or(erfb::chave_acesso()), d.get_chave_acesso());
    // 0 is the group of an accepted request: here for status 135, in the voiding tests for 102.
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(resp), 0);

    // ev is the event as enviar signed it, so the distribution document holds the signature that
    // was sent.
    auto dist = sd::distribuicao::evento::from_data(ev, r.get_eventos()[0], stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(amostras::validar(amostras::texto(dist.get_xml()), "procEventoCancNFe_v1.00.xsd"), "");

    // The query now shows the cancellation with its event.
    auto c = amostras::cliente<servico::consulta>().executar(
        sd::requisicao::consulta::from_data(d.get_chave_acesso(), erfb::nfe::versao::v4_00, erfb::ambiente::homologacao),
        stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // The status of the query is now that of the note, 101 for cancelled, while the note's own
    // protocol is still given.
    EXPECT_EQ(c.get_codigo_status(), 101u);
    ASSERT_TRUE(c.get_protocolo_nfe().has_value());
    ASSERT_EQ(c.get_eventos().size(), 1u);
    // An event in the query holds the request and the answer as a pair. Each is read by its own
    // call, and a failure of either goes to the stack.
    auto req = c.get_eventos()[0].get_requisicao(stack);
    auto ret = c.get_eventos()[0].get_resposta(stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ASSERT_EQ(req.get_informacoes_evento().index(), 1u);
    EXPECT_EQ(std::get<sd::requisicao::cancelamento>(req.get_informacoes_evento()).get_justificativa(),
              "Cancelamento por erro de digitacao");
    EXPECT_EQ(ret.index(), 0u);

    // Cancelling again: duplicate event.
    auto de_novo = sd::requisicao::evento::from_data(canc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, stack);
    r = enviar(de_novo, stack);
    ASSERT_EQ(r.get_eventos().size(), 1u);
    EXPECT_EQ(std::get<sd::resposta::cancelamento>(r.get_eventos()[0]).get_codigo_status(), 573u);
}

// The cancellation by substitution exists for the NFC-e: it goes to the
// NFC-e event service.
TEST(evento, cancelamento_por_substituicao) {
    auto& sefaz = amostras::simulador();
    auto [d, protocolo] = autorizada(2002, erfb::modelo::nfce);
    // The substitute is authorized like the first note; only its key is needed below.
    auto [substituta, p2] = autorizada(2003, erfb::modelo::nfce);
    ASSERT_NE(protocolo, 0u);
    core::result::stack stack;
    // This overload also takes the state code, 35 for SP, the version text and the key of the
    // substitute. The version has 13 characters and so stays whole, within the 20 bytes that are
    // kept.
    auto canc = sd::requisicao::cancelamento::from_data("Substituida pela nota seguinte", protocolo, 35, "2.5.18, 0.5.0",
                                                        substituta.get_chave_acesso(), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // The kind follows from the overload used; the caller does not pass it.
    EXPECT_EQ(canc.get_tipo_cancelamento(), 1);
    auto ev = sd::requisicao::evento::from_data(canc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, stack);
    auto r = enviar(ev, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(amostras::validar(lote_texto(ev), "envEventoCancSubst_v1.00.xsd"), "");
    // Nothing passed to enviar names this path, so it has to be derived from the event, whose key
    // is that of an NFC-e.
    EXPECT_NE(sefaz.requests().find("\"caminho\": \"/nfce/NFeRecepcaoEvento4\""), std::string::npos);
    ASSERT_EQ(r.get_eventos().size(), 1u);
    // The answer to a substitution has the same type as the answer to a plain cancellation, so the
    // same alternative is read here.
    EXPECT_EQ(std::get<sd::resposta::cancelamento>(r.get_eventos()[0]).get_codigo_status(), 135u)
        << std::get<sd::resposta::cancelamento>(r.get_eventos()[0]).get_motivo();
    // Read back from the signed XML, the event must still have the key of the substitute, which a
    // plain cancellation does not carry.
    auto lido = sd::requisicao::evento::from_xml(ev.get_xml(), stack);
    ASSERT_TRUE(stack.has_succedded());
    const auto& info = std::get<sd::requisicao::cancelamento>(lido.get_informacoes_evento());
    EXPECT_EQ(info.get_chave_acesso_substituta().value_or(erfb::chave_acesso()), substituta.get_chave_acesso());
}

TEST(evento, carta_correcao_com_sequencia) {
    amostras::simulador();
    auto [d, protocolo] = autorizada(2004);
    core::result::stack stack;
    auto cc = sd::requisicao::carta_correcao::from_data("Endereco de entrega: Rua B, 200", stack);
    // The 1 before the stack is the sequence of the letter. The calls for a cancellation and for
    // EPEC leave it out.
    auto ev = sd::requisicao::evento::from_data(cc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, 1, stack);
    auto r = enviar(ev, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(amostras::validar(lote_texto(ev), "envCCe_v1.00.xsd"), "");
    ASSERT_EQ(r.get_eventos().size(), 1u);
    ASSERT_EQ(r.get_eventos()[0].index(), 1u);
    const auto& resp = std::get<sd::resposta::carta_correcao>(r.get_eventos()[0]);
    EXPECT_EQ(resp.get_codigo_status(), 135u) << resp.get_motivo();
    auto dist = sd::distribuicao::evento::from_data(ev, r.get_eventos()[0], stack);
    EXPECT_EQ(amostras::validar(amostras::texto(dist.get_xml()), "procCCeNFe_v1.00.xsd"), "");

    // A note may have several letters. The same text with sequence 2 is a new event and is
    // registered with 135; sequence 2 sent once more is a duplicate, 573. What counts is the
    // sequence, not the text.
    auto segunda = sd::requisicao::evento::from_data(cc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, 2, stack);
    r = enviar(segunda, stack);
    EXPECT_EQ(std::get<sd::resposta::carta_correcao>(r.get_eventos()[0]).get_codigo_status(), 135u);
    auto repetida = sd::requisicao::evento::from_data(cc, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, 2, stack);
    r = enviar(repetida, stack);
    EXPECT_EQ(std::get<sd::resposta::carta_correcao>(r.get_eventos()[0]).get_codigo_status(), 573u);
}

TEST(evento, epec_vai_ao_ambiente_nacional) {
    auto& sefaz = amostras::simulador();
    auto nota = amostras::nota(erfb::modelo::nfe, 2005);
    // The emission type has to be set before the document is built, because it is one of the
    // fields that make up the access key.
    nota.ide.tipo_emissao = erfb::tipo_emissao::contingencia_epec;
    nota.ide.data_contingencia = nota.ide.data_emissao;
    nota.ide.justificativa_contingencia = "Falha de comunicacao com a SEFAZ autorizadora";
    core::result::stack stack;
    auto d = sd::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    // EPEC is made from the document while it is unsigned and not yet sent: the event gives notice
    // of a note that reaches its own authority later.
    auto epec = sd::requisicao::epec_nfe::from_documento_fiscal(d, "tovra 2.5.18", stack);
    auto ev = sd::requisicao::evento::from_data(epec, d.get_chave_acesso(), erfb::ambiente::homologacao, agora, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // 91 is the code of the national environment, where an event handled by the state of SP would
    // carry 35.
    EXPECT_EQ(ev.get_codigo_orgao(), 91);
    auto r = enviar(ev, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack) << sefaz.requests();
    EXPECT_EQ(amostras::validar(lote_texto(ev), "envEPEC_v1.00.xsd"), "");
    ASSERT_EQ(r.get_eventos().size(), 1u) << r.get_codigo_status() << " " << r.get_motivo();
    ASSERT_EQ(r.get_eventos()[0].index(), 2u);
    // 136 and not 135: the event is registered but not tied to a note, since the authority does
    // not have the note yet.
    EXPECT_EQ(std::get<sd::resposta::epec_nfe>(r.get_eventos()[0]).get_codigo_status(), 136u);
}

TEST(evento, dados_invalidos_recusados_antes_do_envio) {
    // Each call has a stack of its own, so that one refusal cannot stand in for another.
    core::result::stack s1, s2, s3, s4, s5;
    sd::requisicao::cancelamento::from_data("curta", 135260000000001ULL, s1);
    // 0 is what autorizada gives when there is no protocol, so a note that was not authorized
    // cannot be cancelled by mistake.
    sd::requisicao::cancelamento::from_data("Justificativa suficientemente longa", 0, s2);
    sd::requisicao::carta_correcao::from_data("pouco texto", s3);
    auto cc = sd::requisicao::carta_correcao::from_data("Correcao com texto suficiente", s4);
    auto chave = amostras::nota(erfb::modelo::nfe, 1).get_chave_44_digitos();
    erfb::chave_acesso c;
    core::make_value(c, chave);
    // s4 shows that the letter is good and the key comes from a valid note, so the sequence 21 is
    // what is refused.
    sd::requisicao::evento::from_data(cc, c, erfb::ambiente::homologacao, agora, 21, s5);
    for (auto* s : {&s1, &s2, &s3, &s5}) EXPECT_TRUE(s->has_failed());
    EXPECT_TRUE(s4.has_succedded());

    // A version text longer than verAplic takes is cut at 20 bytes, never
    // inside a character: the event still makes a valid document.
    core::result::stack s6;
    // 19 letters, two characters of two bytes each and an o make 24 bytes. A cut at byte 20 would
    // split the first two-byte character, so it is dropped whole and 19 bytes are left.
    auto subst = sd::requisicao::cancelamento::from_data("Substituida pela nota seguinte", 135260000000001ULL, 35,
                                                         std::string(19, 'v') + "\xc3\xa7\xc3\xa3o", c, s6);
    EXPECT_EQ(subst.get_versao_aplicativo(), std::string(19, 'v'));
    auto ev = sd::requisicao::evento::from_data(subst, c, erfb::ambiente::homologacao, agora, s6);
    ev.assinar(amostras::certificado(), s6);
    ASSERT_TRUE(s6.has_succedded()) << amostras::descrever(s6);
    EXPECT_EQ(amostras::validar(lote_texto(ev), "envEventoCancSubst_v1.00.xsd"), "");
}

TEST(inutilizacao, homologada_repetida_e_distribuicao) {
    amostras::simulador();
    core::result::stack stack;
    // The numbers are year 26, series 1, first 10, last 20 and the CNPJ. They are plain integers
    // side by side, so swapped arguments would compile without an error.
    auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                       "Numeracao pulada por falha do sistema", estado::SP,
                                                       erfb::modelo::nfce, 26, 1, 10, 20, 11222333000181ULL, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    req.assinar(amostras::certificado(), stack);
    EXPECT_EQ(amostras::validar(amostras::texto(req.get_xml()), "inutNFe_v4.00.xsd"), "");
    auto cliente = amostras::cliente<servico::inutilizacao>();
    auto r = cliente.executar(req, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 102u) << r.get_motivo();
    // An ASSERT, because the protocol is dereferenced further down.
    ASSERT_TRUE(r.get_protocolo().has_value());
    EXPECT_EQ(r.get_numero_inicial().value_or(0), 10u);
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(r), 0);
    auto dist = sd::distribuicao::inutilizacao::from_data(req, r, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(amostras::validar(amostras::texto(dist.get_xml()), "procInutNFe_v4.00.xsd"), "");

    auto repetida = cliente.executar(req, stack);
    // 563 says that the range is voided already. The first protocol comes only inside the text, as
    // [nProt:...], and get_protocolo stays empty, so a caller who needs the number has to take it
    // from the text.
    EXPECT_EQ(repetida.get_codigo_status(), 563u);
    EXPECT_NE(repetida.get_motivo().find("[nProt:" + std::to_string(*r.get_protocolo()) + "]"), std::string::npos)
        << repetida.get_motivo();
    EXPECT_FALSE(repetida.get_protocolo().has_value());
}

TEST(inutilizacao, resposta_sem_status_legivel_tem_status_zero) {
    auto& sefaz = amostras::simulador();
    // The simulator answers this service with the given body. The raw string holds JSON, so the
    // backslashes before the quotes are meant for the JSON parser and not for C++.
    sefaz.script("NFeInutilizacao4",
                 R"({"corpo": "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg><retInutNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><infInut><cStat>abc</cStat></infInut></retInutNFe></nfeResultMsg></soap:Body></soap:Envelope>"})");
    core::result::stack stack;
    // First and last number are both 1: a range of a single number is valid.
    auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                       "Numeracao pulada por falha do sistema", estado::SP,
                                                       erfb::modelo::nfe, 26, 2, 1, 1, 11222333000181ULL, stack);
    req.assinar(amostras::certificado(), stack);
    auto r = amostras::cliente<servico::inutilizacao>().executar(req, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // The answer arrived and could be parsed, so the stack shows no failure although cStat holds
    // letters. A caller has to look at the status too: 0 means that none could be read, not that
    // the range was voided.
    EXPECT_EQ(r.get_codigo_status(), 0u);
}

// The answer the daemon rebuilds for a range the authority already voided
// (241/563) is read like the authority's own: SOAP 1.1 namespaces declared
// on the root, the state as its abbreviation, no environment.
TEST(inutilizacao, resposta_reconstruida_pelo_daemon_lida) {
    const std::string xml =
        "<retInutNFe xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
        "versao=\"4.00\"><infInut><verAplic>SP_NFE_PL_009_V4</verAplic><cStat>102</cStat>"
        "<xMotivo>Inutilizacao de numero homologado</xMotivo><ano>26</ano><cUF>RJ</cUF><CNPJ>11222333000181</CNPJ>"
        "<mod>65</mod><serie>1</serie><nNFIni>10</nNFIni><nNFFin>20</nNFFin>"
        "<dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>333260000000001</nProt></infInut></retInutNFe>";
    core::result::stack stack;
    auto r = sd::resposta::inutilizacao::from_xml(lumo::xml::v0::document::load(core::byte_array(xml), stack), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(r.get_codigo_status(), 102u);
    // 15 digits do not fit in 32 bits, so the protocol is compared as a 64-bit number.
    EXPECT_EQ(r.get_protocolo().value_or(0), 333260000000001ULL);
    EXPECT_EQ(r.get_estado(), estado::RJ);
    // The fallback is the other model on purpose, so a mod that was not read fails the comparison.
    // The zeros in the lines around it do the same for the numbers.
    EXPECT_EQ(r.get_modelo().value_or(erfb::modelo::nfe), erfb::modelo::nfce);
    EXPECT_EQ(r.get_numero_final().value_or(0), 20u);
    EXPECT_EQ(r.get_cnpj().value_or(0), 11222333000181ULL);
    EXPECT_EQ(r.get_data_recebimento().get_offset(), -10800);
    EXPECT_EQ(r.get_versao_aplicativo(), "SP_NFE_PL_009_V4");
    EXPECT_EQ(erfb::nfe::obter_grupo_status_resposta(r), 0);

    // The request names the same state, model, year, series, range and CNPJ as the answer, so that
    // the two belong together when they are paired.
    auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                       "Numeracao pulada por falha do sistema", estado::RJ,
                                                       erfb::modelo::nfce, 26, 1, 10, 20, 11222333000181ULL, stack);
    req.assinar(amostras::certificado(), stack);
    auto dist = sd::distribuicao::inutilizacao::from_data(req, r, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_NE(amostras::texto(dist.get_xml()).find("<nProt>333260000000001</nProt>"), std::string::npos);
}

// A void request read from XML keeps the ranges from_data keeps; a number
// beyond 32 bits is refused, never cut to a value that fits.
TEST(inutilizacao, requisicao_lida_fora_das_faixas_recusada) {
    // Puts the fields into a request and tells whether it was read without failure; loading and
    // reading share the stack. mod, serie and the numbers stand before CNPJ, unlike in the schema,
    // so reading goes by name and not by order.
    const auto ler = [](const std::string& campos) {
        const std::string xml =
            "<inutNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><infInut "
            "Id=\"ID35261122233300018155001000000010000000020\"><tpAmb>2</tpAmb>"
            "<xServ>INUTILIZAR</xServ>" +
            campos + "<CNPJ>11222333000181</CNPJ><xJust>Numeracao pulada por falha</xJust>" + "</infInut></inutNFe>";
        core::result::stack stack;
        sd::requisicao::inutilizacao::from_xml(lumo::xml::v0::document::load(core::byte_array(xml), stack), stack);
        return stack.has_succedded();
    };
    // Takes texts and not numbers, since some rows hold values that a 32-bit argument could not
    // carry.
    const auto campos = [](const char* cuf, const char* ano, const char* mod, const char* serie, const char* ini,
                           const char* fim) {
        return std::string("<cUF>") + cuf + "</cUF><ano>" + ano + "</ano><mod>" + mod + "</mod><serie>" + serie +
               "</serie><nNFIni>" + ini + "</nNFIni><nNFFin>" + fim + "</nNFFin>";
    };
    // The control: with good values the same frame is accepted.
    EXPECT_TRUE(ler(campos("35", "26", "55", "1", "10", "20")));
    // The oversized values would look good once cut: 4294967322 - 2^32 is 26, 4294967297 - 2^32 is
    // 1, and 65571 - 65536 is 35. 1000000000 does fit in 32 bits and is refused for its ten
    // digits, one more than a note number has.
    const struct {
        const char* nome;
        std::string campos;
    } casos[] = {
        {"year 100", campos("35", "100", "55", "1", "10", "20")},
        {"year 2^32 + 26", campos("35", "4294967322", "55", "1", "10", "20")},
        {"series 1000", campos("35", "26", "55", "1000", "10", "20")},
        {"series 2^32 + 1", campos("35", "26", "55", "4294967297", "10", "20")},
        {"first number 0", campos("35", "26", "55", "1", "0", "20")},
        {"first number 2^32 + 10", campos("35", "26", "55", "1", "4294967306", "4294967316")},
        {"last before first", campos("35", "26", "55", "1", "20", "10")},
        {"last number of ten digits", campos("35", "26", "55", "1", "10", "1000000000")},
        {"state 65571 (35 once cut to 16 bits)", campos("65571", "26", "55", "1", "10", "20")},
        {"model 2^32 + 55", campos("35", "26", "4294967351", "1", "10", "20")},
    };
    for (const auto& c : casos) EXPECT_FALSE(ler(c.campos)) << c.nome;
}

TEST(inutilizacao, faixa_invalida_recusada) {
    // Each row has one thing wrong: year 100, series 1000, first number 0, last number before the
    // first, and CNPJ 0. A new row should keep to this, or it no longer shows which limit refused
    // it.
    struct caso {
        std::uint32_t ano, serie, ini, fim;
        std::uint64_t cnpj;
    } casos[] = {{100, 1, 1, 2, 11222333000181ULL}, {26, 1000, 1, 2, 11222333000181ULL}, {26, 1, 0, 2, 11222333000181ULL},
                 {26, 1, 5, 4, 11222333000181ULL},   {26, 1, 1, 2, 0}};
    for (const auto& c : casos) {
        core::result::stack stack;
        // The limits of a request read from XML hold here as well, before anything is signed or
        // sent.
        sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                "Numeracao pulada por falha do sistema", estado::SP, erfb::modelo::nfe,
                                                c.ano, c.serie, c.ini, c.fim, c.cnpj, stack);
        EXPECT_TRUE(stack.has_failed()) << c.ano << " " << c.serie << " " << c.ini << " " << c.fim;
    }
}

}  // namespace
