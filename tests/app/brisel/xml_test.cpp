// The XML import (21) and download (19) against a running daemon: documents,
// a cancellation event and a void authorized by the simulated tax authority
// at test time, imported into both databases, then found by the query by
// key and downloaded as an archive that Python's own readers open; and
// every refusal of bad input, each storing nothing of the refused item.

#include "daemonbrisel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <tovra/network/brisel/codec.h>

#include "../../platform/lumo-erp/sefaz/amostras.h"

namespace brisel_daemon {
namespace {

namespace erfb = lumo::erp::v0::erfb;
namespace sd = erfb::nfe::sefaz_data;
namespace servico = erfb::nfe::servico;
namespace core = lumo::core::v0;
namespace data = TOVRA::Network::Brisel::data;
using Bytes = std::vector<std::uint8_t>;

// Wraps one XML element in a document of its own and copies the serialized bytes out, since the
// buffer `save` returns belongs to this scope. A failed serialization is recorded but does not
// stop the caller, which then holds whatever bytes came back.
Bytes bytesDe(const lumo::xml::v0::element& e) {
    core::result::stack s;
    lumo::xml::v0::document d;
    d.append_node(e, s);
    const auto b = lumo::xml::v0::document::save(d, s);
    EXPECT_FALSE(s.has_failed()) << amostras::descrever(s);
    return Bytes(b.data(), b.data() + b.size());
}

Bytes bytesDe(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Has a name of its own because an overload of `bytesDe` for QByteArray would make calls with a
// literal, such as `bytesDe("<x/>")`, ambiguous: a literal converts to std::string and to
// QByteArray alike.
Bytes bytesDeTexto(const QByteArray& s) { return Bytes(s.begin(), s.end()); }
// Passes the size explicitly, so the copy does not depend on a terminating zero in the bytes.
QByteArray texto(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size())); }

// xml with its first `de` replaced by `para`; `de` must be there.
QByteArray editado(QByteArray xml, const QByteArray& de, const QByteArray& para) {
    const int onde = xml.indexOf(de);
    EXPECT_GE(onde, 0) << de.toStdString();
    // When `de` is missing the failure is already recorded and the text goes on unchanged. An
    // empty `para` deletes the match, which is how the tests below drop a whole element such as
    // the protocol number or the year.
    return onde < 0 ? xml : xml.replace(onde, de.size(), para);
}

// What the tax authority gave this company, made once per binary.
struct Amostras {
    // Access keys of the two authorized notes, as text of 44 characters.
    QString chaveNFe, chaveNFCe;
    // The first five are full files, the request joined with the authority's answer; `retInut` is
    // the void's answer alone, kept to be offered as a file with the wrong root. `procEvento` and
    // `procCartaCorrecao` both concern the NF-e, so the letter can be passed off as that note's
    // cancellation.
    Bytes nfeProc, nfceProc, procEvento, procCartaCorrecao, procInut, retInut;
    // Stays 0 until the cancellation is answered. The tests compare it with what the daemon read
    // out of `procEvento`.
    std::uint64_t protocoloCancelamento = 0;
};

// Signs a note, has it authorized in a batch of one and returns it as it was sent, so that the
// caller can take its key. `proc` and `protocolo` are outputs, left untouched when no protocol
// comes back.
sd::requisicao::documento_fiscal autorizado(erfb::modelo modelo, std::uint32_t numero, Bytes& proc,
                                            std::uint64_t& protocolo) {
    auto d = amostras::documento_assinado(modelo, numero);
    sd::requisicao::lote_autorizacao lote;
    core::result::stack s;
    lote.append_documento_fiscal(d, s);
    auto r = amostras::cliente<servico::autorizacao>().executar(lote, s);
    EXPECT_EQ(r.get_protocolos().size(), 1u) << amostras::descrever(s);
    if (r.get_protocolos().empty()) return d;
    // Status 100 is an authorization. The import tests later search for this very value in the XML
    // in order to turn it into a denial or a rejection.
    EXPECT_EQ(r.get_protocolos()[0].get_codigo_status(), 100u);
    protocolo = r.get_protocolos()[0].get_numero_protocolo().value_or(0);
    // Joins the signed note with its protocol, the form in which an authorized note is handed
    // around and the one the import takes.
    proc = bytesDe(sd::distribuicao::autorizacao::from_data(d, r.get_protocolos()[0], s).get_xml());
    EXPECT_FALSE(s.has_failed()) << amostras::descrever(s);
    return d;
}

// Builds the samples on the first call and hands out the same object afterwards. The first test to
// run pays for the simulator's work, and failed expectations in here are reported against that
// test; `SetUp` catches samples that stayed empty for the tests that follow.
const Amostras& amostrasDaReceita() {
    static const Amostras a = [] {
        Amostras m;
        amostras::simulador().reset();
        amostras::simulador().set_csc("11222333000181", "000001", "CSC0TESTE0123456789ABCDEF");
        // The cancellation has to cite the authorization protocol of the NF-e, so that one is
        // kept; the NFC-e is not cancelled here and its number is dropped into `ignorado`.
        std::uint64_t protocolo = 0, ignorado = 0;
        auto nfe = autorizado(erfb::modelo::nfe, 7101, m.nfeProc, protocolo);
        auto nfce = autorizado(erfb::modelo::nfce, 7102, m.nfceProc, ignorado);
        m.chaveNFe = QString::fromStdString(nfe.get_chave_acesso().to_string());
        m.chaveNFCe = QString::fromStdString(nfce.get_chave_acesso().to_string());

        // One stack gathers the errors of the cancellation, the correction letter and the void; it
        // is checked once, at the end.
        core::result::stack s;
        auto canc = sd::requisicao::cancelamento::from_data("Cancelamento pedido pelo cliente", protocolo, s);
        // The event is dated 11:00 at three hours behind UTC, the offset being given in seconds.
        // That is half an hour after the 10:30 emission time that `documento` declares.
        auto ev = sd::requisicao::evento::from_data(
            canc, nfe.get_chave_acesso(), erfb::ambiente::homologacao,
            core::datetime(core::date(12, 12, 2026), core::time(11, 0, 0, 0), -3 * 3600), s);
        ev.assinar(amostras::certificado(), s);
        sd::requisicao::lote_evento eventos;
        eventos.append(ev);
        auto r = amostras::cliente<servico::evento>().executar(eventos, s);
        EXPECT_EQ(r.get_eventos().size(), 1u) << amostras::descrever(s);
        // Reading the first answer is guarded, because a failed expectation above does not leave
        // the function.
        if (r.get_eventos().size() == 1) {
            const auto& resposta = r.get_eventos()[0];
            // `std::get` throws if the answer is of another kind of event, so a wrong answer
            // cannot pass for a cancellation.
            m.protocoloCancelamento = std::get<sd::resposta::cancelamento>(resposta).get_numero_protocolo().value_or(0);
            m.procEvento = bytesDe(sd::distribuicao::evento::from_data(ev, resposta, s).get_xml());
        }

        // A genuine, registered event for the same note that is not a cancellation. It lets a test
        // tell whether the import looks at the kind of event or merely at the key.
        auto cce = sd::requisicao::carta_correcao::from_data("Corrige o endereco do destinatario da nota", s);
        auto evCce = sd::requisicao::evento::from_data(
            cce, nfe.get_chave_acesso(), erfb::ambiente::homologacao,
            core::datetime(core::date(12, 12, 2026), core::time(10, 50, 0, 0), -3 * 3600), 1, s);
        evCce.assinar(amostras::certificado(), s);
        sd::requisicao::lote_evento cartas;
        cartas.append(evCce);
        auto rc = amostras::cliente<servico::evento>().executar(cartas, s);
        EXPECT_EQ(rc.get_eventos().size(), 1u) << amostras::descrever(s);
        if (rc.get_eventos().size() == 1)
            m.procCartaCorrecao = bytesDe(sd::distribuicao::evento::from_data(evCce, rc.get_eventos()[0], s).get_xml());

        // Voids numbers 7200 to 7209 of series 1, model NF-e, year 26. The range stays clear of
        // the notes 7101 and 7102, and the same figures come back in the stored row and in the
        // name of the downloaded file.
        auto inut = sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                            "Numeracao pulada por falha do sistema",
                                                            lumo::erp::v0::estado::SP, erfb::modelo::nfe, 26, 1, 7200,
                                                            7209, 11222333000181ULL, s);
        inut.assinar(amostras::certificado(), s);
        auto ri = amostras::cliente<servico::inutilizacao>().executar(inut, s);
        // Status 102 is a homologated void; one of the refusal cases replaces it with another
        // status.
        EXPECT_EQ(ri.get_codigo_status(), 102u) << ri.get_motivo();
        m.procInut = bytesDe(sd::distribuicao::inutilizacao::from_data(inut, ri, s).get_xml());
        m.retInut = bytesDe(ri.get_xml());
        EXPECT_FALSE(s.has_failed()) << amostras::descrever(s);
        return m;
    }();
    return a;
}

