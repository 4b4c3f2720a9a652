#include "app/servico/consultardocumentoeletronico.h"

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/consulta.h>
#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/estado.h>

#include "app/authenticator.h"
#include "app/gerenciadorstandby.h"
#include "app/modoemissaotoservidoremissao.h"
#include "app/servico/status.h"
#include "app/variaveisambiente.h"
#include "app/versaodocumento.h"

namespace tovra::app {

namespace {

using lumo::core::v0::result::stack;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace st = servico::status;

// Reads text as T; a refusal replaces the stack by the converter's item.
template <typename T>
bool converter(const std::string& texto, T& valor, stack& s) {
    const int r = lumo::core::v0::make_value(valor, texto);
    if (r != lumo::core::v0::converter_invalid_parameter && r != lumo::core::v0::converter_invalid_value) return true;
    s.clear();
    s.push_item(lumo::core::v0::converter_result_category::instance(),
                r == lumo::core::v0::converter_invalid_parameter ? 1 : 2);
    return false;
}

}  // namespace

sefaz::resposta::consulta consultar_documento_eletronico(const TOVRA::App::Entidade::Empresa& empresa,
                                                         const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                                         stack& s) {
    auto& gerenciador = gerenciador_standby::instance();
    const bool nfce = documento.modelo() == modelo_nota::nfce;
    if (nfce && gerenciador.esta_em_standby(empresa, servico_receita::consulta_protocolo)) {
        st::replace<st::geral_result_category, 4>(s);
        return {};
    }

    lumo::erp::v0::erfb::chave_acesso chave;
    if (!converter(documento.chave().toStdString(), chave, s)) {
        st::push<st::geral_result_category, 11>(s, std::string("consultar_documento_eletronico"),
                                                std::string("chave_acesso"));
        return {};
    }
    const auto requisicao = sefaz::requisicao::consulta::from_data(
        chave, to_versao_documento(empresa.versaoDocumento()), empresa.ambiente());

    auto certificado = authenticator::instance().get_certificado(empresa, s);
    if (s.has_failed() || !certificado) return {};

    lumo::erp::v0::estado uf{};
    if (!converter(empresa.uf().toStdString(), uf, s)) {
        st::push<st::geral_result_category, 14>(s);
        return {};
    }

    gerenciador_standby::monitor_falhas monitor(uf, servico_receita::consulta_protocolo);
    if (nfce && empresa.versaoDocumento() != versao_documento::v3_10) monitor.set_gerenciador(&gerenciador);

    lumo::erp::v0::erfb::nfe::servico::consulta cliente;
    cliente.set_auth(certificado->copy_pkcs12(), certificado->copy_arquivo_ca());
    cliente.set_proxy(get_proxy());
    cliente.set_timeout(obter_timeout(documento.modelo()));
    auto resposta = cliente.executar(requisicao, s);
    if (s.has_failed()) return {};
    monitor.registrar_sucesso();
    return resposta;
}

}  // namespace tovra::app
