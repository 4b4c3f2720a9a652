/*
 * Builds sample fiscal notes, loads test certificates, and checks XML against schemas and an
 * outside signature tool. A note starts as fixed data in nota(), which nota_grande() enlarges and
 * documento_assinado() turns into a signed request. Checkers give back a string or a bool instead
 * of asserting, so the calling test decides what fails. State lasts for the whole process: one
 * numeric code, the parsed schemas, the temporary directories and one simulator. simulador() must
 * run before a test relies on the endpoint table, since its first call writes that table with the
 * simulator's port.
 */
#include "amostras.h"

#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "support/paths.h"
#include "support/pki.h"

namespace amostras {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;

core::datetime agora() {
    const auto ms = core::datetime::now().to_milliseconds_since_epoch();
    // Rounds down to the whole second, so the result is never later than the clock reading:
    // 1700000000789 becomes 1700000000000.
    return core::datetime::from_milliseconds_since_epoch(ms - ms % 1000, -3 * 3600);
}

std::uint32_t codigo_numerico() {
    static const std::uint32_t codigo = [] {
        // FNV-1a of the program's name, into 10000000..79999999: never the
        // 87654321 that tests use for "another cNF".
        std::uint32_t h = 2166136261u;
        // The product wraps modulo 2^32, as the hash requires. The cast to an unsigned byte keeps
        // a non-ASCII character from being sign-extended into the upper bits.
        for (const char* c = program_invocation_short_name; *c; ++c) h = (h ^ std::uint8_t(*c)) * 16777619u;
        // The remainder is at most 69999999, so the code has eight digits whatever the name.
        return 10000000u + h % 70000000u;
    }();
    return codigo;
}

fiscal::nota_fiscal nota(erfb::modelo modelo, std::uint32_t numero) {
    fiscal::nota_fiscal n;
    bool nfce = modelo == erfb::modelo::nfce;
    n.ide.uf = estado::SP;
    n.ide.codigo_numerico = codigo_numerico();
    n.ide.natureza_operacao = "VENDA DE MERCADORIA";
    n.ide.modelo = modelo;
    n.ide.serie = 1;
    n.ide.numero = numero;
    n.ide.data_emissao = agora();
    n.ide.tipo_operacao = 1;
    n.ide.destino_operacao = 1;
    n.ide.municipio_fato_gerador = 3550308;
    n.ide.formato_danfe = nfce ? 4 : 1;
    n.ide.ambiente = erfb::ambiente::homologacao;
    n.ide.consumidor_final = nfce;
    n.ide.presenca = 1;
    n.ide.versao_processo = "tovra-teste 1.0";
    n.emissor.cnpj = "11222333000181";
    n.emissor.razao_social = "EMPRESA UM TESTE LTDA";
    n.emissor.nome_fantasia = "EMPRESA UM";
    n.emissor.endereco_emitente = {"RUA DAS FLORES", "100", "", "CENTRO", 3550308, "SAO PAULO", "SP", "01001000", "1133334444"};
    n.emissor.ie = "111111111111";
    n.emissor.crt = 1;
    // Only model 55 names a recipient; the model 65 sale leaves dest unset.
    if (!nfce) {
        fiscal::destinatario d;
        d.cnpj = "12345678000195";
        d.nome = "CLIENTE TESTE SA";
        d.endereco_destinatario = fiscal::endereco{"AV PAULISTA", "1000", "SALA 1", "BELA VISTA", 3550308,
                                                   "SAO PAULO", "SP", "01310100", ""};
        d.indicador_ie = 9;
        d.email = "cliente@example.com";
        n.dest = d;
    }
    fiscal::item a;
    // The & and <> in the description make every sample pass through XML escaping.
    a.prod = {"001", "SEM GTIN", "CANETA AZUL & CIA <ESCOLAR>", "96081000", "", 5102, "UN", 20000, 25000000000, 500, 0, 0, 0, 0};
    a.imposto_icms.csosn = "102";
    a.pis.cst = "07";
    a.cofins.cst = "07";
    fiscal::item b;
    b.prod = {"002", "SEM GTIN", "CADERNO 96 FOLHAS", "48202000", "", 5102, "UN", 15000, 100000000000, 1500, 0, 0, 0, 0};
    b.imposto_icms.csosn = "101";
    b.imposto_icms.aliquota_credito = 12500;
    b.pis.cst = "01";
    b.pis.base_calculo = 1500;
    b.pis.aliquota = 6500;
    b.cofins.cst = "01";
    b.cofins.base_calculo = 1500;
    b.cofins.aliquota = 30000;
    b.valor_tributos = 300;
    // Positions matter: nota_grande() copies the item at index 1.
    n.itens = {a, b};
    // The payment equals the sum of the item totals, 500 + 1500; a change to either item must be
    // carried here.
    n.pagamentos = {{"01", 2000, {}}};
    n.informacoes_complementares = "Documento de teste";
    n.resp_tecnico = fiscal::responsavel_tecnico{"11222333000181", "SUPORTE TECNICO", "suporte@example.com", "1133334444"};
    return n;
}

fiscal::nota_fiscal nota_grande(erfb::modelo modelo, std::uint32_t numero, int itens) {
    auto n = nota(modelo, numero);
    // A copy, not a reference, because the clear() below destroys the original item.
    const fiscal::item base = n.itens[1];
    n.itens.clear();
    std::int64_t total = 0;
    for (int i = 1; i <= itens; ++i) {
        fiscal::item it = base;
        // Counting from 1001 keeps the suffix at five characters up to item 990 (" 1990"), so the
        // padding below is the same for each item.
        const std::string sufixo = " " + std::to_string(1000 + i);
        it.prod.codigo = "PROD" + std::to_string(i);
        // For item 1, 115 letters plus " 1001" make exactly 120 characters, and the number keeps
        // descriptions distinct.
        it.prod.descricao = std::string(120 - sufixo.size(), 'D') + sufixo;
        it.informacoes_adicionais = std::string(500 - sufixo.size(), 'I') + sufixo;
        total += it.prod.valor_total;
        n.itens.push_back(it);
    }
    // Replaces the payment of the small note so that it still matches the items: 990 items of 1500
    // give 1485000.
    n.pagamentos = {{"01", total, {}}};
    return n;
}

lumo::cryptography::v0::pkcs12 certificado(const std::string& empresa) {
    const auto& c = tovra::test::test_pki().empresa(empresa);
    auto bytes = tovra::test::read_file_bytes(c.p12);
    core::result::stack stack;
    return lumo::cryptography::v0::pkcs12::from_byte_array(core::byte_array(bytes.data(), bytes.size()), c.password,
                                                           stack);
}

std::string arquivo_ca() { return tovra::test::test_pki().ca_pem; }

namespace {
std::mutex mutex_esquemas;
std::map<std::string, xmlSchemaPtr> esquemas;  // guarded by mutex_esquemas; kept for the process
}  // namespace

std::string validar(const std::string& xml, const std::string& esquema) {
    // Held until return, so validations run one at a time, even against different schemas.
    std::lock_guard<std::mutex> lock(mutex_esquemas);
    // A reference to the map's slot, so the assignment below fills the cache. A failed parse
    // leaves it null and the next call tries again.
    xmlSchemaPtr& s = esquemas[esquema];
    if (!s) {
        std::string caminho = tovra::test::source_dir() + "/tests/receita/schemas/" + esquema;
        xmlSchemaParserCtxtPtr p = xmlSchemaNewParserCtxt(caminho.c_str());
        s = xmlSchemaParse(p);
        xmlSchemaFreeParserCtxt(p);
        if (!s) return "esquema não carregado: " + caminho;
    }
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "x.xml", nullptr, XML_PARSE_NONET);
    if (!doc) return "XML mal formado";
    xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(s);
    std::string erro;
    xmlSchemaSetValidStructuredErrors(
        v, [](void* ctx, xmlErrorPtr e) {
            auto* out = static_cast<std::string*>(ctx);
            if (out->empty() && e && e->message) *out = e->message;
        },
        &erro);
    int r = xmlSchemaValidateDoc(v, doc);
    xmlSchemaFreeValidCtxt(v);
    xmlFreeDoc(doc);
    // A nonzero result without a message must still give a non-empty string, since empty means
    // valid.
    if (r != 0 && erro.empty()) erro = "inválido (" + std::to_string(r) + ")";
    return r == 0 ? "" : erro;
}