// Fills an import item for company `kCnpj` with series 1 and a fixed emission instant. Key, model,
// number and XML are free parameters so that a test can make them disagree; tests that need
// another company or the denied flag set those fields on the result. An empty `cancelamento` means
// the note comes without a cancellation.
data::DocumentoEletronicoImportado documento(const QString& chave, std::uint8_t modelo, std::uint32_t numero,
                                            const Bytes& xml, const Bytes& cancelamento = {}) {
    data::DocumentoEletronicoImportado d;
    d.cnpj = cnpj(kCnpj);
    d.chave = chave;
    d.modelo = modelo;
    d.serie = 1;
    d.numero = numero;
    d.dataEmissao = QDate(2026, 12, 12);
    d.horaEmissao = QTime(10, 30);
    d.codigoNumerico = 12345678;
    d.xml = xml;
    d.xmlCancelamento = cancelamento;
    return d;
}

// Fixture for the import and download tests. It adds to the daemon fixture the shared samples, a
// one-call import, and two textual snapshots of the databases that tests compare before and after
// a request.
class XmlTest : public DaemonBriselTest {
protected:
    using Importa = msg::RespostaImportaXml;

    void SetUp() override {
        DaemonBriselTest::SetUp();
        // A fatal assertion in the base `SetUp` returns from that function alone, so the failure
        // has to be asked for here before the samples are built.
        if (HasFatalFailure()) return;
        a_ = &amostrasDaReceita();
        // An empty sample would make the refusal tests pass for the wrong reason, because an empty
        // XML is refused too. Stopping here keeps that from happening.
        ASSERT_FALSE(a_->nfeProc.empty() || a_->procEvento.empty() || a_->procInut.empty());
    }

    // Sends notes and voids in a single request and returns its single reply. The lists are taken
    // by value so that they can be moved into the message.
    Importa importar(std::vector<data::DocumentoEletronicoImportado> docs,
                     std::vector<data::InutilizacaoImportado> inuts = {}) {
        return resposta<Importa>(msg::RequisicaoImportaXml{std::move(docs), std::move(inuts)});
    }
    // Four counts in one string: notes and voids in the main database, then note XMLs and void
    // XMLs in the XML database. "2 1 2 1" means two notes and one void, each with its XML; a row
    // without its counterpart would show as unequal halves.
    QString contagem() {
        return linha("SELECT CONCAT_WS(' ', (SELECT COUNT(*) FROM documento_eletronico), (SELECT COUNT(*) FROM "
                     "inutilizacao))") +
               " " + scalar(xml_db(), "SELECT CONCAT_WS(' ', (SELECT COUNT(*) FROM doce_xml), (SELECT COUNT(*) FROM "
                                      "doce_inutilizacao_xml))");
    }

    // The stored note: its row and a digest of its XMLs.
    QString armazenado() {
        // CONCAT_WS skips NULLs, hence the IFNULLs: without them an XML moving from one
        // cancellation column to the other would give the same digest. The queries have no WHERE,
        // so this is meant for databases holding a single note.
        return linha(
                   "SELECT CONCAT_WS(' ', idempresa, situacao, protocolo_autorizacao, "
                   "IFNULL(protocolo_cancelamento, '-'), motivo, data_autorizacao) FROM documento_eletronico") +
               " | " +
               scalar(xml_db(),
                      "SELECT MD5(CONCAT_WS('|', xml_envio_autorizacao, xml_resposta_autorizacao, "
                      "IFNULL(xml_envio_cancelamento, ''), IFNULL(xml_resposta_cancelamento, ''))) FROM doce_xml");
    }

