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

}  // namespace tovra::app::xml
