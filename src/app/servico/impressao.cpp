/*
 * Puts a print job on record for a stored document. The company is looked up first; then one
 * repeatable transaction reads the document under its row lock, chooses the kind of job and writes
 * it. The transaction body tells its outcome through captured locals, and the code after it turns
 * that outcome into one failure on the caller's stack plus a log record. A caller learns the
 * result from the stack alone, since nothing is returned.
 */
#include "app/servico/impressao.h"

#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/entidade/impressao.h"
#include "app/log.h"
#include "app/servico/autorizacao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace tovra::app::servico {

namespace {

using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Impressao;
using lumo::core::v0::result::stack;
const auto& cat = log::categories::servico_impressao;

// An SQL failure: the stack becomes the internal error, logged with its context.
void falha_sql(stack& s, const TOVRA::Sql::Error& error, const std::string& mensagem, const QString& chave,
               const tovra::core::cnpj& cnpj) {
    // Emptied before the push so that the internal error stands alone, and logged after it so that
    // the record carries that error.
    s.clear();
    app::status::push_erro_interno(s, error);
    log::log_result_stack_with_context(cat, mensagem, s, chave.toStdString(), cnpj);
}

// An error record with "cnpj" and then "chave".
void log_erro(const std::string& texto, const QString& chave, const tovra::core::cnpj& cnpj) {
    log::logger record;
    // The text goes in as an argument of "{0}", so braces inside it are not read as placeholders.
    log::error(record, cat, "{0}", texto) << log::argument("cnpj", cnpj.to_string())
                                          << log::argument("chave", chave) << lumo::log::v0::flush;
}

}  // namespace

void registrar_impressao(const impressao_entrada& entrada, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const QString& chave = entrada.chave;

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<Empresa> empresa;
    // Skipped when the connection failed, so one test of error covers both steps. That test must
    // come before the one on empresa, which is also empty after a failed connection.
    if (!error) empresa = Empresa::carregar(db, cnpj, error);
    if (error) {
        return falha_sql(s, error, format("Falha ao obter dados da empresa {0} no servidor", cnpj.to_string()),
                         QString(), cnpj);
    }
    if (!empresa) {
        s.clear();
        status::push<status::geral_result_category, 1>(s, cnpj);
        log::logger record;
        log::error(record, cat, "Empresa não existe no servidor {0}", cnpj.to_string())
            << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
        return;
    }

    // The document is read for update and the job written under that row's
    // lock, in one transaction: every writer of the key's print jobs holds
    // the row (Impressao::registrar), so a request that comes while an
    // authorization registers the document, or while a correction letter is
    // stored, waits for that commit and takes up the job it wrote. Run
    // again, whole, when it loses a race.
    enum class Falha { nenhuma, documento, sem_documento, sem_carta, impressao };
    // Set ahead of each step to name the failure that step would cause, so a bare "return false"
    // is enough. Each run of gravar starts it over, and a repeat inherits nothing from the lost
    // attempt.
    Falha falha = Falha::nenhuma;
    Impressao::Etapa falhou = Impressao::Etapa::consulta;
    const std::uint64_t idempresa = empresa.value().id();
    const auto gravar = [&] {
        falha = Falha::documento;
        const auto documento = DocumentoEletronico::carregar(db, chave, error, true);
        if (error) return false;
        falha = Falha::sem_documento;
        if (!documento) return false;
        // The correction letter wins over the emission type: a request with carta_correcao on a
        // document of emission type 4 gives CartaCorrecao, the same document without it gives
        // Fsda, and one of type 1 gives Autorizacao.
        Impressao::TipoDocumento tipo = Impressao::Autorizacao;
        if (entrada.carta_correcao) {
            falha = Falha::sem_carta;
            if (!documento.value().protocoloCartaCorrecao().has_value()) return false;
            tipo = Impressao::CartaCorrecao;
        } else if (documento.value().tipoEmissao() == 4) {
            tipo = Impressao::Fsda;
        }
        auto preencher = [&](Impressao& job) {
            job.setIdEmpresa(idempresa);
            job.setChave(chave);
            // Without a printer in the request the job keeps the one it came with. Copies are
            // different: a job holding 3 goes back to 1 unless the request names a number.
            if (entrada.impressora.has_value()) job.setImpressora(entrada.impressora);
            job.setEnviou(false);
            job.setPrioridade(9);
            job.setTipoDocumento(tipo);
            job.setCopias(1);
            if (entrada.copias.has_value()) job.setCopias(entrada.copias.value());
        };
        falha = Falha::impressao;
        if (!Impressao::registrar(db, chave, tipo, preencher, falhou, error)) return false;
        falha = Falha::nenhuma;  // the commit is left
        return true;
    };
    if (repetir_escrita(cat,
                        "A gravação da impressão da nota {0} perdeu a disputa por uma linha ({1}) e é repetida: "
                        "tentativa {2} de {3}",
                        chave.toStdString(), error, [&] { return database::em_transacao(db, error, gravar); }))
        return;
    if (falha == Falha::documento) {
        return falha_sql(s, error,
                         format("Falha ao obter documento {0} da empresa {1} no servidor", chave.toStdString(),
                                cnpj.to_string()),
                         chave, cnpj);
    }
    if (falha == Falha::sem_documento) {
        s.clear();
        status::push<status::geral_result_category, 6>(s, chave.toStdString());
        log_erro(format("O documento {0} não existe no servidor", chave.toStdString()), chave, cnpj);
        return;
    }
    if (falha == Falha::sem_carta) {
        log_erro(format("Documento eletrônico não possui carta de correção {0}", chave.toStdString()), chave, cnpj);
        s.clear();
        status::push<status::impressao_result_category, 1>(s, chave.toStdString(), cnpj);
        return;
    }
    // The job's look-up, its write or the commit.
    const bool na_consulta = falha == Falha::impressao && falhou == Impressao::Etapa::consulta;
    // A failed commit arrives here with falha at nenhuma, so it is reported as a write error even
    // if falhou still says consulta.
    falha_sql(s, error,
              format(na_consulta ? "Erro ao carregar impressão do documento {0} no servidor"
                                 : "Erro ao persistir impressão do documento {0}",
                     chave.toStdString()),
              chave, cnpj);
}

// Failures were logged on the way, so only success is recorded here. A stack that arrives already
// failed suppresses that record even when the job was written.
void impressao(const impressao_entrada& entrada, stack& s) {
    registrar_impressao(entrada, s);
    if (s.has_failed()) return;
    log::logger record;
    log::information(record, cat, "Serviço concluído com sucesso")
        << log::argument("cnpj", entrada.cnpj.to_string()) << log::argument("chave", entrada.chave)
        << lumo::log::v0::flush;
}

}  // namespace tovra::app::servico
