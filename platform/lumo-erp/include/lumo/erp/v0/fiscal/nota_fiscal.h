// The structured NF-e/NFC-e: what a sale needs, as plain data that clients
// send instead of an XML (the Brisel requests carry it whole) and from which
// documento_fiscal::from_nota_fiscal generates the NFe element.
//
// Money is held in centavos, quantities in 1/10000 and unit values in
// 1/10^10 of their unit, rates in 1/10000 of a percent point (18% = 180000):
// the document is written from these integers without rounding. Totals
// (ICMSTot) are computed from the items; the access key and its check
// digit from ide, the issuer and codigo_numerico.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/tipo_emissao.h>
#include <lumo/erp/v0/estado.h>

namespace lumo::erp::v0::fiscal {

struct endereco {
    std::string logradouro;   // xLgr
    std::string numero;       // nro
    std::string complemento;  // xCpl, optional
    std::string bairro;       // xBairro
    std::uint32_t codigo_municipio = 0;  // cMun, IBGE (7 digits)
    std::string municipio;    // xMun
    std::string uf;           // UF
    std::string cep;          // CEP, 8 digits (optional for a recipient)
    std::string telefone;     // fone, optional
};

// ide
struct identificacao {
    estado uf = estado::SP;                 // cUF
    std::uint32_t codigo_numerico = 0;      // cNF, 8 digits at most
    std::string natureza_operacao = "VENDA";  // natOp
    erfb::modelo modelo = erfb::modelo::nfe;  // mod
    std::uint32_t serie = 1;
    std::uint32_t numero = 1;               // nNF
    core::v0::datetime data_emissao;        // dhEmi, with its offset
    core::v0::optional<core::v0::datetime> data_saida;  // dhSaiEnt (NF-e only)
    int tipo_operacao = 1;                  // tpNF: 0 entry, 1 exit
    int destino_operacao = 1;               // idDest: 1 internal, 2 interstate, 3 abroad
    std::uint32_t municipio_fato_gerador = 0;  // cMunFG
    int formato_danfe = 1;                  // tpImp: 1 portrait, 4 NFC-e DANFE
    erfb::tipo_emissao tipo_emissao = erfb::tipo_emissao::normal;
    erfb::ambiente ambiente = erfb::ambiente::homologacao;
    int finalidade = 1;                     // finNFe
    bool consumidor_final = false;          // indFinal
    int presenca = 1;                       // indPres
    core::v0::optional<int> indicador_intermediador;  // indIntermed
    std::string versao_processo = "1.0";    // verProc
    // Contingency entry time and reason (dhCont, xJust), when tipo_emissao is not normal.
    core::v0::optional<core::v0::datetime> data_contingencia;
    std::string justificativa_contingencia;
};

struct emitente {
    std::string cnpj;  // 14 digits
    std::string razao_social;
    std::string nome_fantasia;  // optional
    endereco endereco_emitente;
    std::string ie;
    int crt = 1;  // 1 Simples Nacional, 2 excess, 3 regime normal
};

struct destinatario {
    // One of the three identifies the recipient.
    std::string cnpj;
    std::string cpf;
    std::string id_estrangeiro;
    std::string nome;
    core::v0::optional<endereco> endereco_destinatario;
    int indicador_ie = 9;  // indIEDest: 1 contributor, 2 exempt, 9 not a contributor
    std::string ie;
    std::string email;
};

// ICMS of an item: regime normal (cst "00", "40", "41", "50", "60") or
// Simples Nacional (csosn "101", "102", "103", "300", "400", "500").
struct icms {
    int origem = 0;
    std::string cst;
    std::string csosn;
    int modalidade_base = 3;          // modBC (CST 00)
    std::int64_t base_calculo = 0;    // vBC, centavos (CST 00)
    std::int64_t aliquota = 0;        // pICMS, 1/10000 % (CST 00)
    std::int64_t aliquota_credito = 0;  // pCredSN, 1/10000 % (CSOSN 101)
};

// PIS or COFINS: cst "01"/"02" (rate over vBC) or "04".."09" (not taxed),
// "49"/"99" as not taxed with zero values.
struct contribuicao {
    std::string cst = "07";
    std::int64_t base_calculo = 0;  // centavos
    std::int64_t aliquota = 0;      // 1/10000 %
};

struct produto {
    std::string codigo;      // cProd
    std::string gtin = "SEM GTIN";  // cEAN and cEANTrib
    std::string descricao;   // xProd
    std::string ncm;         // 8 digits
    std::string cest;        // optional
    std::uint32_t cfop = 5102;
    std::string unidade = "UN";  // uCom and uTrib
    std::int64_t quantidade = 10000;     // qCom, 1/10000
    std::int64_t valor_unitario = 0;     // vUnCom, 1/10^10
    std::int64_t valor_total = 0;        // vProd, centavos
    std::int64_t desconto = 0;           // vDesc, centavos
    std::int64_t frete = 0;              // vFrete
    std::int64_t seguro = 0;             // vSeg
    std::int64_t outras_despesas = 0;    // vOutro
};

struct item {
    produto prod;
    icms imposto_icms;
    contribuicao pis;
    contribuicao cofins;
    std::int64_t valor_tributos = 0;  // vTotTrib, centavos (0 leaves it out)
    std::string informacoes_adicionais;  // infAdProd
};

struct pagamento {
    std::string forma = "01";  // tPag
    std::int64_t valor = 0;    // vPag, centavos
    // Card payments (tPag 03, 04, 17): integration type (tpIntegra), 2 when absent.
    core::v0::optional<int> tipo_integracao;
};

struct transporte {
    int modalidade_frete = 9;  // modFrete
};

struct responsavel_tecnico {
    std::string cnpj;
    std::string contato;
    std::string email;
    std::string telefone;
};

class nota_fiscal {
public:
    identificacao ide;
    emitente emissor;  // emit
    core::v0::optional<destinatario> dest;
    std::vector<item> itens;
    transporte transp;
    std::vector<pagamento> pagamentos;
    std::int64_t troco = 0;  // vTroco, centavos
    std::string informacoes_fisco;         // infAdFisco
    std::string informacoes_complementares;  // infCpl
    core::v0::optional<responsavel_tecnico> resp_tecnico;

    // The access key these fields make (with its check digit); "" when they
    // do not make one (a field out of range).
    std::string get_chave_44_digitos() const;
};

}  // namespace lumo::erp::v0::fiscal
