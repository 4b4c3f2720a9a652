// documento_fiscal::from_nota_fiscal: the NFe element (layout 4.00) of a
// structured document, built node by node in the document's tree.
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

namespace {

// In the homologation environment these texts replace data of the note: this one the recipient's
// name, the next one the description of the first NFC-e item.
constexpr const char* texto_homologacao_nfe = "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
constexpr const char* texto_homologacao_nfce = "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// value / 10^escala written with at least `minimo` and at most `escala`
// decimals (trailing zeros beyond the minimum dropped).
std::string decimal(std::int64_t valor, int escala, int minimo) {
    // The sign is taken off first so that division and remainder work on the magnitude. With
    // escala 10 and minimo 2, 125000000000 splits into 12 and "5000000000", which is cut to "50"
    // and gives "12.50".
    bool negativo = valor < 0;
    std::uint64_t v = negativo ? static_cast<std::uint64_t>(-valor) : static_cast<std::uint64_t>(valor);
    std::uint64_t potencia = 1;
    for (int i = 0; i < escala; ++i) potencia *= 10;
    std::string inteiro = std::to_string(v / potencia);
    // The remainder needs its leading zeros: 1205 with escala 2 leaves 5, which must read "05" to
    // give 12.05 and not 12.5.
    std::string fracao = zeros(v % potencia, escala);
    while (static_cast<int>(fracao.size()) > minimo && fracao.back() == '0') fracao.pop_back();
    std::string s = (negativo ? "-" : "") + inteiro;
    return fracao.empty() ? s : s + "." + fracao;
}

std::string dinheiro(std::int64_t centavos) { return decimal(centavos, 2, 2); }
// A rate is held in 1/10000 of a percent, so 180000 becomes "18.00" and 12345 becomes "1.2345".
std::string aliquota(std::int64_t v) { return decimal(v, 4, 2); }

// round(base * aliquota / 10^6), half up: aliquota in 1/10000 % of centavos.
// Both are within the limits that valores_aceitos checks, so the product
// (at most 10^21) needs more than 64 bits.
std::int64_t imposto(std::int64_t base, std::int64_t aliq) {
    // Adding half the divisor before the truncating division rounds half up, which holds because
    // both factors are non-negative. 50 centavos at 1 % (10000) give 500000 + 500000 = 1000000, so
    // 1 centavo; 333 at 18 % give 60440000, so 60.
    return static_cast<std::int64_t>((static_cast<__int128>(base) * aliq + 500000) / 1000000);
}

// The note's numbers come from a client: each must fit its field of the
// layout (13 integer digits for money and quantities, rates up to 100 %),
// so that no sum or product overflows and the document is not refused by
// the schema for a sign or a length.
bool valores_aceitos(const fiscal::nota_fiscal& nota, core::v0::result::stack& stack) {
    constexpr std::int64_t teto = 1000000000000000;  // 10^15: 13 integer digits and 2 decimals
    // The lower bound is inclusive and the upper one exclusive, hence the limit 1000001 for rates:
    // it admits 1000000, which is 100 %.
    auto dentro = [&](const std::string& campo, std::int64_t valor, std::int64_t maximo) {
        if (valor >= 0 && valor < maximo) return true;
        campo_invalido(stack, campo, std::to_string(valor));
        return false;
    };
    for (std::size_t i = 0; i < nota.itens.size(); ++i) {
        const fiscal::item& it = nota.itens[i];
        const fiscal::produto& p = it.prod;
        std::string det = "det[" + std::to_string(i + 1) + "]/";
        // The && chain ends at the first refused value, so one failure is recorded per note. The
        // unit price needs no tighter limit because it is only written, never summed or multiplied
        // here. teto bounds the scaled integer: with the 4 decimals of qCom it leaves 11 integer
        // digits.
        bool ok = dentro(det + "qCom", p.quantidade, teto) && dentro(det + "vUnCom", p.valor_unitario, INT64_MAX) &&
                  dentro(det + "vProd", p.valor_total, teto) && dentro(det + "vDesc", p.desconto, teto) &&
                  dentro(det + "vFrete", p.frete, teto) && dentro(det + "vSeg", p.seguro, teto) &&
                  dentro(det + "vOutro", p.outras_despesas, teto) && dentro(det + "vTotTrib", it.valor_tributos, teto) &&
                  dentro(det + "ICMS/vBC", it.imposto_icms.base_calculo, teto) &&
                  dentro(det + "ICMS/pICMS", it.imposto_icms.aliquota, 1000001) &&
                  dentro(det + "ICMS/pCredSN", it.imposto_icms.aliquota_credito, 1000001) &&
                  dentro(det + "PIS/vBC", it.pis.base_calculo, teto) && dentro(det + "PIS/pPIS", it.pis.aliquota, 1000001) &&
                  dentro(det + "COFINS/vBC", it.cofins.base_calculo, teto) &&
                  dentro(det + "COFINS/pCOFINS", it.cofins.aliquota, 1000001);
        if (!ok) return false;
    }
    for (const auto& p : nota.pagamentos)
        if (!dentro("detPag/vPag", p.valor, teto)) return false;
    return dentro("vTroco", nota.troco, teto);
}

std::string aparar(const std::string& s) {
    // Only blanks at the ends go; those inside stay. A text made of blanks alone becomes "", which
    // callers use as the sign that there is nothing to write.
    auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Characters XML 1.0 admits, in well-formed UTF-8 (no overlong form, no
// surrogate), as the parser demands of a document.
bool texto_admitido(const std::string& texto) {
    auto p = reinterpret_cast<const unsigned char*>(texto.data());
    std::size_t n = texto.size();
    for (std::size_t i = 0; i < n;) {
        // The lead byte gives the length and the first bits of the code point. 0xC0 and 0xC1 could
        // only start overlong forms and 0xF5 upwards would pass 0x10FFFF, so they are refused at
        // once.
        unsigned c = p[i], cp, tamanho;
        if (c < 0x80) cp = c, tamanho = 1;
        else if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1F, tamanho = 2;
        else if (c >= 0xE0 && c <= 0xEF) cp = c & 0x0F, tamanho = 3;
        else if (c >= 0xF0 && c <= 0xF4) cp = c & 0x07, tamanho = 4;
        else return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + tamanho > n) return false;
        // Each continuation byte adds 6 bits: C3 A7 starts with 3 and becomes (3 << 6) | 0x27 =
        // 0xE7.
        for (unsigned k = 1; k < tamanho; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Indexed by the sequence length, this is the smallest code point that needs that many
        // bytes. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
        static const unsigned menor[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < menor[tamanho] || cp > 0x10FFFF) return false;
        if (!(cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
              cp >= 0x10000))
            return false;
        i += tamanho;
    }
    return true;
}

// The NFe written straight into the document's tree: the nodes that
// parsing the same text would make (elements in the root's namespace, one
// text node per non-empty text, line breaks as the parser normalises
// them), without writing and parsing the text.
class arvore {
public:
    // The tree belongs to doc, which must outlive this object. inicio must already be linked in it
    // with its namespace set, because every element created here takes that namespace. After the
    // first failure the writing methods do nothing, so a caller can write the whole document and
    // test once at the end.
    arvore(xmlDocPtr doc, xmlNodePtr inicio) : doc_(doc), ns_(inicio->ns), atual_(inicio) {}

    void abrir(const char* nome) {
        if (!ok()) return;
        // The content is null on purpose: libxml2 would read an '&' in it as the start of an
        // entity reference. The text is added later as a raw node by texto().
        xmlNodePtr n = xmlNewDocNode(doc_, ns_, BAD_CAST nome, nullptr);
        if (!n || !xmlAddChild(atual_, n)) {
            // Once linked, a node is freed with the document; one that could not be linked has no
            // owner and must be freed here.
            xmlFreeNode(n);
            falhou_ = true;
            return;
        }
        atual_ = n;
    }
    void fechar() {
        // Each abrir needs exactly one fechar. After a failure neither of them moves, so the
        // current node never climbs above the starting one.
        if (ok()) atual_ = atual_->parent;
    }
    void atributo(const char* nome, const std::string& valor) {
        // The attribute goes to the element opened last, and its value skips the character check
        // that element texts get. The callers here pass a fixed version, the key and an item
        // number.
        if (ok() && !xmlNewProp(atual_, BAD_CAST nome, BAD_CAST valor.c_str())) falhou_ = true;
    }
    // <nome>texto</nome>, the text without blanks at its ends.
    void t(const char* nome, const std::string& valor) {
        // The element is written even when the text is empty or blank, unlike in opcional(); use
        // this one for fields that must be present.
        abrir(nome);
        texto(nome, aparar(valor));
        fechar();
    }
    // <nome> with the date-time in the NF-e form. A value that form cannot
    // hold (an offset that is not whole minutes, a year past 9999) makes no
    // element: the document fails, naming the element.
    void data_hora(const char* nome, const core::v0::datetime& valor) {
        std::string v = escrever_datetime(valor);
        if (v.empty()) {
            recusar(nome, descrever(valor));
            return;
        }
        t(nome, v);
    }
    // The same, when the text is not empty.
    void opcional(const char* nome, const std::string& valor) {
        // The text is trimmed before the test, so blanks alone make no element either.
        std::string v = aparar(valor);
        if (!v.empty()) {
            abrir(nome);
            texto(nome, v);
            fechar();
        }
    }
    // False in two cases: libxml2 could not create a node, or a value was refused and campo()
    // names its element.
    bool ok() const { return !falhou_ && campo_.empty(); }
    // The element whose text XML cannot hold, and the text; "" when none.
    const std::string& campo() const { return campo_; }
    const std::string& valor() const { return valor_; }

private:
    void recusar(const char* nome, std::string valor) {
        // The first refusal is kept, since ok() is false from then on.
        if (!ok()) return;
        campo_ = nome;
        valor_ = std::move(valor);
    }
    // The fields of a date-time, its offset in seconds: "2026-12-12T09:30:15 UTC-29488s".
    static std::string descrever(const core::v0::datetime& v) {
        // An empty date-time has no date or time to read, so it is described as "".
        if (v.is_empty()) return "";
        const core::v0::date& d = v.get_date();
        const core::v0::time& h = v.get_time();
        char texto[80];
        std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02d:%02u:%02u UTC%+ds", d.get_year(), d.get_month(),
                      d.get_day(), h.get_hour(), h.get_minute(), h.get_second(), v.get_offset());
        return texto;
    }
    void texto(const char* nome, std::string v) {
        if (!ok() || v.empty()) return;
        // The check runs before the text reaches the tree because libxml2 does not refuse such
        // characters when a node is made.
        if (!texto_admitido(v)) {
            recusar(nome, std::move(v));
            return;
        }
        // A CR before LF is dropped and a lone CR becomes LF: "a\r\nb\rc" turns into "a\nb\nc".
        if (v.find('\r') != std::string::npos) {
            std::string normal;
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] != '\r') normal += v[i];
                else if (i + 1 >= v.size() || v[i + 1] != '\n') normal += '\n';
            }
            v = std::move(normal);
        }
        xmlNodePtr n = xmlNewDocTextLen(doc_, BAD_CAST v.data(), static_cast<int>(v.size()));
        if (!n || !xmlAddChild(atual_, n)) {
            xmlFreeNode(n);
            falhou_ = true;
        }
    }

    xmlDocPtr doc_;
    xmlNsPtr ns_;
    xmlNodePtr atual_;
    bool falhou_ = false;
    std::string campo_, valor_;
};

