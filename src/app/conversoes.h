// Conversions between the platform's date/time types and Qt's, and a few
// small conversions the fiscal services and the Brisel processes share.
// Pure functions: safe on any thread.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>

namespace TOVRA::App::Entidade {
class Empresa;
}

namespace tovra::app {

QDate to_qdate(const lumo::core::v0::date& d);
QTime to_qtime(const lumo::core::v0::time& t);
// Always a fixed offset (Qt::OffsetFromUTC), never local time or UTC.
QDateTime to_qdatetime(const lumo::core::v0::datetime& dt);

// Invalid or null Qt values give the platform's empty value; fields are
// limited to the platform's widths (day, month, hour, minute, second 0..255,
// year and milliseconds 0..65535).
lumo::core::v0::date to_date(const QDate& d);
lumo::core::v0::time to_time(const QTime& t);
lumo::core::v0::datetime to_datetime(const QDateTime& dt);

// Whether the company has a time zone: fuso_horario, in whole hours, not 0
// and within the world's offsets (-12 to 14).
bool fuso_horario_valido(const TOVRA::App::Entidade::Empresa& empresa);
// The company's fuso_horario as an offset in seconds, as the platform's
// date-times take it (to_offset, set_offset): -3 gives -10800. Callers test
// fuso_horario_valido first; a value outside the world's offsets is held to
// the nearest end, so the result is always an offset a date-time can carry.
int fuso_horario_em_segundos(const TOVRA::App::Entidade::Empresa& empresa);
// A time the tax authority gave (at whatever offset it answers) as the
// company's wall clock: the same instant moved to the company's offset, the
// form every stored authority time takes, so that the readers (deadline,
// queries, download filters) read it at the company's offset. An empty
// value gives an invalid QDateTime (stored as NULL).
QDateTime to_qdatetime_empresa(const lumo::core::v0::datetime& dt, const TOVRA::App::Entidade::Empresa& empresa);
// The reverse, for a stored authority time read back: the SQL library gives
// the stored wall clock as the host's local time, so a host in another zone
// than the company's would name another instant. Gives the same date and
// time at the company's offset. A company without a valid time zone, and an
// invalid value, give the value as read.
QDateTime data_hora_armazenada(const QDateTime& armazenada, const TOVRA::App::Entidade::Empresa& empresa);

// The emission type of an access key (0..7) as the document's; else 0.
int converter_tipo_emissao(int tipo);

// The distribution XML (procEventoNFe) of an event and the tax authority's
// answer, without the XML declaration. Failures are reported only through
// the stack, and give an empty byte array.
lumo::core::v0::byte_array gerar_xml_distribuicao_evento(
    const lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::evento& evento,
    const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::evento& resposta, lumo::core::v0::result::stack& stack);

// Re-encodes received bytes as UTF-8 into out. Returns 0 (no codec: the
// bytes unchanged), 1 (re-encoding shrank: the bytes unchanged), 2 (it grew:
// each U+FFFD replaced by "?") or 3 (same length: the re-encoded text).
int to_utf8(QByteArray& out, const std::vector<unsigned char>& recebido);

}  // namespace tovra::app
