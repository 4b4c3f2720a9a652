// The distribution XML of an event pairs the signed event with the
// authority's answer to it: an answer of another key or another event type
// is refused, so that no procEventoNFe says a cancellation was registered
// when the answer was for a correction letter.
#include <gtest/gtest.h>

#include "amostras.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;

// The answer is written by hand, with status 135 and sequence 1 in each case, so that only the key
// and the type vary. An empty tipo leaves the tpEvento element out altogether instead of writing
// it empty.
std::string ret_evento(const std::string& chave, const std::string& tipo) {
    return "<retEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><infEvento><tpAmb>2</tpAmb>"
           "<verAplic>SVRS</verAplic><cOrgao>35</cOrgao><cStat>135</cStat><xMotivo>Evento registrado</xMotivo>"
           "<chNFe>" +
           chave + "</chNFe>" + (tipo.empty() ? "" : "<tpEvento>" + tipo + "</tpEvento>") +
           "<nSeqEvento>1</nSeqEvento><dhRegEvento>2026-12-12T10:05:00-03:00</dhRegEvento>"
           "<nProt>135260000000002</nProt></infEvento></retEvento>";
}

TEST(distribuicao, evento_so_com_a_resposta_do_mesmo_tipo_e_chave) {
    core::result::stack s;
    const auto nota = amostras::documento_assinado(erfb::modelo::nfe, 3001);
    const std::string chave = nota.get_chave_acesso().to_string();
    const std::string outra = amostras::documento_assinado(erfb::modelo::nfe, 3002).get_chave_acesso().to_string();
    const auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ull,
                                                              s);
    // The offset is in seconds: -3 * 3600 is -10800, that is UTC-03:00.
    auto ev = sd::requisicao::evento::from_data(
        canc, nota.get_chave_acesso(), erfb::ambiente::homologacao,
        core::datetime(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600), s);
    ev.assinar(amostras::certificado(), s);
    ASSERT_TRUE(s.has_succedded()) << amostras::descrever(s);

    const struct {
        const char* nome;
        std::string resposta;
        bool aceita;
    } casos[] = {
        {"a do cancelamento", ret_evento(chave, "110111"), true},
        {"sem tpEvento (o tipo enviado)", ret_evento(chave, ""), true},
        {"de carta de correção", ret_evento(chave, "110110"), false},
        {"de cancelamento por substituição", ret_evento(chave, "110112"), false},
        {"de outra chave", ret_evento(outra, "110111"), false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        core::result::stack st;
        const auto doc = lumo::xml::v0::document::load(core::byte_array(c.resposta), st);
        // The second argument is the type of the event that was sent, 110111. Reading by it
        // succeeds in all five cases, even when the answer's own tpEvento is 110110, so the
        // refusal has to come from distribuicao::evento::from_data.
        const auto resposta = sd::resposta::ler_evento(*doc.get_root_element(), "110111", st);
        ASSERT_TRUE(st.has_succedded()) << amostras::descrever(st);
        // ev is signed once, above, and shared by the cases; st is new in each turn, so a refusal
        // does not carry over to the next case.
        const auto proc = sd::distribuicao::evento::from_data(ev, resposta, st);
        EXPECT_EQ(st.has_succedded(), c.aceita) << amostras::descrever(st);
        // from_data returns an object on refusal as well. Its XML must hold no retEvento then, so
        // that a caller who forgets the stack does not store a mismatched pair.
        EXPECT_EQ(proc.get_xml().find_child("retEvento").has_value(), c.aceita);
    }
}

}  // namespace
