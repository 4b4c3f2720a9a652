// Fuzz target of the tax authority's answers: the SOAP body as the clients
// unwrap it, every reader of the fiscal library, and the distribution XMLs
// built from what they read with requests signed here. A distribution XML
// must save, load again, read back the same answer and keep its request's
// signature valid; nothing may crash, leak or read out of bounds.
//
// With TOVRA_FUZZ_SEMENTES set to a folder, the target first writes there
// answers that fit its requests (run-fuzz.sh points it at the corpus).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include <lumo/erp/v0/erfb/nfe/sefaz_data.h>
#include <lumo/xml/v0/xml.h>

#include "comum.h"

namespace {

namespace lx = lumo::xml::v0;
namespace erfb = lumo::erp::v0::erfb;
namespace sd = erfb::nfe::sefaz_data;
namespace core = lumo::core::v0;
using core::result::stack;
using tovra::fuzz::falhou;

constexpr const char* ns = "http://www.portalfiscal.inf.br/nfe";

// The requests the answers are matched with, signed once.
struct Requisicoes {
    sd::requisicao::documento_fiscal nota;
    sd::requisicao::evento cancelamento;
    sd::requisicao::inutilizacao inutilizacao;
};

const Requisicoes& requisicoes() {
    static const Requisicoes r = [] {
        Requisicoes out;
        const char* caminho = std::getenv("TOVRA_FUZZ_NOTA");
        if (!caminho) falhou("TOVRA_FUZZ_NOTA não aponta uma NF-e");
        std::ifstream in(caminho, std::ios::binary);
        std::stringstream texto;
        texto << in.rdbuf();
        stack s;
        out.nota = sd::requisicao::documento_fiscal::from_xml(lx::document::load(core::byte_array(texto.str()), s), s);
        out.nota.assinar(tovra::fuzz::certificado(), s);
        const auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao",
                                                                  135260000000001ull, s);
        out.cancelamento = sd::requisicao::evento::from_data(
            canc, out.nota.get_chave_acesso(), erfb::ambiente::homologacao,
            core::datetime(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600), s);
        out.cancelamento.assinar(tovra::fuzz::certificado(), s);
        out.inutilizacao = sd::requisicao::inutilizacao::from_data(
            erfb::nfe::versao::v4_00, erfb::ambiente::homologacao, "Numeracao pulada por falha do sistema",
            lumo::erp::v0::estado::SP, erfb::modelo::nfe, 26, 1, 1, 10, 11222333000181ull, s);
        out.inutilizacao.assinar(tovra::fuzz::certificado(), s);
        if (s.has_failed()) falhou("as requisições de base não se montam");
        return out;
    }();
    return r;
}

lx::document documento_de(const lx::element& e) {
    stack s;
    lx::document d;
    d.append_node(e, s);
    return d;
}

// What the clients read: the element inside nfeResultMsg of a SOAP
// envelope, or the document as it came.
lx::document corpo(const lx::document& d) {
    const auto raiz = d.get_root_element();
    if (!raiz || raiz->get_local_name() != "Envelope") return d;
    const auto body = raiz->find_child("Body");
    const auto result = body ? body->find_child("nfeResultMsg") : core::optional<lx::element>();
    const auto filhos = result ? result->get_child_elements() : std::vector<lx::element>();
    return filhos.empty() ? lx::document() : documento_de(filhos.front());
}

lx::document recarregar(const std::string& texto) {
    stack s;
    lx::document d = lx::document::load(core::byte_array(texto), s);
    if (s.has_failed()) falhou("o XML de distribuição não se carrega de novo", texto);
    return d;
}

