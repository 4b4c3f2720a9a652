// documento_fiscal::from_nota_fiscal: the NFe element (layout 4.00) of a
// structured document.
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

#include <cstdint>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

namespace {

constexpr const char* texto_homologacao_nfe = "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
constexpr const char* texto_homologacao_nfce = "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// value / 10^escala written with at least `minimo` and at most `escala`
// decimals (trailing zeros beyond the minimum dropped).
std::string decimal(std::int64_t valor, int escala, int minimo) {
    bool negativo = valor < 0;
    std::uint64_t v = negativo ? static_cast<std::uint64_t>(-valor) : static_cast<std::uint64_t>(valor);
    std::uint64_t potencia = 1;
    for (int i = 0; i < escala; ++i) potencia *= 10;
    std::string inteiro = std::to_string(v / potencia);
    std::string fracao = zeros(v % potencia, escala);
    while (static_cast<int>(fracao.size()) > minimo && fracao.back() == '0') fracao.pop_back();
    std::string s = (negativo ? "-" : "") + inteiro;
    return fracao.empty() ? s : s + "." + fracao;
}

std::string dinheiro(std::int64_t centavos) { return decimal(centavos, 2, 2); }
std::string aliquota(std::int64_t v) { return decimal(v, 4, 2); }

// round(base * aliquota / 10^6), half up: aliquota in 1/10000 % of centavos.
// Both are within the limits that valores_aceitos checks, so the product
// (at most 10^21) needs more than 64 bits.
std::int64_t imposto(std::int64_t base, std::int64_t aliq) {
    return static_cast<std::int64_t>((static_cast<__int128>(base) * aliq + 500000) / 1000000);
}

// The note's numbers come from a client: each must fit its field of the
// layout (13 integer digits for money and quantities, rates up to 100 %),
// so that no sum or product overflows and the document is not refused by
// the schema for a sign or a length.
bool valores_aceitos(const fiscal::nota_fiscal& nota, core::v0::result::stack& stack) {
    constexpr std::int64_t teto = 1000000000000000;  // 10^15: 13 integer digits and 2 decimals
    auto dentro = [&](const std::string& campo, std::int64_t valor, std::int64_t maximo) {
        if (valor >= 0 && valor < maximo) return true;
        campo_invalido(stack, campo, std::to_string(valor));
        return false;
    };
    for (std::size_t i = 0; i < nota.itens.size(); ++i) {
        const fiscal::item& it = nota.itens[i];
        const fiscal::produto& p = it.prod;
        std::string det = "det[" + std::to_string(i + 1) + "]/";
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
    auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// "<nome>texto</nome>" when the text is not empty.
std::string opcional(const char* nome, const std::string& valor) {
    std::string t = aparar(valor);
    return t.empty() ? "" : tag(nome, t);
}

std::string t(const char* nome, const std::string& valor) { return tag(nome, aparar(valor)); }

std::string endereco_xml(const char* raiz, const fiscal::endereco& e, bool emitente) {
    std::string s = std::string("<") + raiz + ">" + t("xLgr", e.logradouro) + t("nro", e.numero) +
                    opcional("xCpl", e.complemento) + t("xBairro", e.bairro) +
                    t("cMun", std::to_string(e.codigo_municipio)) + t("xMun", e.municipio) + t("UF", e.uf);
    s += emitente ? t("CEP", e.cep) : opcional("CEP", e.cep);
    s += t("cPais", "1058") + t("xPais", "BRASIL") + opcional("fone", e.telefone);
    return s + "</" + raiz + ">";
}

struct totais {
    std::int64_t bc = 0, icms = 0, prod = 0, frete = 0, seguro = 0, desconto = 0, pis = 0, cofins = 0, outro = 0,
                 tributos = 0;
};

std::string icms_xml(const fiscal::icms& i, std::int64_t valor_produto, totais& tot, core::v0::result::stack& stack) {
    std::string orig = t("orig", std::to_string(i.origem));
    if (!i.csosn.empty()) {
        const std::string& c = i.csosn;
        if (c == "101") {
            std::string s = orig + t("CSOSN", c) + t("pCredSN", aliquota(i.aliquota_credito)) +
                            t("vCredICMSSN", dinheiro(imposto(valor_produto, i.aliquota_credito)));
            return "<ICMSSN101>" + s + "</ICMSSN101>";
        }
        if (c == "102" || c == "103" || c == "300" || c == "400") return "<ICMSSN102>" + orig + t("CSOSN", c) + "</ICMSSN102>";
        if (c == "500") return "<ICMSSN500>" + orig + t("CSOSN", c) + "</ICMSSN500>";
        campo_invalido(stack, "CSOSN", c);
        return "";
    }
    const std::string& c = i.cst;
    if (c == "00") {
        std::int64_t valor = imposto(i.base_calculo, i.aliquota);
        tot.bc += i.base_calculo;
        tot.icms += valor;
        return "<ICMS00>" + orig + t("CST", c) + t("modBC", std::to_string(i.modalidade_base)) +
               t("vBC", dinheiro(i.base_calculo)) + t("pICMS", aliquota(i.aliquota)) + t("vICMS", dinheiro(valor)) +
               "</ICMS00>";
    }
    if (c == "40" || c == "41" || c == "50") return "<ICMS40>" + orig + t("CST", c) + "</ICMS40>";
    if (c == "60") return "<ICMS60>" + orig + t("CST", c) + "</ICMS60>";
    campo_invalido(stack, "CST", c);
    return "";
}

std::string contribuicao_xml(const char* nome, const fiscal::contribuicao& c, std::int64_t& total,
                             core::v0::result::stack& stack) {
    std::string n(nome);
    const std::string& cst = c.cst;
    if (cst == "01" || cst == "02" || cst == "49" || cst == "99") {
        std::int64_t valor = imposto(c.base_calculo, c.aliquota);
        total += valor;
        std::string grupo = n + (cst == "01" || cst == "02" ? "Aliq" : "Outr");
        return "<" + n + "><" + grupo + ">" + t("CST", cst) + t("vBC", dinheiro(c.base_calculo)) +
               t(("p" + n).c_str(), aliquota(c.aliquota)) + t(("v" + n).c_str(), dinheiro(valor)) + "</" + grupo +
               "></" + n + ">";
    }
    if (cst == "04" || cst == "05" || cst == "06" || cst == "07" || cst == "08" || cst == "09")
        return "<" + n + "><" + n + "NT>" + t("CST", cst) + "</" + n + "NT></" + n + ">";
    campo_invalido(stack, n + "/CST", cst);
    return "";
}

std::string item_xml(const fiscal::item& item, std::size_t numero, bool nfce_homologacao, totais& tot,
                     core::v0::result::stack& stack) {
    const fiscal::produto& p = item.prod;
    std::string descricao = nfce_homologacao && numero == 1 ? texto_homologacao_nfce : p.descricao;
    std::string prod = t("cProd", p.codigo) + t("cEAN", p.gtin) + t("xProd", descricao) + t("NCM", p.ncm) +
                       opcional("CEST", p.cest) + t("CFOP", std::to_string(p.cfop)) + t("uCom", p.unidade) +
                       t("qCom", decimal(p.quantidade, 4, 4)) + t("vUnCom", decimal(p.valor_unitario, 10, 2)) +
                       t("vProd", dinheiro(p.valor_total)) + t("cEANTrib", p.gtin) + t("uTrib", p.unidade) +
                       t("qTrib", decimal(p.quantidade, 4, 4)) + t("vUnTrib", decimal(p.valor_unitario, 10, 2));
    if (p.frete) prod += t("vFrete", dinheiro(p.frete));
    if (p.seguro) prod += t("vSeg", dinheiro(p.seguro));
    if (p.desconto) prod += t("vDesc", dinheiro(p.desconto));
    if (p.outras_despesas) prod += t("vOutro", dinheiro(p.outras_despesas));
    prod += t("indTot", "1");
    tot.prod += p.valor_total;
    tot.frete += p.frete;
    tot.seguro += p.seguro;
    tot.desconto += p.desconto;
    tot.outro += p.outras_despesas;
    tot.tributos += item.valor_tributos;
    std::string imp = item.valor_tributos ? t("vTotTrib", dinheiro(item.valor_tributos)) : "";
    imp += "<ICMS>" + icms_xml(item.imposto_icms, p.valor_total, tot, stack) + "</ICMS>";
    imp += contribuicao_xml("PIS", item.pis, tot.pis, stack);
    imp += contribuicao_xml("COFINS", item.cofins, tot.cofins, stack);
    return "<det nItem=\"" + std::to_string(numero) + "\"><prod>" + prod + "</prod><imposto>" + imp + "</imposto>" +
           opcional("infAdProd", item.informacoes_adicionais) + "</det>";
}

std::string total_xml(const totais& s) {
    std::int64_t nf = s.prod - s.desconto + s.frete + s.seguro + s.outro;
    std::string z = dinheiro(0);
    return "<total><ICMSTot>" + t("vBC", dinheiro(s.bc)) + t("vICMS", dinheiro(s.icms)) + t("vICMSDeson", z) +
           t("vFCP", z) + t("vBCST", z) + t("vST", z) + t("vFCPST", z) + t("vFCPSTRet", z) + t("vProd", dinheiro(s.prod)) +
           t("vFrete", dinheiro(s.frete)) + t("vSeg", dinheiro(s.seguro)) + t("vDesc", dinheiro(s.desconto)) +
           t("vII", z) + t("vIPI", z) + t("vIPIDevol", z) + t("vPIS", dinheiro(s.pis)) +
           t("vCOFINS", dinheiro(s.cofins)) + t("vOutro", dinheiro(s.outro)) + t("vNF", dinheiro(nf)) +
           (s.tributos ? t("vTotTrib", dinheiro(s.tributos)) : "") + "</ICMSTot></total>";
}

std::string pagamento_xml(const fiscal::nota_fiscal& nota) {
    std::string s = "<pag>";
    if (nota.pagamentos.empty()) s += "<detPag>" + t("tPag", "90") + t("vPag", dinheiro(0)) + "</detPag>";
    for (const auto& p : nota.pagamentos) {
        s += "<detPag>" + t("tPag", p.forma) + t("vPag", dinheiro(p.valor));
        bool cartao = p.forma == "03" || p.forma == "04" || p.forma == "17";
        if (cartao || p.tipo_integracao) s += "<card>" + t("tpIntegra", std::to_string(p.tipo_integracao.value_or(2))) + "</card>";
        s += "</detPag>";
    }
    if (nota.troco) s += t("vTroco", dinheiro(nota.troco));
    return s + "</pag>";
}

std::string destinatario_xml(const fiscal::destinatario& d, bool nfe_homologacao) {
    std::string s = "<dest>";
    if (!d.cnpj.empty())
        s += t("CNPJ", d.cnpj);
    else if (!d.cpf.empty())
        s += t("CPF", d.cpf);
    else
        s += t("idEstrangeiro", d.id_estrangeiro);
    s += nfe_homologacao ? t("xNome", texto_homologacao_nfe) : opcional("xNome", d.nome);
    if (d.endereco_destinatario) s += endereco_xml("enderDest", *d.endereco_destinatario, false);
    s += t("indIEDest", std::to_string(d.indicador_ie));
    if (d.indicador_ie == 1) s += opcional("IE", d.ie);
    s += opcional("email", d.email);
    return s + "</dest>";
}

}  // namespace

documento_fiscal documento_fiscal::from_nota_fiscal(const fiscal::nota_fiscal& nota, versao versao_documento,
                                                    core::v0::result::stack& stack) {
    const fiscal::identificacao& ide = nota.ide;
    std::string chave_texto = nota.get_chave_44_digitos();
    if (chave_texto.empty()) {
        campo_invalido(stack, "chave_acesso", "ide/emit fora dos limites");
        return {};
    }
    if (nota.itens.empty() || nota.itens.size() > 990) {
        campo_invalido(stack, "det", std::to_string(nota.itens.size()));
        return {};
    }
    if (!valores_aceitos(nota, stack)) return {};
    chave_acesso chave;
    core::v0::make_value(chave, chave_texto);
    bool nfce = ide.modelo == modelo::nfce;
    bool homologacao = ide.ambiente == ambiente::homologacao;
    std::string s = std::string("<NFe xmlns=\"") + ns_nfe + "\"><infNFe versao=\"4.00\" Id=\"NFe" + chave_texto + "\">";
    s += "<ide>" + t("cUF", std::to_string(get_codigo_ibge(ide.uf))) + t("cNF", zeros(ide.codigo_numerico, 8)) +
         t("natOp", ide.natureza_operacao) + t("mod", std::to_string(get_codigo_modelo(ide.modelo))) +
         t("serie", std::to_string(ide.serie)) + t("nNF", std::to_string(ide.numero)) +
         t("dhEmi", escrever_datetime(ide.data_emissao));
    if (ide.data_saida && !nfce) s += t("dhSaiEnt", escrever_datetime(*ide.data_saida));
    s += t("tpNF", std::to_string(ide.tipo_operacao)) + t("idDest", std::to_string(ide.destino_operacao)) +
         t("cMunFG", std::to_string(ide.municipio_fato_gerador)) + t("tpImp", std::to_string(ide.formato_danfe)) +
         t("tpEmis", std::to_string(get_codigo_tp_emis(ide.tipo_emissao))) +
         t("cDV", std::to_string(chave.get_digito_verificador())) +
         t("tpAmb", std::to_string(get_codigo_tp_amb(ide.ambiente))) + t("finNFe", std::to_string(ide.finalidade)) +
         t("indFinal", ide.consumidor_final ? "1" : "0") + t("indPres", std::to_string(ide.presenca));
    if (ide.indicador_intermediador) s += t("indIntermed", std::to_string(*ide.indicador_intermediador));
    s += t("procEmi", "0") + t("verProc", ide.versao_processo);
    if (ide.tipo_emissao != tipo_emissao::normal && ide.data_contingencia)
        s += t("dhCont", escrever_datetime(*ide.data_contingencia)) + t("xJust", ide.justificativa_contingencia);
    s += "</ide>";

    const fiscal::emitente& e = nota.emissor;
    s += "<emit>" + t("CNPJ", e.cnpj) + t("xNome", e.razao_social) + opcional("xFant", e.nome_fantasia) +
         endereco_xml("enderEmit", e.endereco_emitente, true) + t("IE", e.ie) + t("CRT", std::to_string(e.crt)) +
         "</emit>";
    if (nota.dest) s += destinatario_xml(*nota.dest, homologacao && !nfce);

    totais tot;
    for (std::size_t i = 0; i < nota.itens.size(); ++i) {
        s += item_xml(nota.itens[i], i + 1, nfce && homologacao, tot, stack);
        if (stack.has_failed()) return {};
    }
    std::int64_t valor_nota = tot.prod - tot.desconto + tot.frete + tot.seguro + tot.outro;
    s += total_xml(tot);
    s += "<transp>" + t("modFrete", std::to_string(nota.transp.modalidade_frete)) + "</transp>";
    s += pagamento_xml(nota);
    if (!aparar(nota.informacoes_fisco).empty() || !aparar(nota.informacoes_complementares).empty())
        s += "<infAdic>" + opcional("infAdFisco", nota.informacoes_fisco) +
             opcional("infCpl", nota.informacoes_complementares) + "</infAdic>";
    if (nota.resp_tecnico) {
        const auto& r = *nota.resp_tecnico;
        s += "<infRespTec>" + t("CNPJ", r.cnpj) + t("xContato", r.contato) + t("email", r.email) +
             t("fone", r.telefone) + "</infRespTec>";
    }
    s += "</infNFe></NFe>";

    documento_fiscal d;
    d.xml_ = carregar(s, stack);
    if (stack.has_failed()) return {};
    // The fields are those just written; no need to read them back.
    d.modelo_ = ide.modelo;
    // Only layout 4.00 is generated (the authorities accept no other), so
    // the document says 4.00 whatever version the company asked for.
    (void)versao_documento;
    d.versao_ = versao::v4_00;
    d.chave_ = chave;
    d.ambiente_ = ide.ambiente;
    d.emissao_ = ide.data_emissao;
    if (nota.dest && !aparar(nota.dest->email).empty()) d.email_ = aparar(nota.dest->email);
    d.valor_total_ = dinheiro(valor_nota);
    return d;
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
