// Request 22: queues the printing of a document for the company's print
// services; copies as the request gives them (1 when absent).

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/respostas.h"
#include "app/servico/impressao.h"

namespace TOVRA::App::Brisel {

// Records the print job; answers 0 with an empty text, or 3 with the
// failure's own message (no internal-error id, no tax-authority status).
void registrarImpressao(const StreamHandle& stream, const tovra::app::servico::impressao_entrada& entrada,
                        void (*enviar)(const StreamHandle&, std::int32_t, const QString&)) {
    lumo::core::v0::result::stack stack;
    tovra::app::servico::impressao(entrada, stack);
    if (stack.has_failed()) return enviar(stream, 3, QString::fromUtf8(stack.get_message()));
    enviar(stream, 0, QString());
}

void ProcessImpressao(const StreamHandle& stream, const TOVRA::Network::Brisel::message::RequisicaoImpressao& request) {
    tovra::app::servico::impressao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.chave = request.chave;
    if (request.impressora) entrada.impressora = *request.impressora;
    if (request.copias) entrada.copias = *request.copias;
    registrarImpressao(stream, entrada, &SendRespostaImpressao);
}

}  // namespace TOVRA::App::Brisel
