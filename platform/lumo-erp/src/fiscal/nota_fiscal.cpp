#include <lumo/erp/v0/fiscal/nota_fiscal.h>

#include <lumo/erp/v0/erfb/chave_acesso.h>

namespace lumo::erp::v0::fiscal {

std::string nota_fiscal::get_chave_44_digitos() const {
    erfb::chave_acesso chave;
    const core::v0::date& d = ide.data_emissao.get_date();
    if (ide.data_emissao.is_empty()) return "";
    if (!chave.from_data(ide.uf, static_cast<unsigned>(d.get_year() % 100), d.get_month(), emissor.cnpj, ide.modelo,
                         ide.serie, ide.numero, ide.tipo_emissao, ide.codigo_numerico))
        return "";
    return chave.to_string();
}

}  // namespace lumo::erp::v0::fiscal
