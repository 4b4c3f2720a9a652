// Request 20: queues the e-mail of a document for the company's print
// services; the job kind follows the document (NF-e, NFC-e or FS-DA). The
// steps both e-mail requests share live here too.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/email.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "briselprocesso/briselprocesso.h"
#include "email/email.h"

namespace TOVRA::App::Brisel {

namespace email {

namespace {

using TOVRA::App::Entidade::DocumentoEletronico;
using lumo::log::v0::level;
namespace log = tovra::app::log;

// Stores an e-mail job for a document and reports whether it was stored; nothing here sends the
// e-mail. A request is turned into a Pedido and passed to registrar with a Variante, which
// supplies the log category, texts, job kind switch and reply function. registrar loads the
// company, then the document, then saves the job, and the first step to fail logs its message and
// sends the reply. tipoDe picks the job kind from the document when the variant does not fix it.
Email::TipoDocumento tipoDe(const DocumentoEletronico& documento) {
    // Emission type 4 is tested before the model, so an NFC-e document with that type is queued as
    // Fsda, not NFCe.
    if (documento.tipoEmissao() == 4) return Email::Fsda;
    if (documento.modelo() == tovra::app::modelo_nota::nfce) return Email::NFCe;
    return Email::NFe;
}

}  // namespace

void registrar(const StreamHandle& stream, const Pedido& p, const Variante& v) {
    const std::string cnpj = p.cnpj.to_string();
    auto empresa = carregarEmpresa(p.cnpj);
    if (!empresa) {
        logComCnpj(v.categoria, level::error, tovra::app::format(v.empresaNaoCarregada, cnpj), p.cnpj);
        return v.enviar(stream, 1, QString::fromUtf8(v.respostaEmpresa) + QString::fromStdString(cnpj));
    }

    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, p.chave, error);
    // The document is required for a correction letter too, although its model and emission type
    // are not used then.
    if (error || !documento) {
        log::logger record;
        log::error(record, v.categoria, v.documentoNaoCarregado, p.chave.toStdString())
            << log::argument("chave", p.chave) << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
        return v.enviar(stream, 2,
                        QString::fromUtf8("Falha ao obter o documento eletronico '") + p.chave + QStringLiteral("'"));
    }

    Email job;
    job.setIdEmpresa(empresa.value().id());
    job.setChave(p.chave);
    job.setDestinatario(p.destinatario);
    job.setCc(p.cc);
    job.setCco(p.cco);
    // Only 2 turns the DANFE off; 0, the default in Pedido, and 1 both turn it on.
    job.setAnexoDanfe(p.anexoDanfe != 2);
    job.setEnviado(false);
    job.setPrioridade(9);
    job.setTipoDocumento(v.cartaCorrecao ? Email::CartaCorrecao : tipoDe(documento.value()));

    auto& db_email = tovra::app::database::tovra_database(error);
    // error is still clear after the document load, or the function would have returned, so one
    // seen here belongs to this connection or to the save. A false from persistir is a failure
    // even without an error set.
    if (error || !Email::persistir(db_email, job, error)) {
        log::logger record;
        log::error(record, v.categoria, v.emailNaoGravado, p.destinatario.toStdString())
            << log::argument("destinatario", p.destinatario) << log::argument("chave", p.chave)
            << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
        return v.enviar(stream, 2, QString::fromUtf8("Falha ao salvar email com destinatario ") + p.destinatario);
    }

    log::logger record;
    log::information(record, v.categoria, "Processo finalizado com sucesso")
        << log::argument("destinatario", p.destinatario) << log::argument("chave", p.chave)
        << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
    v.enviar(stream, 0, QString());
}

}  // namespace email

void ProcessEnvioEmail(const StreamHandle& stream, const TOVRA::Network::Brisel::message::RequisicaoEnvioEmail& request) {
    // Built on the first call and reused; it holds a reference and pointers, so what it names must
    // outlive the calls, as literals and functions do.
    static const email::Variante variante{tovra::app::log::categories::brisel_processo_envioemail,
                                          "Falha ao carregar informações da empresa {0}",
                                          "Falha ao obter os dados da empresa ",
                                          "Falha ao carregar documento {0}",
                                          "Falha ao persistir email com destinatário: {0}",
                                          false,
                                          &SendRespostaEnvioEmail};
    email::registrar(stream, email::pedidoDe(request), variante);
}

}  // namespace TOVRA::App::Brisel