void nfe_proc(const sd::resposta::protocolo_nfe& protocolo) {
    stack s;
    const auto proc = sd::distribuicao::autorizacao::from_data(requisicoes().nota, protocolo, s);
    if (s.has_failed()) return;
    const std::string texto = tovra::fuzz::salvar(documento_de(proc.get_xml()));
    const auto raiz = recarregar(texto).get_root_element();
    const auto prot = raiz ? raiz->find_child("protNFe") : core::optional<lx::element>();
    if (!prot) falhou("nfeProc sem protNFe", texto);
    sd::distribuicao::autorizacao::from_xml(*raiz, *raiz, s);
    const auto relido = sd::resposta::protocolo_nfe::from_xml(*prot, s);
    if (s.has_failed()) falhou("o nfeProc não se lê de novo", texto);
    if (relido.get_codigo_status() != protocolo.get_codigo_status() ||
        relido.get_numero_protocolo() != protocolo.get_numero_protocolo() ||
        !(relido.get_chave_acesso() == protocolo.get_chave_acesso()))
        falhou("o protocolo relido difere", texto);
    if (!tovra::fuzz::assinatura_confere(texto, "infNFe")) falhou("a assinatura da NF-e não confere", texto);
}

void proc_evento(const sd::resposta::evento& resposta) {
    stack s;
    const auto proc = sd::distribuicao::evento::from_data(requisicoes().cancelamento, resposta, s);
    if (s.has_failed()) return;
    const std::string texto = tovra::fuzz::salvar(documento_de(proc.get_xml()));
    const auto raiz = recarregar(texto).get_root_element();
    if (!raiz) falhou("procEventoNFe vazio", texto);
    const auto relido = sd::distribuicao::evento::from_xml(*raiz, s);
    const auto r = relido.get_resposta(s);
    if (s.has_failed()) falhou("o procEventoNFe não se lê de novo", texto);
    const auto status = [](const sd::resposta::evento& e) {
        return std::visit([](const auto& x) { return x.get_codigo_status(); }, e);
    };
    if (r.index() != resposta.index() || status(r) != status(resposta)) falhou("a resposta relida difere", texto);
    if (!tovra::fuzz::assinatura_confere(texto, "infEvento")) falhou("a assinatura do evento não confere", texto);
}

void proc_inut(const sd::resposta::inutilizacao& resposta) {
    stack s;
    const auto proc = sd::distribuicao::inutilizacao::from_data(requisicoes().inutilizacao, resposta, s);
    if (s.has_failed()) return;
    const std::string texto = tovra::fuzz::salvar(documento_de(proc.get_xml()));
    const auto raiz = recarregar(texto).get_root_element();
    const auto ret = raiz ? raiz->find_child("retInutNFe") : core::optional<lx::element>();
    if (!ret) falhou("ProcInutNFe sem retInutNFe", texto);
    const auto relido = sd::resposta::inutilizacao::from_xml(*ret, s);
    if (s.has_failed()) falhou("o ProcInutNFe não se lê de novo", texto);
    if (relido.get_codigo_status() != resposta.get_codigo_status() ||
        relido.get_protocolo() != resposta.get_protocolo())
        falhou("a resposta de inutilização relida difere", texto);
    if (!tovra::fuzz::assinatura_confere(texto, "infInut")) falhou("a assinatura da inutilização não confere", texto);
}

void escrever(const std::string& pasta, const std::string& nome, const std::string& texto) {
    std::ofstream(pasta + "/" + nome, std::ios::binary) << texto;
}

