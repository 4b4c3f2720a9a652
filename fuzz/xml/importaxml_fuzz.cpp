// Fuzz target of the XML import (Brisel 21), both roads, up to where the
// import would first touch the database: a note with its protocol (and a
// cancellation) read by the import's own readers, and a void read and laid
// out as the import lays it out. What would be stored must match its XML:
// the stored NFe and evento canonicalise as they stood in the client's XML
// (same digest, so the signature still holds), the stored protocols carry
// the numbers the rows get, and the distribution XMLs can be built again
// from what is stored, as retrieval and download build them.
//
// The import's readers are file-local, so the process's source is compiled
// into this target. The first byte picks the road and the entry's flags;
// the rest holds the XML (and, after a "\n--\n", the cancellation's).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Its one entry point would clash with the library's copy.
#define ProcessImportaXml ProcessImportaXmlNoAlvoDeFuzz
#include "../../src/app/brisel/processo/importaxml.cpp"
#undef ProcessImportaXml

#include "comum.h"

// Inside the process's namespace, where its file-local readers are seen.
namespace TOVRA::App::Brisel {
namespace {

namespace lx = lumo::xml::v0;
namespace core = lumo::core::v0;
namespace sd = lumo::erp::v0::erfb::nfe::sefaz_data;
using tovra::fuzz::falhou;

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string texto(const QByteArray& b) { return b.toStdString(); }

// Wraps a bare element in a document, the form that salvar accepts.
lx::document documento_de_elemento(const lx::element& e) {
    core::result::stack s;
    lx::document d;
    d.append_node(e, s);
    return d;
}

// Loads text that the import itself produced, so a failure here is a broken property and not bad
// input. It returns only when there is a root, which is why callers dereference get_root_element()
// without testing it.
lx::document carregar(const std::string& xml, const char* oQue) {
    core::result::stack s;
    lx::document d = lx::document::load(core::byte_array(xml), s);
    if (s.has_failed() || !d.get_root_element()) falhou(std::string("o ") + oQue + " guardado não se carrega", xml);
    return d;
}

// The key the client names: the one in the note's Id, as a real client sends.
QString chaveDoId(const std::string& xml) {
    // The marker Id="NFe is 7 characters long, so at + 7 is the first character of the key, and 44
    // is the key's length. This reads the raw text before any parsing; without the marker the key
    // is empty.
    const auto at = xml.find("Id=\"NFe");
    return at == std::string::npos ? QString() : QString::fromStdString(xml.substr(at + 7, 44));
}

// Checks what the import's readers left in lida against the client's text: first that the digest
// is unchanged, then that the parts can be read, then that key and protocol agree with the row,
// and last that the distribution XML can be built. The cancellation then goes through the same
// four steps.
void conferirNota(const data::DocumentoEletronicoImportado& importado, const std::string& xml,
                  const std::string& cancelamento, const NotaLida& lida) {
    const std::string nfe = texto(lida.nfe), prot = texto(lida.protNFe);
    const std::string antes = tovra::fuzz::resumo_c14n(xml, "infNFe");
    // An empty antes means libxml2 found no infNFe or could not canonicalise the client's text.
    // There is then nothing to compare with, so the test is skipped rather than failed.
    if (!antes.empty() && tovra::fuzz::resumo_c14n(nfe, "infNFe") != antes)
        falhou("o NFe guardado não canonicaliza como no XML do cliente", nfe);
    core::result::stack s;
    const auto nota = sd::requisicao::documento_fiscal::from_xml(carregar(nfe, "NFe"), s);
    const auto protocolo = sd::resposta::protocolo_nfe::from_xml(carregar(prot, "protNFe"), s);
    if (s.has_failed()) falhou("o NFe ou o protNFe guardado não se lê", nfe + "\n" + prot);
    // A protocol without a number counts as 0, so it passes only if the reader also left 0 in
    // lida.
    if (QString::fromStdString(nota.get_chave_acesso().to_string()) != importado.chave ||
        QString::fromStdString(protocolo.get_chave_acesso().to_string()) != importado.chave ||
        protocolo.get_numero_protocolo().value_or(0) != lida.protocolo)
        falhou("o que se guarda não é da chave ou do protocolo da linha", nfe + "\n" + prot);
    // The result is dropped because only s matters here. The loaded documents are temporaries that
    // last until the end of the whole statement, so their root elements can be passed on within
    // it.
    sd::distribuicao::autorizacao::from_xml(*carregar(nfe, "NFe").get_root_element(),
                                            *carregar(prot, "protNFe").get_root_element(), s);
    if (s.has_failed()) falhou("o nfeProc não se monta do que se guarda", nfe + "\n" + prot);
    if (cancelamento.empty()) return;

    const std::string evento = texto(lida.evento), ret = texto(lida.retEvento);
    const std::string antesEvento = tovra::fuzz::resumo_c14n(cancelamento, "infEvento");
    if (!antesEvento.empty() && tovra::fuzz::resumo_c14n(evento, "infEvento") != antesEvento)
        falhou("o evento guardado não canonicaliza como no XML do cliente", evento);
    const auto pedido = sd::requisicao::evento::from_xml(carregar(evento, "evento"), s);
    const auto resposta = sd::resposta::cancelamento::from_xml(carregar(ret, "retEvento"), s);
    if (s.has_failed()) falhou("o evento ou o retEvento guardado não se lê", evento + "\n" + ret);
    if (QString::fromStdString(pedido.get_chave_acesso().to_string()) != importado.chave ||
        resposta.get_numero_protocolo().value_or(0) != lida.protocoloCancelamento)
        falhou("o cancelamento guardado não é da chave ou do protocolo da linha", evento + "\n" + ret);
    sd::distribuicao::evento::from_xml(*carregar(evento, "evento").get_root_element(),
                                       *carregar(ret, "retEvento").get_root_element(), s);
    if (s.has_failed()) falhou("o procEventoNFe não se monta do que se guarda", evento + "\n" + ret);
}

// Builds the record the import would receive and runs its readers in order. A true result from a
// reader means that it refused the entry, which is a normal end for fuzzed input; only an entry
// that every reader accepts reaches conferirNota.
void fuzzNota(bool denegada, const std::string& xml, const std::string& cancelamento) {
    data::DocumentoEletronicoImportado importado;
    importado.cnpj.set_cnpj(std::string_view("11222333000181"));
    importado.chave = chaveDoId(xml);
    importado.modelo = 55;
    importado.denegada = denegada;
    importado.xml = bytes(xml);
    importado.xmlCancelamento = bytes(cancelamento);
    NotaLida lida;
    lx::document carregado, carregadoCancelamento;
    if (carregarXml(importado.xml, QString(), importado.chave, importado, carregado)) return;
    if (!cancelamento.empty() &&
        carregarXml(importado.xmlCancelamento, QString(), importado.chave, importado, carregadoCancelamento))
        return;
    // The note is read before its cancellation, and both fill the same lida, which conferirNota
    // then sees as a whole.
    if (lerNota(importado, std::move(carregado), lida)) return;
    if (!cancelamento.empty() && lerCancelamento(importado, std::move(carregadoCancelamento), lida)) return;
    conferirNota(importado, xml, cancelamento, lida);
}

// The void as importarInutilizacao reads it between the company's look-up
// and the store.
void fuzzInutilizacao(const std::string& xml) {
    // The steps below are written out here rather than called, so a change to importarInutilizacao
    // has to be repeated here for the target to keep testing the same path.
    stack s;
    auto documento = lx::document::load(core::byte_array(xml), s);
    // A failed load becomes an empty optional, so one test covers both unreadable XML and a
    // document without a root.
    auto raiz = s.has_failed() ? core::optional<lx::element>() : documento.get_root_element();
    if (!raiz) return;
    if (raiz.value().get_name() == "TProcInutNFe" || raiz.value().get_name() == "ProcInutNFe")
        raiz.value().set_name("procInutNFe");
    core::optional<lx::element> elementoRequisicao, elementoResposta;
    // If a name appears more than once, the last element wins. The response is required, while the
    // request may be absent.
    for (const auto& filho : raiz.value().get_child_elements()) {
        if (filho.get_name() == "inutNFe") elementoRequisicao = filho;
        if (filho.get_name() == "retInutNFe") elementoResposta = filho;
    }
    if (!elementoResposta) return;
    // An absent request counts as "4.00" and passes, since it is rebuilt further down. An element
    // that is present but has no versao gives an empty text and ends the entry.
    for (const auto* elemento : {&elementoResposta, &elementoRequisicao}) {
        const std::string versao = *elemento ? elemento->value().get_attribute("versao").value_or("") : "4.00";
        if (versao != "4.00" && versao != "3.10") return;
    }
    auto resposta = sefaz::resposta::inutilizacao::from_xml(elementoResposta.value(), s);
    if (s.has_failed() ||
        lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso)
        return;
    // With only the response in hand, the request is rebuilt from it, so both kinds of entry
    // follow the same path from here on.
    auto requisicao = elementoRequisicao ? sefaz::requisicao::inutilizacao::from_xml(elementoRequisicao.value(), s)
                                         : reconstruirRequisicao(resposta, s);
    if (s.has_failed()) return;
    // Built only to learn whether request and response can be joined; the answer comes through s,
    // and the result itself is not kept.
    sefaz::distribuicao::inutilizacao::from_data(requisicao, resposta, s);
    if (s.has_failed() || !respostaCorresponde(requisicao, resposta)) return;
    byte_array envio, xmlResposta;
    bool criado = false;
    if (!serializar(requisicao.get_xml(), envio, s, criado) || !serializar(resposta.get_xml(), xmlResposta, s, criado))
        return;

    // What armazenarInutilizacao would store, read back.
    const auto req = sd::requisicao::inutilizacao::from_xml(carregar(envio.to_string(), "inutNFe"), s);
    const auto ret = sd::resposta::inutilizacao::from_xml(carregar(xmlResposta.to_string(), "retInutNFe"), s);
    // Before serialisation a refusal simply returned. Now the text read is the program's own
    // output, so any failure is a broken property.
    if (s.has_failed()) falhou("a inutilização guardada não se lê", envio.to_string() + "\n" + xmlResposta.to_string());
    // respostaCorresponde only shows that the two reread parts agree with each other. The year,
    // range and protocol are therefore also compared with the first reading, which catches a
    // change made to both parts alike.
    if (!respostaCorresponde(req, ret) || req.get_ano() != requisicao.get_ano() ||
        req.get_numero_inicial() != requisicao.get_numero_inicial() ||
        req.get_numero_final() != requisicao.get_numero_final() || ret.get_protocolo() != resposta.get_protocolo())
        falhou("a inutilização guardada difere da lida", envio.to_string() + "\n" + xmlResposta.to_string());
    sd::distribuicao::inutilizacao::from_xml(*carregar(envio.to_string(), "inutNFe").get_root_element(),
                                             *carregar(xmlResposta.to_string(), "retInutNFe").get_root_element(), s);
    if (s.has_failed()) falhou("o ProcInutNFe não se monta do que se guarda", envio.to_string());
}

// Gives the text between two markers, or an empty string when either is missing. The search for
// ate starts after de, so an earlier closing marker is not taken. With "<a>x</a>", a is 0 and b is
// 4, so one character is cut from position 3.
std::string entre(const std::string& t, const std::string& de, const std::string& ate) {
    const auto a = t.find(de);
    const auto b = a == std::string::npos ? a : t.find(ate, a + de.size());
    return b == std::string::npos ? std::string() : t.substr(a + de.size(), b - a - de.size());
}

// Binary mode keeps the leading selector byte and the line feeds around the separator as they are.
// The stream is a temporary, so the file is flushed and closed when the statement ends.
void escrever(const std::string& pasta, const char* nome, const std::string& conteudo) {
    std::ofstream(pasta + "/" + nome, std::ios::binary) << conteudo;
}

// Entries as a client sends them: an nfeProc (also with the NFe inheriting
// its namespace, as many files are written), one with its cancellation, a
// void with and without its request.
void fuzzSementes(const std::string& pasta) {
    // aquecer has already run and aborts when this variable is not set, so in that order the empty
    // path is not reached.
    const char* caminho = std::getenv("TOVRA_FUZZ_NOTA");
    std::ifstream in(caminho ? caminho : "", std::ios::binary);
    std::stringstream lido;
    lido << in.rdbuf();
    core::result::stack s;
    auto nota = sd::requisicao::documento_fiscal::from_xml(lx::document::load(core::byte_array(lido.str()), s), s);
    // The note must be signed before the protocol text is put together, because its digVal is
    // copied from the DigestValue of this signature.
    nota.assinar(tovra::fuzz::certificado(), s);
    lx::document so_nota;
    so_nota.append_node(nota.get_xml(), s);
    const std::string chave = nota.get_chave_acesso().to_string();
    const std::string ns = "http://www.portalfiscal.inf.br/nfe";
    const std::string prot =
        "<protNFe xmlns=\"" + ns +
        "\" versao=\"4.00\"><infProt><tpAmb>2</tpAmb>"
        "<verAplic>SVRS</verAplic><chNFe>" +
        chave +
        "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt>"
        "<digVal>" +
        entre(tovra::fuzz::salvar(so_nota), "<DigestValue>", "</DigestValue>") +
        "</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>";
    const auto protocolo = sd::resposta::protocolo_nfe::from_xml(lx::document::load(core::byte_array(prot), s), s);
    const std::string proc = tovra::fuzz::salvar(
        documento_de_elemento(sd::distribuicao::autorizacao::from_data(nota, protocolo, s).get_xml()));
    // Dropping the declaration from NFe leaves it to inherit the namespace from its wrapper.
    // Inclusive C14N writes inherited namespaces on infNFe, so the digest stays the same and the
    // signature still holds. If the exact tag is not found, this seed equals the plain one.
    std::string herdado = proc;
    const std::string nfe_ns = "<NFe xmlns=\"" + ns + "\">";
    if (const auto at = herdado.find(nfe_ns); at != std::string::npos) herdado.replace(at, nfe_ns.size(), "<NFe>");

    // The number is the nProt given to the note above, since a cancellation names the protocol it
    // cancels. The answers made here end in 1, 2 and 3, so a mix-up of protocols shows up in
    // conferirNota.
    const auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ull,
                                                              s);
    // The offset is in seconds: -3 * 3600 is -10800, or -03:00. The event falls an hour after the
    // note's receipt and five minutes before its registration in the answer below.
    auto evento = sd::requisicao::evento::from_data(
        canc, nota.get_chave_acesso(), lumo::erp::v0::erfb::ambiente::homologacao,
        core::datetime(core::date(12, 12, 2026), core::time(11, 0, 0, 0), -3 * 3600), s);
    evento.assinar(tovra::fuzz::certificado(), s);
    const std::string ret = "<retEvento xmlns=\"" + ns +
                            "\" versao=\"1.00\"><infEvento><tpAmb>2</tpAmb>"
                            "<verAplic>SVRS</verAplic><cOrgao>35</cOrgao><cStat>135</cStat>"
                            "<xMotivo>Evento registrado</xMotivo><chNFe>" +
                            chave +
                            "</chNFe><tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento>"
                            "<dhRegEvento>2026-12-12T11:05:00-03:00</dhRegEvento><nProt>135260000000002</nProt>"
                            "</infEvento></retEvento>";
    const auto resposta = sd::resposta::cancelamento::from_xml(lx::document::load(core::byte_array(ret), s), s);
    const std::string procEvento = tovra::fuzz::salvar(documento_de_elemento(
        sd::distribuicao::evento::from_data(evento, sd::resposta::evento(resposta), s).get_xml()));

