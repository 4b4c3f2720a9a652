// Emission server by emission mode, and the tax-authority time-out by model.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/modoemissaotoservidoremissao.h"
#include "app/variaveisambiente.h"

namespace {

using lumo::erp::v0::erfb::nfe::servidor_emissao;
using tovra::app::modelo_nota;
using tovra::app::modo_emissao;

TEST(ModoEmissaoTest, ServidorDeCadaModo) {
    // Raw numbers, not enumerator names, pin the mapping: a renumbered mode fails here.
    const std::pair<int, servidor_emissao> casos[] = {
        {0, servidor_emissao::normal}, {1, servidor_emissao::normal}, {2, servidor_emissao::normal},
        {3, servidor_emissao::normal}, {4, servidor_emissao::normal}, {5, servidor_emissao::svc_an},
        {6, servidor_emissao::svc_rs},
    };
    for (const auto& [modo, servidor] : casos)
        EXPECT_EQ(tovra::app::modo_emissao_to_servidor_emissao(static_cast<modo_emissao>(modo)), servidor) << modo;
    // The server numbers run against the mode order: mode 5 gives 2 and mode 6 gives 1, so
    // computing the server as mode minus 4 would swap them.
    EXPECT_EQ(static_cast<int>(servidor_emissao::svc_an), 2);
    EXPECT_EQ(static_cast<int>(servidor_emissao::svc_rs), 1);
}

TEST(ModoEmissaoTest, ModoForaDaFaixaEncerraOProcesso) {
    // The statement runs in a child process, whose error output must match the pattern.
    EXPECT_DEATH(tovra::app::modo_emissao_to_servidor_emissao(static_cast<modo_emissao>(7)), "modoemissao");
}

TEST(ModoEmissaoTest, TimeoutPorModelo) {
    struct Caso {
        const char* variavel;  // nullptr = unset
        // Expected milliseconds: "1m" gives 60000.
        std::int64_t nfce;
    };
    // Keep the 250ms row last: the check after the loop expects its value.
    for (const Caso& c : {Caso{nullptr, 15000}, Caso{"30s", 30000}, Caso{"1m", 60000}, Caso{"250ms", 250}}) {
        SCOPED_TRACE(c.variavel ? c.variavel : "sem variável");
        if (c.variavel)
            ::setenv("TOVRA_TIMEOUT_RECEITA", c.variavel, 1);
        else
            ::unsetenv("TOVRA_TIMEOUT_RECEITA");
        // Each row needs its own load; without it the getters would still answer for the row
        // before.
        ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
        EXPECT_EQ(tovra::app::obter_timeout(modelo_nota::nfce), c.nfce);
        EXPECT_EQ(tovra::app::obter_timeout_nfce(), c.nfce);
        // This time-out stays at two minutes whatever the variable holds.
        EXPECT_EQ(tovra::app::obter_timeout(modelo_nota::nfe), 120000);
        EXPECT_EQ(tovra::app::obter_timeout_nfe(), 120000);
        // An unlisted model yields 0, whereas mode 7 above ends the process.
        EXPECT_EQ(tovra::app::obter_timeout(static_cast<modelo_nota>(2)), 0);
        EXPECT_EQ(tovra::app::obter_timeout(static_cast<modelo_nota>(-1)), 0);
    }
    // A change of the environment after start-up is not seen.
    ::setenv("TOVRA_TIMEOUT_RECEITA", "9s", 1);
    EXPECT_EQ(tovra::app::obter_timeout_nfce(), 250);
    ::unsetenv("TOVRA_TIMEOUT_RECEITA");
}

}  // namespace
