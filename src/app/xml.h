// Small XML helpers over Qt Xml for stored tax-authority texts.
#pragma once

#include <QByteArray>
#include <QString>

namespace tovra::app::xml {

// Every element named exactly nome (no namespace processing, so a prefixed
// name does not match), in document order, serialised one after another
// without added whitespace or declaration, as UTF-8. A text that does not
// parse, or has no such element, gives empty bytes.
QByteArray extrair_elementos(const QByteArray& xml, const QString& nome);

// The text content of the last element named exactly nome, parsed the same
// way; empty when there is none or the text does not parse.
QString texto_elemento(const QByteArray& xml, const QString& nome);

}  // namespace tovra::app::xml
