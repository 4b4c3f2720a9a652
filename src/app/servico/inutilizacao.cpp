// Number voiding: checks, request, exchange with the tax authority, the XML
// row, the answer (rebuilt as homologated for a range the authority voided
// before), the distribution XML and the voiding row.
#include "app/servico/inutilizacao.h"

#include <cerrno>
#include <cstdlib>
#include <regex>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/datetime_converter.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

#include "app/authenticator.h"
#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/inutilizacao.h"
#include "app/gerenciadorstandby.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/modoemissaotoservidoremissao.h"
#include "app/servico/autorizacao.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/variaveisambiente.h"
#include "app/versaodocumento.h"
#include "app/xmldocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Inutilizacao;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace xml = lumo::xml::v0;
namespace st = status;

const lumo::log::v0::category& categoria() { return log::categories::servico_inutilizacao; }

void log_erro_inutilizacao(const std::string& mensagem, const tovra::core::cnpj& cnpj) {
    log::logger record;
    log::error(record, categoria(), "{0}", mensagem) << log::argument("cnpj", cnpj.to_string())
                                                     << lumo::log::v0::flush;
}

void log_pilha(const std::string& mensagem, const stack& s, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, s, "", cnpj);
}

void log_faixa(const char* mensagem, const tovra::core::cnpj& cnpj, std::uint32_t inicial, std::uint32_t final_,
               const std::string* serie = nullptr) {
    log::logger record;
    log::error(record, categoria(), "{0}", mensagem)
        << log::argument("cnpj", cnpj.to_string()) << log::argument("numero_inicial", std::to_string(inicial))
        << log::argument("numero_final", std::to_string(final_));
    if (serie) record << log::argument("serie", *serie);
    record << lumo::log::v0::flush;
}

bool sucesso(const sefaz::resposta::inutilizacao& resposta) {
    return lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) == lumo::erp::v0::erfb::nfe::grupo_sucesso;
}

// Whether the range's XML row already holds an answer of the success group.
// A failed read counts as none: the write that follows reports the failure.
bool homologada_armazenada(TOVRA::Sql::Database& xml_db, const Inutilizacao& linha, const tovra::core::cnpj& cnpj) {
    TOVRA::Sql::Error error;
    const auto armazenada = Inutilizacao::carregarXmlResposta(xml_db, linha, cnpj, error);
    if (error || !armazenada) return false;
    stack local;
    auto documento = xml::document::load(armazenada.value(), local);
    if (local.has_failed()) return false;
    const auto resposta = sefaz::resposta::inutilizacao::from_xml(documento, local);
    return !local.has_failed() && sucesso(resposta);
}

// Stores the request and the answer as received in the range's XML row,
// leaving a stored homologated answer in place. A failure is copied onto s.
void salvar_xmls(const Empresa& empresa, const Inutilizacao& linha, const sefaz::requisicao::inutilizacao& requisicao,
                 const sefaz::resposta::inutilizacao& resposta, stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    stack local;
    struct Passo {
        xml::element elemento;
        const char* carregar;
        const char* log_carregar;
        const char* salvar;
        const char* log_salvar;
    };
    const Passo passos[] = {
        {requisicao.get_xml(), "Erro ao carregar o xml de requisicao da inutilização",
         "Erro ao carregar o XML de requisição", "Erro ao salvar o xml de requisicao da inutilização",
         "Erro ao salvar o XML de requisição"},
        {resposta.get_xml(), "Erro ao carregar o xml de resposta da inutilização", "Erro ao carregar o XML de resposta",
         "Erro ao salvar o xml de resposta da inutilização", "Erro ao salvar o XML de resposta"},
    };
    lumo::core::v0::byte_array textos[2];
    for (int i = 0; i < 2; ++i) {
        xml::document documento;
        documento.append_node(passos[i].elemento, local);
        if (local.has_failed()) {
            push_erro_interno(local, "Load XML", passos[i].carregar);
            log_erro_inutilizacao(passos[i].log_carregar, cnpj);
            break;
        }
        const auto bytes = documento.save(local);
        if (local.has_failed()) {
            push_erro_interno(local, "Save XML", passos[i].salvar);
            log_erro_inutilizacao(passos[i].log_salvar, cnpj);
            break;
        }
        textos[i] = remover_declaracao_xml(bytes);
    }
    if (!local.has_failed()) {
        TOVRA::Sql::Error error;
        auto& xml_db = database::xml_database(error);
        if (!error && !(!sucesso(resposta) && homologada_armazenada(xml_db, linha, cnpj)))
            Inutilizacao::salvarXml(xml_db, linha, cnpj, textos[0], textos[1], error);
        if (error) {
            substituir_por_erro_sql(local, error);
            log_pilha("Falha ao salvar XMLs no banco", local, cnpj);
        }
    }
    if (local.has_failed()) s = local;
}

