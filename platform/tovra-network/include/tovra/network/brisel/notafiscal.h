// The wire form of the fiscal library's structured note, carried whole by
// the authorization requests 12 and 14: every member in declaration order.
// A date-time travels like a QDateTime (date, time, offset in seconds).
#pragma once

#include <lumo/core/v0/datetime.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <tovra/network/brisel/wire.h>

namespace TOVRA::Network::Brisel::wire {

template <>
struct Codec<lumo::core::v0::datetime> {
    static void encode(Writer& w, const lumo::core::v0::datetime& v);
    static bool decode(Reader& r, lumo::core::v0::datetime& v);
};

namespace nf = lumo::erp::v0::fiscal;

template <>
struct EnumRange<lumo::erp::v0::estado> {
    static constexpr int max = 26;
};
template <>
struct EnumRange<lumo::erp::v0::erfb::modelo> {
    static constexpr int max = 1;
};
template <>
struct EnumRange<lumo::erp::v0::erfb::tipo_emissao> {
    static constexpr int max = 7;
};
template <>
struct EnumRange<lumo::erp::v0::erfb::ambiente> {
    static constexpr int max = 1;
};

#define TOVRA_BRISEL_EXTERNAL(T, ...)                   \
    template <>                                         \
    struct ExternalFields<T> {                          \
        static constexpr bool defined = true;           \
        template <typename V, typename F>               \
        static void apply(V& v, F&& f) {                \
            f(__VA_ARGS__);                             \
        }                                               \
    };

TOVRA_BRISEL_EXTERNAL(nf::endereco, v.logradouro, v.numero, v.complemento, v.bairro, v.codigo_municipio, v.municipio,
                      v.uf, v.cep, v.telefone)
TOVRA_BRISEL_EXTERNAL(nf::identificacao, v.uf, v.codigo_numerico, v.natureza_operacao, v.modelo, v.serie, v.numero,
                      v.data_emissao, v.data_saida, v.tipo_operacao, v.destino_operacao, v.municipio_fato_gerador,
                      v.formato_danfe, v.tipo_emissao, v.ambiente, v.finalidade, v.consumidor_final, v.presenca,
                      v.indicador_intermediador, v.versao_processo, v.data_contingencia,
                      v.justificativa_contingencia)
TOVRA_BRISEL_EXTERNAL(nf::emitente, v.cnpj, v.razao_social, v.nome_fantasia, v.endereco_emitente, v.ie, v.crt)
TOVRA_BRISEL_EXTERNAL(nf::destinatario, v.cnpj, v.cpf, v.id_estrangeiro, v.nome, v.endereco_destinatario,
                      v.indicador_ie, v.ie, v.email)
TOVRA_BRISEL_EXTERNAL(nf::icms, v.origem, v.cst, v.csosn, v.modalidade_base, v.base_calculo, v.aliquota,
                      v.aliquota_credito)
TOVRA_BRISEL_EXTERNAL(nf::contribuicao, v.cst, v.base_calculo, v.aliquota)
TOVRA_BRISEL_EXTERNAL(nf::produto, v.codigo, v.gtin, v.descricao, v.ncm, v.cest, v.cfop, v.unidade, v.quantidade,
                      v.valor_unitario, v.valor_total, v.desconto, v.frete, v.seguro, v.outras_despesas)
TOVRA_BRISEL_EXTERNAL(nf::item, v.prod, v.imposto_icms, v.pis, v.cofins, v.valor_tributos, v.informacoes_adicionais)
TOVRA_BRISEL_EXTERNAL(nf::pagamento, v.forma, v.valor, v.tipo_integracao)
TOVRA_BRISEL_EXTERNAL(nf::transporte, v.modalidade_frete)
TOVRA_BRISEL_EXTERNAL(nf::responsavel_tecnico, v.cnpj, v.contato, v.email, v.telefone)
TOVRA_BRISEL_EXTERNAL(nf::nota_fiscal, v.ide, v.emissor, v.dest, v.itens, v.transp, v.pagamentos, v.troco,
                      v.informacoes_fisco, v.informacoes_complementares, v.resp_tecnico)

#undef TOVRA_BRISEL_EXTERNAL

}  // namespace TOVRA::Network::Brisel::wire