void endereco_xml(arvore& a, const char* raiz, const fiscal::endereco& e, bool emitente) {
    a.abrir(raiz);
    a.t("xLgr", e.logradouro);
    a.t("nro", e.numero);
    a.opcional("xCpl", e.complemento);
    a.t("xBairro", e.bairro);
    a.t("cMun", std::to_string(e.codigo_municipio));
    a.t("xMun", e.municipio);
    a.t("UF", e.uf);
    // The issuer's CEP is always written, even empty; for other addresses it is left out when
    // blank.
    if (emitente) a.t("CEP", e.cep);
    else a.opcional("CEP", e.cep);
    a.t("cPais", "1058");
    a.t("xPais", "BRASIL");
    a.opcional("fone", e.telefone);
    a.fechar();
}

// Running sums in centavos over all items. They add the same rounded amounts that are written per
// item, so the totals block equals the sum of the items.
struct totais {
    std::int64_t bc = 0, icms = 0, prod = 0, frete = 0, seguro = 0, desconto = 0, pis = 0, cofins = 0, outro = 0,
                 tributos = 0;
};

void icms_xml(arvore& a, const fiscal::icms& i, std::int64_t valor_produto, totais& tot,
              core::v0::result::stack& stack) {
    std::string orig = std::to_string(i.origem);
    // Opens the group and leaves it open for the fields that follow; the fechar() after each chain
    // of cases closes it.
    auto grupo = [&](const char* nome, const char* codigo, const std::string& valor) {
        a.abrir(nome);
        a.t("orig", orig);
        a.t(codigo, valor);
    };
    // A filled CSOSN decides alone, and CST is then not looked at.
    if (!i.csosn.empty()) {
        const std::string& c = i.csosn;
        if (c == "101") {
            grupo("ICMSSN101", "CSOSN", c);
            a.t("pCredSN", aliquota(i.aliquota_credito));
            // The credit is computed on the product value, not on base_calculo, and does not enter
            // the totals. 200.00 at 1.25 % gives 20000 * 12500 / 10^6 = 250, so 2.50.
            a.t("vCredICMSSN", dinheiro(imposto(valor_produto, i.aliquota_credito)));
        } else if (c == "102" || c == "103" || c == "300" || c == "400") {
            grupo("ICMSSN102", "CSOSN", c);
        } else if (c == "500") {
            grupo("ICMSSN500", "CSOSN", c);
        } else {
            // Returning before a group is opened keeps abrir and fechar paired; the caller of
            // item_xml sees the failure on the stack.
            campo_invalido(stack, "CSOSN", c);
            return;
        }
        a.fechar();
        return;
    }
    const std::string& c = i.cst;
    if (c == "00") {
        // The tax is rounded once per item, and that same amount is both written and summed. Only
        // CST 00 adds to the ICMS base and tax totals.
        std::int64_t valor = imposto(i.base_calculo, i.aliquota);
        tot.bc += i.base_calculo;
        tot.icms += valor;
        grupo("ICMS00", "CST", c);
        a.t("modBC", std::to_string(i.modalidade_base));
        a.t("vBC", dinheiro(i.base_calculo));
        a.t("pICMS", aliquota(i.aliquota));
        a.t("vICMS", dinheiro(valor));
    } else if (c == "40" || c == "41" || c == "50") {
        grupo("ICMS40", "CST", c);
    } else if (c == "60") {
        grupo("ICMS60", "CST", c);
    } else {
        campo_invalido(stack, "CST", c);
        return;
    }
    a.fechar();
}

