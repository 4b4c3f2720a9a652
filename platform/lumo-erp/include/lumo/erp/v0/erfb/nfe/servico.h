// The clients of the tax authorities' NF-e 4.00 web services. Each sends one
// request as SOAP 1.2 over HTTPS with the company's client certificate
// (mutual TLS), always verifying the server's chain against the company's
// CA bundle and the system's trusted CA directory, through the proxy when
// one is set, and gives up after the time-out. A client never retries or
// polls on its own.
//
// The web service is taken from the endpoint table (webservices.h) by the
// request's state, environment and model and the emission server. Failures
// are items of servico_result_category: 1 no web service, 2 communication
// (also an HTTP error status or a SOAP Fault, with the arguments
// "http_status" and "corpo" or "soap_fault"), 3 time-out, 5 unreadable
// answer, 7 certificate, 9 the request could not be built. A client object is used
// by one thread at a time; executar is const.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/consulta.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servidor_emissao.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/network/v0/proxy.h>

namespace lumo::erp::v0::erfb::nfe::servico {

// What every client is configured with.
class cliente {
public:
    // The company's PKCS#12 container and the path of its CA bundle (PEM;
    // may be empty: then only the system's trusted CAs verify the server).
    void set_auth(const cryptography::v0::pkcs12& certificado, const std::string& arquivo_ca);
    void set_proxy(const core::v0::optional<network::v0::proxy>& proxy);
    // Time-out of the whole exchange; 0 or less means 120000 ms.
    void set_timeout(std::chrono::milliseconds timeout);
    void set_timeout(std::int64_t milissegundos) { set_timeout(std::chrono::milliseconds(milissegundos)); }

protected:
    cryptography::v0::pkcs12 certificado_;
    std::string arquivo_ca_;
    core::v0::optional<network::v0::proxy> proxy_;
    std::chrono::milliseconds timeout_{120000};
};

// NFeAutorizacao4: sends a batch of signed documents.
class autorizacao : public cliente {
public:
    sefaz_data::resposta::lote_autorizacao executar(const sefaz_data::requisicao::lote_autorizacao& lote,
                                                    servidor_emissao servidor, core::v0::result::stack& stack) const;
    sefaz_data::resposta::lote_autorizacao executar(const sefaz_data::requisicao::lote_autorizacao& lote,
                                                    core::v0::result::stack& stack) const {
        return executar(lote, servidor_emissao::normal, stack);
    }
};

// NFeRetAutorizacao4: one query of a batch receipt; the answer has the
// type of the batch answer.
class consulta_recibo : public cliente {
public:
    sefaz_data::resposta::lote_autorizacao executar(const sefaz_data::requisicao::consulta_recibo& requisicao,
                                                    servidor_emissao servidor, core::v0::result::stack& stack) const;
    sefaz_data::resposta::lote_autorizacao executar(const sefaz_data::requisicao::consulta_recibo& requisicao,
                                                    core::v0::result::stack& stack) const {
        return executar(requisicao, servidor_emissao::normal, stack);
    }
};

// NFeConsultaProtocolo4: what the authority knows of one document.
class consulta : public cliente {
public:
    sefaz_data::resposta::consulta executar(const sefaz_data::requisicao::consulta& requisicao,
                                            servidor_emissao servidor, core::v0::result::stack& stack) const;
    sefaz_data::resposta::consulta executar(const sefaz_data::requisicao::consulta& requisicao,
                                            core::v0::result::stack& stack) const {
        return executar(requisicao, servidor_emissao::normal, stack);
    }
};

// NFeRecepcaoEvento4: sends a batch of signed events (all of one state; an
// EPEC goes to the national environment).
class evento : public cliente {
public:
    void set_versao(versao v) { versao_ = v; }
    versao get_versao() const noexcept { return versao_; }
    sefaz_data::resposta::lote_evento executar(const sefaz_data::requisicao::lote_evento& lote,
                                               servidor_emissao servidor, core::v0::result::stack& stack) const;
    sefaz_data::resposta::lote_evento executar(const sefaz_data::requisicao::lote_evento& lote,
                                               core::v0::result::stack& stack) const {
        return executar(lote, servidor_emissao::normal, stack);
    }

private:
    versao versao_ = versao::v4_00;
};

// NFeInutilizacao4: voids a range of numbers with a signed request.
class inutilizacao : public cliente {
public:
    sefaz_data::resposta::inutilizacao executar(const sefaz_data::requisicao::inutilizacao& requisicao,
                                                servidor_emissao servidor, core::v0::result::stack& stack) const;
    sefaz_data::resposta::inutilizacao executar(const sefaz_data::requisicao::inutilizacao& requisicao,
                                                core::v0::result::stack& stack) const {
        return executar(requisicao, servidor_emissao::normal, stack);
    }
};

}  // namespace lumo::erp::v0::erfb::nfe::servico
