// The NFC-e cancellation deadline: the rule in force for the company's
// state and environment against the time since the authorization.
#include <QDateTime>

#include <cstdint>

#include "app/canc/rules.h"
#include "app/conversoes.h"
#include "app/servico/cancelar.h"
#include "app/servico/cancelarlog.h"
#include "app/servico/status.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::Empresa;
namespace clog = cancelar_log;
namespace st = status;

// Rules older than this are read again from canc_timer.json.
constexpr std::int64_t idade_maxima_regras_ms = 21600000;

// The instant of a stored authorization time: its date and time fields are
// the company's wall clock (stored as they were given), read at its offset.
std::int64_t instante_autorizacao(const QDateTime& armazenada, const Empresa& empresa) {
    const QDateTime campos(armazenada.date(), armazenada.time(), Qt::UTC);
    auto instante = lumo::core::v0::datetime::from_milliseconds_since_epoch(campos.toMSecsSinceEpoch());
    instante.set_offset(fuso_horario_em_segundos(empresa));
    return instante.to_milliseconds_since_epoch();
}

}  // namespace

void verificar_prazo_cancelamento(const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                  const tovra::core::cnpj& cnpj, stack& s) {
    auto& regras = canc::rules::instance();
    const std::int64_t agora = lumo::core::v0::datetime::now().to_milliseconds_since_epoch();
    if (agora > regras.get_last_update().to_milliseconds_since_epoch() + idade_maxima_regras_ms) {
        regras.load_from_file(s);
        if (s.has_failed()) {
            log::log_result_stack(clog::categoria(), "Falha ao carregar configurações de cancelamento", s);
            return;
        }
    }

    const std::string chave = documento.chave().toStdString();
    const auto empresa = carregar_empresa_cancelamento(cnpj, chave, s);
    if (!empresa) return;

    const std::int64_t limite =
        regras.get_time_limit(empresa->uf().toStdString(), static_cast<int>(empresa->ambiente()));
    if (limite == 0) return;

    const auto autorizacao = documento.dataAutorizacao();
    if (!autorizacao || !autorizacao.value().isValid()) {
        clog::erro(format("Nota {0} não possui data de autorização", chave), {{"chave", chave}});
        st::replace<st::geral_result_category, 11>(s, std::string("cancelar"), std::string("data_autorizacao"));
        return;
    }
    if (agora > instante_autorizacao(autorizacao.value(), empresa.value()) + limite) {
        clog::erro(format("Nota {0} autorizada há mais de {1} minutos", chave, limite / 60000), {{"chave", chave}});
        st::replace<st::cancelamento_result_category, 1>(s);
    }
}

}  // namespace tovra::app::servico