    // The archive's file names, as Python's zipfile or tarfile reads them;
    // with tamanhos, each file's size beside its name.
    QStringList nomesNoArquivo(const std::vector<std::uint8_t>& arquivo, bool tar,
                               std::vector<std::size_t>* tamanhos = nullptr) {
        // The directory and the archive in it are removed when the function returns. The file must
        // be closed before Python opens it, or buffered bytes might still be missing.
        QTemporaryDir dir;
        QFile f(dir.filePath("a"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(arquivo.data()), qint64(arquivo.size()));
        f.close();
        // Both scripts print one line per file: name, permissions in octal, and size after
        // unpacking. A zip keeps the Unix mode in the upper 16 bits of `external_attr`, so
        // 0o100644 masked with 0o777 gives 0o644. `testzip` returns None when the checksums agree,
        // and `r:gz` refuses a tar that is not gzipped.
        const QString script =
            tar ? "import sys,tarfile\nt=tarfile.open(sys.argv[1],'r:gz')\n"
                  "for m in t.getmembers(): print(m.name, oct(m.mode), len(t.extractfile(m).read()))"
                : "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "for i in z.infolist(): print(i.filename, oct(i.external_attr >> 16 & 0o777), len(z.read(i)))";
        QProcess p;
        p.start("/usr/bin/python3", {"-c", script, f.fileName()});
        EXPECT_TRUE(p.waitForFinished(30000));
        // A Python exception, from a damaged archive or the assert in the script, ends with a
        // non-zero exit code, and its traceback becomes the failure message.
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QStringList nomes;
        for (const QString& l : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            // Splitting at blanks works because the archive's file names contain none. `value()`
            // yields an empty string for a missing part, so a malformed line fails the comparisons
            // instead of reading out of range.
            const QStringList partes = l.split(' ');
            EXPECT_EQ(partes.value(1), "0o644") << l.toStdString();
            EXPECT_NE(partes.value(2), "0") << l.toStdString();
            nomes << partes.value(0);
            if (tamanhos) tamanhos->push_back(partes.value(2).toULongLong());
        }
        // Names keep the archive's own order, so comparing the list with an expected one checks
        // the order of the files as well.
        return nomes;
    }

    // One file of a zip archive, as Python's zipfile reads it.
    QByteArray arquivoNoZip(const std::vector<std::uint8_t>& arquivo, const QString& nome) {
        // Writes through `stdout.buffer`, so the bytes arrive without any text conversion and can
        // be compared exactly. A name that is not in the archive raises in Python and shows up as
        // a non-zero exit code.
        QTemporaryDir dir;
        QFile f(dir.filePath("a"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(arquivo.data()), qint64(arquivo.size()));
        f.close();
        QProcess p;
        p.start("/usr/bin/python3",
                {"-c", "import sys,zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                 f.fileName(), nome});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }

    // Points at the samples shared by the whole binary; not owned, and const, so tests edit
    // copies.
    const Amostras* a_ = nullptr;
};

// The path without errors: import both models, a cancellation and a void in one request, query the
// notes by key, then download by number and by period.
TEST_F(XmlTest, ImportedDocumentsEventsAndVoidsAreFoundAndDownloaded) {
    const auto r = importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc, a_->procEvento),
                             documento(a_->chaveNFCe, 65, 7102, a_->nfceProc)},
                            {{cnpj(kCnpj), a_->procInut}});
    EXPECT_EQ(r.status, 0) << r.mensagem.toStdString();
    // A successful import answers with status 0 and no text.
    EXPECT_TRUE(r.mensagem.isEmpty());
    EXPECT_EQ(contagem(), "2 1 2 1");

    // Queries one note by company and key, as a client would, and returns the document of the
    // reply.
    auto porChave = [&](const QString& chave) {
        return resposta<msg::RespostaConsultaDocumentoEletronicoConcluido>(
                   msg::RequisicaoConsultaDocumentoEletronico{cnpj(kCnpj), chave})
            .documento;
    };
    const auto nfe = porChave(a_->chaveNFe);
    // The reply's number for a cancelled note is not the stored one: the column `situacao` holds 7
    // for such a note, as the re-import tests read it.
    EXPECT_EQ(nfe.situacao, 6u);  // cancelled
    EXPECT_EQ(nfe.numero, 7101u);
    // The number is known only from the event's answer, so this shows that the daemon read the
    // cancellation XML and did not merely store it.
    EXPECT_EQ(nfe.protocoloCancelamento, QString::number(a_->protocoloCancelamento));
    EXPECT_FALSE(nfe.protocoloAutorizacao.isEmpty());
    EXPECT_FALSE(nfe.dataCancelamento.isNull());
    EXPECT_EQ(nfe.dataEmissao, QDate(2026, 12, 12));
    EXPECT_EQ(porChave(a_->chaveNFCe).situacao, 3u);  // authorized
    // The request names just the company and the file, so year, model, series and range here were
    // read from the void's XML.
    EXPECT_EQ(linha("SELECT CONCAT_WS(' ', ano, modelo, serie, numero_nota_inicial, numero_nota_final) FROM "
                    "inutilizacao"),
              "26 55 1 7200 7209");

    // Everything of the NF-e model with its numbers, as a zip.
    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1 | 2 | 4 | 8;
    // The range covers note 7101 and the void 7200 to 7209. It covers the NFC-e 7102 as well,
    // whose absence from the archive shows that an unset model selects the NF-e alone.
    d.numeroInicial = 7000;
    d.numeroFinal = 7300;
    auto zip = resposta<msg::RespostaDownloadXMLConcluido>(d);
    const QString inut = QString(kCnpj) + "7200720915526-inut.xml";
    // The void's file name is the company followed by its figures run together: 7200, 7209, series
    // 1, model 55 and year 26 give 7200720915526. The cancellation and the note are told apart by
    // the suffix after the key.
    EXPECT_EQ(nomesNoArquivo(zip.arquivo, false),
              (QStringList{QString(kCnpj) + "7200720915526-inut.xml", a_->chaveNFe + "-caneve.xml",
                           a_->chaveNFe + "-nfe.xml"}));

    // The NFC-e model as tar.gz, by period and series.
    d.modelo = 1;
    d.formato = 1;
    // The numbers of the previous request are cleared so that the period and the series do the
    // selecting. Both ends are the same day, which must therefore be inclusive.
    d.numeroInicial.reset();
    d.numeroFinal.reset();
    d.dataInicial = QDate(2026, 12, 12);
    d.dataFinal = QDate(2026, 12, 12);
    d.serieInicial = 1;
    d.serieFinal = 1;
    auto tar = resposta<msg::RespostaDownloadXMLConcluido>(d);
    EXPECT_EQ(nomesNoArquivo(tar.arquivo, true), QStringList{a_->chaveNFCe + "-nfce.xml"});
}

// Failures come back as a message type of their own, `RespostaDownloadXML`, so the type tells
// failure from success and a status of 0 in it still means that no archive was made.
TEST_F(XmlTest, DownloadFailuresHaveTheirStatus) {
    // One note is stored first, so that the empty results below come from the filters and not from
    // an empty database.
    importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc)});
    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1;
    // A case is one change to the base request together with the exact status and text of the
    // reply.
    struct Caso {
        const char* nome;
        std::function<void(msg::RequisicaoDownloadXML&)> ajustar;
        std::int32_t status;
        QString texto;
    } casos[] = {
        {"unknown company", [](auto& r) { r.cnpj = cnpj("11444777000242"); }, 0,
         "Falha ao obter os dados da empresa '11444777000242"},
        {"a period by one end selects nothing", [](auto& r) { r.dataInicial = QDate(2026, 12, 12); }, 1,
         QString::fromUtf8("Não foram encontrados xmls com o filtro selecionado")},
        {"no match", [](auto& r) { r.numeroInicial = 1, r.numeroFinal = 5; }, 1,
         QString::fromUtf8("Não foram encontrados xmls com o filtro selecionado")},
        {"the other model", [](auto& r) { r.numeroInicial = 1, r.numeroFinal = 9999, r.modelo = 3; }, 1,
         QString::fromUtf8("Não foram encontrados xmls com o filtro selecionado")},
    };
    for (const auto& c : casos) {
        // Works on a copy, so one case's filters do not leak into the next.
        auto r = d;
        c.ajustar(r);
        const auto f = resposta<msg::RespostaDownloadXML>(r);
        EXPECT_EQ(f.status, c.status) << c.nome;
        EXPECT_EQ(f.mensagem, c.texto) << c.nome;
    }
}

// A selection that would not fit in one reply is refused before the archive
// is built: status 3 and a request for a narrower filter, never a dropped
// connection. A daemon of its own, with a small limit.
TEST_F(XmlTest, ADownloadBeyondOneReplyAsksForANarrowerFilter) {
    ASSERT_EQ(importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc)}).status, 0);
    // A second daemon over the same pair of databases, so it finds the note that the fixture's
    // daemon has just imported.
    tovra::test::Daemon pequeno(tovra::test::DatabasePair::instance());
    // Half the size of the one stored file: even this single note goes over the limit. The
    // variable has to be set before the daemon starts.
    pequeno.set_env("TOVRA_LIMITE_DOWNLOAD_BYTES", QString::number(a_->nfeProc.size() / 2));
    ASSERT_TRUE(pequeno.start()) << pequeno.log();
    Client c;
    c.setTimeout(std::chrono::seconds(30));
    // These client calls return an error, so false means success.
    ASSERT_FALSE(c.connect("127.0.0.1", std::uint16_t(pequeno.brisel_port())));
    ASSERT_FALSE(c.handshake());
    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1 | 2;
    d.numeroInicial = 1;
    d.numeroFinal = 9999;
    MessageStorage m;
    ASSERT_FALSE(c.send(MessageStorage(std::move(d))));
    ASSERT_FALSE(c.receive(m));
    // The type is asserted before `get` is used; on a mismatch the index says which message came
    // instead.
    ASSERT_TRUE(m.holds<msg::RespostaDownloadXML>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaDownloadXML>().status, 3);
    EXPECT_TRUE(m.get<msg::RespostaDownloadXML>().mensagem.contains("filtro mais restrito"))
        << m.get<msg::RespostaDownloadXML>().mensagem.toStdString();
    // The same connection goes on.
    ASSERT_FALSE(c.send(MessageStorage(msg::RequisicaoRecuperaEmpresas{{kCnpj}})));
    // Reads the answer to the request just sent. A late or duplicated reply to the refused
    // download would turn up here in its place and fail the type check.
    ASSERT_FALSE(c.receive(m));
    EXPECT_TRUE(m.holds<msg::RespostaRecuperaEmpresas>());
    EXPECT_EQ(pequeno.terminate(), 0) << pequeno.log();
}