    // Year 26, series 1, numbers 1 to 10 and the CNPJ appear again in retInut below. Change them
    // together: fuzzInutilizacao drops a pair that respostaCorresponde refuses, and the seed would
    // then test little.
    auto inut = sd::requisicao::inutilizacao::from_data(
        lumo::erp::v0::erfb::nfe::versao::v4_00, lumo::erp::v0::erfb::ambiente::homologacao,
        "Numeracao pulada por falha do sistema", lumo::erp::v0::estado::SP, lumo::erp::v0::erfb::modelo::nfe, 26, 1, 1,
        10, 11222333000181ull, s);
    inut.assinar(tovra::fuzz::certificado(), s);
    const std::string retInut = "<retInutNFe xmlns=\"" + ns +
                                "\" versao=\"4.00\"><infInut><tpAmb>2</tpAmb>"
                                "<verAplic>SVRS</verAplic><cStat>102</cStat>"
                                "<xMotivo>Inutilizacao de numero homologado</xMotivo><cUF>35</cUF><ano>26</ano>"
                                "<CNPJ>11222333000181</CNPJ><mod>55</mod><serie>1</serie><nNFIni>1</nNFIni>"
                                "<nNFFin>10</nNFFin><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto>"
                                "<nProt>135260000000003</nProt></infInut></retInutNFe>";
    const auto respostaInut = sd::resposta::inutilizacao::from_xml(lx::document::load(core::byte_array(retInut), s), s);
    const std::string procInut = tovra::fuzz::salvar(
        documento_de_elemento(sd::distribuicao::inutilizacao::from_data(inut, respostaInut, s).get_xml()));
    // One stack gathers the failures of the building steps above, and it is tested before the
    // first file is written, so a failure recorded there leaves no partial set of seeds.
    if (s.has_failed()) falhou("as sementes não se montam");

