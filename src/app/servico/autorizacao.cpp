// The authorization entries, the result record, the company load and the
// registration of a signed document, and the routines every fiscal service
// shares.
#include "app/servico/autorizacao.h"

#include <vector>

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>

#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/impressao.h"
#include "app/entidade/registro.h"
#include "app/servico/autorizacaolog.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/situacaodocumento.h"
#include "app/status.h"
#include "app/versaodocumento.h"
#include "app/xmldocumento.h"
#include "email/email.h"

namespace tovra::app {

std::string chave_para_texto(const lumo::erp::v0::erfb::chave_acesso& chave, lumo::core::v0::result::stack& stack) {
    using conversor = lumo::core::v0::chars_converter<lumo::erp::v0::erfb::chave_acesso>;
    std::vector<char> buffer(64);
    for (;;) {
        std::size_t tamanho = buffer.size();
        const int r = conversor::make_chars(buffer.data(), tamanho, chave);
        if (r == lumo::core::v0::converter_done) return std::string(buffer.data(), tamanho);
        if (r == lumo::core::v0::converter_buffer_too_small && tamanho > buffer.size()) {
            buffer.resize(tamanho);
            continue;
        }
        stack.push_item(lumo::core::v0::converter_result_category::instance(),
                        r == lumo::core::v0::converter_invalid_parameter ? 1 : 2);
        return {};
    }
}

}  // namespace tovra::app

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace alog = autorizacao_log;
namespace st = status;

}  // namespace

// ---- shared routines ----

void substituir_por_erro_sql(stack& s, const TOVRA::Sql::Error& error) {
    stack nova;
    tovra::app::status::push_erro_interno(nova, error);
    s = std::move(nova);
}

namespace {

constexpr int kAssinaturaNaoCalculada = 8;  // sefaz_data: OpenSSL did not compute the RSA signature

// What OpenSSL did not compute, for a stack whose top says so; empty for
// any other failure.
std::string falha_openssl(const stack& s) {
    if (tovra::app::resumo_nao_calculado(s)) {
        const char* de = s.begin()->get_argument_value("detalhe");
        return "Não foi possível calcular o resumo SHA-1: " + std::string(de ? de : "?");
    }
    if (s.has_failed() &&
        s.get_category() == lumo::erp::v0::erfb::nfe::sefaz_data::sefaz_data_result_category::instance() &&
        s.get_value() == kAssinaturaNaoCalculada)
        return s.get_message();
    return {};
}

}  // namespace

void push_erro_requisicao(stack& s) {
    // A digest or a signature that OpenSSL did not compute is no fault of
    // the request: the same request may be sent again.
    const std::string falha = falha_openssl(s);
    if (!falha.empty()) {
        tovra::app::status::push_erro_interno(s, std::string("Autorização"), falha);
        return;
    }
    st::push<st::geral_result_category, 10>(s);
}

void push_falha_assinatura(stack& s, const char* operacao) {
    std::string falha = falha_openssl(s);
    if (falha.empty()) falha = "Não foi possível assinar o XML de requisição";
    tovra::app::status::push_erro_interno(s, std::string(operacao), falha);
}

void push_erro_interno(stack& s, const char* operacao, const char* mensagem) {
    tovra::app::status::push_erro_interno(s, std::string(operacao), std::string(mensagem));
}

bool conversao_aceita(int resultado, stack& s) {
    if (resultado != lumo::core::v0::converter_invalid_parameter && resultado != lumo::core::v0::converter_invalid_value)
        return true;
    s.clear();
    s.push_item(lumo::core::v0::converter_result_category::instance(),
                resultado == lumo::core::v0::converter_invalid_parameter ? 1 : 2);
    return false;
}

