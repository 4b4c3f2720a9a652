// The print record: queues the printing of a stored document, or of its
// correction letter, for the company's print services. Nothing is printed
// here; the print-service manager hands the job over later.
#pragma once

#include <QString>
#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct impressao_entrada {
    tovra::core::cnpj cnpj;                              // the requesting company
    QString chave;                                       // access key of the document
    lumo::core::v0::optional<QString> impressora;        // empty: the job keeps its printer
    lumo::core::v0::optional<std::uint8_t> copias;       // empty: 1
    bool carta_correcao = false;                         // the correction letter instead of the document
};

// Records the job (one per key and kind, re-armed when it exists) and logs
// "Serviço concluído com sucesso"; a failure leaves exactly one item on the
// stack and nothing written.
void impressao(const impressao_entrada& entrada, lumo::core::v0::result::stack& stack);
// The work of impressao without its success record.
void registrar_impressao(const impressao_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
