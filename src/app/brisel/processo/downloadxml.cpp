// Request 19: the company's distribution XMLs selected by the filters
// (authorized, cancelled with their events, denied, voided ranges), packed
// into one zip or tar.gz archive built in memory.
//
// The archive travels in one reply, so it is bounded by what a reply may
// carry (1 GiB); the XMLs it is built from are all held in memory first, so
// their total is bounded by the same figure, far above a month of a busy
// store (8,000 NFC-e are about 100 MB of XML). A download over either bound
// is refused with status 3 and a request for a narrower filter.

#include <cstdlib>
#include <utility>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include <lumo/archive/v0/archive.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "app/status.h"
#include "app/vectordevice.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace archive = lumo::archive::v0;
using lumo::core::v0::result::stack;
using lumo::log::v0::level;
using TOVRA::App::Entidade::DocumentoEletronico;
const auto& cat = tovra::app::log::categories::brisel_processo_downloadxml;

// Room left in a reply for the archive, after its length field, with a
// margin; also the bound of the selected XMLs' total.
// TOVRA_LIMITE_DOWNLOAD_BYTES may lower it (for tests).
std::size_t limiteArquivo() {
    static const std::size_t limite = [] {
        constexpr std::size_t maximo = TOVRA::Network::Brisel::kMaxPayload - 4096;
        const char* texto = std::getenv("TOVRA_LIMITE_DOWNLOAD_BYTES");
        bool ok = false;
        const qulonglong valor = texto ? QByteArray(texto).toULongLong(&ok) : 0;
        return ok && valor < maximo ? std::size_t(valor) : maximo;
    }();
    return limite;
}

// One archive being written; every step reports through the one stack.
class Arquivo {
public:
    Arquivo(const StreamHandle& stream, const tovra::core::cnpj& cnpj)
        : stream_(stream), cnpj_(cnpj), device_(&bytes_), writer_(device_) {}

    // Logs the failed stack and answers with its status and text.
    void falhar(std::int32_t status, const char* registro, const char* prefixo) {
        tovra::app::log::log_result_stack_with_context(cat, registro, stack_, "", cnpj_);
        SendRespostaDownloadXML(stream_, status,
                                QString::fromUtf8(prefixo) + QString::number(stack_.get_value()) + " - " +
                                    QString::fromUtf8(stack_.get_message()));
    }

    // 0 zip; 1 tar with gzip; any other value: the writer's default (zip).
    bool formato(std::uint32_t formato) {
        if (formato == 0) writer_.set_format(archive::writer::format_zip, stack_);
        if (formato == 1) {
            writer_.set_format(archive::writer::format_tar, stack_);
            if (!stack_.has_failed()) writer_.add_filter(archive::writer::filter_gzip, stack_);
        }
        if (!stack_.has_failed()) return true;
        falhar(3, "Erro ao especificar o formato/filtro", "Erro ao especificar o formato/filtro: ");
        return false;
    }

    bool incluir(const QString& nome, const lumo::core::v0::byte_array& xml) {
        archive::entry e;
        e.set_name((nome + QStringLiteral(".xml")).toStdString());
        e.set_size(static_cast<std::int64_t>(xml.size()));
        e.set_type(archive::entry::type_file);
        e.set_permissions(0644);
        archive::entry_writer ew = writer_.add_entry(e, stack_);
        if (stack_.has_failed()) {
            falhar(2, "Erro ao adicionar o XML ao arquivo compactado.", "Erro ao adicionar o XML ao arquivo: ");
            return false;
        }
        std::size_t escrito = 0;
        while (escrito < xml.size()) {
            const std::int64_t n = ew.write_data(xml.data() + escrito, xml.size() - escrito, stack_);
            // A write that takes nothing would never end the loop.
            if (!stack_.has_failed() && n <= 0) tovra::app::status::push_erro_interno(
                stack_, std::unordered_map<std::string, std::string>{{"reason", "write without progress"}});
            if (stack_.has_failed()) {
                falhar(3, "Erro ao gerar arquivo compactado", "Erro ao gerar o arquivo compactado: ");
                return false;
            }
            escrito += static_cast<std::size_t>(n);
        }
        ew.finish(stack_);
        if (!stack_.has_failed()) return true;
        falhar(3, "Erro ao finalizar inclusão do XML ao arquivo compactado",
               "Erro ao finalizar inclusão do XML ao arquivo: ");
        return false;
    }

