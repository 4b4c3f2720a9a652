#include "app/servico/consultarvencimentocertificado.h"

#include <lumo/core/v0/converter.h>
#include <lumo/cryptography/v0/pkcs12.h>

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"
#include "app/servico/status.h"

namespace tovra::app::servico {

namespace {
namespace cfg = configuracao;
const auto& cat = log::categories::servico_consultarvencimentocertificado;
}  // namespace

QDate consultar_vencimento_certificado(const consultar_vencimento_certificado_entrada& entrada,
                                       lumo::core::v0::result::stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    auto empresa = cfg::carregar_empresa(cat, cnpj, "Erro ao obter dados da empresa {0}",
                                         "Empresa {0} não cadastrada no servidor.", s);
    if (!empresa) return QDate();
    auto certificado = cfg::carregar_certificado(cat, empresa.value(), "Erro ao obter certificado da empresa {0}",
                                                 "Certificado da empresa {0} não encontrado.", s);
    if (!certificado) return QDate();

    const std::size_t antes = s.size();
    const auto pkcs12 = lumo::cryptography::v0::pkcs12::from_byte_array(certificado.value().dadosPkcs12(),
                                                                        certificado.value().senha(), s);
    if (s.size() > antes || pkcs12.is_empty()) {
        cfg::log_pilha(cat, "Falha ao processar certificado da empresa {0}", s, cnpj);
        return QDate();
    }

    // The date part of the not-after instant, as the certificate states it.
    const auto data = pkcs12.get_certificate().get_not_after().get_date();
    const QDate vencimento = data.is_empty() ? QDate()
                                             : QDate(data.get_year(), static_cast<int>(data.get_month()),
                                                     static_cast<int>(data.get_day()));
    if (!vencimento.isValid()) {
        s.push_item(lumo::core::v0::converter_result_category::instance(), 2);
        status::push<status::geral_result_category, 11>(s, std::string("consultar_vencimento_certificado"),
                                                        std::string("date"));
        cfg::log_erro(cat, "Campo data de vencimento possui valor inválido", cnpj);
        return QDate();
    }
    cfg::log_informacao(cat, format("Serviço finalizado com sucesso: {0}", cnpj.to_string()), cnpj);
    return vencimento;
}

}  // namespace tovra::app::servico
