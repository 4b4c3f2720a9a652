// What the cancellation tests through real processes share: the service
// daemon on the test database with empresa1 installed (SP, UTC-3) by
// Configuracao.Instalar, the simulated tax authority, documents authorized
// by NFe.Autorizar, and calls of the NFe service and of Brisel.
// The Brisel headers come before Qt's, which defines "emit" as a macro.
#pragma once

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <tovra/grpc/service.grpc.pb.h>

#include "support/daemon.h"
#include "support/database.h"
#include "support/receita.h"

namespace tovra::test::cancelamento {

inline constexpr const char* kCnpj = "11222333000181";  // empresa1 of the test PKI
inline constexpr std::uint64_t kCnpjNumero = 11222333000181ull;
inline constexpr const char* kJustificativa = "Cancelamento de teste por erro de digitacao";

tovra::core::cnpj cnpj();

class CancelamentoDaemonTest : public tovra::test::DatabaseTest {
protected:
    static tovra::test::receita& sefaz();

    void SetUp() override;
    void TearDown() override;

    // A daemon of the program on this test's database, pointed at the simulator.
    std::unique_ptr<tovra::test::Daemon> novo_daemon(const QString& programa);
    // Starts the service daemon and installs empresa1.
    void iniciar();

    // Authorizes a sample note through NFe.Autorizar, expecting the status
    // the authority gives it; its key.
    std::string autorizar(lumo::erp::v0::erfb::modelo modelo, std::uint32_t numero, std::uint32_t esperado = 100);
    TOVRA::Grpc::Message::RespostaCancelamento cancelar_grpc(const std::string& chave,
                                                             const std::string& substituta = "",
                                                             std::uint64_t cnpj_numero = kCnpjNumero);
    // NFe.RecuperarXml of a key.
    TOVRA::Grpc::Message::RespostaRecuperarXml recuperar(const std::string& chave,
                                                         std::uint64_t cnpj_numero = kCnpjNumero);
    // One Brisel request on a new connection; its reply.
    template <typename Requisicao>
    TOVRA::Network::Brisel::MessageStorage chamar(Requisicao&& requisicao) {
        auto c = brisel();
        TOVRA::Network::Brisel::MessageStorage resposta;
        EXPECT_FALSE(c->call(std::forward<Requisicao>(requisicao), resposta));
        return resposta;
    }
    std::unique_ptr<TOVRA::Network::Brisel::Client> brisel();

    int requisicoes(const std::string& servico);
    // The stored situation flag of a key (0 without a row).
    unsigned situacao(const std::string& chave);
    // Stores another situation flag for a document.
    void mudar_situacao(const std::string& chave, unsigned flag);
    // Moves the stored authorization time back, on the company's wall clock (UTC-3).
    void autorizada_ha(const std::string& chave, int minutos);

    std::unique_ptr<tovra::test::Daemon> daemon_;
    std::unique_ptr<TOVRA::Grpc::Service::NFe::Stub> nfe_;
};

}  // namespace tovra::test::cancelamento