void contribuicao_xml(arvore& a, const char* nome, const fiscal::contribuicao& c, std::int64_t& total,
                      core::v0::result::stack& stack) {
    std::string n(nome);
    const std::string& cst = c.cst;
    if (cst == "01" || cst == "02" || cst == "49" || cst == "99") {
        std::int64_t valor = imposto(c.base_calculo, c.aliquota);
        total += valor;
        a.abrir(nome);
        // The element names are derived from nome: "PIS" with CST 01 gives PISAliq, pPIS and vPIS,
        // and "COFINS" with CST 49 gives COFINSOutr.
        a.abrir((n + (cst == "01" || cst == "02" ? "Aliq" : "Outr")).c_str());
        a.t("CST", cst);
        a.t("vBC", dinheiro(c.base_calculo));
        a.t(("p" + n).c_str(), aliquota(c.aliquota));
        a.t(("v" + n).c_str(), dinheiro(valor));
    } else if (cst == "04" || cst == "05" || cst == "06" || cst == "07" || cst == "08" || cst == "09") {
        // This group carries only the code and adds nothing to the total, even if the item has a
        // base and a rate.
        a.abrir(nome);
        a.abrir((n + "NT").c_str());
        a.t("CST", cst);
    } else {
        campo_invalido(stack, n + "/CST", cst);
        return;
    }
    // Both accepted branches open two elements, the tax and its group, so two are closed here.
    a.fechar();
    a.fechar();
}

