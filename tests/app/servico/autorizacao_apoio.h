// What the tests of the authorization services share: a company of the test
// PKI installed in a state, the simulated tax authority (shared by the
// binary, reset per test, the endpoint table pointed at it), a private XML
// directory, notes and their XMLs, and readers of rows and requests.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/tipo_emissao.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <lumo/xml/v0/document.h>

#include "apoio.h"
#include "app/servico/autorizacao.h"
#include "support/receita.h"

namespace tovra::test::servico {

namespace erfb = lumo::erp::v0::erfb;
using lumo::erp::v0::estado;

// "category:code" of every item, newest first.
using companies::itens;
using companies::argumento;

inline constexpr const char* cnpj_empresa = "11222333000181";  // empresa1 of the test PKI
inline constexpr const char* id_token = "000001";
inline constexpr const char* csc = "CSC0TESTE0123456789ABCDEF";

class AutorizacaoTest : public companies::CompaniesTest {
protected:
    void SetUp() override;

    tovra::test::receita& sefaz() { return *sefaz_; }
    // empresa1 installed in the state (homologação, mode 0, layout 4.00).
    TOVRA::App::Entidade::Empresa instalar(const QString& uf = QStringLiteral("SP"));

    // A sale of empresa1, model 55 or 65, issued in the state.
    static lumo::erp::v0::fiscal::nota_fiscal nota(erfb::modelo modelo, std::uint32_t numero, estado uf = estado::SP,
                                                    erfb::tipo_emissao tipo = erfb::tipo_emissao::normal);
    // Its unsigned NFe element as a document (root NFe, or the bare infNFe).
    static lumo::xml::v0::document xml_de(const lumo::erp::v0::fiscal::nota_fiscal& nota, bool so_inf = false);
    // The XML entry of a note, with the CSC and its token for an NFC-e.
    static tovra::app::servico::autorizacao_entrada entrada(const lumo::erp::v0::fiscal::nota_fiscal& nota);

    // Authorizes a note of empresa1 (with an e-mail job) through the
    // authorization service; its key.
    std::string autorizar(erfb::modelo modelo, std::uint32_t numero);

    // Runs a correction letter (sequence 1) of empresa1 for the key through
    // the letter service and expects it accepted.
    void corrigir(const std::string& chave);

    // The stored document's situation flag; 0 without the row.
    unsigned situacao(const std::string& chave);
    // Stores another situation flag for the document (the column holds the
    // flag's bit number + 1).
    void mudar_situacao(const std::string& chave, unsigned flag);
    // The document's row value of a column ("<no row>" without the row).
    QString coluna(const std::string& chave, const char* nome);
    // The doce_xml column of a key ("<NULL>", "<no row>").
    QString coluna_xml(const std::string& chave, const char* nome);
    // How many requests of the web service the simulator received.
    int requisicoes(const std::string& servico);
    // The receipt times (seconds) of the requests of a service, oldest first.
    std::vector<double> momentos(const std::string& servico);
    // The XML directory's path of a file name.
    static std::string arquivo_xml(const std::string& nome);

private:
    tovra::test::receita* sefaz_ = nullptr;
};

// The stack's items and arguments, for failure messages.
std::string descrever(const lumo::core::v0::result::stack& s);

}  // namespace tovra::test::servico