lumo::core::v0::optional<Empresa> carregar_empresa_servico(const tovra::core::cnpj& cnpj, const textos_empresa& textos,
                                                           const log_carga& log, stack& s) {
    const std::string texto = cnpj.to_string();
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<Empresa> empresa;
    if (!error) empresa = Empresa::carregar(db, cnpj, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log.pilha(format(textos.falha_sql, texto), s);
        return {};
    }
    if (!empresa) {
        st::replace<st::geral_result_category, 1>(s, cnpj);
        log.erro(format(textos.nao_cadastrada, texto));
        return {};
    }
    if (textos.fuso_invalido != nullptr && !fuso_horario_valido(empresa.value())) {
        st::replace<st::geral_result_category, 9>(s, empresa->cnpj());
        log.erro(format(textos.fuso_invalido, texto));
        return {};
    }
    return empresa;
}

lumo::core::v0::optional<DocumentoEletronico> carregar_documento_servico(const std::string& chave,
                                                                         const textos_documento& textos,
                                                                         const log_carga& log, stack& s) {
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, QString::fromStdString(chave), error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log.pilha(format(textos.falha_sql, chave), s);
        return {};
    }
    if (!documento) {
        st::replace<st::geral_result_category, 6>(s, chave);
        log.erro(format(textos.nao_existe, chave));
        return {};
    }
    return documento;
}

bool repetir_escrita(const lumo::log::v0::category& categoria, const char* texto, const std::string& chave,
                     TOVRA::Sql::Error& error, const std::function<bool()>& escrever) {
    namespace registro = TOVRA::App::Entidade::registro;
    return registro::repetir_se_perder(error, escrever, [&](const TOVRA::Sql::Error& falha, int tentativa) {
        const QString motivo = falha.driverError() ? falha.driverError()->message() : QString();
        log::logger record;
        log::warning(record, categoria, texto, chave, motivo.toStdString(), tentativa, registro::kTentativasCorrida)
            << log::argument("chave", chave) << lumo::log::v0::flush;
    });
}

bool em_aberto(situacao_documento situacao) {
    return situacao == situacao_documento::registrado || situacao == situacao_documento::enviado ||
           situacao == situacao_documento::recebido;
}

namespace {

// Writes the document with `gravar` on this thread's main connection. A
// write that stores it Autorizado, or Pendente (the FS-DA road), makes the
// jobs its authorization promised due in the same transaction: the state
// is never stored without them, whichever call stores it (the
// authorization, or the resolution of a document whose authorization
// ended before), and once, the promised rows being gone after. It takes
// its rows in the order every writer of several of them keeps: the
// document, then the e-mails, then the print jobs, each in id order. What
// it stores is what the authority answered: a write that loses a race for
// a row is run again, whole, and each repeat is logged.
bool gravar_documento(const DocumentoEletronico& documento, bool com_situacao, TOVRA::Sql::Error& error,
                      const std::function<bool(TOVRA::Sql::Database&)>& gravar) {
    error.clear();
    auto& db = database::tovra_database(error);
    if (error) return false;
    const situacao_documento situacao = documento.situacao();
    const bool cumpre = com_situacao &&
                        (situacao == situacao_documento::autorizado || situacao == situacao_documento::pendente);
    const QString chave = documento.chave();
    const auto escrever = [&] {
        if (!cumpre) return gravar(db);
        return database::em_transacao(db, error, [&] {
            return gravar(db) && Email::cumprirPrometidos(db, chave, error) &&
                   TOVRA::App::Entidade::Impressao::cumprirPrometidos(db, chave, error);
        });
    };
    return repetir_escrita(alog::categoria(),
                           "A gravação do documento {0} perdeu a disputa por uma linha ({1}) e é repetida: "
                           "tentativa {2} de {3}",
                           chave.toStdString(), error, escrever);
}

}  // namespace

bool persistir_documento(DocumentoEletronico& documento, TOVRA::Sql::Error& error) {
    return gravar_documento(documento, true, error,
                            [&](TOVRA::Sql::Database& db) { return documento.persistir(db, error); });
}

