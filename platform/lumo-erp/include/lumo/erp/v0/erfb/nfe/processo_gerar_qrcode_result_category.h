// Failures of the NFC-e QR code and key-query URL generation.
#pragma once

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe {

class processo_gerar_qrcode_result_category final : public core::v0::result::category {
public:
    enum codigo : int {
        documento_invalido = 1,  // the document lacks what the QR code is made of
        csc_invalido = 2,        // the CSC is empty or not acceptable
        id_token_invalido = 3,   // the IdToken is not a number of 1 to 6 digits
        sem_url = 4,             // no QR-code or key-query URL for that state and environment
        modelo_invalido = 5,     // the document is not an NFC-e
    };

    static const processo_gerar_qrcode_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    processo_gerar_qrcode_result_category() = default;
};

}  // namespace lumo::erp::v0::erfb::nfe