void item_xml(arvore& a, const fiscal::item& item, std::size_t numero, bool nfce_homologacao, totais& tot,
              core::v0::result::stack& stack) {
    const fiscal::produto& p = item.prod;
    a.abrir("det");
    a.atributo("nItem", std::to_string(numero));
    a.abrir("prod");
    a.t("cProd", p.codigo);
    a.t("cEAN", p.gtin);
    // Only item 1 gets the fixed text; the other items keep their own description.
    a.t("xProd", nfce_homologacao && numero == 1 ? texto_homologacao_nfce : p.descricao);
    a.t("NCM", p.ncm);
    a.opcional("CEST", p.cest);
    a.t("CFOP", std::to_string(p.cfop));
    a.t("uCom", p.unidade);
    a.t("qCom", decimal(p.quantidade, 4, 4));
    a.t("vUnCom", decimal(p.valor_unitario, 10, 2));
    a.t("vProd", dinheiro(p.valor_total));
    // The taxable unit, quantity and price repeat the commercial ones, so the two sets must be
    // changed together.
    a.t("cEANTrib", p.gtin);
    a.t("uTrib", p.unidade);
    a.t("qTrib", decimal(p.quantidade, 4, 4));
    a.t("vUnTrib", decimal(p.valor_unitario, 10, 2));
    // Zero amounts are left out here, while total_xml writes them as 0.00.
    if (p.frete) a.t("vFrete", dinheiro(p.frete));
    if (p.seguro) a.t("vSeg", dinheiro(p.seguro));
    if (p.desconto) a.t("vDesc", dinheiro(p.desconto));
    if (p.outras_despesas) a.t("vOutro", dinheiro(p.outras_despesas));
    a.t("indTot", "1");
    a.fechar();
    // These sums must cover the same amounts as the prod element above, since total_xml derives
    // vNF from them.
    tot.prod += p.valor_total;
    tot.frete += p.frete;
    tot.seguro += p.seguro;
    tot.desconto += p.desconto;
    tot.outro += p.outras_despesas;
    tot.tributos += item.valor_tributos;
    a.abrir("imposto");
    if (item.valor_tributos) a.t("vTotTrib", dinheiro(item.valor_tributos));
    a.abrir("ICMS");
    // A refused tax code does not stop this function: the rest of the item is still written, and
    // from_nota_fiscal drops the document after the call.
    icms_xml(a, item.imposto_icms, p.valor_total, tot, stack);
    a.fechar();
    contribuicao_xml(a, "PIS", item.pis, tot.pis, stack);
    contribuicao_xml(a, "COFINS", item.cofins, tot.cofins, stack);
    a.fechar();
    a.opcional("infAdProd", item.informacoes_adicionais);
    a.fechar();
}

