// The query requests: the receipt query of an asynchronous batch
// (consReciNFe) and the document query by access key (consSitNFe).
#pragma once

#include <cstdint>
#include <string>

#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/erp/v0/estado.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

class consulta_recibo {
public:
    consulta_recibo() = default;
    // The state and the model choose the web service the query goes to.
    static consulta_recibo from_data(ambiente amb, versao versao_documento, std::uint64_t numero_recibo, estado uf,
                                     modelo mod);
    // The environment as stored (1 production, 0 homologation).
    static consulta_recibo from_data(int amb, versao versao_documento, std::uint64_t numero_recibo, estado uf,
                                     modelo mod) {
        return from_data(static_cast<ambiente>(amb), versao_documento, numero_recibo, uf, mod);
    }

    ambiente get_ambiente() const noexcept { return ambiente_; }
    versao get_versao() const noexcept { return versao_; }
    std::uint64_t get_numero_recibo() const noexcept { return recibo_; }
    estado get_estado() const noexcept { return estado_; }
    modelo get_modelo() const noexcept { return modelo_; }
    // The consReciNFe text (without XML declaration).
    std::string to_xml_string() const;

private:
    ambiente ambiente_ = ambiente::homologacao;
    versao versao_ = versao::v4_00;
    std::uint64_t recibo_ = 0;
    estado estado_ = estado::SP;
    modelo modelo_ = modelo::nfe;
};

class consulta {
public:
    consulta() = default;
    // The key gives the state and the model.
    static consulta from_data(const chave_acesso& chave, versao versao_documento, ambiente amb);
    static consulta from_data(const chave_acesso& chave, versao versao_documento, int amb) {
        return from_data(chave, versao_documento, static_cast<ambiente>(amb));
    }

    const chave_acesso& get_chave_acesso() const noexcept { return chave_; }
    versao get_versao() const noexcept { return versao_; }
    ambiente get_ambiente() const noexcept { return ambiente_; }
    // The consSitNFe text (without XML declaration).
    std::string to_xml_string() const;

private:
    chave_acesso chave_;
    versao versao_ = versao::v4_00;
    ambiente ambiente_ = ambiente::homologacao;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