// More raw XML than a request frame holds (64 MiB) is served: the download
// is bounded by what a reply carries. Seventy stored notes with 1 MiB of
// additional information each make 70 MiB of XML, which the zip shrinks.
TEST_F(XmlTest, ADownloadOfMoreXmlThanARequestFrameIsServed) {
    ASSERT_EQ(importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc)}).status, 0);
    const QString chave = a_->chaveNFe;
    // Grows the stored XML directly in the database, because a note this large would go over the
    // import's own size bound. 1048576 is 1 MiB of one letter, put just before the end of
    // `infNFe`.
    exec(xml_db(), QString("UPDATE doce_xml SET xml_envio_autorizacao = REPLACE(xml_envio_autorizacao, "
                           "'</infNFe>', CONCAT('<infAdic><infCpl>', REPEAT('x', 1048576), "
                           "'</infCpl></infAdic></infNFe>')) WHERE chave = '%1'")
                       .arg(chave));
    // Copies under keys ending in D001..D069 (no key of the fixtures has a letter).
    const QString copias = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 69) ";
    // The recursive query yields 1 to 69, and the join with the one original row makes 69 copies:
    // 70 notes with the original. The new key keeps 40 characters and adds 'D' and three digits,
    // 44 in all, so it has the length of a real key and stays unique.
    exec(xml_db(), "INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) " + copias +
                       "SELECT CONCAT(LEFT(chave, 40), 'D', LPAD(i, 3, '0')), xml_envio_autorizacao, "
                       "xml_resposta_autorizacao FROM doce_xml, n WHERE chave = '" +
                       chave + "'");
    // Builds the same keys with the same expression, so the rows pair up with the XMLs across the
    // two databases. The copies keep number 7101 and therefore fall inside the range asked for
    // below.
    exec(main_db(),
         "INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, codigo_numerico_interno, "
         "tipo_emissao, situacao, chave, data_emissao, data_autorizacao, protocolo_autorizacao, motivo) " +
             copias +
             "SELECT idempresa, modelo, serie, numero, codigo_numerico_interno, tipo_emissao, situacao, "
             "CONCAT(LEFT(chave, 40), 'D', LPAD(i, 3, '0')), data_emissao, data_autorizacao, "
             "protocolo_autorizacao, motivo FROM documento_eletronico, n WHERE chave = '" +
             chave + "'");

    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1;
    d.numeroInicial = 7000;
    d.numeroFinal = 7300;
    // Uses `chamar`, which gives back whatever message arrives, so that a refusal can be reported
    // with its text.
    const auto m = chamar(d);
    ASSERT_TRUE(m.holds<msg::RespostaDownloadXMLConcluido>())
        << m.index() << " "
        << (m.holds<msg::RespostaDownloadXML>() ? m.get<msg::RespostaDownloadXML>().mensagem.toStdString() : "");
    const auto& arquivo = m.get<msg::RespostaDownloadXMLConcluido>().arquivo;
    std::vector<std::size_t> tamanhos;
    EXPECT_EQ(nomesNoArquivo(arquivo, false, &tamanhos).size(), 70);
    std::size_t total = 0;
    for (std::size_t t : tamanhos) {
        // Above 1 MiB unpacked, so the added text really is in the file and was not cut off.
        EXPECT_GT(t, 1048576u);
        total += t;
    }
    // Seventy times 1048576 is 73400320 bytes, above the 67108864 of a 64 MiB frame. The check
    // keeps the test meaningful if that constant is ever raised.
    EXPECT_GT(total, std::size_t(TOVRA::Network::Brisel::kMaxRequestPayload));
    // Shows that the bound applies to the packed size: the long runs of one letter shrink to less
    // than a tenth.
    EXPECT_LT(arquivo.size(), total / 10);
}

// A table of bad items sent one at a time, each with its status, the start of its message and
// proof that both databases stayed empty.
TEST_F(XmlTest, ImportRefusalsStoreNothingOfTheRefusedItem) {
    const char* const outraEmpresa = "12345678000195";
    // Registers the second company, so that its cases are refused because the file has another
    // issuer and not because the company is unknown.
    empresa(2, outraEmpresa);
    auto deOutraEmpresa = documento(a_->chaveNFe, 55, 7101, a_->nfeProc);
    deOutraEmpresa.cnpj = cnpj(outraEmpresa);
    // Well-formed apart from what a DOCTYPE implies, and sent both as a note and as a void, where
    // it gets status 1 and status 2.
    const Bytes doctype = bytesDe("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"y\">]><nfeProc>&e;</nfeProc>");
    auto semEmpresa = documento(a_->chaveNFe, 55, 7101, a_->nfeProc);
    semEmpresa.cnpj = cnpj("11444777000242");
    auto modelo57 = documento(a_->chaveNFe, 57, 7101, a_->nfeProc);
    const QByteArray proc = texto(a_->nfeProc), nfce = texto(a_->nfceProc);
    // Editing starts at `<infNFe`, so the version changed is the note's own; the one on the
    // enclosing `nfeProc` comes earlier and stays 4.00.
    const int infNFe = proc.indexOf("<infNFe");
    const QByteArray leiaute200 = proc.left(infNFe) + editado(proc.mid(infNFe), "versao=\"4.00\"", "versao=\"2.00\"");
    // Cuts out the element from `<NFe` to the end of `</NFe>`, whose length is the 6 added.
    const auto nfeDe = [](const QByteArray& x) {
        return x.mid(x.indexOf("<NFe"), x.indexOf("</NFe>") + 6 - x.indexOf("<NFe"));
    };
    // Puts the NFC-e's signed note beside the NF-e's protocol. Looking at the protocol's key alone
    // would accept it, so the import has to compare the key of both parts.
    const QByteArray outraNFe = QByteArray(proc).replace(nfeDe(proc), nfeDe(nfce));
    // Tags of 9 and 10 bytes around 1048576 blanks make the 1048595 bytes quoted in the expected
    // message.
    const QByteArray enorme = "<nfeProc>" + QByteArray(1024 * 1024, ' ') + "</nfeProc>";
    struct Caso {
        const char* nome;
        std::vector<data::DocumentoEletronicoImportado> docs;
        std::vector<data::InutilizacaoImportado> inuts;
        // In this table 1 stands for a refused note or a company that does not fit, and 2 for a
        // void whose XML cannot be read or recognized.
        std::int32_t status;
        QString inicio;  // the reply text starts with it
    } casos[] = {
        {"unregistered company",
         {semEmpresa},
         {},
         1,
         QString::fromUtf8("Empresa 11444777000242 da nota ") + a_->chaveNFe + QString::fromUtf8(" não encontrado")},
        {"DOCTYPE with an entity",
         {documento(a_->chaveNFe, 55, 7101, doctype)},
         {},
         1,
         QString::fromUtf8("O XML da nota ") + a_->chaveNFe},
        {"not XML",
         {documento(a_->chaveNFe, 55, 7101, bytesDe("not xml"))},
         {},
         1,
         QString::fromUtf8("O XML da nota ") + a_->chaveNFe},
        {"empty note", {documento(a_->chaveNFe, 55, 7101, {})}, {}, 1, QString::fromUtf8("O XML da nota ")},
        {"XML without NFe and protNFe",
         {documento(a_->chaveNFe, 55, 7101, bytesDe("<nfeProc/>"))},
         {},
         1,
         QString::fromUtf8("A nota ") + a_->chaveNFe + QString::fromUtf8(" não possui os elementos NFe e protNFe")},
        {"model 57", {modelo57}, {}, 1, QString::fromUtf8("A nota ") + a_->chaveNFe + " tem modelo 57"},
        {"another registered company's note",
         {deOutraEmpresa},
         {},
         1,
         QString::fromUtf8("A nota ") + a_->chaveNFe + QString::fromUtf8(" é do emitente ") + kCnpj},
        {"another registered company's void",
         {},
         {{cnpj(outraEmpresa), a_->procInut}},
         1,
         QString::fromUtf8("A inutilização da empresa ") + outraEmpresa + QString::fromUtf8(" é do emitente ") + kCnpj},
        {"layout 2.00",
         {documento(a_->chaveNFe, 55, 7101, bytesDeTexto(leiaute200))},
         {},
         1,
         QString::fromUtf8("A nota ") + a_->chaveNFe + QString::fromUtf8(" tem o leiaute 2.00")},
        {"another key's nfeProc",
         {documento(a_->chaveNFe, 55, 7101, a_->nfceProc)},
         {},
         1,
         QString::fromUtf8("A nota ") + a_->chaveNFe + QString::fromUtf8(" não corresponde ao XML")},
        {"another key's NFe beside the key's protNFe",
         {documento(a_->chaveNFe, 55, 7101, bytesDeTexto(outraNFe))},
         {},
         1,
         QString::fromUtf8("A nota ") + a_->chaveNFe + QString::fromUtf8(" não corresponde ao XML")},
        {"larger than any real note",
         {documento(a_->chaveNFe, 55, 7101, bytesDeTexto(enorme))},
         {},
         1,
         QString::fromUtf8("O XML da nota ") + a_->chaveNFe + QString::fromUtf8(" tem 1048595 bytes")},
        {"cancellation without its event",
         {documento(a_->chaveNFe, 55, 7101, a_->nfeProc, bytesDe("<x/>"))},
         {},
         1,
         QString::fromUtf8("O cancelamento da nota ") + a_->chaveNFe},
        {"void of an unregistered company",
         {},
         {{cnpj("11444777000242"), a_->procInut}},
         1,
         QString::fromUtf8("Empresa 11444777000242 nao encontrado no servidor.")},
        {"void that is not XML",
         {},
         {{cnpj(kCnpj), bytesDe("<a")}},
         2,
         QString::fromUtf8("Erro ao obter o xml de inutilizacao. ")},
        {"void with a DOCTYPE",
         {},
         {{cnpj(kCnpj), doctype}},
         2,
         QString::fromUtf8("Erro ao obter o xml de inutilizacao. ")},
        {"void whose root is the answer",
         {},
         {{cnpj(kCnpj), a_->retInut}},
         2,
         QString::fromUtf8("Não foi possível identificar o xml de resposta da inutilização")},
    };
    for (const auto& c : casos) {
        const auto r = importar(c.docs, c.inuts);
        EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.mensagem.toStdString();
        EXPECT_TRUE(r.mensagem.startsWith(c.inicio)) << c.nome << ": " << r.mensagem.toStdString();
        // Nothing is cleaned between cases, so a single row left by one of them would fail the
        // later ones too. In the case with a bad cancellation the note itself is good, and still
        // neither is stored.
        EXPECT_EQ(contagem(), "0 0 0 0") << c.nome;
    }
}