// The distribution XML; empty with an item pushed on failure.
lumo::core::v0::byte_array distribuicao(const sefaz::requisicao::inutilizacao& requisicao,
                                        const sefaz::resposta::inutilizacao& resposta, stack& s) {
    const auto proc = sefaz::distribuicao::inutilizacao::from_data(requisicao, resposta, s);
    if (s.has_failed()) {
        push_erro_interno(s, "Load distribuição", "Não foi possível obter a distribuição da inutilização");
        return {};
    }
    xml::document documento;
    documento.append_node(proc.get_xml(), s);
    if (s.has_failed()) {
        push_erro_interno(s, "Load distribuição", "Não foi possível construir o xml de distribuição da inutilização");
        return {};
    }
    const auto bytes = documento.save(s);
    if (s.has_failed()) {
        push_erro_interno(s, "Load distribuição", "Não foi possível obter salvar o xml de distribuição");
        return {};
    }
    return remover_declaracao_xml(bytes);
}

// Stage two: certificate, signature, exchange, XML row, answer, result.
resultado_inutilizacao transmitir(const Empresa& empresa, const inutilizacao_entrada& entrada,
                                  sefaz::requisicao::inutilizacao& requisicao, stack& s) {
    const tovra::core::cnpj cnpj = empresa.cnpj();
    auto certificado = authenticator::instance().get_certificado(empresa, s);
    if (s.has_failed() || !certificado) return {};

    lumo::erp::v0::erfb::nfe::servico::inutilizacao cliente;
    cliente.set_auth(certificado->copy_pkcs12(), certificado->copy_arquivo_ca());
    if (const auto proxy = get_proxy()) cliente.set_proxy(*proxy);
    cliente.set_timeout(obter_timeout(entrada.modelo));

    requisicao.assinar(certificado->copy_pkcs12(), s);
    if (s.has_failed()) {
        log_pilha("Falha ao assinar o XML de requisição", s, cnpj);
        push_erro_interno(s, "inutilização", "Não foi possível assinar o xml de requisição");
        return {};
    }
    auto resposta = cliente.executar(requisicao, s);
    if (s.has_failed()) {
        log_pilha("Erro ao realizar a inutilização.", s, cnpj);
        return {};
    }

    Inutilizacao linha(empresa, requisicao.get_ano(), entrada.modelo, requisicao.get_serie(),
                       requisicao.get_numero_inicial(), requisicao.get_numero_final());
    salvar_xmls(empresa, linha, requisicao, resposta, s);

    const std::uint32_t codigo = resposta.get_codigo_status();
    if (codigo == 241 || codigo == 563) {
        resposta = gerar_retorno_homologado(empresa, entrada, requisicao, resposta, s);
        if (s.has_failed()) log_pilha("Falha ao gerar resultado de inutilização", s, cnpj);
    } else if (codigo == 0) {
        st::replace<st::inutilizacao_result_category, 3>(s);
        return {};
    }

    resultado_inutilizacao resultado;
    resultado.codigo_status = resposta.get_codigo_status();
    resultado.motivo = resposta.get_motivo();
    if (!sucesso(resposta)) {
        st::replace<st::geral_result_category, 13>(s, resultado.codigo_status, resultado.motivo);
        return resultado;
    }
    resultado.protocolo = resposta.get_protocolo();
    resultado.xml_distribuicao = distribuicao(requisicao, resposta, s);
    if (s.has_failed()) {
        log_erro_inutilizacao("Não foi possível obter o XML de distribuição.", cnpj);
        return {};
    }
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (!error) Inutilizacao::persistir(linha, db, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log_pilha("Erro ao persistir inutilização no servidor.", s, cnpj);
        return {};
    }
    return resultado;
}

