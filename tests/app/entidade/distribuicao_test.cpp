// Distribution XMLs of stored documents and the download set of a company,
// built from documents signed with the test PKI and hand-written answers of
// the tax authority.
#include "entidades.h"

#include <lumo/erp/v0/erfb/nfe/sefaz_data.h>
#include <lumo/log/v0/log.h>

#include "amostras.h"
#include "app/conversoes.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/inutilizacao.h"
#include "support/memorylog.h"

using namespace TOVRA::App::Entidade;
using tovra::app::modelo_nota;
using tovra::app::situacao_documento;
using TOVRA::Sql::Error;
namespace core = lumo::core::v0;
namespace erfb = lumo::erp::v0::erfb;
namespace sd = erfb::nfe::sefaz_data;

namespace {

const char* const ns = "http://www.portalfiscal.inf.br/nfe";

// QMap keeps its keys sorted by text, so the joined string is the same on every run and can be
// compared in one go.
std::string nomes(const QMap<QString, core::byte_array>& mapa) { return mapa.keys().join(",").toStdString(); }
// Overload for the expected side. A QStringList keeps the order it was written in, so the names in
// a test must be listed in text order to match the map.
std::string nomes(const QStringList& l) { return l.join(",").toStdString(); }

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Authorization answer for one key. Its nProt, 135260000000001, is the protocol number that the
// cancellation requests below quote, so change them together. The digVal is a fixed text and not
// the digest of the document, so tests built on this answer say nothing about a digest comparison.
std::string protocolo(const std::string& chave) {
    return std::string("<protNFe xmlns=\"") + ns + "\" versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SIM</verAplic>"
           "<chNFe>" + chave + "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt>"
           "<digVal>abc=</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>";
}

// Answer to a cancellation event (tpEvento 110111) with the first sequence number. The key has to
// be that of the document whose event it answers: GerarXmlDistribuicaoEventoDeDados shows that a
// pair with different keys is refused.
std::string retorno_evento(const std::string& chave) {
    return std::string("<retEvento xmlns=\"") + ns + "\" versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><verAplic>SIM</verAplic>"
           "<cOrgao>35</cOrgao><cStat>135</cStat><xMotivo>Evento registrado</xMotivo><chNFe>" + chave +
           "</chNFe><tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>2026-12-12T10:05:00-03:00"
           "</dhRegEvento><nProt>135260000000002</nProt></infEvento></retEvento>";
}

std::string retorno_inutilizacao(unsigned de, unsigned ate) {
    return std::string("<retInutNFe xmlns=\"") + ns + "\" versao=\"4.00\"><infInut><tpAmb>2</tpAmb><verAplic>SIM</verAplic>"
           "<cStat>102</cStat><xMotivo>Inutilizacao de numero homologado</xMotivo><cUF>35</cUF><ano>26</ano>"
           "<CNPJ>11222333000181</CNPJ><mod>55</mod><serie>1</serie><nNFIni>" + std::to_string(de) +
           "</nNFIni><nNFFin>" + std::to_string(ate) + "</nNFFin><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto>"
           "<nProt>135260000000003</nProt></infInut></retInutNFe>";
}

// Each test works with one company, created in SetUp. The helpers nota and inutilizacao fill both
// databases, the entity row in main_db and the XML in xml_db, and download reads them back
// together. The memory log runs from SetUp on, so a test can also check which warnings the entity
// code wrote.
class DistribuicaoTest : public tovra::test::EntidadeTest {
protected:
    void SetUp() override {
        EntidadeTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // a company would be created on a fixture that is not ready.
        if (HasFatalFailure()) return;
        empresa_.emplace(nova_empresa());
        tovra::test::start_memory_log();
    }