TEST_F(XmlTest, AVoidWhoseAnswerIsOfAnotherRangeIsRefused) {
    // The request of 7200-7209 with an answer naming 7300-7309.
    QByteArray outra(reinterpret_cast<const char*>(a_->procInut.data()), int(a_->procInut.size()));
    // Splits the file at the answer, so the edits below cannot reach the same elements in the
    // request. The local name hides the helper `resposta` for the rest of this test.
    const int resposta = outra.indexOf("<retInutNFe");
    ASSERT_GT(resposta, 0);
    QByteArray fim = outra.mid(resposta);
    // Both ends move by 100, so the answer is a consistent range in itself and differs from the
    // request alone.
    fim.replace("<nNFIni>7200</nNFIni>", "<nNFIni>7300</nNFIni>").replace("<nNFFin>7209</nNFFin>", "<nNFFin>7309</nNFFin>");
    outra = outra.left(resposta) + fim;
    const auto r = importar({}, {{cnpj(kCnpj), Bytes(outra.begin(), outra.end())}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.mensagem.startsWith("Formato do xml invalido. ")) << r.mensagem.toStdString();
    EXPECT_EQ(contagem(), "0 0 0 0");
}

// One reply per request: a failed document is answered, the voids are still
// imported, and a void that then fails is only logged.
TEST_F(XmlTest, OneReplyPerRequestAfterADocumentFailure) {
    // Three notes, the second with an empty XML, then one good void and one broken. The status and
    // text must be those of the second note, although a void fails after it.
    const auto r = importar({documento(a_->chaveNFCe, 65, 7102, a_->nfceProc), documento(a_->chaveNFe, 55, 1, {}),
                             documento(a_->chaveNFe, 55, 7101, a_->nfeProc)},
                            {{cnpj(kCnpj), a_->procInut}, {cnpj(kCnpj), bytesDe("<a")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.mensagem.startsWith("O XML da nota ")) << r.mensagem.toStdString();
    // The third note is valid and still not stored: the notes after a failed one are skipped,
    // while what was stored before it stays.
    EXPECT_EQ(contagem(), "1 1 1 1");  // the first document and the first void
    // The connection goes on with the next request's own reply.
    EXPECT_EQ(resposta<msg::RespostaRecuperaEmpresas>(msg::RequisicaoRecuperaEmpresas{{kCnpj}}).empresas.size(), 1u);
}

// The second import brings the same note without its event. It is accepted, and must not be read
// as the cancellation being gone.
TEST_F(XmlTest, AStoredCancellationIsNeverUndoneByAReimport) {
    ASSERT_EQ(importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc, a_->procEvento)}).status, 0);
    ASSERT_EQ(importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc)}).status, 0);
    // 7 is the stored situation of a cancelled note; the two ones say that the protocol and the
    // date of the cancellation are still there.
    EXPECT_EQ(linha("SELECT CONCAT_WS(' ', situacao, protocolo_cancelamento IS NOT NULL, data_cancelamento IS NOT "
                    "NULL) FROM documento_eletronico"),
              "7 1 1");
    // LENGTH of a NULL is NULL, so "1" requires an XML that is present and not empty.
    EXPECT_EQ(scalar(xml_db(), "SELECT LENGTH(xml_resposta_cancelamento) > 0 FROM doce_xml"), "1");
    // An authorized note given as denied is refused: the protocol says otherwise.
    auto denegada = documento(a_->chaveNFCe, 65, 7102, a_->nfceProc);
    denegada.denegada = true;
    EXPECT_EQ(importar({denegada}).status, 1);
    // Filters by the NFC-e's key because the NF-e imported above is still in the table.
    EXPECT_EQ(linha(QString("SELECT COUNT(*) FROM documento_eletronico WHERE chave = '%1'").arg(a_->chaveNFCe)), "0");
}