    // The selector is built as std::string(1, '\0') because a "\0" literal would be read as an
    // empty C string and the byte would be lost.
    escrever(pasta, "nfeProc", std::string(1, '\0') + proc);
    escrever(pasta, "nfeProc-herdado", std::string(1, '\0') + herdado);
    escrever(pasta, "nfeProc-cancelado", std::string(1, '\0') + proc + "\n--\n" + procEvento);
    escrever(pasta, "procInut", std::string(1, '\1') + procInut);
    // Carries no inutNFe, so this seed takes the branch that rebuilds the request from the
    // response.
    escrever(pasta, "retInut",
             std::string(1, '\1') + "<procInutNFe xmlns=\"" + ns + "\" versao=\"4.00\">" + retInut + "</procInutNFe>");
}

}  // namespace
}  // namespace TOVRA::App::Brisel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovra::fuzz::aquecer();
    // Runs after aquecer, whose certificate signs the seeds, and before the replay lists its
    // folders, so seeds written now can be replayed in the same run.
    if (const char* pasta = std::getenv("TOVRA_FUZZ_SEMENTES")) TOVRA::App::Brisel::fuzzSementes(pasta);
    return 0;
}

// Bit 0 of the first byte picks the void road, and bit 1 marks a note as denied. So 0 is a plain
// note, 2 a denied one, and 1 or 3 a void, where bit 1 is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string resto(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        TOVRA::App::Brisel::fuzzInutilizacao(resto);
        return 0;
    }
    // The separator is 4 characters long. With "A\n--\nB", corte is 1, the note is "A" and the
    // cancellation starts at 5. Without a separator, substr(0, npos) takes everything as the note;
    // a separator with nothing after it also means no cancellation.
    const auto corte = resto.find("\n--\n");
    TOVRA::App::Brisel::fuzzNota((data[0] & 2) != 0, resto.substr(0, corte),
                                 corte == std::string::npos ? std::string() : resto.substr(corte + 4));
    return 0;
}