    // A signed NF-e stored as a document of situation s with its authorization pair.
    QString nota(std::uint32_t numero, situacao_documento s, bool com_xml = true, bool com_cancelamento = false) {
        core::result::stack stack;
        // The sample comes out already signed, and its access key becomes the key of the stored
        // row. Tests pass different numbers to get different keys.
        auto doc = amostras::documento_assinado(erfb::modelo::nfe, numero);
        EXPECT_TRUE(stack.has_succeeded());
        const std::string chave = doc.get_chave_acesso().to_string();
        DocumentoEletronico d(empresa_.value(), QString::fromStdString(chave), modelo_nota::nfe, 1, numero, 1);
        d.setSituacao(s);
        // The emission date is the same for every note, and DownloadDePeriodoComCancelada searches
        // for exactly this day.
        d.setDataEmissao(QDateTime(QDate(2026, 12, 12), QTime(9, 0)));
        Error error;
        EXPECT_TRUE(d.persistir(main_db(), error)) << describe(error);
        if (com_xml) {
            // The column list below holds pointers to these two buffers, so they must stay alive
            // until salvarXml returns.
            const auto envio = bytes(amostras::texto(doc.get_xml())), resposta = bytes(protocolo(chave));
            // The entry with the null name ends the list; a new column goes before it.
            const ColunaXml colunas[] = {{"xml_envio_autorizacao", &envio, nullptr, false},
                                         {"xml_resposta_autorizacao", &resposta, nullptr, false},
                                         {nullptr, nullptr, nullptr, false}};
            EXPECT_TRUE(DocumentoEletronico::salvarXml(xml_db(), d, colunas, error)) << describe(error);
        }
        if (com_cancelamento) {
            // The number is the nProt given by protocolo(), since a cancellation refers to the
            // authorization it undoes.
            auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ull,
                                                                stack);
            // The offset is in seconds: -3 * 3600 = -10800, which is UTC-3, the same as in the
            // dates of the answers.
            const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);
            auto ev = sd::requisicao::evento::from_data(canc, doc.get_chave_acesso(), erfb::ambiente::homologacao, agora,
                                                        stack);
            // Signing comes before get_xml below, so that the stored text carries the signature.
            ev.assinar(amostras::certificado(), stack);
            EXPECT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
            // The event is stored inside its envEvento batch, so the distribution code has to take
            // the event out of the batch before joining it with the answer.
            const auto envio = bytes("<envEvento xmlns=\"" + std::string(ns) + "\" versao=\"1.00\"><idLote>1</idLote>" +
                                     amostras::texto(ev.get_xml()) + "</envEvento>");
            const auto resposta = bytes(retorno_evento(chave));
            const ColunaXml colunas[] = {{"xml_envio_cancelamento", &envio, nullptr, true},
                                         {"xml_resposta_cancelamento", &resposta, nullptr, true},
                                         {nullptr, nullptr, nullptr, false}};
            // A second save for the same document. It must leave the authorization columns of the
            // first save in place: the download test expects both files of a cancelled note.
            EXPECT_TRUE(DocumentoEletronico::salvarXml(xml_db(), d, colunas, error)) << describe(error);
        }
        return QString::fromStdString(chave);
    }

    // A stored void with one XML row per given sub-range.
    void inutilizacao(unsigned de, unsigned ate, std::vector<std::pair<unsigned, unsigned>> xmls = {},
                      unsigned serie = 1) {
        Inutilizacao i(empresa_.value(), 26, modelo_nota::nfe, serie, de, ate);
        Error error;
        // ASSERT macros need a function that returns void, which is why this helper does and nota,
        // which returns the key, uses EXPECT. A failure here leaves only the helper; the calling
        // test goes on.
        ASSERT_TRUE(Inutilizacao::persistir(i, main_db(), error));
        // Without sub-ranges the void gets a single XML row that covers its whole range.
        if (xmls.empty()) xmls.emplace_back(de, ate);
        for (const auto& [a, b] : xmls) {
            core::result::stack stack;
            auto req = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                               "Numeracao pulada por falha do sistema",
                                                               lumo::erp::v0::estado::SP, erfb::modelo::nfe, 26, serie, a, b,
                                                               empresa_->cnpj().to_number(), stack);
            req.assinar(amostras::certificado(), stack);
            ASSERT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
            // Serves only to say which range the XML row belongs to and is not saved in main_db.
            // With 10..20 split into 10..14 and 15..20 there is one row in main_db and two in
            // xml_db.
            Inutilizacao parte(empresa_.value(), 26, modelo_nota::nfe, serie, a, b);
            ASSERT_TRUE(Inutilizacao::salvarXml(xml_db(), parte, empresa_->cnpj(),
                                                core::byte_array(amostras::texto(req.get_xml())),
                                                core::byte_array(retorno_inutilizacao(a, b)), error));
        }
    }

    // The mask picks what to fetch: 0x1 authorized, 0x2 cancelled, 0x4 voids, 0x8 denied. These
    // bits are not the situacao_documento flags, where authorized is 8 and cancelled 64. Numbers
    // come before dates here but after them in carregarXmlsDownload. Since an error fails the
    // test, an empty map means that nothing was selected.
    QMap<QString, core::byte_array> download(std::uint16_t mascara, lumo::core::v0::optional<unsigned> de,
                                             lumo::core::v0::optional<unsigned> ate,
                                             lumo::core::v0::optional<QDate> inicio = {},
                                             lumo::core::v0::optional<QDate> fim = {}) {
        Error error;
        auto mapa = DocumentoEletronico::carregarXmlsDownload(
            QString::fromStdString(empresa_->cnpj().to_string()), main_db(), xml_db(), inicio, fim, de, ate, {}, {},
            mascara, modelo_nota::nfe, empresa_->id(), error);
        EXPECT_FALSE(error) << describe(error);
        return mapa;
    }

    static std::vector<std::string> registros_de_erro() {
        std::vector<std::string> out;
        // Warnings count too, not only errors, because a repeated file name is reported as a
        // warning or above and the tests look for it here.
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.severity >= lumo::log::v0::level::warning) out.push_back(r.text);
        return out;
    }

    lumo::core::v0::optional<Empresa> empresa_;
};