bool atualizar_documento(const DocumentoEletronico& documento, unsigned colunas, TOVRA::Sql::Error& error) {
    return gravar_documento(
        documento, (colunas & DocumentoEletronico::ColunaSituacao) != 0, error,
        [&](TOVRA::Sql::Database& db) { return DocumentoEletronico::atualizarColunas(db, documento, colunas, error); });
}

// ---- result record ----

resultado_autorizacao::resultado_autorizacao(const sefaz::resposta::lote_autorizacao& lote,
                                             std::uint32_t situacao_documento)
    : motivo(lote.get_motivo()), codigo_status(lote.get_codigo_status()) {
    const bool paralisado =
        lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(lote) == lumo::erp::v0::erfb::nfe::grupo_servico_paralisado;
    const auto pendente = static_cast<std::uint32_t>(situacao_documento::pendente);
    situacao = paralisado && situacao_documento == pendente ? pendente
                                                            : static_cast<std::uint32_t>(situacao_documento::rejeitado);
}

// ---- entries ----

void log_tempo_autorizacao(const std::string& chave_requisicao, const resultado_autorizacao& resultado,
                           std::int64_t tempo_total) {
    std::string exibida;
    std::string chave;
    if (resultado.chave) {
        exibida = chave = resultado.chave.value();
    } else if (chave_requisicao.empty()) {
        exibida = chave = "(sem chave de acesso na requisição)";
    } else {
        exibida = chave_requisicao + "(req)";
        chave = chave_requisicao;
    }
    log::logger record;
    log::information(record, alog::categoria(), "Nota {0}: {1} - {2}", exibida, resultado.codigo_status,
                     resultado.motivo)
        << log::argument("chave", chave) << log::argument("tempo_total", std::to_string(tempo_total));
    if (resultado.tempo_resposta)
        record << log::argument("tempo_resposta", std::to_string(resultado.tempo_resposta.value()));
    record << lumo::log::v0::flush;
}

resultado_autorizacao autorizacao(const autorizacao_entrada& entrada, stack& s) {
    return alog::cronometrar(
        s, [&] { return entrada.chave; }, [&] { return autorizar_documento_xml(entrada, s); });
}

resultado_autorizacao autorizacao_nota_fiscal(const autorizacao_nota_fiscal_entrada& entrada, stack& s) {
    return alog::cronometrar(
        s, [&] { return entrada.nota_fiscal.get_chave_44_digitos(); },
        [&]() -> resultado_autorizacao {
            // The company is loaded here for the layout version, and again by the core.
            auto empresa = carregar_empresa(entrada.cnpj, s);
            if (!empresa) return {};
            auto documento = sefaz::requisicao::documento_fiscal::from_nota_fiscal(
                entrada.nota_fiscal, to_versao_documento(empresa->versaoDocumento()), s);
            if (s.has_failed()) {
                push_erro_requisicao(s);
                alog::pilha("Erro ao construir requisição", s, "", entrada.cnpj);
                return {};
            }
            if (documento.get_modelo() == lumo::erp::v0::erfb::modelo::nfce) {
                adicionar_informacoes_suplementares(documento, entrada.id_token, entrada.csc, s);
                if (s.has_failed()) return {};
            }
            sefaz::requisicao::documento_fiscal copia = documento;
            return executar_autorizacao(entrada.cnpj, copia, entrada.envio_email, entrada.impressora,
                                        entrada.imprimir, false, s);
        });
}

// ---- company and registration ----

lumo::core::v0::optional<Empresa> carregar_empresa(const tovra::core::cnpj& cnpj, stack& s) {
    return carregar_empresa_servico(
        cnpj, {"Erro ao carregar informações da empresa {0}", "Empresa {0} não possuí cadastro no servidor"},
        {[&](const std::string& texto, const stack& p) { alog::pilha(texto, p, "", cnpj); },
         [&](const std::string& texto) { alog::erro(texto, "", cnpj); }},
        s);
}

