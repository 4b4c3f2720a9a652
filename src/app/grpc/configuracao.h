// The call objects of the Configuracao service, one per method. Each checks
// the request's CNPJ, fills its service's input record, calls the service on
// the polling thread and answers with `erro` when the service failed; every
// call ends with status OK.
#pragma once

#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>
#include <tovra/grpc/message.pb.h>

#include "app/grpc/calldata.h"
#include "app/grpc/conversao.h"
#include "app/grpc/services.h"
#include "app/logcategories.h"

namespace TOVRA::App::Grpc {

// The process step every Configuracao method shares. Derived provides
//   static const lumo::log::v0::category& logger();
//   void executar(const tovra::core::cnpj&, lumo::core::v0::result::stack&);
// executar fills the input record, calls the service and, when the stack
// has not failed, the response's data fields.
template <typename Derived, typename Request, typename Response, auto RequestMethod>
class ConfiguracaoMethod : public UnaryMethod<Derived, ConfiguracaoService, Request, Response, RequestMethod> {
public:
    using UnaryMethod<Derived, ConfiguracaoService, Request, Response, RequestMethod>::UnaryMethod;

    bool process() override {
        if (this->finished_) return true;
        tovra::core::cnpj cnpj;
        if (!cnpj.set_cnpj(this->request_.cnpj())) {
            lumo::log::v0::error(Derived::logger(), "Requisição com CNPJ inválido.") << lumo::log::v0::flush;
            this->response_.set_allocated_erro(erroCnpjInvalido().release());
        } else {
            lumo::core::v0::result::stack stack;
            static_cast<Derived*>(this)->executar(cnpj, stack);
            if (stack.has_failed())
                this->response_.set_allocated_erro(toGrpcErro(stack).release());
            else
                this->response_.clear_erro();
        }
        this->finish();
        return false;
    }
};

}  // namespace TOVRA::App::Grpc

#define TOVRA_GRPC_CONFIGURACAO_METHOD(Classe, Metodo, Mensagem, categoria)                                                \
    class Classe : public ::TOVRA::App::Grpc::ConfiguracaoMethod<                                                \
                       Classe, ::TOVRA::Grpc::Message::Requisicao##Mensagem, ::TOVRA::Grpc::Message::Resposta##Mensagem, \
                       &::TOVRA::App::Grpc::ConfiguracaoService::Request##Metodo> {                             \
    public:                                                                                                       \
        using ConfiguracaoMethod::ConfiguracaoMethod;                                                             \
        static const lumo::log::v0::category& logger() { return categoria; }                                      \
        void executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack);                       \
    };

namespace TOVRA::App::Grpc::Method::Configuracao {

namespace cat = tovra::app::log::categories;

// class, method, message stem, logger category
TOVRA_GRPC_CONFIGURACAO_METHOD(Instalacao, Instalar, Instalacao, cat::grpc_configuracao_instalacao)
TOVRA_GRPC_CONFIGURACAO_METHOD(AlterarInformacoesEmpresa, AlterarInformacoesEmpresa, AlterarInformacoesEmpresa,
                               cat::grpc_configuracao_alterarinformacoesempresa)
TOVRA_GRPC_CONFIGURACAO_METHOD(AlterarModoEmissao, AlterarModoEmissao, AlterarModoEmissao,
                               tovra::app::log::categories::grpc_configuracao_alterarmodoemissao)
TOVRA_GRPC_CONFIGURACAO_METHOD(AlterarConfiguracoesGerais, AlterarConfiguracoesGerais, AlterarConfiguracoesGerais,
                               cat::grpc_configuracao_alterarconfiguracoesgerais)
TOVRA_GRPC_CONFIGURACAO_METHOD(AtualizarCertificado, AtualizarCertificado, AtualizarCertificado,
                               cat::grpc_configuracao_atualizarcertificado)
TOVRA_GRPC_CONFIGURACAO_METHOD(ConfigurarStandBy, ConfigurarStandBy, ConfigurarStandBy,
                               cat::grpc_configuracao_configurarstandby)
TOVRA_GRPC_CONFIGURACAO_METHOD(ConsultarVencimentoCertificado, ConsultarVencimentoCertificado,
                               ConsultarVencimentoCertificado, cat::grpc_configuracao_consultarvencimentocertificado)

}  // namespace TOVRA::App::Grpc::Method::Configuracao

namespace tovra::app::grpc::method::configuracao {

TOVRA_GRPC_CONFIGURACAO_METHOD(mudar_ambiente, MudarAmbiente, MudarAmbiente,
                               tovra::app::log::categories::grpc_configuracao_mudarambiente)

}  // namespace tovra::app::grpc::method::configuracao

#undef TOVRA_GRPC_CONFIGURACAO_METHOD
