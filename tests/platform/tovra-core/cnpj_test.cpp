#include <gtest/gtest.h>

#include <string>

#include <tovra/core/cnpj.h>

namespace {

struct CnpjCase {
    const char* text;
    bool valid;
    const char* canonical;
};

TEST(Cnpj, TextForms) {
    const CnpjCase cases[] = {
        {"11222333000181", true, "11222333000181"},
        {"00000000000191", true, "00000000000191"},
        {"191", true, "00000000000191"},
        {"11222333000182", false, ""},
        {"00000000000000", false, ""},
        {"0", false, ""},
        {"", false, ""},
        {"112223330001811", false, ""},
        {"11.222.333/0001-81", false, ""},
        {" 191", false, ""},
    };
    for (const auto& c : cases) {
        tovra::core::cnpj cnpj;
        EXPECT_EQ(cnpj.set_cnpj(std::string_view(c.text)), c.valid) << c.text;
        EXPECT_EQ(cnpj.to_string(), c.canonical) << c.text;
    }
}

TEST(Cnpj, NumericFormsAndRefusalKeepsValue) {
    tovra::core::cnpj cnpj;
    EXPECT_TRUE(cnpj.set_cnpj(std::uint64_t{191}));
    EXPECT_FALSE(cnpj.set_cnpj(std::uint64_t{0}));
    EXPECT_FALSE(cnpj.set_cnpj(std::uint64_t{100000000000000ULL}));
    EXPECT_EQ(cnpj.to_number(), 191u);
    EXPECT_FALSE(cnpj.empty());
}

}  // namespace
