#include "app/xml.h"

#include <QDomDocument>
#include <QDomNodeList>

namespace tovra::app::xml {

QByteArray extrair_elementos(const QByteArray& xml, const QString& nome) {
    QDomDocument origem;
    origem.setContent(xml, false);
    const QDomNodeList encontrados = origem.elementsByTagName(nome);
    if (encontrados.isEmpty()) return QByteArray();
    QDomDocument destino;
    for (int i = 0; i < encontrados.size(); ++i) destino.appendChild(destino.importNode(encontrados.at(i), true));
    return destino.toString(-1).toUtf8();
}

QString texto_elemento(const QByteArray& xml, const QString& nome) {
    QDomDocument documento;
    documento.setContent(xml, false);
    const QDomNodeList encontrados = documento.elementsByTagName(nome);
    if (encontrados.isEmpty()) return QString();
    return encontrados.at(encontrados.size() - 1).toElement().text();
}

}  // namespace tovra::app::xml
