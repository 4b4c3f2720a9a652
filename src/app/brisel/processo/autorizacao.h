// What the four authorization processes (12 to 15) share: the UTF-8
// normalisation of a received XML, the range check of a structured note's
// plain integer fields and date-times, and the filling of the Concluido replies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>

#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <lumo/log/v0/log.h>

#include "app/conversoes.h"
#include "app/servico/autorizacao.h"
#include "app/situacaodocumento.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel::Autorizacao {

// A named value attached to the normalisation's warning.
struct ArgumentoLog {
    const char* nome;
    std::string valor;
};

// The received XML re-encoded as UTF-8 (tovra::app::to_utf8); a warning on
// the category, with the arguments in the order given, when the bytes were
// not clean UTF-8 or could not be checked. The request goes on either way.
QByteArray normalizarUtf8(const std::vector<char>& xml, const lumo::log::v0::category& categoria,
                          const std::string& chave, const std::vector<ArgumentoLog>& argumentos);

// The refusal text of the first plain integer field of the note that the
// NF-e layout does not allow ("tpNF", "orig" of an item ...), or else of
// the first date-time the document cannot express ("dhEmi" with an offset
// that is not whole minutes ...); empty when every one is in range.
std::optional<std::string> campoForaDaFaixa(const lumo::erp::v0::fiscal::nota_fiscal& nota);

// The eight fields that both Concluido replies share, from the service's
// output: absent values give 0, empty texts and a null date and time; the
// date and time of receipt are those at the offset the tax authority stated.
template <typename Resposta>
Resposta concluido(const tovra::app::servico::resultado_autorizacao& resultado) {
    Resposta r;
    r.codigoNumerico = resultado.codigo_numerico.value_or(0u);
    r.chave = resultado.chave.value_or(std::string());
    r.codigoStatus = static_cast<std::uint16_t>(resultado.codigo_status);
    r.motivo = resultado.motivo;
    if (resultado.protocolo.has_value()) r.protocolo = std::to_string(resultado.protocolo.value());
    const QDateTime recebimento = resultado.data_recebimento.has_value()
                                      ? tovra::app::to_qdatetime(resultado.data_recebimento.value())
                                      : QDateTime();
    r.dataRecebimento = recebimento.date();
    r.horaRecebimento = recebimento.time();
    r.situacao = situacaoNoFio(static_cast<tovra::app::situacao_documento>(resultado.situacao));
    return r;
}

}  // namespace TOVRA::App::Brisel::Autorizacao
