#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumo/core/v0/fatal.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>

namespace {

class test_category final : public lumo::core::v0::result::category {
public:
    static const test_category& instance() {
        static const test_category c;
        return c;
    }
    const char* name() const noexcept override { return "test"; }
    const char* message(int code) const noexcept override {
        if (code == 1) return "one";
        if (code == 2) return "two";
        show_invalid_value_message_and_exit(code);
    }
};

TEST(ResultStack, NewestItemComesFirst) {
    lumo::core::v0::result::stack stack;
    EXPECT_TRUE(stack.has_succedded());
    stack.push_item(test_category::instance(), 1).set_argument("a", "1");
    auto& second = stack.push_item(test_category::instance(), 2);
    stack.push_item(test_category::instance(), 1);
    second.set_argument("b", "2");  // references stay valid after later pushes
    ASSERT_TRUE(stack.has_failed());
    std::vector<int> codes;
    for (const auto& item : stack) codes.push_back(item.get_value());
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(std::next(stack.begin())->get_argument_value("b"), std::string("2"));
    EXPECT_EQ(stack.get_value(), 1);
    EXPECT_STREQ(stack.get_message(), "one");
    EXPECT_TRUE(stack.get_category() == test_category::instance());
}

TEST(ResultStack, ArgumentsKeepOrderAndReplaceByName) {
    lumo::core::v0::result::stack stack;
    auto& item = stack.push_item(test_category::instance(), 1);
    item.set_argument("x", "1").set_argument("y", "2").set_argument("x", "3");
    ASSERT_EQ(item.get_argument_range().size(), 2u);
    EXPECT_STREQ(item.get_argument_range()[0].get_name(), "x");
    EXPECT_STREQ(item.get_argument_range()[0].get_value(), "3");
    EXPECT_EQ(item.get_argument_value("missing"), nullptr);
}

TEST(ResultStackDeathTest, UndefinedCodeEndsTheProcess) {
    lumo::core::v0::result::stack stack;
    stack.push_item(test_category::instance(), 7);
    EXPECT_EXIT(stack.get_message(), ::testing::ExitedWithCode(1), "BUG FOUND!");
}

TEST(OptionalDeathTest, EmptyReadsEndWithTheirMessages) {
    lumo::core::v0::optional<int> empty;
    const auto& const_empty = empty;
    EXPECT_EXIT(const_empty.value(), ::testing::ExitedWithCode(1),
                "Verifique se há valor no optional antes de chamar o método 'const T &value\\(\\)'");
    EXPECT_EXIT(empty.value(), ::testing::ExitedWithCode(1),
                "Verifique se há valor no optional antes de chamar o método 'T &value\\(\\)'");
    lumo::core::v0::optional<int> full(3);
    EXPECT_EXIT(full.emplace_construct(4), ::testing::ExitedWithCode(1),
                "O método emplace_construct da classe optional não pode ser chamada");
}

TEST(OptionalDeathTest, MovedOutReadOfAnEmptyOptional) {
    EXPECT_EXIT(lumo::core::v0::optional<std::string>().value(), ::testing::ExitedWithCode(1),
                "Verifique se há valor no optional antes de chamar o método 'T &&value\\(\\)'");
}

// The stand-in for Q_UNREACHABLE() ends the process in every build type,
// naming where it was reached.
TEST(UnreachableDeathTest, EndsTheProcessNamingTheSource) {
    EXPECT_EXIT(LUMO_UNREACHABLE(), ::testing::ExitedWithCode(1), "BUG FOUND! .*result_test\\.cpp:[0-9]+");
}

TEST(Optional, HoldsAndCompares) {
    lumo::core::v0::optional<std::string> a;
    EXPECT_FALSE(a.has_value());
    a.emplace_construct("x");
    EXPECT_EQ(a.value(), "x");
    EXPECT_EQ(a, lumo::core::v0::optional<std::string>("x"));
    EXPECT_EQ(a.value_or("d"), "x");
    a = lumo::core::v0::nullopt;
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(lumo::core::v0::optional<std::string>().value_or("d"), "d");
}

}  // namespace