// The refusal of the year, which stays the item on top.
bool ano_invalido(const stack& s) {
    return s.get_category() == st::inutilizacao_result_category::instance() && s.get_value() == 1;
}

}  // namespace

void campo_invalido(stack& s, const std::string& local, const std::string& campo) {
    st::push<st::geral_result_category, 11>(s, local, campo);
}

sefaz::requisicao::inutilizacao criar_requisicao_inutilizacao(const inutilizacao_entrada& entrada,
                                                              const Empresa& empresa, stack& s) {
    lumo::erp::v0::estado uf{};
    const int r = lumo::core::v0::make_value(uf, empresa.uf().toStdString());
    conversao_aceita(r, s);
    if (s.has_failed()) {
        st::push<st::geral_result_category, 14>(s);
        log::logger record;
        log::error(record, categoria(), "A empresa {0} está com o UF inválido.", entrada.cnpj.to_string())
            << log::argument("cnpj", entrada.cnpj.to_string()) << log::argument("uf", empresa.uf())
            << lumo::log::v0::flush;
        return {};
    }
    // A year that is not valid is the client's error: its item is the only
    // one, and the request is not built.
    std::uint32_t ano = entrada.ano;
    if (ano >= 2000 && ano <= 2099) {
        ano -= 2000;
    } else if (ano > 99) {
        st::replace<st::inutilizacao_result_category, 1>(s);
        return {};
    }
    const auto modelo =
        entrada.modelo == modelo_nota::nfce ? lumo::erp::v0::erfb::modelo::nfce : lumo::erp::v0::erfb::modelo::nfe;
    return sefaz::requisicao::inutilizacao::from_data(to_versao_documento(empresa.versaoDocumento()),
                                                      empresa.ambiente(), entrada.justificativa, uf, modelo, ano,
                                                      entrada.serie, entrada.numero_inicial, entrada.numero_final,
                                                      entrada.cnpj.to_number(), s);
}

