// A cancellation request kept for tovra-canc: stored once per access key,
// without talking to the tax authority. Runs on the caller's thread with
// its database connection; records go to "tovra.servico.pedidocancelamento".
#pragma once

#include <QDateTime>
#include <QString>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct pedido_cancelamento_entrada {
    tovra::core::cnpj cnpj;  // the company that issued the document
    QString chave;           // the document's access key, stored as given
    QString justificativa;
    lumo::core::v0::optional<QString> chave_substituta;  // for a cancellation by substitution
};

// On failure: a null data_pedido and no data_resposta.
struct resultado_pedido_cancelamento {
    QDateTime data_pedido;  // when the request was first stored
    lumo::core::v0::optional<QDateTime> data_resposta;  // absent while pending
};

// Stores a pending request for the key, or answers with the one already
// stored (left unchanged, whatever the new justification or substitute).
resultado_pedido_cancelamento pedido_cancelamento(const pedido_cancelamento_entrada& entrada,
                                                  lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