// The cancellation and correction columns were never filled. That is the normal state of an
// authorized note, so the missing events must give empty results without a warning in the log.
TEST_F(DistribuicaoTest, SoAutorizacaoNaoRegistraNadaDosEventos) {
    const QString chave = nota(1, situacao_documento::autorizado);
    Error error;
    const auto xmls = DocumentoEletronico::montarXmlDistribuicao(xml_db(), chave, error);
    // rfind with position 0 can match only at the start of the text, so this checks the prefix
    // without searching the whole XML.
    EXPECT_EQ(xmls.autorizacao.to_string().rfind("<nfeProc", 0), 0u) << xmls.autorizacao.to_string();
    EXPECT_NE(xmls.autorizacao.to_string().find("<protNFe"), std::string::npos);
    EXPECT_TRUE(xmls.cancelamento.empty());
    EXPECT_TRUE(xmls.carta_correcao.empty());
    EXPECT_TRUE(registros_de_erro().empty());
}

TEST_F(DistribuicaoTest, EventoDeEnvEventoEEntradasVazias) {
    const QString chave = nota(2, situacao_documento::cancelado, true, true);
    Error error;
    const auto xmls = DocumentoEletronico::montarXmlDistribuicao(xml_db(), chave, error);
    EXPECT_EQ(xmls.cancelamento.to_string().rfind("<procEventoNFe", 0), 0u) << xmls.cancelamento.to_string();
    core::result::stack s;
    // An empty sent part means there is no event: the result is empty and the stack stays
    // successful. Text that is not XML, below, is also empty but fails the stack. The order
    // matters because both calls share one stack.
    EXPECT_TRUE(montarXmlDistribuicaoEvento({}, bytes("<retEvento/>"), s).empty());
    EXPECT_TRUE(s.has_succeeded());
    EXPECT_TRUE(montarXmlDistribuicaoAutorizacao(bytes("não é xml"), bytes("<a/>"), s).empty());
    EXPECT_TRUE(s.has_failed());
}

TEST_F(DistribuicaoTest, GerarXmlDistribuicaoEventoDeDados) {
    core::result::stack stack;
    auto doc = amostras::documento_assinado(erfb::modelo::nfe, 3);
    const std::string chave = doc.get_chave_acesso().to_string();
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ull, stack);
    const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);
    // The event is built from data and paired with a parsed answer, so this path needs neither
    // database nor the envEvento wrapper.
    auto ev = sd::requisicao::evento::from_data(canc, doc.get_chave_acesso(), erfb::ambiente::homologacao, agora, stack);
    ev.assinar(amostras::certificado(), stack);
    const auto xmlResposta = lumo::xml::v0::document::load(core::byte_array(retorno_evento(chave)), stack);
    sd::resposta::evento resposta = sd::resposta::cancelamento::from_xml(xmlResposta, stack);
    ASSERT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
    const auto xml = tovra::app::gerar_xml_distribuicao_evento(ev, resposta, stack);
    ASSERT_TRUE(stack.has_succeeded()) << amostras::descrever(stack);
    EXPECT_EQ(xml.to_string().rfind("<procEventoNFe", 0), 0u) << xml.to_string();

    // An answer for another key fails through the stack and gives no bytes.
    const std::string outra = amostras::documento_assinado(erfb::modelo::nfe, 4).get_chave_acesso().to_string();
    const auto xmlOutra = lumo::xml::v0::document::load(core::byte_array(retorno_evento(outra)), stack);
    sd::resposta::evento errada = sd::resposta::cancelamento::from_xml(xmlOutra, stack);
    EXPECT_TRUE(tovra::app::gerar_xml_distribuicao_evento(ev, errada, stack).empty());
    EXPECT_TRUE(stack.has_failed());
}

