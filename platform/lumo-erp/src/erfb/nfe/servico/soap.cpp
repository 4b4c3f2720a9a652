#include "erfb/nfe/servico/soap.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>
#include "erfb/nfe/servico/falhas.h"

namespace lumo::erp::v0::erfb::nfe::detail {

namespace {

constexpr const char* soap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* wsdl = "http://www.portalfiscal.inf.br/nfe/wsdl/";

void iniciar_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct corpo_resposta {
    std::string dados;
    bool excedeu = false;
};

size_t escrever(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* corpo = static_cast<corpo_resposta*>(userdata);
    size_t n = size * nmemb;
    if (corpo->dados.size() + n > tamanho_maximo_resposta) {
        corpo->excedeu = true;
        return 0;
    }
    corpo->dados.append(ptr, n);
    return n;
}

struct curl_deleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string envelope(const std::string& servico, const core::v0::byte_array& mensagem) {
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap12:Envelope xmlns:soap12=\"";
    e += soap12;
    e += "\"><soap12:Body><nfeDadosMsg xmlns=\"";
    e += wsdl + servico;
    e += "\">";
    e.append(mensagem.chars(), mensagem.size());
    e += "</nfeDadosMsg></soap12:Body></soap12:Envelope>";
    return e;
}

// The text of the SOAP 1.2 Fault reason, when the body is a fault.
std::string motivo_fault(const xml::v0::element& raiz) {
    auto body = raiz.find_child("Body");
    auto fault = body ? body->find_child("Fault") : core::v0::optional<xml::v0::element>();
    if (!fault) return "";
    auto reason = fault->find_descendant("Reason");
    std::string texto = reason ? reason->get_text() : fault->get_text();
    return texto.empty() ? "SOAP Fault" : texto;
}

xml::v0::document ler_resposta(const std::string& corpo, long status_http, core::v0::result::stack& stack) {
    core::v0::result::stack local;
    xml::v0::document doc = xml::v0::document::load(core::v0::byte_array(corpo), local);
    auto raiz = local.has_succedded() ? doc.get_root_element() : core::v0::optional<xml::v0::element>();
    if (!raiz || raiz->get_local_name() != "Envelope") {
        if (status_http != 200)
            falha_http(stack, status_http, corpo.substr(0, 200));
        else
            falha_resposta(stack, "a resposta não é um envelope SOAP");
        return {};
    }
    std::string fault = motivo_fault(*raiz);
    if (!fault.empty()) {
        falha_soap_fault(stack, status_http, fault);
        return {};
    }
    if (status_http != 200) {
        falha_http(stack, status_http, corpo.substr(0, 200));
        return {};
    }
    auto body = raiz->find_child("Body");
    auto result = body ? body->find_child("nfeResultMsg") : core::v0::optional<xml::v0::element>();
    auto filhos = result ? result->get_child_elements() : std::vector<xml::v0::element>();
    if (filhos.empty()) {
        falha_resposta(stack, "nfeResultMsg ausente ou vazio");
        return {};
    }
    xml::v0::document mensagem;
    mensagem.append_node(filhos.front(), stack);
    return mensagem;
}

}  // namespace

xml::v0::document enviar_soap(const std::string& url, const std::string& servico, const std::string& operacao,
                              const core::v0::byte_array& mensagem, const configuracao_transporte& configuracao,
                              core::v0::result::stack& stack) {
    iniciar_curl();
    core::v0::result::stack chave_stack;
    core::v0::byte_array chave = configuracao.certificado.get_private_key_pem(chave_stack);
    if (configuracao.certificado.is_empty() || chave_stack.has_failed()) {
        falha_certificado(stack);
        return {};
    }
    core::v0::byte_array cert =
        configuracao.certificado.get_certificate().to_byte_array(cryptography::v0::encoding::pem, chave_stack);
    for (const auto& ca : configuracao.certificado.get_ca()) {
        core::v0::byte_array pem = ca.to_byte_array(cryptography::v0::encoding::pem, chave_stack);
        cert.append(pem.chars(), pem.size());
    }
    if (chave_stack.has_failed()) {
        falha_certificado(stack);
        return {};
    }

    std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
    if (!curl) {
        falha_comunicacao(stack, CURLE_FAILED_INIT, "curl_easy_init falhou");
        return {};
    }
    std::string corpo = envelope(servico, mensagem);
    std::string tipo = "Content-Type: application/soap+xml; charset=utf-8; action=\"" + std::string(wsdl) + servico +
                       "/" + operacao + "\"";
    curl_slist* lista = curl_slist_append(nullptr, tipo.c_str());
    lista = curl_slist_append(lista, "Expect:");
    std::unique_ptr<curl_slist, slist_deleter> cabecalhos(lista);

    CURL* c = curl.get();
    // Only https, also for redirects: a signed document never leaves in
    // clear text or without the client certificate, whatever the address.
    if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
        falha_comunicacao(stack, CURLE_UNSUPPORTED_PROTOCOL, "libcurl não restringe os protocolos a https");
        return {};
    }
    corpo_resposta resposta;
    char erro[CURL_ERROR_SIZE] = {0};
    curl_blob cert_blob{cert.data(), cert.size(), CURL_BLOB_COPY};
    curl_blob chave_blob{chave.data(), chave.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, corpo.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabecalhos.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, escrever);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resposta);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &chave_blob);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    if (!configuracao.arquivo_ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, configuracao.arquivo_ca.c_str());
    auto timeout = configuracao.timeout.count() > 0 ? configuracao.timeout.count() : 120000;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    if (configuracao.proxy) {
        std::string endereco = configuracao.proxy->to_url();
        curl_easy_setopt(c, CURLOPT_PROXY, endereco.c_str());
        // The configured proxy takes every address: a no_proxy of the
        // environment does not send some calls around it.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        if (configuracao.proxy->has_credentials()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, configuracao.proxy->get_user().c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, configuracao.proxy->get_password().c_str());
        }
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }

    CURLcode res = curl_easy_perform(c);
    if (resposta.excedeu) {
        falha_resposta(stack, "resposta maior que o limite aceito");
        return {};
    }
    if (res != CURLE_OK) {
        std::string texto = erro[0] ? erro : curl_easy_strerror(res);
        if (res == CURLE_OPERATION_TIMEDOUT)
            falha_timeout(stack, texto);
        else
            falha_comunicacao(stack, res, texto);
        return {};
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return ler_resposta(resposta.dados, status, stack);
}

}  // namespace lumo::erp::v0::erfb::nfe::detail
