// The call objects of the NFe service, one per method. A method whose
// handler this build does not have yet is served by NaoImplementado: its
// calls are taken like any other (so none waits for a call object) and
// ended at once with status UNIMPLEMENTED.
//
// To serve a method: replace its NaoImplementado line below by the
// declaration of its handler class; the method table (metodos.cpp) and the
// dispatcher stay as they are.
#pragma once

#include <lumo/core/v0/result.h>
#include <tovra/grpc/message.pb.h>

#include "app/grpc/calldata.h"
#include "app/grpc/services.h"

namespace TOVRA::App::Grpc {

template <typename Request, typename Response, auto RequestMethod>
class NaoImplementado
    : public UnaryMethod<NaoImplementado<Request, Response, RequestMethod>, NFeService, Request, Response,
                         RequestMethod> {
public:
    using UnaryMethod<NaoImplementado, NFeService, Request, Response, RequestMethod>::UnaryMethod;

    bool process() override {
        if (this->finished_) return true;
        this->finished_ = true;
        this->responder_.FinishWithError(
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Método não disponível nesta versão do servidor"), this);
        return false;
    }
};

}  // namespace TOVRA::App::Grpc

namespace TOVRA::App::Grpc::Method::NFe {

namespace m = ::TOVRA::Grpc::Message;
using Service = ::TOVRA::App::Grpc::NFeService;

// Autorizar: authorizes one NF-e or NFC-e from its XML (app/servico/autorizacao.h).
class Autorizacao
    : public UnaryMethod<Autorizacao, Service, m::RequisicaoAutorizacao, m::RespostaAutorizacao,
                         &Service::RequestAutorizar> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;

private:
    void executar(lumo::core::v0::result::stack& stack);
};
// Inutilizar: voids a range of numbers (app/servico/inutilizacao.h).
class Inutilizacao
    : public UnaryMethod<Inutilizacao, Service, m::RequisicaoInutilizacao, m::RespostaInutilizacao,
                         &Service::RequestInutilizar> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};
// Cancelar: cancels an authorized document with the tax authority (app/servico/cancelar.h).
class Cancelar
    : public UnaryMethod<Cancelar, Service, m::RequisicaoCancelamento, m::RespostaCancelamento,
                         &Service::RequestCancelar> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};
// Descartar: discards a stored document the authority does not hold
// (app/servico/descartardocumentoeletronico.h); the one method without a CNPJ.
class Descartar : public UnaryMethod<Descartar, Service, m::RequisicaoDescartarDocumento, m::RespostaDescartarDocumento,
                                     &Service::RequestDescartar> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};
// CartaCorrecao: sends a correction letter of a stored document (app/servico/cartacorrecao.h).
class CartaCorrecao : public UnaryMethod<CartaCorrecao, Service, m::RequisicaoCartaCorrecao, m::RespostaCartaCorrecao,
                                         &Service::RequestCartaCorrecao> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};
// Resolver: brings a document whose outcome is open in line with the tax
// authority (app/servico/resolver.h).
class Resolver : public UnaryMethod<Resolver, Service, m::RequisicaoResolverDocumento, m::RespostaResolverDocumento,
                                    &Service::RequestResolver> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};

// RecuperarXml: the stored XMLs of a document (app/servico/recuperarxml.h).
class RecuperarXml : public UnaryMethod<RecuperarXml, Service, m::RequisicaoRecuperarXml, m::RespostaRecuperarXml,
                                        &Service::RequestRecuperarXml> {
public:
    using UnaryMethod::UnaryMethod;
    bool process() override;
};

}  // namespace TOVRA::App::Grpc::Method::NFe

namespace tovra::app::grpc::method::nfe {

namespace m = ::TOVRA::Grpc::Message;
using Service = ::TOVRA::App::Grpc::NFeService;
using ::TOVRA::App::Grpc::NaoImplementado;

using descartar = ::TOVRA::App::Grpc::Method::NFe::Descartar;
using resolver = ::TOVRA::App::Grpc::Method::NFe::Resolver;
using recuperar_xml = ::TOVRA::App::Grpc::Method::NFe::RecuperarXml;

}  // namespace tovra::app::grpc::method::nfe