namespace {

void log_ja_cadastrado(stack& s, const std::string& chave, const tovra::core::cnpj& cnpj) {
    st::replace<st::geral_result_category, 3>(s, chave);
    alog::erro(format("Documento {0} já cadastrado no servidor", chave), chave, cnpj);
}

// The priority of the jobs an authorization queues (a client's own print or
// e-mail request, 9, goes before them).
constexpr std::uint16_t prioridade_autorizacao = 10;

// Whether the request asks for a job of the document: the print of an
// NF-e, or an e-mail to the note's recipient when it names one.
bool imprime(const DocumentoEletronico& registro, const pedido_trabalhos& trabalhos) {
    return trabalhos.imprimir && registro.modelo() == modelo_nota::nfe;
}
bool envia(const pedido_trabalhos& trabalhos, const lumo::core::v0::optional<std::string>& email) {
    return email && (trabalhos.envio_email == 1 || trabalhos.envio_email == 2);
}
bool pede_trabalhos(const DocumentoEletronico& registro, const pedido_trabalhos& trabalhos,
                    const lumo::core::v0::optional<std::string>& email) {
    return imprime(registro, trabalhos) || envia(trabalhos, email);
}

// Stores the jobs asked for with the new document as promised, on the
// registration's connection and transaction, after the document's row: the
// e-mail to the note's recipient when it names one, then the print job of
// an NF-e (the order every writer of both queues keeps), of the kinds of
// the FS-DA road for a document in FS-DA emission (stored Pendente first),
// else of the authorization.
bool prometer_trabalhos(TOVRA::Sql::Database& db, const Empresa& empresa, const DocumentoEletronico& registro,
                        const pedido_trabalhos& trabalhos, const lumo::core::v0::optional<std::string>& email,
                        TOVRA::Sql::Error& error) {
    using TOVRA::App::Entidade::Impressao;
    const bool fsda = registro.tipoEmissao() == tipo_emissao_fsda;
    if (envia(trabalhos, email)) {
        Email job;
        job.setIdEmpresa(empresa.id());
        job.setDestinatario(QString::fromStdString(email.value()));
        job.setChave(registro.chave());
        job.setCc(QString());
        job.setCco(QString());
        job.setTipoDocumento(fsda ? Email::Fsda : registro.modelo() == modelo_nota::nfce ? Email::NFCe : Email::NFe);
        job.setAnexoDanfe(trabalhos.envio_email == 1);
        job.setPrioridade(prioridade_autorizacao);
        if (!Email::prometer(db, job, error)) return false;
    }
    if (imprime(registro, trabalhos)) {
        const Impressao::TipoDocumento tipo = fsda ? Impressao::Fsda : Impressao::Autorizacao;
        auto preencher = [&](Impressao& job) {
            job.setIdEmpresa(empresa.id());
            job.setChave(registro.chave());
            job.setEnviou(false);
            job.setPrioridade(prioridade_autorizacao);
            job.setTipoDocumento(tipo);
            job.setCopias(0);
            if (trabalhos.impressora) job.setImpressora(QString::fromStdString(trabalhos.impressora.value()));
        };
        return Impressao::prometer(db, registro.chave(), tipo, preencher, error);
    }
    return true;
}

}  // namespace

