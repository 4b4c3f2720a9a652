// Fuzz target of the structured note of Brisel requests 12 (NFC-e, with the
// client's CSC and its id) and 14 (NF-e): the payload decoded as the server
// decodes it, the note laid out as XML, the NFC-e QR code and key-query
// address, and the signature. Whatever is accepted and signed must save,
// load again, read the same and carry a signature that verifies.
//
// The first byte picks the request (even 12, odd 14); the rest is its
// payload. With TOVRA_FUZZ_SEMENTES set to a folder, the target first
// writes there one valid note of each request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <lumo/core/v0/datetime_converter.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data.h>
#include <lumo/xml/v0/xml.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "comum.h"

namespace {

namespace lx = lumo::xml::v0;
namespace erfb = lumo::erp::v0::erfb;
namespace fiscal = lumo::erp::v0::fiscal;
namespace core = lumo::core::v0;
namespace brisel = TOVRA::Network::Brisel;
namespace msg = TOVRA::Network::Brisel::message;
using core::result::stack;
using erfb::nfe::sefaz_data::requisicao::documento_fiscal;
using tovra::fuzz::falhou;

constexpr std::uint16_t kNfce = 12, kNfe = 14;

// A sale of one item, the shape of what a point-of-sale client sends.
fiscal::nota_fiscal venda(erfb::modelo modelo) {
    const bool nfce = modelo == erfb::modelo::nfce;
    fiscal::nota_fiscal n;
    n.ide.uf = lumo::erp::v0::estado::SP;
    n.ide.codigo_numerico = 20261212;
    n.ide.natureza_operacao = "VENDA";
    n.ide.modelo = modelo;
    n.ide.serie = 2;
    n.ide.numero = 42;
    n.ide.data_emissao = core::datetime(core::date(12, 12, 2026), core::time(18, 0, 0, 0), -3 * 3600);
    n.ide.tipo_operacao = 1;
    n.ide.destino_operacao = 1;
    n.ide.municipio_fato_gerador = 3550308;
    n.ide.formato_danfe = nfce ? 4 : 1;
    n.ide.ambiente = erfb::ambiente::homologacao;
    n.ide.consumidor_final = nfce;
    n.ide.presenca = 1;
    n.ide.versao_processo = "fuzz 1.0";
    n.emissor.cnpj = "11222333000181";
    n.emissor.razao_social = "LOJA DE TESTE LTDA";
    n.emissor.endereco_emitente = {"RUA A", "1", "", "CENTRO", 3550308, "SAO PAULO", "SP", "01001000", ""};
    n.emissor.ie = "111111111111";
    n.emissor.crt = 1;
    if (!nfce) {
        fiscal::destinatario d;
        d.cnpj = "12345678000195";
        d.nome = "CLIENTE SA";
        d.endereco_destinatario = fiscal::endereco{"AV B",      "2",  "",         "CENTRO", 3550308,
                                                   "SAO PAULO", "SP", "01310100", ""};
        d.indicador_ie = 9;
        n.dest = d;
    }
    fiscal::item item;
    item.prod = {"7", "SEM GTIN", "AGUA MINERAL 500ML", "22011000", "", 5102, "UN", 10000, 30000000000, 300, 0, 0,
                 0,   0};
    item.imposto_icms.csosn = "102";
    item.pis.cst = "07";
    item.cofins.cst = "07";
    n.itens = {item};
    n.pagamentos = {{"01", 300, {}}};
    return n;
}

void semente(const std::string& pasta, const char* nome, std::uint8_t seletor, const brisel::MessageStorage& m) {
    std::vector<std::uint8_t> frame;
    if (brisel::encodeFrame(m, frame)) falhou("a semente não se codifica");
    std::ofstream out(pasta + "/" + nome, std::ios::binary);
    out.put(char(seletor));
    out.write(reinterpret_cast<const char*>(frame.data() + brisel::kFrameHeaderSize),
              std::streamsize(frame.size() - brisel::kFrameHeaderSize));
}

// The processes of 12 and 14 refuse, before the service, a date-time the
// NF-e form cannot express (the library would write it empty).
bool datas_escreviveis(const fiscal::nota_fiscal& nota) {
    const auto& ide = nota.ide;
    const core::datetime* datas[] = {
        &ide.data_emissao,
        ide.modelo == erfb::modelo::nfe && ide.data_saida ? &*ide.data_saida : nullptr,
        ide.tipo_emissao != erfb::tipo_emissao::normal && ide.data_contingencia ? &*ide.data_contingencia : nullptr,
    };
    std::string texto;
    for (const core::datetime* d : datas)
        if (d && core::make_text(texto, *d) != 0) return false;
    return true;
}

void assinar_e_conferir(const fiscal::nota_fiscal& nota, const std::string* id_token, const std::string* csc) {
    if (!datas_escreviveis(nota)) return;
    stack s;
    documento_fiscal documento = documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, s);
    if (s.has_failed()) return;
    if (documento.get_modelo() == erfb::modelo::nfce) {
        documento.adicionar_url_chave(s);
        if (!s.has_failed())
            documento.gerar_qrcode(id_token ? core::optional<std::string>(*id_token) : core::optional<std::string>(),
                                   csc ? core::optional<std::string>(*csc) : core::optional<std::string>(), s);
        if (s.has_failed()) return;
    }
    documento.assinar(tovra::fuzz::certificado(), s);
    if (s.has_failed()) return;
    tovra::fuzz::conferir_nota_assinada(documento);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovra::fuzz::aquecer();
    if (const char* pasta = std::getenv("TOVRA_FUZZ_SEMENTES")) {
        msg::RequisicaoAutorizacaoNFCe nfce;
        nfce.csc = "CSC0FUZZ0123456789ABCDEF";
        nfce.idToken = "000001";
        nfce.notaFiscal = venda(erfb::modelo::nfce);
        semente(pasta, "nfce", 0, brisel::MessageStorage(std::move(nfce)));
        msg::RequisicaoAutorizacaoNFe nfe;
        nfe.notaFiscal = venda(erfb::modelo::nfe);
        semente(pasta, "nfe", 1, brisel::MessageStorage(std::move(nfe)));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    brisel::FrameHeader header;
    header.index = data[0] % 2 ? kNfe : kNfce;
    header.code = brisel::messageCode(header.index);
    header.length = static_cast<std::uint32_t>(size - 1);
    brisel::MessageStorage m;
    if (brisel::decodePayload(header, data + 1, m)) return 0;
    if (m.holds<msg::RequisicaoAutorizacaoNFCe>()) {
        const auto& r = m.get<msg::RequisicaoAutorizacaoNFCe>();
        assinar_e_conferir(r.notaFiscal, &r.idToken, &r.csc);
    } else if (m.holds<msg::RequisicaoAutorizacaoNFe>()) {
        assinar_e_conferir(m.get<msg::RequisicaoAutorizacaoNFe>().notaFiscal, nullptr, nullptr);
    }
    return 0;
}