// Many authorities' files declare the namespace on nfeProc only; the NFe
// and protNFe inside take it from there. Stored on their own they must still
// carry it, or the note can never be given back.
TEST_F(XmlTest, ANoteThatInheritsItsNamespaceComesBackWithItsSignature) {
    // Begins with the blank before the attribute, so removing it leaves a clean `<NFe>` tag.
    const QByteArray ns = " xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    QByteArray proc(reinterpret_cast<const char*>(a_->nfeProc.data()), int(a_->nfeProc.size()));
    // Makes sure both elements carry the declaration right after their name. Otherwise the
    // replacements would change nothing and the test would pass on the original file.
    ASSERT_TRUE(proc.contains("<NFe" + ns) && proc.contains("<protNFe" + ns)) << proc.left(300).toStdString();
    proc.replace("<NFe" + ns, "<NFe").replace("<protNFe" + ns, "<protNFe");
    ASSERT_EQ(proc.count(ns), 1) << proc.left(300).toStdString();  // nfeProc's own

    const auto r = importar({documento(a_->chaveNFe, 55, 7101, Bytes(proc.begin(), proc.end()))});
    ASSERT_EQ(r.status, 0) << r.mensagem.toStdString();
    // The lengths cut exactly at what matters: 55 characters run from `<NFe` through its
    // declaration to `<infNFe`, and 51 cover `<protNFe` with its declaration. The blank between
    // them comes from the query.
    EXPECT_EQ(scalar(xml_db(),
                     "SELECT CONCAT(LEFT(xml_envio_autorizacao, 55), ' ', LEFT(xml_resposta_autorizacao, 51)) "
                     "FROM doce_xml"),
              "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe <protNFe "
              "xmlns=\"http://www.portalfiscal.inf.br/nfe\"");

    const auto recuperado = resposta<msg::RespostaRecuperaXmlConcluido>(
        msg::RequisicaoRecuperaXml{cnpj(kCnpj), a_->chaveNFe.toStdString()});
    ASSERT_FALSE(recuperado.xml.isEmpty());
    // The signature covers `infNFe` in its canonical form, which includes the namespace in scope.
    // A note returned without the declaration would be well-formed and still fail here.
    EXPECT_TRUE(amostras::verificado_por_xmlsec1(recuperado.xml.toStdString(), "infNFe"))
        << recuperado.xml.left(300).toStdString();

    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1 | 2;
    d.numeroInicial = 7101;
    d.numeroFinal = 7101;
    const auto zip = resposta<msg::RespostaDownloadXMLConcluido>(d);
    // Download and retrieval must give the same bytes, so a client may use either.
    EXPECT_EQ(arquivoNoZip(zip.arquivo, a_->chaveNFe + "-nfe.xml"), recuperado.xml.toUtf8());
}

// Re-imports over a stored note: an answer is taken only when it fits the
// note, and the note keeps its company and its authorization protocol. A
// note stored with its protocol takes again only itself (its protocol, its
// situation, its signed content), which changes nothing, or the
// cancellation it lacks; a stored cancellation keeps its protocol. A
// refusal leaves the stored row and XMLs as they were.
TEST_F(XmlTest, AReimportOverAStoredNoteTakesOnlyAnswersThatFitIt) {
    // Registered, so that the case of another company is refused for the note's owner and not for
    // a missing company.
    empresa(2, "11444777000242");
    const QByteArray proc = texto(a_->nfeProc);
    // The authorization's own protocol element, taken from the sample because the simulator
    // assigns the number at test time.
    const QByteArray nProt = QRegularExpression("<nProt>\\d+</nProt>").match(proc).captured(0).toUtf8();
    ASSERT_FALSE(nProt.isEmpty());
    // A denial under a protocol of its own: status 302 and another number. The signed note inside
    // is untouched.
    const Bytes denegada = bytesDeTexto(
        editado(editado(proc, "<cStat>100</cStat>", "<cStat>302</cStat>"), nProt, "<nProt>135269999999999</nProt>"));
    // A rejection carries no protocol, so the element is deleted along with the change of status.
    const Bytes rejeitada = bytesDeTexto(editado(editado(proc, "<cStat>100</cStat>", "<cStat>539</cStat>"), nProt, ""));
    // The event's request stays valid; its answer alone says that the cancellation was not
    // registered.
    const Bytes cancelamentoRecusado = bytesDeTexto(
        editado(texto(a_->procEvento), "<cStat>135</cStat>", "<cStat>573</cStat>"));
    // The same protocol number given to a denial, and the note changed under
    // its signature (DigestValue and digVal as signed).
    const Bytes denegadaNoMesmoProtocolo = bytesDeTexto(editado(proc, "<cStat>100</cStat>", "<cStat>302</cStat>"));
    const QString vNF = QRegularExpression("<vNF>[^<]+</vNF>").match(QString::fromUtf8(proc)).captured(0);
    ASSERT_FALSE(vNF.isEmpty());
    // Changes the note's total and leaves both digests as they were, so comparing the recorded
    // digests would not notice. The content itself has to be compared or digested.
    const Bytes alteradaSobAAssinatura = bytesDeTexto(editado(proc, vNF.toUtf8(), "<vNF>9.00</vNF>"));
    // If the sample's total were already 9.00, the altered note would equal the original and its
    // refusal would be expected wrongly.
    ASSERT_NE(vNF, "<vNF>9.00</vNF>");
    // The authority's file with the NFe taking its namespace from nfeProc.
    const QByteArray ns = " xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    const Bytes namespaceHerdado = bytesDeTexto(editado(proc, "<NFe" + ns, "<NFe"));
    // The cancellation registered again under another protocol.
    const QByteArray evento = texto(a_->procEvento);
    // The request cites a protocol number as well, the authorization's. Editing from `<retEvento`
    // on keeps that citation and changes the number the authority gave to the cancellation.
    const int retEvento = evento.indexOf("<retEvento");
    ASSERT_GT(retEvento, 0);
    const QByteArray nProtCancelamento = "<nProt>" + QByteArray::number(qulonglong(a_->protocoloCancelamento)) +
                                         "</nProt>";
    const Bytes outroCancelamento = bytesDeTexto(
        evento.left(retEvento) +
        editado(evento.mid(retEvento), nProtCancelamento,
                "<nProt>" + QByteArray::number(qulonglong(a_->protocoloCancelamento + 100000)) + "</nProt>"));

    // An item for the same key and number each time; the cases differ in XML, cancellation and the
    // denied flag.
    auto nota = [&](const Bytes& xml, const Bytes& cancelamento = {}, bool negada = false) {
        auto d = documento(a_->chaveNFe, 55, 7101, xml, cancelamento);
        d.denegada = negada;
        return d;
    };
    auto deOutraEmpresa = nota(a_->nfeProc);
    deOutraEmpresa.cnpj = cnpj("11444777000242");
    const auto autorizada = nota(a_->nfeProc);
    const auto negada = nota(denegada, {}, true);
    const auto cancelada = nota(a_->nfeProc, a_->procEvento);
    struct Caso {
        const char* nome;
        // `armazenada` goes into empty databases and must be accepted; `entrada` is then imported
        // over it and is what the case judges.
        data::DocumentoEletronicoImportado armazenada, entrada;
        std::int32_t status;
        const char* situacaoDepois;  // nullptr: row and XMLs unchanged
    } casos[] = {
        {"the same authorization again", autorizada, autorizada, 0, nullptr},
        {"a rejection without protocol", autorizada, nota(rejeitada), 1, nullptr},
        {"the authorized note said denied", autorizada, nota(a_->nfeProc, {}, true), 1, nullptr},
        {"its protocol given to a denial", autorizada, nota(denegadaNoMesmoProtocolo, {}, true), 1, nullptr},
        {"the note changed under its signature", autorizada, nota(alteradaSobAAssinatura), 1, nullptr},
        {"the note changed under its signature, with its cancellation", autorizada,
         nota(alteradaSobAAssinatura, a_->procEvento), 1, nullptr},
        {"the same note with its namespace inherited", autorizada, nota(namespaceHerdado), 0, nullptr},
        {"another registered company", autorizada, deOutraEmpresa, 1, nullptr},
        {"a correction letter given as the cancellation", autorizada, nota(a_->nfeProc, a_->procCartaCorrecao), 1,
         nullptr},
        {"a cancellation the authority refused", autorizada, nota(a_->nfeProc, cancelamentoRecusado), 1, nullptr},
        {"its cancellation", autorizada, cancelada, 0, "7"},
        {"a denied note, then an authorization under another protocol", negada, autorizada, 1, nullptr},
        {"a denied note, the same denial again", negada, negada, 0, nullptr},
        {"a cancelled note, the cancellation again", cancelada, cancelada, 0, nullptr},
        {"a cancelled note, a cancellation under another protocol", cancelada, nota(a_->nfeProc, outroCancelamento), 1,
         nullptr},
        {"a cancelled note, then the note changed under its signature", cancelada, nota(alteradaSobAAssinatura), 1,
         nullptr},
        {"a cancelled note, then a rejection", cancelada, nota(rejeitada), 1, nullptr},
    };
    for (const auto& c : casos) {
        // Clears both databases, since an XML left in either would make the next case start from
        // another state.
        exec(main_db(), "DELETE FROM documento_eletronico");
        exec(xml_db(), "DELETE FROM doce_xml");
        const auto primeira = importar({c.armazenada});
        ASSERT_EQ(primeira.status, 0) << c.nome << ": " << primeira.mensagem.toStdString();
        // Taken after the first import and compared after the second. Because it includes the
        // digest of the XMLs, a replaced file is noticed even when the row is unchanged.
        const QString antes = armazenado();
        const auto r = importar({c.entrada});
        EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.mensagem.toStdString();
        // A refusal has to name the note's key, so that a client that sent several notes can tell
        // which one it concerns.
        if (c.status != 0) EXPECT_TRUE(r.mensagem.contains(a_->chaveNFe)) << c.nome << ": " << r.mensagem.toStdString();
        if (c.situacaoDepois)
            EXPECT_EQ(linha("SELECT situacao FROM documento_eletronico"), c.situacaoDepois) << c.nome;
        else
            EXPECT_EQ(armazenado(), antes) << c.nome;
        // Retrieval still hands out the note as the authority signed it.
        const auto recuperado = resposta<msg::RespostaRecuperaXmlConcluido>(
            msg::RequisicaoRecuperaXml{cnpj(kCnpj), a_->chaveNFe.toStdString()});
        // Checked after refusals and accepted imports alike: whatever the second import did, the
        // stored note must still verify.
        EXPECT_TRUE(amostras::verificado_por_xmlsec1(recuperado.xml.toStdString(), "infNFe")) << c.nome;
    }
}

