// The Configuracao.Instalar request of a company of the test PKI, for the
// tests and benchmarks that install one through a daemon's gRPC server.
#pragma once

#include <string>

#include <tovra/core/cnpj.h>
#include <tovra/grpc/message.pb.h>

#include "support/pki.h"

namespace tovra::test::grpc {

// The named company of the test PKI ("empresa1" ...) in the state, group 7,
// time zone -3, with its certificate and password.
inline TOVRA::Grpc::Message::RequisicaoInstalacao instalacao_pki(const std::string& nome, const std::string& uf) {
    const auto& empresa = test_pki().empresa(nome);
    tovra::core::cnpj cnpj;
    cnpj.set_cnpj(std::string_view(empresa.cnpj));
    TOVRA::Grpc::Message::RequisicaoInstalacao r;
    r.set_cnpj(cnpj.to_number());
    r.set_razao_social("Empresa " + nome + " Ltda");
    r.set_uf(uf);
    r.set_codigo_grupo(7);
    r.set_nome_grupo("Grupo sete");
    r.set_token_grupo("token-7");
    r.set_senha(empresa.password);
    r.set_email("fiscal@example.com");
    const auto p12 = read_file_bytes(empresa.p12);
    r.set_certificado(std::string(p12.begin(), p12.end()));
    r.set_fuso_horario(-3);
    return r;
}

}  // namespace tovra::test::grpc
