// Shared set-up of the entity tests: a database pair per binary (see
// support/database.h) and a stored group and company to hang rows on.
#pragma once

#include "app/entidade/empresa.h"
#include "app/entidade/grupo.h"
#include "support/database.h"

namespace tovra::test {

// A valid CNPJ built from a 12-digit base (check digits computed).
tovra::core::cnpj cnpj_de(std::uint64_t base12);

class EntidadeTest : public DatabaseTest {
protected:
    // Stores a group and a company (SP, homologação, mode 0) and returns it.
    TOVRA::App::Entidade::Empresa nova_empresa(std::uint64_t base12 = 112223330001ull, std::uint32_t codigo_grupo = 7);
};

}  // namespace tovra::test