// Archives and exports often re-indent a note after it was signed, so that
// its content no longer gives its own DigestValue. Imported again as it
// stands (a client whose reply was lost asks again), it is the note stored
// and changes nothing; one value changed in it, it is refused.
TEST_F(XmlTest, AReindentedNoteImportedAgainIsTheNoteStored) {
    // Puts a line break and four blanks between adjacent tags, also inside the signed `infNFe`.
    // These blanks count in the signature's digest, so the file no longer verifies against its own
    // DigestValue.
    const QByteArray reindentada = texto(a_->nfeProc).replace("><", ">\n    <");
    const QString vNF = QRegularExpression("<vNF>[^<]+</vNF>").match(QString::fromUtf8(reindentada)).captured(0);
    ASSERT_FALSE(vNF.isEmpty());
    ASSERT_NE(vNF, "<vNF>9.00</vNF>");
    const auto nota = [&](const QByteArray& xml) { return documento(a_->chaveNFe, 55, 7101, bytesDeTexto(xml)); };

    const auto primeira = importar({nota(reindentada)});
    // As a new key the file is accepted despite that digest. The strict comparison concerns what
    // may later be put over it.
    ASSERT_EQ(primeira.status, 0) << primeira.mensagem.toStdString();
    const QString antes = armazenado();
    const struct {
        const char* nome;
        QByteArray xml;
        std::int32_t status;
    } casos[] = {
        {"the same file again", reindentada, 0},
        {"and once more", reindentada, 0},
        {"one value changed", editado(reindentada, vNF.toUtf8(), "<vNF>9.00</vNF>"), 1},
    };
    // The cases run in order over the one stored note, with no clearing between them; the snapshot
    // is the same for all three.
    for (const auto& c : casos) {
        const auto r = importar({nota(c.xml)});
        EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.mensagem.toStdString();
        if (c.status != 0) EXPECT_TRUE(r.mensagem.contains(a_->chaveNFe)) << c.nome << ": " << r.mensagem.toStdString();
        EXPECT_EQ(armazenado(), antes) << c.nome;
    }
}

// A note of about 1 MiB whose infNFe opens with empty comments, each
// followed by a blank, is imported as a new key and then again over the
// note stored (its digest without formatting computed for each copy) in
// about the time a note of the same size and shape takes whose texts are
// not blanks: the digest is linear in the note's size. A digest that
// looked for the parent's first element at every blank took minutes; the
// client waits no longer than the bound below, so it fails there.
TEST_F(XmlTest, AMebibyteOfCommentsAndBlanksIsImportedAsFastAsItsControl) {
    // Under the 1 MiB bound of a note's XML.
    constexpr int kTamanho = 1024 * 1024 - 4096;
    // Each import of the note with blanks is waited for this many times the
    // control's import, and never less than the floor: a linear digest
    // takes about the control's time, a quadratic one thousands of times it.
    constexpr int kRazaoMaxima = 10;
    // Absorbs the noise of a fast control. A control of 200 ms would allow 2 s by the ratio and
    // gets 10 s; one of 1500 ms gets 15 s.
    constexpr std::chrono::milliseconds kPiso = std::chrono::seconds(10);

    const QByteArray proc = texto(a_->nfeProc);
    // The position just after the `>` that closes the `infNFe` start tag, where the comments
    // become the element's first content.
    const int inicio = proc.indexOf('>', proc.indexOf("<infNFe")) + 1;
    // Each pair is 8 bytes, the 7 of `<!---->` and one character. For a note of 8000 bytes that is
    // (1044480 - 8000) / 8 = 129560 pairs; the division rounds down, so the total stays within
    // `kTamanho`.
    const int pares = (kTamanho - proc.size()) / 8;
    const auto nota = [&](const QByteArray& par) {
        return documento(a_->chaveNFe, 55, 7101,
                         bytesDeTexto(proc.left(inicio) + par.repeated(pares) + proc.mid(inicio)));
    };
    // The two notes differ in one character per pair, a blank or an `x`. Size and number of nodes
    // are equal, which leaves the handling of blanks as the difference being timed.
    const auto comBrancos = nota("<!----> "), controle = nota("<!---->x");
    ASSERT_EQ(comBrancos.xml.size(), controle.xml.size());
    ASSERT_LE(comBrancos.xml.size(), std::size_t(kTamanho));
    // Times the whole round trip as the client sees it, on a clock that does not jump when the
    // system time is set.
    const auto importarMedindo = [&](const data::DocumentoEletronicoImportado& d, std::chrono::milliseconds& tempo) {
        const auto antes = std::chrono::steady_clock::now();
        const auto r = importar({d});
        tempo = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - antes);
        return r;
    };

    std::chrono::milliseconds tempoControle{};
    const auto r = importarMedindo(controle, tempoControle);
    ASSERT_EQ(r.status, 0) << r.mensagem.toStdString();
    // Removes the control, which has the same key. Otherwise the first timed import would be a
    // comparison with a different stored note and not an import of a new key.
    exec(main_db(), "DELETE FROM documento_eletronico");
    exec(xml_db(), "DELETE FROM doce_xml");

    const auto prazo = std::max(kPiso, kRazaoMaxima * tempoControle);
    // Ties the client's wait to the same bound, so a slow daemon ends the test after `prazo` and
    // does not hold it for minutes.
    client_->setTimeout(prazo);
    // The order matters: the first round stores the note, the second compares the same bytes with
    // what was stored.
    for (const char* vez : {"as a new key", "again, over the note stored"}) {
        std::chrono::milliseconds tempo{};
        const auto importada = importarMedindo(comBrancos, tempo);
        ASSERT_EQ(importada.status, 0) << vez << ": " << importada.mensagem.toStdString();
        EXPECT_LE(tempo.count(), prazo.count()) << vez << "; the control took " << tempoControle.count() << " ms";
    }
    EXPECT_EQ(contagem(), "1 0 1 0");
}