void total_xml(arvore& a, const totais& s) {
    // from_nota_fiscal repeats this formula for valor_total_, so change both together. At most 990
    // items below 10^15 keep each sum under 10^18, so the four added terms fit in 64 bits.
    std::int64_t nf = s.prod - s.desconto + s.frete + s.seguro + s.outro;
    std::string z = dinheiro(0);
    a.abrir("total");
    a.abrir("ICMSTot");
    // The loop writes the fields in the order of this array, which the layout prescribes. Those
    // set to z have no source in the items and are still written as 0.00.
    const std::pair<const char*, std::string> campos[] = {
        {"vBC", dinheiro(s.bc)},         {"vICMS", dinheiro(s.icms)},     {"vICMSDeson", z},
        {"vFCP", z},                     {"vBCST", z},                    {"vST", z},
        {"vFCPST", z},                   {"vFCPSTRet", z},                {"vProd", dinheiro(s.prod)},
        {"vFrete", dinheiro(s.frete)},   {"vSeg", dinheiro(s.seguro)},    {"vDesc", dinheiro(s.desconto)},
        {"vII", z},                      {"vIPI", z},                     {"vIPIDevol", z},
        {"vPIS", dinheiro(s.pis)},       {"vCOFINS", dinheiro(s.cofins)}, {"vOutro", dinheiro(s.outro)},
        {"vNF", dinheiro(nf)},
    };
    for (const auto& [nome, valor] : campos) a.t(nome, valor);
    if (s.tributos) a.t("vTotTrib", dinheiro(s.tributos));
    a.fechar();
    a.fechar();
}