resultado_inutilizacao processo_inutilizacao(const inutilizacao_entrada& entrada, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const auto carregada = carregar_empresa_servico(
        cnpj,
        {"Falha ao carregar dados da empresa {0} no servidor.", "Empresa não possuí cadastro.",
         "A empresa {0} está com fuso horário inválido."},
        {[&](const std::string& texto, const stack& p) { log_pilha(texto, p, cnpj); },
         [&](const std::string& texto) { log_erro_inutilizacao(texto, cnpj); }},
        s);
    if (!carregada) return {};
    const Empresa& empresa = carregada.value();
    if (entrada.modelo == modelo_nota::nfce &&
        gerenciador_standby::instance().esta_em_standby(empresa, servico_receita::inutilizacao)) {
        st::replace<st::geral_result_category, 4>(s);
        log_erro_inutilizacao(format("A empresa {0} está em stand by.", cnpj.to_string()), cnpj);
        return {};
    }
    auto requisicao = criar_requisicao_inutilizacao(entrada, empresa, s);
    if (s.has_failed()) {
        if (!ano_invalido(s)) push_erro_interno(s, "inutilização", "Falha ao criar a requisição");
        log_erro_inutilizacao("Falha ao criar requisição", cnpj);
        return {};
    }
    const std::uint32_t inicial = requisicao.get_numero_inicial();
    const std::uint32_t final_ = requisicao.get_numero_final();

    // One voiding of a range at a time, from the check for a stored voiding
    // to the storing of its row: a second request of the range then finds it.
    TOVRA::Sql::Error error;
    auto& db_trava = database::tovra_database(error);
    trava_nomeada trava(db_trava, QStringLiteral("tovra.inutilizacao.%1.%2.%3.%4.%5.%6")
                                      .arg(QString::fromStdString(cnpj.to_string()))
                                      .arg(requisicao.get_ano())
                                      .arg(numero_modelo(entrada.modelo))
                                      .arg(requisicao.get_serie())
                                      .arg(inicial)
                                      .arg(final_));
    bool travada = false;
    if (!error) travada = trava.obter(error);
    std::vector<Inutilizacao> armazenadas;
    if (travada)
        armazenadas = Inutilizacao::carregar(db_trava, empresa, requisicao.get_ano(), entrada.modelo,
                                             requisicao.get_serie(), {inicial, final_}, error);
    if (error || !travada) {
        if (error)
            substituir_por_erro_sql(s, error);
        else
            push_erro_interno(s, "inutilização", "Outra requisição ocupou esta faixa durante toda a espera");
        log_pilha(format("Falha ao carregar inutilizações da empresa {0}", cnpj.to_string()), s, cnpj);
        return {};
    }
    if (!armazenadas.empty()) {
        st::replace<st::inutilizacao_result_category, 2>(s);
        log_faixa("Numerações já inutilizadas.", cnpj, inicial, final_);
        return {};
    }
    const bool ocupada = TOVRA::App::Entidade::DocumentoEletronico::existeNaFaixa(
        db_trava, empresa, inicial, final_, entrada.modelo, requisicao.get_serie(), error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log_pilha(format("Falha ao verificar cadastro dos documentos da empresa {0}", cnpj.to_string()), s, cnpj);
        return {};
    }
    if (ocupada) {
        st::replace<st::geral_result_category, 3>(s, std::string("chave indisponível"));
        const std::string serie = std::to_string(requisicao.get_serie());
        log_faixa("Documento já possuí cadastro.", cnpj, inicial, final_, &serie);
        return {};
    }
    return transmitir(empresa, entrada, requisicao, s);
}

resultado_inutilizacao inutilizacao(const inutilizacao_entrada& entrada, stack& s) {
    resultado_inutilizacao resultado = processo_inutilizacao(entrada, s);
    const std::string cnpj = entrada.cnpj.to_string();
    if (s.has_failed()) {
        log_pilha(format("Falha ao realizar inutilização da empresa {0} por numeração({1}-{2})", cnpj,
                         entrada.numero_inicial, entrada.numero_final),
                  s, entrada.cnpj);
        return resultado;
    }
    const std::string faixa = format("{0}, {1}-{2}, {3}, {4}", cnpj, entrada.numero_inicial, entrada.numero_final,
                                     numero_modelo(entrada.modelo), entrada.serie);
    log::logger record;
    log::information(record, categoria(), "{0}: {1} - {2}", faixa, resultado.codigo_status, resultado.motivo)
        << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
    return resultado;
}

// ---- the answer of a range voided before ----