TEST_F(XmlTest, AVoidImportedTwiceIsStoredOnce) {
    ASSERT_EQ(importar({}, {{cnpj(kCnpj), a_->procInut}}).status, 0);
    // Covers both kinds of repetition at once: against the void already stored, and twice within
    // one request. Repeating is a success, not an error.
    const auto r = importar({}, {{cnpj(kCnpj), a_->procInut}, {cnpj(kCnpj), a_->procInut}});
    EXPECT_EQ(r.status, 0) << r.mensagem.toStdString();
    EXPECT_EQ(contagem(), "0 1 0 1");
    msg::RequisicaoDownloadXML d;
    d.cnpj = cnpj(kCnpj);
    d.filtros = 1 | 2 | 4 | 8;
    d.numeroInicial = 7000;
    d.numeroFinal = 7300;
    // The stored void must also come out once, under a single name in the archive.
    EXPECT_EQ(nomesNoArquivo(resposta<msg::RespostaDownloadXMLConcluido>(d).arquivo, false),
              QStringList{QString(kCnpj) + "7200720915526-inut.xml"});
}

// A void is taken only as the authority homologated it: numbers within the
// layout's ranges, read without narrowing, each one named by the answer too.
TEST_F(XmlTest, AVoidOutsideItsRangesOrNotHomologatedIsRefused) {
    // The void is split into request and answer so that the cases can alter one side or both.
    const QByteArray proc = texto(a_->procInut);
    const int inicioResposta = proc.indexOf("<retInutNFe");
    ASSERT_GT(inicioResposta, 0);
    const QByteArray pedido = proc.left(inicioResposta), respostaInut = proc.mid(inicioResposta);
    // Cases that alter the request by 2^32 leave the answer alone: cut to 32 bits, 4294967322
    // would become 26 again and match it. The three-digit year, the four-digit series and the
    // reversed range are altered on both sides, so agreement alone cannot refuse them. The
    // oversized file has 13 and 14 bytes of tags around 1048576 blanks, hence 1048603.
    const struct Caso {
        const char* nome;
        QByteArray xml;
        // 2 is for figures that are malformed or disagree, 1 for a readable void refused for its
        // answer's status, its layout or its size.
        std::int32_t status;
        const char* inicio;
    } casos[] = {
        {"a year of 2^32 + 26", editado(pedido, "<ano>26</ano>", "<ano>4294967322</ano>") + respostaInut, 2,
         "Formato do xml invalido. "},
        {"a series of 2^32 + 1", editado(pedido, "<serie>1</serie>", "<serie>4294967297</serie>") + respostaInut, 2,
         "Formato do xml invalido. "},
        {"a first number of 2^32 + 7200",
         editado(pedido, "<nNFIni>7200</nNFIni>", "<nNFIni>4294974496</nNFIni>") + respostaInut, 2,
         "Formato do xml invalido. "},
        {"a year of three digits",
         editado(pedido, "<ano>26</ano>", "<ano>126</ano>") + editado(respostaInut, "<ano>26</ano>", "<ano>126</ano>"),
         2, "Formato do xml invalido. "},
        {"a series of four digits",
         editado(pedido, "<serie>1</serie>", "<serie>1000</serie>") +
             editado(respostaInut, "<serie>1</serie>", "<serie>1000</serie>"),
         2, "Formato do xml invalido. "},
        {"the first number after the last",
         editado(pedido, "<nNFIni>7200</nNFIni>", "<nNFIni>7300</nNFIni>") +
             editado(respostaInut, "<nNFIni>7200</nNFIni>", "<nNFIni>7300</nNFIni>"),
         2, "Formato do xml invalido. "},
        {"an answer without the year", pedido + editado(respostaInut, "<ano>26</ano>", ""), 2,
         "Formato do xml invalido. "},
        {"an answer that refuses the void", pedido + editado(respostaInut, "<cStat>102</cStat>", "<cStat>241</cStat>"),
         1, "A inutilização da empresa 11222333000181 tem um retInutNFe de status 241"},
        {"layout 2.00", QByteArray(proc).replace("versao=\"4.00\"", "versao=\"2.00\""), 1,
         "A inutilização da empresa 11222333000181 tem o leiaute 2.00"},
        {"larger than any real one", "<ProcInutNFe>" + QByteArray(1024 * 1024, ' ') + "</ProcInutNFe>", 1,
         "O XML de inutilização da empresa 11222333000181 tem 1048603 bytes"},
    };
    for (const auto& c : casos) {
        const auto r = importar({}, {{cnpj(kCnpj), bytesDeTexto(c.xml)}});
        EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.mensagem.toStdString();
        EXPECT_TRUE(r.mensagem.startsWith(QString::fromUtf8(c.inicio))) << c.nome << ": " << r.mensagem.toStdString();
        EXPECT_EQ(contagem(), "0 0 0 0") << c.nome;
    }
}

// The authority's instants are stored as the company's wall clock: the same
// instant, at the company's offset.
TEST_F(XmlTest, AuthorityTimesAreStoredAtTheCompanysOffset) {
    // Set before the import, because the conversion takes place when the note is stored.
    exec(main_db(), "UPDATE configuracao SET fuso_horario = -5 WHERE idempresa = 1");
    // Computes the expected text from the sample itself: finds the element, reads its ISO instant
    // with its offset and moves it to five hours behind UTC. An instant of 10:30 at -03:00 becomes
    // 08:30. `arg` fills both places of `%1`, the opening and the closing tag.
    const auto naEmpresa = [](const Bytes& xml, const char* elemento) {
        const QString padrao = QString("<%1>([^<]+)</%1>").arg(elemento);
        const QString iso = QRegularExpression(padrao).match(QString::fromUtf8(texto(xml))).captured(1);
        const QDateTime instante = QDateTime::fromString(iso, Qt::ISODate);
        EXPECT_TRUE(instante.isValid()) << elemento;
        // If the authority's offset were the company's, storing the time unconverted would pass as
        // well.
        EXPECT_NE(instante.offsetFromUtc(), -5 * 3600) << elemento;  // the authority's is another
        return instante.toOffsetFromUtc(-5 * 3600).toString("yyyy-MM-dd HH:mm:ss");
    };
    ASSERT_EQ(importar({documento(a_->chaveNFe, 55, 7101, a_->nfeProc, a_->procEvento)}).status, 0);
    // The authorization's time comes from the protocol's receipt and the cancellation's from the
    // registration of the event, so the two are checked against different files.
    EXPECT_EQ(linha("SELECT CONCAT_WS(' | ', DATE_FORMAT(data_autorizacao, '%Y-%m-%d %H:%i:%s'), "
                    "DATE_FORMAT(data_cancelamento, '%Y-%m-%d %H:%i:%s')) FROM documento_eletronico"),
              naEmpresa(a_->nfeProc, "dhRecbto") + " | " + naEmpresa(a_->procEvento, "dhRegEvento"));
}

}  // namespace
}  // namespace brisel_daemon
