#include "entidades.h"

namespace tovra::test {

tovra::core::cnpj cnpj_de(std::uint64_t base12) {
    int digits[14];
    for (int i = 11; i >= 0; --i) {
        digits[i] = static_cast<int>(base12 % 10);
        base12 /= 10;
    }
    auto dv = [&](int n) {
        static const int w13[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
        const int* w = n == 12 ? w13 + 1 : w13;
        int sum = 0;
        for (int i = 0; i < n; ++i) sum += digits[i] * w[i];
        const int r = sum % 11;
        return r < 2 ? 0 : 11 - r;
    };
    digits[12] = dv(12);
    digits[13] = dv(13);
    std::uint64_t value = 0;
    for (int d : digits) value = value * 10 + static_cast<std::uint64_t>(d);
    tovra::core::cnpj c;
    EXPECT_TRUE(c.set_cnpj(value)) << value;
    return c;
}

TOVRA::App::Entidade::Empresa EntidadeTest::nova_empresa(std::uint64_t base12, std::uint32_t codigo_grupo) {
    using namespace TOVRA::App::Entidade;
    TOVRA::Sql::Error error;
    auto grupo = Grupo::carregarPorCodigo(main_db(), codigo_grupo, error);
    if (!grupo) {
        Grupo novo(codigo_grupo, "Grupo");
        EXPECT_TRUE(Grupo::persistir(novo, main_db(), error)) << describe(error);
        grupo = novo;
    }
    Empresa empresa(grupo.value(), cnpj_de(base12));
    empresa.setUf("SP");
    empresa.setRazaoSocial("Empresa Teste");
    empresa.setFusoHorario(-3);
    empresa.setModoEmissao(tovra::app::modo_emissao::normal);
    empresa.setVersaoDocumento(tovra::app::versao_documento::v4_00);
    empresa.setAmbiente(tovra::app::ambiente::homologacao);
    EXPECT_TRUE(Empresa::persistir(empresa, main_db(), error)) << describe(error);
    return empresa;
}

}  // namespace tovra::test
