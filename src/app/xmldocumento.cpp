#include "app/xmldocumento.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <string_view>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>
#include <tovra/util/util.h>

namespace tovra::app {

namespace {

// The sefaz_data item of a digest OpenSSL did not compute.
constexpr int kResumoNaoCalculado = 7;

bool nome_simples(const std::string& nome) {
    if (nome.empty() || nome == "." || nome == "..") return false;
    return nome.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

lumo::core::v0::byte_array remover_declaracao_xml(const lumo::core::v0::byte_array& xml) {
    static constexpr std::string_view declaracoes[] = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                                       "<?xml version=\"1.0\"?>"};
    const std::string_view texto = xml.view();
    for (std::string_view d : declaracoes) {
        if (texto.substr(0, d.size()) != d) continue;
        std::size_t i = d.size();
        while (i < texto.size() && (texto[i] == '\r' || texto[i] == '\n' || texto[i] == '\t' || texto[i] == ' ')) ++i;
        return lumo::core::v0::byte_array(texto.substr(i));
    }
    return xml;
}

lumo::core::v0::byte_array texto_erro_xml(const lumo::core::v0::result::stack& stack) {
    lumo::core::v0::byte_array texto(std::string_view("***ERRO AO TENTAR CONVERTER O DOCUMENTO DA RECEITA PARA UM XML***"));
    // From first to last: begin() is the newest item.
    for (const auto& item : stack) {
        texto.append("\n");
        texto.append(item.get_message());
        for (const auto& arg : item.get_argument_range()) {
            texto.append(arg.get_name());
            texto.append(": ");
            texto.append(arg.get_value());
            texto.append("\n");
        }
    }
    return texto;
}

bool salvar_arquivo_xml(const std::string& nome, const lumo::core::v0::byte_array& conteudo, std::string& caminho) {
    if (!nome_simples(nome)) return false;
    const QString path =
        TOVRA::Util::GetFilePath(TOVRA::Util::XmlLocation, QString::fromStdString(nome) + QStringLiteral(".xml"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile arquivo(path);
    if (!arquivo.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    arquivo.write(conteudo.chars(), static_cast<qint64>(conteudo.size()));
    if (!arquivo.commit()) return false;
    caminho = path.toStdString();
    return true;
}

bool salvar_arquivo_xml(const std::string& nome, const lumo::xml::v0::document& documento, std::string& caminho) {
    lumo::core::v0::result::stack local;
    const auto bytes = lumo::xml::v0::document::save(documento, local);
    return salvar_arquivo_xml(nome, local.has_failed() ? texto_erro_xml(local) : bytes, caminho);
}

bool salvar_arquivo_xml(const std::string& nome, const lumo::xml::v0::element& elemento, std::string& caminho) {
    lumo::core::v0::result::stack local;
    lumo::xml::v0::document documento;
    documento.append_node(elemento, local);
    if (local.has_failed()) return salvar_arquivo_xml(nome, texto_erro_xml(local), caminho);
    return salvar_arquivo_xml(nome, documento, caminho);
}

bool resumo_nao_calculado(const lumo::core::v0::result::stack& stack) {
    return stack.has_failed() &&
           stack.get_category() == lumo::erp::v0::erfb::nfe::sefaz_data::sefaz_data_result_category::instance() &&
           stack.get_value() == kResumoNaoCalculado;
}

digests_nfe digests_nfe_armazenada(const std::vector<std::uint8_t>& nfe) {
    digests_nfe digests;
    if (nfe.empty()) return digests;
    lumo::core::v0::result::stack s;
    const auto xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(nfe.data(), nfe.size()), s);
    if (s.has_failed()) return digests;
    const auto documento = lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_xml(xml, s);
    if (s.has_failed()) return digests;
    digests.conteudo = documento.calcular_digest_value(s);
    if (s.has_failed()) digests.conteudo.clear();
    lumo::core::v0::result::stack sem_formatacao;
    digests.sem_formatacao = documento.calcular_digest_value_sem_formatacao(sem_formatacao);
    if (sem_formatacao.has_failed()) digests.sem_formatacao.clear();
    digests.sem_resumo = resumo_nao_calculado(s) || resumo_nao_calculado(sem_formatacao);
    if (const auto assinatura = documento.get_xml().find_child("Signature")) {
        if (const auto valor = assinatura.value().find_descendant("DigestValue"))
            digests.assinatura = valor_digest(valor.value().get_text());
    }
    return digests;
}

const std::string& digest_da_nota(const digests_nfe& digests) {
    return digests.assinatura.empty() ? digests.conteudo : digests.assinatura;
}

std::string valor_digest(std::string_view texto) {
    std::string valor;
    valor.reserve(texto.size());
    for (char c : texto)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') valor.push_back(c);
    return valor;
}

bool mesmo_digest(std::string_view a, std::string_view b) {
    const std::string valor = valor_digest(a);
    return !valor.empty() && valor == valor_digest(b);
}

bool digval_de_outra_nota(std::string_view digval, std::string_view digest) {
    const std::string a = valor_digest(digval), b = valor_digest(digest);
    return !a.empty() && !b.empty() && a != b;
}

}  // namespace tovra::app
