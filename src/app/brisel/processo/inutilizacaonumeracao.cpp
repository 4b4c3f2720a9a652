// Request 7: voids a range of numbers through the voiding service; runs on
// a worker thread. A range already voided is answered as a success.

#include <string>

#include <tovra/network/brisel/message.h>

#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/servico/inutilizacao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

namespace servico = tovra::app::servico;

// Each path sends one reply: 0 for a range voided now or earlier, 4 for a failure.
void ProcessInutilizacaoNumeracao(const StreamHandle& stream, const msg::RequisicaoInutilizacaoNumeracao& request) {
    lumo::core::v0::result::stack resultado;
    tovra::app::modelo_nota modelo{};
    // The model is converted before anything else, so an unknown number is answered 4 and returns
    // without the voiding service being called.
    if (!tovra::app::modelo_de_numero(request.modelo, modelo)) {
        servico::status::push<servico::status::geral_result_category, 2>(resultado);
        SendRespostaInutilizacaoNumeracao(stream, 4, tovra::app::status::result_stack_message(resultado));
        return;
    }
    servico::inutilizacao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.ano = request.ano;
    entrada.serie = request.serie;
    entrada.numero_inicial = request.numeroInicial;
    entrada.numero_final = request.numeroFinal;
    entrada.modelo = modelo;
    entrada.justificativa = request.justificativa.toStdString();
    const auto saida = servico::inutilizacao(entrada, resultado);

    // An already voided range arrives as a failed stack, so it must be tested before the general
    // failure branch. The value alone does not identify it, because values repeat between
    // categories: the unknown model above is also a 2, but of geral_result_category. Both value
    // and category must match.
    if (resultado.has_failed() && resultado.get_value() == 2 &&
        resultado.get_category() == servico::status::inutilizacao_result_category::instance()) {
        SendRespostaInutilizacaoNumeracao(stream, 0, "Sucesso! Numeração já inutilizada.");
    } else if (resultado.has_succedded()) {
        // The text joins the status code and the reason, so code 102 gives "102 - " followed by
        // motivo. saida is read only in this branch, where the service succeeded.
        SendRespostaInutilizacaoNumeracao(stream, 0, std::to_string(saida.codigo_status) + " - " + saida.motivo);
    } else {
        SendRespostaInutilizacaoNumeracao(stream, 4, tovra::app::status::result_stack_message(resultado));
    }
}

}  // namespace TOVRA::App::Brisel
