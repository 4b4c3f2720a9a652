// The client-certificate cache: per company, the opened PKCS#12 container and
// the path of the company's CA bundle file, loaded on first use and shared by
// every later call to the tax authority.
//
// get_certificado and remove_certificado may be called from any thread; a
// returned entry is immutable and may be used after the cache's lock is gone.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/cryptography/v0/x509_certificate.h>
#include <tovra/core/cnpj.h>

#include "app/resultcategory.h"

namespace TOVRA::App::Entidade {
class Empresa;
}

namespace tovra::app {

namespace status {

// "tovra-app-authenticator": failures of the certificate cache. Every item
// carries "Empresa" = the company's CNPJ text.
//   1 "O certificado não foi encontrado"
//   2 "O certificado está vencido"
//   3 "Não foi possível carregar o certificado"
//   4 "A senha do certificado está inválida"
class authenticator_result_category final : public table_result_category {
public:
    using item = lumo::core::v0::result::stack::item;
    template <int N>
    using code = lumo::core::v0::result::code<authenticator_result_category, N>;

    static const authenticator_result_category& instance();

    void create(item& it, code<1>, const tovra::core::cnpj& cnpj) const { empresa(it, cnpj); }
    void create(item& it, code<2>, const tovra::core::cnpj& cnpj) const { empresa(it, cnpj); }
    void create(item& it, code<3>, const tovra::core::cnpj& cnpj) const { empresa(it, cnpj); }
    void create(item& it, code<4>, const tovra::core::cnpj& cnpj) const { empresa(it, cnpj); }

private:
    authenticator_result_category();
    static void empresa(item& it, const tovra::core::cnpj& cnpj);
};

// Pushes code N of the authenticator category with "Empresa" = the CNPJ text.
template <int N>
lumo::core::v0::result::stack::item& push_authenticator(lumo::core::v0::result::stack& stack,
                                                        const tovra::core::cnpj& cnpj) {
    auto& it = stack.push_item(authenticator_result_category::instance(), N);
    authenticator_result_category::instance().create(it, authenticator_result_category::code<N>{}, cnpj);
    return it;
}

}  // namespace status

// True when the certificate is not valid at `agora`: later than its
// not-after or earlier than its not-before (both bounds are valid).
bool certificado_vencido(const lumo::cryptography::v0::x509_certificate& certificado,
                         const lumo::core::v0::datetime& agora);
bool certificado_vencido(const lumo::cryptography::v0::x509_certificate& certificado);

// The CA bundle of a company: "tovra-ca-" + the CNPJ's number (no leading
// zeros) + ".pem", in the installation's private folder
// (app/pastaprivada.h). Empty when that folder cannot be used.
QString caminho_arquivo_ca(const tovra::core::cnpj& cnpj);

class authenticator {
public:
    // One company's entry; never changed after it was built.
    class certificado_info {
    public:
        certificado_info(lumo::cryptography::v0::pkcs12 pkcs12, std::string arquivo_ca)
            : pkcs12_(std::move(pkcs12)), arquivo_ca_(std::move(arquivo_ca)) {}
        lumo::cryptography::v0::pkcs12 copy_pkcs12() const { return pkcs12_; }
        std::string copy_arquivo_ca() const { return arquivo_ca_; }

    private:
        const lumo::cryptography::v0::pkcs12 pkcs12_;  // client certificate, key and CAs
        const std::string arquivo_ca_;                 // absolute path of the CA bundle, UTF-8
    };

    static authenticator& instance();

    // The company's entry, loaded (and its CA bundle written) on a miss or
    // when the cached certificate is outside its validity window. On failure
    // the pointer is empty and the stack has failed.
    std::shared_ptr<certificado_info> get_certificado(const TOVRA::App::Entidade::Empresa& empresa,
                                                      lumo::core::v0::result::stack& stack);
    // Drops the company's entry; holders of it keep using it.
    void remove_certificado(const TOVRA::App::Entidade::Empresa& empresa);

private:
    authenticator() = default;

    bool carregar_cas(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack);

    std::mutex mutex_;  // held for a whole get_certificado, loads included

    // State below is protected by mutex_.
    std::vector<QByteArray> cas_confiaveis_;  // trusted CA files, in listing order; loaded once
    std::unordered_map<tovra::core::cnpj, std::shared_ptr<certificado_info>> certificados_;
};

}  // namespace tovra::app
