// The correction letter (CC-e) of a stored document: the records both
// front-ends fill and read, and the one function that builds, signs and
// sends the event, records an accepted letter on the document and queues
// its jobs. Logs on "tovra.servico.cartacorrecao"; runs to its end on the
// caller's thread. Letters of one key run one at a time (a named lock of
// the main database), so the stored letter is always the last one the
// authority registered.
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct carta_correcao_entrada {
    tovra::core::cnpj cnpj;                // the company that issues the letter
    std::string chave;                     // the 44-digit key of the corrected document
    lumo::core::v0::datetime data_evento;  // the client's; the event is stamped with the current time
    std::uint8_t sequencia = 0;            // the event's sequence for the document (the builder takes 1 to 20)
    std::string correcao;                  // the text (the builder takes 15 to 1000 characters)
    std::string email;                     // recipient of the e-mail job; may be empty
    bool imprimir = false;                 // a print job too (the e-mail job is always queued)
    lumo::core::v0::optional<std::string> impressora;  // printer of the print job
};

// Filled on success; also filled when the authority refused the letter or
// its batch (servico geral 13 on the stack: protocolo is 0 for a refused
// batch, the event's own when it carries one); empty after every other failure.
struct resultado_carta_correcao {
    std::string motivo;                                 // xMotivo of the answer reported
    std::uint32_t codigo_status = 0;                    // its cStat
    lumo::core::v0::optional<std::uint64_t> protocolo;  // the registered event's protocol number
};

// An accepted letter (135, 136) replaces the document's stored letter (both
// XMLs, time and protocol), re-arms its print job when imprimir and adds an
// e-mail job. A refused one changes nothing and queues nothing, but for a
// duplicate (573) of a letter the authority's query shows registered with
// that sequence: the document takes that letter when it does not hold it,
// and with the text asked it is answered as accepted (its jobs queued when
// stored now); with another text the 573 is answered.
resultado_carta_correcao carta_correcao(const carta_correcao_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