    bool finalizar() {
        writer_.finish(stack_);
        if (!stack_.has_failed()) return true;
        falhar(3, "Erro ao finalizar geração do arquivo compactado",
               "Erro ao finalizar a geração do arquivo compactado: ");
        return false;
    }

    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    const StreamHandle& stream_;
    const tovra::core::cnpj& cnpj_;
    stack stack_;
    std::vector<unsigned char> bytes_;
    tovra::app::vector_device_impl device_;
    archive::writer writer_;
};

template <typename T>
lumo::core::v0::optional<T> opcional(const std::optional<T>& v) {
    if (!v) return {};
    return *v;
}

void grandeDemais(const StreamHandle& stream, const tovra::core::cnpj& cnpj) {
    logComCnpj(cat, level::error, "Seleção de XMLs maior que o limite de uma mensagem", cnpj);
    SendRespostaDownloadXML(stream, 3,
                            QString::fromUtf8("Os XMLs selecionados passam do limite de %1 bytes de uma resposta; "
                                              "use um filtro mais restrito")
                                .arg(limiteArquivo()));
}

}  // namespace

void ProcessDownloadXML(const StreamHandle& stream, const msg::RequisicaoDownloadXML& request) {
    const tovra::core::cnpj& cnpj = request.cnpj;
    const std::string texto = cnpj.to_string();
    auto empresa = carregarEmpresa(cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter dados da empresa {0}", texto), cnpj);
        return SendRespostaDownloadXML(
            stream, 0, QString::fromUtf8("Falha ao obter os dados da empresa '") + QString::fromStdString(texto));
    }

    TOVRA::Sql::Error error;
    QMap<QString, lumo::core::v0::byte_array> xmls;
    bool excedeu = false;
    auto& db = tovra::app::database::tovra_database(error);
    if (!error) {
        auto& xml_db = tovra::app::database::xml_database(error);
        if (!error)
            xmls = DocumentoEletronico::carregarXmlsDownload(
                QString::fromStdString(texto), db, xml_db, opcional(request.dataInicial), opcional(request.dataFinal),
                opcional(request.numeroInicial), opcional(request.numeroFinal), opcional(request.serieInicial),
                opcional(request.serieFinal), request.filtros,
                request.modelo != 0 ? tovra::app::modelo_nota::nfce : tovra::app::modelo_nota::nfe,
                empresa.value().id(), error, limiteArquivo(), &excedeu);
    }
    if (excedeu) return grandeDemais(stream, cnpj);
    if (error || xmls.isEmpty()) {
        logComCnpj(cat, level::error, "Falha ao encontrar XMLs com o filtro selecionado", cnpj);
        return SendRespostaDownloadXML(stream, 1,
                                       QString::fromUtf8("Não foram encontrados xmls com o filtro selecionado"));
    }

    Arquivo arquivo(stream, cnpj);
    if (!arquivo.formato(request.formato)) return;
    for (auto it = xmls.cbegin(); it != xmls.cend(); ++it) {
        if (!arquivo.incluir(it.key(), it.value())) return;
    }
    xmls.clear();
    if (!arquivo.finalizar()) return;
    if (arquivo.bytes().size() > limiteArquivo()) return grandeDemais(stream, cnpj);

    logComCnpj(cat, level::information, "Processo concluído com sucesso", cnpj);
    msg::RespostaDownloadXMLConcluido resposta;
    resposta.arquivo = std::move(arquivo.bytes());
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