void pagamento_xml(arvore& a, const fiscal::nota_fiscal& nota) {
    a.abrir("pag");
    // Without payments one entry of form 90 and value 0.00 is written, so pag is never empty.
    if (nota.pagamentos.empty()) {
        a.abrir("detPag");
        a.t("tPag", "90");
        a.t("vPag", dinheiro(0));
        a.fechar();
    }
    for (const auto& p : nota.pagamentos) {
        a.abrir("detPag");
        a.t("tPag", p.forma);
        a.t("vPag", dinheiro(p.valor));
        // These three forms get a card element even without an integration type, which then
        // defaults to 2. Other forms get one only when the type is given.
        bool cartao = p.forma == "03" || p.forma == "04" || p.forma == "17";
        if (cartao || p.tipo_integracao) {
            a.abrir("card");
            a.t("tpIntegra", std::to_string(p.tipo_integracao.value_or(2)));
            a.fechar();
        }
        a.fechar();
    }
    if (nota.troco) a.t("vTroco", dinheiro(nota.troco));
    a.fechar();
}

void destinatario_xml(arvore& a, const fiscal::destinatario& d, bool nfe_homologacao) {
    a.abrir("dest");
    // The first filled identifier wins, in the order CNPJ, CPF, foreign id. The last is the
    // fallback and is written even when empty.
    if (!d.cnpj.empty())
        a.t("CNPJ", d.cnpj);
    else if (!d.cpf.empty())
        a.t("CPF", d.cpf);
    else
        a.t("idEstrangeiro", d.id_estrangeiro);
    if (nfe_homologacao) a.t("xNome", texto_homologacao_nfe);
    else a.opcional("xNome", d.nome);
    if (d.endereco_destinatario) endereco_xml(a, "enderDest", *d.endereco_destinatario, false);
    a.t("indIEDest", std::to_string(d.indicador_ie));
    // The state registration is written only with indicator 1; with any other value a filled ie is
    // ignored.
    if (d.indicador_ie == 1) a.opcional("IE", d.ie);
    a.opcional("email", d.email);
    a.fechar();
}

}  // namespace