std::shared_ptr<DocumentoEletronico> registrar_documento(const Empresa& empresa,
                                                         const sefaz::requisicao::documento_fiscal& documento,
                                                         bool reenvio, const pedido_trabalhos& trabalhos,
                                                         lumo::core::v0::optional<std::string>& qrcode, stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    qrcode = documento.get_qrcode_value();

    const auto& chave_acesso = documento.get_chave_acesso();
    const auto modelo = documento.get_modelo() == lumo::erp::v0::erfb::modelo::nfce ? modelo_nota::nfce
                                                                                     : modelo_nota::nfe;
    const unsigned serie = documento.get_serie();
    const std::uint32_t numero = documento.get_numero_nota_fiscal();
    const std::uint32_t codigo_numerico = documento.get_codigo_numerico();
    const std::string chave = chave_para_texto(chave_acesso, s);
    if (s.has_failed()) {
        st::push<st::geral_result_category, 11>(s, std::string("autorização"), std::string("chave_acesso"));
        alog::erro("Chave acesso com valor inválido", "", cnpj);
        return nullptr;
    }
    const QString qchave = QString::fromStdString(chave);

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    // Registrations of one key are serialised from the check for a stored
    // key to the insert.
    trava_nomeada trava(db, "tovra.registro." + qchave);
    bool travada = false;
    lumo::core::v0::optional<DocumentoEletronico> armazenado;
    if (!error) travada = trava.obter(error);
    if (travada) armazenado = DocumentoEletronico::carregar(db, qchave, error);
    if (error || !travada) {
        if (error) {
            substituir_por_erro_sql(s, error);
        } else {
            s.clear();
            push_erro_interno(s, "Autorização", "Outra requisição ocupou o registro desta chave durante toda a espera");
        }
        alog::pilha(format("Falha ao obter documento {0} do servidor.", chave), s, chave, cnpj);
        return nullptr;
    }

    std::shared_ptr<DocumentoEletronico> registro;
    if (!reenvio && armazenado) {
        log_ja_cadastrado(s, chave, cnpj);
        return nullptr;
    }
    if (reenvio && !armazenado) {
        st::replace<st::geral_result_category, 6>(s, chave);
        alog::erro(format("O documento {0} não existe no servidor", chave), chave, cnpj);
        return nullptr;
    }
    if (reenvio) {
        registro = std::make_shared<DocumentoEletronico>(armazenado.value());
    } else {
        registro = std::make_shared<DocumentoEletronico>(
            empresa, qchave, modelo, serie, numero, codigo_numerico,
            static_cast<unsigned>(converter_tipo_emissao(static_cast<int>(chave_acesso.get_tipo_emissao()))));
    }
    registro->setDataEmissao(to_qdatetime(documento.get_data_hora_emissao()));

    lumo::xml::v0::document xml;
    xml.append_node(documento.get_xml(), s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Falha ao construir requisição", s, chave, cnpj);
        return nullptr;
    }
    const auto bytes = xml.save(s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Falha ao construir XML de requisição", s, chave, cnpj);
        return nullptr;
    }
    const auto envio = remover_declaracao_xml(bytes);

    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_envio_autorizacao", &envio.bytes(), nullptr, true},
                                                          {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::salvarXml(xml_db, *registro, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        alog::pilha("Falha ao salvar XML de requisição", s, chave, cnpj);
        return nullptr;
    }

    if (registro->situacao() == situacao_documento::nao_registrado) {
        registro->setSituacao(situacao_documento::registrado);
        const auto email = documento.get_email_destinatario();
        // The document's row first, then its jobs: nothing else can write
        // the key's jobs meanwhile (the key's lock is held, and the row is
        // not seen until the commit), and nothing of another key is locked.
        // Run again whole when it loses a race; nothing has gone to the
        // authority yet.
        const DocumentoEletronico novo = *registro;
        const auto gravar = [&] {
            *registro = novo;  // an attempt rolled back leaves no id
            return registro->persistir(db, error) &&
                   prometer_trabalhos(db, empresa, *registro, trabalhos, email, error);
        };
        const bool transacao = pede_trabalhos(*registro, trabalhos, email);
        if (!repetir_escrita(alog::categoria(),
                             "O registro do documento {0} perdeu a disputa por uma linha ({1}) e é repetido: "
                             "tentativa {2} de {3}",
                             chave, error,
                             [&] { return transacao ? database::em_transacao(db, error, gravar) : gravar(); })) {
            // Another writer that does not take the key's lock stored it first.
            if (TOVRA::App::Entidade::registro::chave_duplicada(error)) {
                log_ja_cadastrado(s, chave, cnpj);
                return nullptr;
            }
            substituir_por_erro_sql(s, error);
            alog::pilha(format("Erro ao persistir documento {0} no servidor", chave), s, chave, cnpj);
            return nullptr;
        }
    }
    return registro;
}

}  // namespace tovra::app::servico
