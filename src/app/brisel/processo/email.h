// The two e-mail requests store one e-mail job each, the same way; they
// differ in the job kind, their log lines and one reply text.
#pragma once

#include <QString>
#include <cstdint>

#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/brisel/respostas.h"

namespace TOVRA::App::Brisel::email {

struct Pedido {
    tovra::core::cnpj cnpj;
    QString chave;
    QString destinatario;
    QString cc;
    QString cco;
    std::uint8_t anexoDanfe = 0;  // 2: without the DANFE
};

// What tells one request from the other.
struct Variante {
    const lumo::log::v0::category& categoria;
    const char* empresaNaoCarregada;     // log, "{0}" = CNPJ
    const char* respostaEmpresa;         // reply text, followed by the CNPJ
    const char* documentoNaoCarregado;   // log, "{0}" = key
    const char* emailNaoGravado;         // log, "{0}" = recipient
    bool cartaCorrecao;                  // job kind 1; else taken from the document
    void (*enviar)(const StreamHandle&, std::int32_t, const QString&);
};

template <typename Requisicao>
Pedido pedidoDe(const Requisicao& r) {
    return {r.cnpj, r.chave, r.destinatario, r.cc, r.cco, r.anexoDanfe};
}

// Stores the job and sends the one reply: 0 stored; 1 company not loaded;
// 2 document not loaded or job not stored.
void registrar(const StreamHandle& stream, const Pedido& pedido, const Variante& variante);

}  // namespace TOVRA::App::Brisel::email