std::string texto(const lumo::xml::v0::element& e) {
    core::result::stack stack;
    return e.to_byte_array(stack).to_string();
}

sd::requisicao::documento_fiscal documento_assinado(erfb::modelo modelo, std::uint32_t numero) {
    core::result::stack stack;
    auto d = sd::requisicao::documento_fiscal::from_nota_fiscal(nota(modelo, numero), nfe::versao::v4_00, stack);
    // The layout places these supplementary fields before the Signature, so they are added before
    // signing.
    if (modelo == erfb::modelo::nfce) {
        d.adicionar_url_chave(stack);
        d.gerar_qrcode("000001", "CSC0TESTE0123456789ABCDEF", stack);
    }
    d.assinar(certificado(), stack);
    // One stack collects the errors of all the steps; a failure in any of them yields a
    // default-constructed document.
    return stack.has_failed() ? sd::requisicao::documento_fiscal() : d;
}

// An item reads "[category value: message name=value] "; an empty stack gives an empty string.
std::string descrever(const core::result::stack& stack) {
    std::string s;
    for (const auto& item : stack) {
        s += std::string("[") + item.get_category().name() + " " + std::to_string(item.get_value()) + ": " +
             item.get_message();
        for (const auto& a : item.get_argument_range()) s += std::string(" ") + a.get_name() + "=" + a.get_value();
        s += "] ";
    }
    return s;
}