documento_fiscal documento_fiscal::from_nota_fiscal(const fiscal::nota_fiscal& nota, versao versao_documento,
                                                    core::v0::result::stack& stack) {
    const fiscal::identificacao& ide = nota.ide;
    // The key is computed first because it also vets the issuer and identification fields: an
    // empty text means they do not fit in it.
    std::string chave_texto = nota.get_chave_44_digitos();
    if (chave_texto.empty()) {
        campo_invalido(stack, "chave_acesso", "ide/emit fora dos limites");
        return {};
    }
    // The key holds a number 0, the layout does not (1 to 999999999).
    if (ide.numero == 0) {
        campo_invalido(stack, "ide/nNF", "0");
        return {};
    }
    if (nota.itens.empty() || nota.itens.size() > 990) {
        campo_invalido(stack, "det", std::to_string(nota.itens.size()));
        return {};
    }
    // This must come before any tax or total is computed, because imposto() and the sums rely on
    // these limits.
    if (!valores_aceitos(nota, stack)) return {};
    chave_acesso chave;
    core::v0::make_value(chave, chave_texto);
    bool nfce = ide.modelo == modelo::nfce;
    bool homologacao = ide.ambiente == ambiente::homologacao;
    // The tree is built node by node; the root comes from the XML library
    // so that the document is its own.
    documento_fiscal d;
    // The root has to exist before arvore is built, which takes its namespace and starting
    // position from it. d owns the tree, so each early return below releases what was written so
    // far.
    d.xml_.append_node(xml::v0::element("NFe", {"", ns_nfe}), stack);
    if (stack.has_failed()) return {};
    arvore a(d.xml_.native_handle(), xmlDocGetRootElement(d.xml_.native_handle()));
    a.abrir("infNFe");
    a.atributo("versao", "4.00");
    // The Id is "NFe" followed by the 44 digits of the key.
    a.atributo("Id", "NFe" + chave_texto);
    a.abrir("ide");
    a.t("cUF", std::to_string(get_codigo_ibge(ide.uf)));
    a.t("cNF", zeros(ide.codigo_numerico, 8));
    a.t("natOp", ide.natureza_operacao);
    a.t("mod", std::to_string(get_codigo_modelo(ide.modelo)));
    a.t("serie", std::to_string(ide.serie));
    a.t("nNF", std::to_string(ide.numero));
    a.data_hora("dhEmi", ide.data_emissao);
    // An NFC-e never carries the exit date, even if the note has one.
    if (ide.data_saida && !nfce) a.data_hora("dhSaiEnt", *ide.data_saida);
    a.t("tpNF", std::to_string(ide.tipo_operacao));
    a.t("idDest", std::to_string(ide.destino_operacao));
    a.t("cMunFG", std::to_string(ide.municipio_fato_gerador));
    a.t("tpImp", std::to_string(ide.formato_danfe));
    a.t("tpEmis", std::to_string(get_codigo_tp_emis(ide.tipo_emissao)));
    // The check digit is read from the key, so it matches the last digit of the Id.
    a.t("cDV", std::to_string(chave.get_digito_verificador()));
    a.t("tpAmb", std::to_string(get_codigo_tp_amb(ide.ambiente)));
    a.t("finNFe", std::to_string(ide.finalidade));
    a.t("indFinal", ide.consumidor_final ? "1" : "0");
    a.t("indPres", std::to_string(ide.presenca));
    if (ide.indicador_intermediador) a.t("indIntermed", std::to_string(*ide.indicador_intermediador));
    a.t("procEmi", "0");
    a.t("verProc", ide.versao_processo);
    // The date and reason of contingency go together, and only when the emission type is not
    // normal and a date is given.
    if (ide.tipo_emissao != tipo_emissao::normal && ide.data_contingencia) {
        a.data_hora("dhCont", *ide.data_contingencia);
        a.t("xJust", ide.justificativa_contingencia);
    }
    a.fechar();

    const fiscal::emitente& e = nota.emissor;
    a.abrir("emit");
    a.t("CNPJ", e.cnpj);
    a.t("xNome", e.razao_social);
    a.opcional("xFant", e.nome_fantasia);
    endereco_xml(a, "enderEmit", e.endereco_emitente, true);
    a.t("IE", e.ie);
    a.t("CRT", std::to_string(e.crt));
    a.fechar();
    if (nota.dest) destinatario_xml(a, *nota.dest, homologacao && !nfce);

    totais tot;
    for (std::size_t i = 0; i < nota.itens.size(); ++i) {
        item_xml(a, nota.itens[i], i + 1, nfce && homologacao, tot, stack);
        // Refused tax codes are reported on the stack and end the loop at the first bad item;
        // errors kept inside a are tested after the whole tree is written.
        if (stack.has_failed()) return {};
    }
    // Products of 100.00, a discount of 5.00 and freight of 12.00 give 10000 - 500 + 1200 = 10700,
    // later stored as "107.00".
    std::int64_t valor_nota = tot.prod - tot.desconto + tot.frete + tot.seguro + tot.outro;
    total_xml(a, tot);
    a.abrir("transp");
    a.t("modFrete", std::to_string(nota.transp.modalidade_frete));
    a.fechar();
    pagamento_xml(a, nota);
    // Both texts are tested trimmed, as opcional() does, so infAdic is not left without children.
    if (!aparar(nota.informacoes_fisco).empty() || !aparar(nota.informacoes_complementares).empty()) {
        a.abrir("infAdic");
        a.opcional("infAdFisco", nota.informacoes_fisco);
        a.opcional("infCpl", nota.informacoes_complementares);
        a.fechar();
    }
    if (nota.resp_tecnico) {
        const auto& r = *nota.resp_tecnico;
        a.abrir("infRespTec");
        a.t("CNPJ", r.cnpj);
        a.t("xContato", r.contato);
        a.t("email", r.email);
        a.t("fone", r.telefone);
        a.fechar();
    }
    a.fechar();
    // A refused text also makes ok() false, so this test comes first to name the field; what
    // reaches the next one is a failure to create a node.
    if (!a.campo().empty()) {
        campo_invalido(stack, a.campo(), a.valor());
        return {};
    }
    if (!a.ok()) {
        campo_invalido(stack, "NFe", "o documento não pôde ser montado");
        return {};
    }
    // The fields are those just written; no need to read them back.
    d.modelo_ = ide.modelo;
    // Only layout 4.00 is generated (the authorities accept no other), so
    // the document says 4.00 whatever version the company asked for.
    (void)versao_documento;
    d.versao_ = versao::v4_00;
    d.chave_ = chave;
    d.ambiente_ = ide.ambiente;
    d.emissao_ = ide.data_emissao;
    // The e-mail is kept trimmed, as it stands in the XML, and only when something is left of it.
    if (nota.dest && !aparar(nota.dest->email).empty()) d.email_ = aparar(nota.dest->email);
    d.valor_total_ = dinheiro(valor_nota);
    return d;
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