sefaz::resposta::inutilizacao gerar_retorno_homologado(const Empresa& empresa, const inutilizacao_entrada& entrada,
                                                       const sefaz::requisicao::inutilizacao& requisicao,
                                                       const sefaz::resposta::inutilizacao& resposta, stack& s) {
    lumo::core::v0::optional<std::uint64_t> protocolo = resposta.get_protocolo();
    if (!protocolo) {
        static const std::regex padrao(R"(\[nProt:\s*(\d+)\])");
        std::smatch m;
        const std::string& motivo = resposta.get_motivo();
        if (!std::regex_search(motivo, m, padrao)) return resposta;
        const std::string digitos = m[1].str();
        errno = 0;
        const unsigned long long numero = std::strtoull(digitos.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            s.push_item(lumo::core::v0::converter_result_category::instance(), 2);
            campo_invalido(s, "inutilização", "protocolo");
            return resposta;
        }
        protocolo = numero;
    }
    if (s.has_failed()) return resposta;

    // The reception time at the company's offset, in the NF-e text form.
    std::string recebimento;
    const auto agora =
        lumo::core::v0::datetime::now().to_offset(fuso_horario_em_segundos(empresa));
    const int r = lumo::core::v0::make_text(recebimento, agora);
    if (r != lumo::core::v0::converter_done) {
        s.push_item(lumo::core::v0::converter_result_category::instance(),
                    r == lumo::core::v0::converter_invalid_parameter ? 1 : 2);
        campo_invalido(s, "inutilização", "datetime");
        return resposta;
    }

    const char* const ns_nfe = "http://www.portalfiscal.inf.br/nfe";
    xml::element raiz("retInutNFe", xml::namespace_id("", ns_nfe));
    raiz.append_namespace(xml::namespace_id("soap", "http://schemas.xmlsoap.org/soap/envelope/"), s);
    raiz.append_namespace(xml::namespace_id("soap-enc", "http://schemas.xmlsoap.org/soap/encoding/"), s);
    raiz.append_namespace(xml::namespace_id("xsd", "http://www.w3.org/2001/XMLSchema"), s);
    raiz.append_namespace(xml::namespace_id("xsi", "http://www.w3.org/2001/XMLSchema-instance"), s);
    raiz.append_attribute(xml::attribute("versao", "4.00"), s);
    if (s.has_failed()) return resposta;

    std::string ano = std::to_string(requisicao.get_ano());
    if (ano.size() < 2) ano.insert(0, 2 - ano.size(), '0');
    std::vector<std::pair<const char*, std::string>> filhos;
    if (empresa.ambiente() == lumo::erp::v0::erfb::ambiente::producao) filhos.emplace_back("tpAmb", "1");
    if (empresa.ambiente() == lumo::erp::v0::erfb::ambiente::homologacao) filhos.emplace_back("tpAmb", "2");
    filhos.emplace_back("verAplic", resposta.get_versao_aplicativo());
    filhos.emplace_back("cStat", "102");
    filhos.emplace_back("xMotivo", "Inutilizacao de numero homologado");
    // The state's IBGE code, and before the year: the schema of the answer
    // takes them so.
    filhos.emplace_back("cUF", std::to_string(lumo::erp::v0::get_codigo_ibge(requisicao.get_estado())));
    filhos.emplace_back("ano", ano);
    filhos.emplace_back("CNPJ", entrada.cnpj.to_string());
    filhos.emplace_back("mod", entrada.modelo == modelo_nota::nfce ? "65" : "55");
    filhos.emplace_back("serie", std::to_string(entrada.serie));
    filhos.emplace_back("nNFIni", std::to_string(entrada.numero_inicial));
    filhos.emplace_back("nNFFin", std::to_string(entrada.numero_final));
    filhos.emplace_back("dhRecbto", recebimento);
    filhos.emplace_back("nProt", std::to_string(protocolo.value()));

    auto inf = raiz.append_node(xml::element("infInut", xml::namespace_id("", ns_nfe)), s);
    for (const auto& [nome, texto] : filhos) {
        if (s.has_failed()) return resposta;
        auto filho = inf.append_node(xml::element(nome, xml::namespace_id("", ns_nfe)), s);
        if (!s.has_failed()) filho.set_text(texto, s);
    }
    if (s.has_failed()) return resposta;
    xml::document documento;
    documento.append_node(raiz, s);
    if (s.has_failed()) return resposta;
    auto reconstruida = sefaz::resposta::inutilizacao::from_xml(documento, s);
    if (s.has_failed()) return resposta;
    return reconstruida;
}

}  // namespace tovra::app::servico
