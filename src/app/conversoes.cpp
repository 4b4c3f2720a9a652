/*
 * Moves dates, times and instants between the platform's types and Qt's, and adds small helpers
 * for company time zones, event XML and text encoding. The date and time converters are the base,
 * and the date-time converters join their results with an offset in seconds. The company functions
 * derive that offset from whole hours, and either shift an instant to it or relabel a stored wall
 * clock with it. Nothing here keeps state between calls.
 */
#include "app/conversoes.h"

#include <QTextCodec>
#include <algorithm>
#include <limits>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/xml/v0/document.h>

#include "app/entidade/empresa.h"
#include "app/xmldocumento.h"

namespace tovra::app {

namespace {
// The clamp comes before the cast because a negative int would wrap: -1 gives 0, not a huge
// unsigned value.
unsigned limitar(int v, int max) { return static_cast<unsigned>(std::clamp(v, 0, max)); }
}  // namespace

QDate to_qdate(const lumo::core::v0::date& d) {
    return QDate(d.get_year(), static_cast<int>(d.get_month()), static_cast<int>(d.get_day()));
}

QTime to_qtime(const lumo::core::v0::time& t) {
    return QTime(t.get_hour(), static_cast<int>(t.get_minute()), static_cast<int>(t.get_second()),
                 static_cast<int>(t.get_milliseconds()));
}

QDateTime to_qdatetime(const lumo::core::v0::datetime& dt) {
    return QDateTime(to_qdate(dt.get_date()), to_qtime(dt.get_time()), Qt::OffsetFromUTC, dt.get_offset());
}

lumo::core::v0::date to_date(const QDate& d) {
    if (!d.isValid()) return {};
    return lumo::core::v0::date(limitar(d.day(), 255), limitar(d.month(), 255),
                                static_cast<int>(limitar(d.year(), 65535)));
}

lumo::core::v0::time to_time(const QTime& t) {
    if (t.isNull() || !t.isValid()) return {};
    return lumo::core::v0::time(static_cast<int>(limitar(t.hour(), 255)), limitar(t.minute(), 255),
                                limitar(t.second(), 255), limitar(t.msec(), 65535));
}

lumo::core::v0::datetime to_datetime(const QDateTime& dt) {
    if (dt.isNull() || !dt.isValid()) return {};
    return lumo::core::v0::datetime(to_date(dt.date()), to_time(dt.time()), dt.offsetFromUtc());
}

namespace {
// The offsets of the world's time zones, in whole hours.
constexpr std::int32_t kFusoMinimo = -12;
constexpr std::int32_t kFusoMaximo = 14;
}  // namespace

bool fuso_horario_valido(const TOVRA::App::Entidade::Empresa& empresa) {
    const std::int32_t fuso = empresa.fusoHorario();
    // Zero fails here, although fuso_horario_em_segundos accepts it and gives offset 0.
    return fuso != 0 && fuso >= kFusoMinimo && fuso <= kFusoMaximo;
}

int fuso_horario_em_segundos(const TOVRA::App::Entidade::Empresa& empresa) {
    // Clamping before the multiplication keeps the result within -43200 to 50400.
    return static_cast<int>(std::clamp(empresa.fusoHorario(), kFusoMinimo, kFusoMaximo)) * 3600;
}

QDateTime to_qdatetime_empresa(const lumo::core::v0::datetime& dt, const TOVRA::App::Entidade::Empresa& empresa) {
    // The clock digits change and the instant stays: 12:00 at offset 0 becomes 09:00 for a company
    // at -3.
    return to_qdatetime(dt.to_offset(fuso_horario_em_segundos(empresa)));
}

QDateTime data_hora_armazenada(const QDateTime& armazenada, const TOVRA::App::Entidade::Empresa& empresa) {
    if (!armazenada.isValid() || !fuso_horario_valido(empresa)) return armazenada;
    // Rebuilt from its parts because a conversion between zones would shift the digits: a stored
    // 09:00 must stay 09:00, now at -10800.
    return QDateTime(armazenada.date(), armazenada.time(), Qt::OffsetFromUTC, fuso_horario_em_segundos(empresa));
}

int converter_tipo_emissao(int tipo) { return tipo >= 0 && tipo <= 7 ? tipo : 0; }

lumo::core::v0::byte_array gerar_xml_distribuicao_evento(
    const lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::evento& evento,
    const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::evento& resposta, lumo::core::v0::result::stack& stack) {
    const auto distribuicao = lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao::evento::from_data(evento, resposta,
                                                                                                    stack);
    // Checked after each step, so that a failed result never reaches the next one.
    if (stack.has_failed()) return {};
    lumo::xml::v0::document documento;
    documento.append_node(distribuicao.get_xml(), stack);
    if (stack.has_failed()) return {};
    const auto bytes = lumo::xml::v0::document::save(documento, stack);
    if (stack.has_failed()) return {};
    return remover_declaracao_xml(bytes);
}

int to_utf8(QByteArray& out, const std::vector<unsigned char>& recebido) {
    // QByteArray takes a negative length as a request to search for a terminating zero, so the
    // size is capped before the cast; bytes beyond the cap are dropped.
    const std::size_t tamanho = std::min<std::size_t>(recebido.size(), std::numeric_limits<int>::max());
    const QByteArray bytes(reinterpret_cast<const char*>(recebido.data()), static_cast<int>(tamanho));
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    if (!codec) {
        out = bytes;
        return 0;
    }
    // Decoding turns malformed bytes into U+FFFD, which takes three bytes in UTF-8; the length
    // comparisons below rely on that.
    out = codec->fromUnicode(codec->toUnicode(bytes));
    if (out.size() < bytes.size()) {
        out = bytes;
        return 1;
    }
    if (out.size() > bytes.size()) {
        // The bytes 61 E9 62 grow from three to five and end as "a?b". A U+FFFD already present in
        // the input is replaced too.
        out.replace(QByteArray("\xEF\xBF\xBD"), QByteArray("?"));
        return 2;
    }
    return 3;
}

}  // namespace tovra::app
