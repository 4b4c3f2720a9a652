// The table of the tax authorities' NF-e 4.00 web services: which address
// serves a state's documents, per environment, model (55 or 65), emission
// server and service.
//
// The built-in table holds every state's authorizer (its own, SVRS or SVAN),
// both environments, NF-e and NFC-e, the SVC-AN and SVC-RS contingency
// servers and the national event service (EPEC). A file
// "sefaz-webservices.json" in the configuration directory ($TOVRA_CONFIG_DIR,
// else /etc/tovra) replaces it as a whole; docs/configuration.md describes
// the file. The table is read by carregar_tabela_webservices() (the
// daemon's start-up), else on first use, and again after
// recarregar_tabela_webservices(). A rule of the file whose address a
// client could call but which is not a plain https address (host, no user
// or password, no blanks) is refused when the file is read: it is logged
// on "tovra.webservices" and the calls it matches fail as having no web
// service. The NFC-e consultation addresses are texts, taken as written.
// Safe from several threads.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe {

// Service names as the web services and their WSDL namespaces spell them.
// The table also answers "NFCeQRCode" and "NFCeURLChave": the NFC-e
// consultation addresses written into the QR code and into urlChave.
inline constexpr const char* servico_autorizacao = "NFeAutorizacao4";
inline constexpr const char* servico_retorno_autorizacao = "NFeRetAutorizacao4";
inline constexpr const char* servico_consulta_protocolo = "NFeConsultaProtocolo4";
inline constexpr const char* servico_inutilizacao = "NFeInutilizacao4";
inline constexpr const char* servico_recepcao_evento = "NFeRecepcaoEvento4";
inline constexpr const char* servico_status = "NFeStatusServico4";

// The address for a state (abbreviation, "AN" for the national services),
// tp_amb (1 production, 2 homologation), modelo (55 or 65), servidor (0 the
// state's authorizer, 1 SVC-RS, 2 SVC-AN) and service; "" when none serves
// it, with servico_result_category code 1 pushed (its "motivo" tells a
// missing entry from a table file that cannot be read or parsed, or from a
// refused rule).
std::string obter_url_webservice(const std::string& uf, int tp_amb, int modelo, int servidor,
                                 const std::string& servico, core::v0::result::stack& stack);

// Reads the table now, logging each refused rule and a file that cannot be
// read or parsed on "tovra.webservices", so the operator learns of them
// before a document needs the table.
void carregar_tabela_webservices();

// Reads the table again at the next lookup (after the file changed).
void recarregar_tabela_webservices();

}  // namespace lumo::erp::v0::erfb::nfe