// Answers of the authority that fit the requests above.
void sementes(const std::string& pasta) {
    const std::string chave = requisicoes().nota.get_chave_acesso().to_string();
    const std::string prot = std::string(
                                 "<protNFe versao=\"4.00\"><infProt Id=\"ID135260000000001\"><tpAmb>2</tpAmb>") +
                             "<verAplic>SVRS</verAplic><chNFe>" + chave +
                             "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt>"
                             "<digVal>abc=</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>"
                             "</infProt></protNFe>";
    const std::string ret_envi = std::string("<retEnviNFe xmlns=\"") + ns +
                                 "\" versao=\"4.00\"><tpAmb>2</tpAmb><verAplic>SVRS</verAplic><cStat>104</cStat>"
                                 "<xMotivo>Lote processado</xMotivo><cUF>35</cUF>"
                                 "<dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto>" +
                                 prot + "</retEnviNFe>";
    escrever(pasta, "retEnviNFe.xml", ret_envi);
    escrever(pasta, "soap.xml",
             "<soap12:Envelope xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
             "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\">" +
                 ret_envi + "</nfeResultMsg></soap12:Body></soap12:Envelope>");
    const std::string ret_evento = std::string("<retEvento versao=\"1.00\"><infEvento><tpAmb>2</tpAmb>") +
                                   "<verAplic>SVRS</verAplic><cOrgao>35</cOrgao><cStat>135</cStat>"
                                   "<xMotivo>Evento registrado</xMotivo><chNFe>" +
                                   chave +
                                   "</chNFe><tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento>"
                                   "<dhRegEvento>2026-12-12T10:05:00-03:00</dhRegEvento>"
                                   "<nProt>135260000000002</nProt></infEvento></retEvento>";
    escrever(pasta, "retEnvEvento.xml",
             std::string("<retEnvEvento xmlns=\"") + ns +
                 "\" versao=\"1.00\"><idLote>1</idLote><tpAmb>2</tpAmb>"
                 "<verAplic>SVRS</verAplic><cOrgao>35</cOrgao><cStat>128</cStat>"
                 "<xMotivo>Lote de evento processado</xMotivo>" +
                 ret_evento + "</retEnvEvento>");
    escrever(pasta, "retConsSitNFe.xml",
             std::string("<retConsSitNFe xmlns=\"") + ns +
                 "\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                 "<verAplic>SVRS</verAplic><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>"
                 "<cUF>35</cUF><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><chNFe>" +
                 chave + "</chNFe>" + prot + "</retConsSitNFe>");
    escrever(pasta, "retInutNFe.xml",
             std::string("<retInutNFe xmlns=\"") + ns +
                 "\" versao=\"4.00\"><infInut><tpAmb>2</tpAmb>"
                 "<verAplic>SVRS</verAplic><cStat>102</cStat><xMotivo>Inutilizacao de numero homologado</xMotivo>"
                 "<cUF>35</cUF><ano>26</ano><CNPJ>11222333000181</CNPJ><mod>55</mod><serie>1</serie>"
                 "<nNFIni>1</nNFIni><nNFFin>10</nNFFin><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto>"
                 "<nProt>135260000000003</nProt></infInut></retInutNFe>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovra::fuzz::aquecer();
    requisicoes();
    if (const char* pasta = std::getenv("TOVRA_FUZZ_SEMENTES")) sementes(pasta);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stack carga;
    const lx::document bruto = lx::document::load(core::byte_array(data, size), carga);
    if (carga.has_failed()) return 0;
    const lx::document d = corpo(bruto);
    const auto raiz = d.get_root_element();
    if (!raiz) return 0;

    stack s;
    const auto lote = sd::resposta::lote_autorizacao::from_xml(d, s);
    if (!s.has_failed())
        for (const auto& p : lote.get_protocolos()) nfe_proc(p);
    s.clear();
    const auto protocolo = sd::resposta::protocolo_nfe::from_xml(d, s);
    if (!s.has_failed()) nfe_proc(protocolo);
    s.clear();
    const auto consulta = sd::resposta::consulta::from_xml(d, s);
    if (!s.has_failed() && consulta.get_protocolo_nfe()) nfe_proc(*consulta.get_protocolo_nfe());
    s.clear();
    const auto eventos = sd::resposta::lote_evento::from_xml(*raiz, {"110111"}, s);
    if (!s.has_failed())
        for (const auto& e : eventos.get_eventos()) proc_evento(e);
    s.clear();
    const auto canc = sd::resposta::cancelamento::from_xml(d, s);
    if (!s.has_failed()) proc_evento(canc);
    s.clear();
    sd::resposta::carta_correcao::from_xml(d, s);
    s.clear();
    sd::resposta::epec_nfe::from_xml(d, s);
    s.clear();
    const auto inut = sd::resposta::inutilizacao::from_xml(d, s);
    if (!s.has_failed()) proc_inut(inut);
    return 0;
}
