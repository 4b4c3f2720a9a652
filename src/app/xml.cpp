#include "app/xml.h"

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>

namespace tovra::app::xml {

namespace {

void procurar(const lumo::xml::v0::element& pai, const std::string& nome, std::vector<lumo::xml::v0::element>& saida) {
    for (const auto& filho : pai.get_child_elements()) {
        if (filho.get_name() == nome) saida.push_back(filho);
        procurar(filho, nome, saida);
    }
}

}  // namespace

documento::documento(const QByteArray& xml) {
    lumo::core::v0::result::stack s;
    auto carregado = lumo::xml::v0::document::load(lumo::core::v0::byte_array(xml.constData(), std::size_t(xml.size())),
                                                   s);
    if (!s.has_failed()) documento_ = std::move(carregado);
}

std::vector<lumo::xml::v0::element> documento::elementos(const QString& nome) const {
    std::vector<lumo::xml::v0::element> encontrados;
    const auto raiz = documento_.get_root_element();
    if (!raiz) return encontrados;
    const std::string procurado = nome.toStdString();
    if (raiz.value().get_name() == procurado) encontrados.push_back(raiz.value());
    procurar(raiz.value(), procurado, encontrados);
    return encontrados;
}

bool isolar(const lumo::xml::v0::element& elemento, lumo::xml::v0::document& proprio, QByteArray& bytes) {
    // libxml2 copies a node into another document with a declaration of each
    // namespace it and its content use that was declared above it.
    lumo::core::v0::result::stack s;
    proprio = lumo::xml::v0::document();
    const auto copia = proprio.append_node(elemento, s);
    if (s.has_failed()) return false;
    const auto escrito = copia.to_byte_array(s);
    if (s.has_failed()) return false;
    bytes = QByteArray(reinterpret_cast<const char*>(escrito.data()), int(escrito.size()));
    return true;
}

QByteArray documento::extrair_elementos(const QString& nome) const {
    QByteArray saida;
    for (const auto& e : elementos(nome)) {
        lumo::xml::v0::document proprio;
        QByteArray bytes;
        if (isolar(e, proprio, bytes)) saida += bytes;
    }
    return saida;
}

QString documento::texto_elemento(const QString& nome) const {
    const auto encontrados = elementos(nome);
    if (encontrados.empty()) return QString();
    return QString::fromStdString(encontrados.back().get_text());
}

QByteArray extrair_elementos(const QByteArray& xml, const QString& nome) {
    return documento(xml).extrair_elementos(nome);
}

QString texto_elemento(const QByteArray& xml, const QString& nome) { return documento(xml).texto_elemento(nome); }

}  // namespace tovra::app::xml