TEST_F(DistribuicaoTest, DownloadDePeriodoComCancelada) {
    const QString autorizada = nota(10, situacao_documento::autorizado);
    const QString cancelada = nota(11, situacao_documento::cancelado, true, true);
    const QString denegada = nota(12, situacao_documento::denegado);
    const QDate dia(2026, 12, 12);

    // First and last day are the same, and notes issued at 9:00 are still found, so the last day
    // counts in full. One cancelled note yields two files, its event (-caneve) and the note itself
    // (-nfe).
    auto mapa = download(0x2, {}, {}, dia, dia);
    EXPECT_EQ(nomes(mapa), nomes((QStringList{cancelada + "-caneve", cancelada + "-nfe"})));
    for (const auto& xml : mapa) EXPECT_FALSE(xml.empty());

    mapa = download(0x1 | 0x8, {}, {}, dia, dia);
    EXPECT_EQ(nomes(mapa), nomes((QStringList{autorizada + "-nfe", denegada + "-nfe"})));
    // One day later nothing matches, although the mask fits a stored note.
    EXPECT_TRUE(download(0x1, {}, {}, dia.addDays(1), dia.addDays(1)).isEmpty());
}

TEST_F(DistribuicaoTest, SemFiltroNadaESemXmlRegistra) {
    nota(20, situacao_documento::autorizado);
    inutilizacao(1, 5);
    // Neither a period nor a number range: the download stays empty instead of returning
    // everything the company has.
    EXPECT_TRUE(download(0x4, {}, {}).isEmpty());
    EXPECT_TRUE(download(0x1, {}, {}).isEmpty());
    EXPECT_TRUE(download(0x1, 20u, {}).isEmpty());  // a bound without its partner

    const QString sem = nota(21, situacao_documento::autorizado, false);
    // Both notes fall within 20..21, but note 21 has no XML row. It is left out and logged, and
    // the download still delivers note 20 without an error.
    auto mapa = download(0x1, 20u, 21u);
    EXPECT_EQ(mapa.size(), 1);
    EXPECT_FALSE(mapa.contains(sem + "-nfe"));
    const auto erros = registros_de_erro();
    // Exactly one record also shows that the three empty downloads above logged nothing.
    ASSERT_EQ(erros.size(), 1u);
    EXPECT_EQ(erros[0], "Nota sem registro de XML: " + sem.toStdString());
}

TEST_F(DistribuicaoTest, InutilizacoesQueTocamAFaixa) {
    // Against the requested 10..20, this void runs past the end, 5..12 begins before the start,
    // 12..18 lies inside, and 21..25 does not touch it. One shared number is enough to be
    // selected.
    inutilizacao(15, 30);
    inutilizacao(5, 12);
    inutilizacao(12, 18);
    inutilizacao(21, 25);
    inutilizacao(1, 40, {}, 2);  // around the range; another series keeps its XML rows apart
    const QString cnpj = QString::fromStdString(empresa_->cnpj().to_string());
    // No series is given, so the void of series 2 is selected as well. Its name reads 1, 40, 2,
    // 55, 26, hence 14025526.
    const auto mapa = download(0x4, 10u, 20u);
    // Names: cnpj + first + last + series + model + year. The XML rows of a
    // void are those whose range lies inside it, so 15..30 also brings the
    // row of 21..25, under a numbered name.
    EXPECT_EQ(nomes(mapa), nomes((QStringList{cnpj + "121815526-inut", cnpj + "14025526-inut", cnpj + "153015526-inut",
                                              cnpj + "153015526-inut_2", cnpj + "51215526-inut"})));
    for (const auto& xml : mapa) EXPECT_EQ(xml.to_string().rfind("<ProcInutNFe", 0), 0u) << xml.to_string();
}

TEST_F(DistribuicaoTest, NomesRepetidosGanhamSufixo) {
    // Two stored XML rows inside one void: both reach the download set.
    inutilizacao(10, 20, {{10, 14}, {15, 20}});
    // The name takes the range of the void, 10 and 20, and not that of the XML row. Both rows
    // therefore ask for the same name, and the second one gets _2.
    const QString nome = QString::fromStdString(empresa_->cnpj().to_string()) + "102015526-inut";
    const auto mapa = download(0x4, 10u, 20u);
    EXPECT_EQ(nomes(mapa), nomes((QStringList{nome, nome + "_2"})));
    // The contents must differ; equal ones would mean that one row was delivered twice and the
    // other lost.
    EXPECT_NE(mapa[nome], mapa[nome + "_2"]);
    const auto avisos = registros_de_erro();
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_NE(avisos[0].find("Nome de arquivo repetido no download"), std::string::npos);
}

}  // namespace
