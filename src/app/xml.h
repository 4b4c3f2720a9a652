// Small XML helpers for stored tax-authority texts: the elements of a
// processed XML taken out one by one, and the text of one of them.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>

namespace tovra::app::xml {

// A text parsed once (no DTD, no entities: what lumo-xml loads), to be asked
// for several elements. A text that does not parse holds no element.
class documento {
public:
    explicit documento(const QByteArray& xml);
    explicit documento(lumo::xml::v0::document carregado) : documento_(std::move(carregado)) {}

    // Every element named exactly nome as written (a prefixed name does not
    // match), in document order.
    std::vector<lumo::xml::v0::element> elementos(const QString& nome) const;
    // Those elements serialised one after another without added whitespace
    // or declaration, as UTF-8; each one carries the namespace declarations
    // it uses from where it stood (the default one included), so it reads
    // the same on its own. Empty bytes when there is none.
    QByteArray extrair_elementos(const QString& nome) const;
    // The text content of the last element named exactly nome; empty when
    // there is none.
    QString texto_elemento(const QString& nome) const;

private:
    lumo::xml::v0::document documento_;
};

// elemento copied into a document of its own, declaring the namespaces it
// uses from where it stood, and that copy written out as extrair_elementos
// writes it. False when it cannot be copied or written.
bool isolar(const lumo::xml::v0::element& elemento, lumo::xml::v0::document& proprio, QByteArray& bytes);

// The same as documento(xml).extrair_elementos(nome).
QByteArray extrair_elementos(const QByteArray& xml, const QString& nome);

// The same as documento(xml).texto_elemento(nome).
QString texto_elemento(const QByteArray& xml, const QString& nome);

}  // namespace tovra::app::xml
