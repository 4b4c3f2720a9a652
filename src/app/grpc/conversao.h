// Conversions between the daemon's values and the gRPC data messages: a
// failed result stack into an Erro, dates and times into Date, Time and
// DateTime, and a client's DateTime back into the platform's date-time.
// All are pure functions of their arguments (apart from log lines) and may
// run on any thread.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <memory>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/result.h>
#include <tovra/grpc/data.pb.h>

namespace TOVRA::App::Grpc {

// The Erro of a failed stack (it must hold at least one item); never null.
// A failure without a gRPC code of its own becomes CODIGO_GERAL 0 "Erro
// desconhecido" with "tovra_error_category", "tovra_error_code" and
// "tovra_error_message" among its arguments.
std::unique_ptr<TOVRA::Grpc::Data::Erro> toGrpcErro(const lumo::core::v0::result::stack& stack);

// The Erro of a request whose CNPJ is not valid: CODIGO_GERAL 21, "CNPJ inválido.".
std::unique_ptr<TOVRA::Grpc::Data::Erro> erroCnpjInvalido();

// Null when the value is not valid (or a Qt date field is 0 or below).
std::unique_ptr<TOVRA::Grpc::Data::Date> toGrpc(const QDate& value);
std::unique_ptr<TOVRA::Grpc::Data::Time> toGrpc(const QTime& value);
std::unique_ptr<TOVRA::Grpc::Data::DateTime> toGrpc(const QDateTime& value);
// Never null.
std::unique_ptr<TOVRA::Grpc::Data::Date> toGrpc(const lumo::core::v0::date& value);
std::unique_ptr<TOVRA::Grpc::Data::Time> toGrpc(const lumo::core::v0::time& value);
std::unique_ptr<TOVRA::Grpc::Data::DateTime> toGrpc(const lumo::core::v0::datetime& value);

// A client's date-time (null: absent) as the platform's value. Absent, or
// without its date or its time: an empty datetime. Day, month, hour, minute
// and second saturate at 255, year and millisecond at 65535 (a negative
// member, read as unsigned, saturates too); the offset is taken unchanged.
lumo::core::v0::datetime fromGrpcDateTime(const TOVRA::Grpc::Data::DateTime* value);

}  // namespace TOVRA::App::Grpc