void apontar_tabela(int porta) {
    // Created once per process; later calls overwrite the same file in it.
    static std::string dir = tovra::test::make_temp_dir("tovra-sefaz-config");
    std::ofstream f(dir + "/sefaz-webservices.json", std::ios::trunc);
    f << "{\"regras\": [{\"servico\": \"NFCeQRCode\", \"url\": \"https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx\"},"
         " {\"servico\": \"NFCeURLChave\", \"url\": \"https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica\"},"
         " {\"uf\": \"AC\", \"url\": \"\"},"
         " {\"modelo\": 65, \"url\": \"https://127.0.0.1:" << porta << "/nfce/{servico}\"},"
         " {\"url\": \"https://127.0.0.1:" << porta << "/ws/{servico}\"}]}\n";
    // Flushes the buffered text to disk before the reload reads it.
    f.close();
    setenv("TOVRA_CONFIG_DIR", dir.c_str(), 1);
    lumo::erp::v0::erfb::nfe::recarregar_tabela_webservices();
}

bool verificado_por_xmlsec1(const std::string& xml, const std::string& assinado) {
    static std::string dir = tovra::test::make_temp_dir("tovra-sefaz-verificar");
    static std::atomic<int> contador{0};
    // The atomic counter gives concurrent calls separate files, such as infNFe1.xml and
    // infNFe2.xml.
    std::string arquivo = dir + "/" + assinado + std::to_string(++contador) + ".xml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmlsec1 opens it.
    std::ofstream(arquivo, std::ios::trunc) << xml;
    // Without a DTD, xmlsec1 must be told that Id is an identifier, or the signature's reference
    // to the element would not resolve.
    std::string comando = "xmlsec1 --verify --trusted-pem " + tovra::test::quoted(tovra::test::test_pki().ca_pem) +
                          " --id-attr:Id http://www.portalfiscal.inf.br/nfe:" + assinado + " " +
                          tovra::test::quoted(arquivo) + " >/dev/null 2>&1";
    return executar(comando) == 0;
}

int executar(const std::string& comando) {
    int r = std::system(comando.c_str());
    // A command ended by a signal, or one that system() could not start, gives -1, which no exit
    // status can equal.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace amostras

namespace amostras {
tovra::test::receita& simulador() {
    static tovra::test::receita r;
    // Initialised after r because it needs the port, and only once. The comma expression supplies
    // a value, as apontar_tabela() returns void.
    static bool apontada = (apontar_tabela(r.port()), true);
    (void)apontada;
    // Runs on every call, so calling again in mid-test also resets what the test had set up.
    r.reset();
    return r;
}
}  // namespace amostras
