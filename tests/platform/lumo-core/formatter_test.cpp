#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <string>

#include <lumo/core/v0/text_formatter.h>

using lumo::core::v0::format_text;

namespace {

// A value whose converter answers what the test asks: the text, or an
// invalid parameter (2) or value (3).
struct probe {
    int answer;
    std::string text;
};

}  // namespace

template <>
struct lumo::core::v0::chars_converter<probe> {
    static int make_chars(char* buffer, std::size_t& size, const probe& value) {
        if (value.answer != 0) return value.answer;
        if (value.text.size() > size) {
            size = value.text.size();
            return 1;
        }
        value.text.copy(buffer, value.text.size());
        size = value.text.size();
        return 0;
    }
};

namespace {

struct IntCase {
    const char* format;
    std::uint32_t value;
    const char* expected;
};

class UnsignedEscape : public ::testing::TestWithParam<IntCase> {};

TEST_P(UnsignedEscape, FillsDigitsOrMarker) {
    const auto& c = GetParam();
    EXPECT_EQ(format_text(c.format, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, UnsignedEscape,
    ::testing::Values(IntCase{"{0}", 255u, "255"}, IntCase{"{0:16|4}", 255u, "00FF"},
                      IntCase{"{0:2}", 255u, "11111111"}, IntCase{"{0:36}", 35u, "Z"},
                      IntCase{"{0: 16 | 4 }", 255u, "00FF"}, IntCase{"{0:|6}", 42u, "000042"},
                      IntCase{"{0:16|4|9|ignored}", 255u, "00FF"}, IntCase{"{0:1}", 255u, "<0: Invalid param>"},
                      IntCase{"{0:37}", 255u, "<0: Invalid param>"}, IntCase{"{0:-}", 5u, "<0: Invalid param>"},
                      IntCase{"{0:1a}", 255u, "<0: Parameter parser error>"},
                      IntCase{"{0:10|x}", 255u, "<0: Parameter parser error>"},
                      IntCase{"{0:10|0|2}", 255u, "<0: Invalid value>"}, IntCase{"{0:10|0|3}", 255u, "255"},
                      IntCase{"{0:10|0|0}", 0u, "0"},
                      IntCase{"{0:12345678901234567}", 1u, "<0: Parameter parser error>"},
                      IntCase{"x{0}y{0}z", 7u, "x7y7z"}, IntCase{"{0:16}", 48879u, "BEEF"},
                      // A lone "-" is 0; blank fields keep their defaults.
                      IntCase{"{0:10|-}", 255u, "255"}, IntCase{"{0: | | }", 255u, "255"},
                      // Widths up to the type's longest text; beyond it, or negative, the value marker.
                      IntCase{"{0:2|32}", 1u, "00000000000000000000000000000001"},
                      IntCase{"{0:10|33}", 1u, "<0: Invalid value>"}, IntCase{"{0:10|-1}", 1u, "<0: Invalid value>"},
                      IntCase{"{0:10|0|-1}", 1u, "<0: Invalid value>"},
                      IntCase{"{0:2|0|8}", 255u, "11111111"}, IntCase{"{0:2|0|7}", 255u, "<0: Invalid value>"},
                      IntCase{"{0:10|123456789012345678901234567890123}", 1u, "<0: Parameter parser error>"}));

TEST(Formatter, MarkersNameTheirEscape) {
    EXPECT_EQ(format_text("{0} {1:99} {1:1x}", std::string("a"), 5u),
              "a <1: Invalid param> <1: Parameter parser error>");
    EXPECT_EQ(format_text("{0:2|17}", std::uint16_t{1}), "<0: Invalid value>");
    EXPECT_EQ(format_text("{0:2|16}", std::uint16_t{1}), "0000000000000001");
}

TEST(Formatter, SignedValuesKeepTheirSign) {
    EXPECT_EQ(format_text("{0}", std::int32_t{-2147483647 - 1}), "-2147483648");
    EXPECT_EQ(format_text("{0}", std::int64_t{INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(format_text("{0:10|4}", std::int32_t{-42}), "-0042");
    EXPECT_EQ(format_text("{0:10|0|3}", std::int32_t{-100}), "<0: Invalid value>");
    EXPECT_EQ(format_text("{0}", std::uint64_t{UINT64_MAX}), "18446744073709551615");
    EXPECT_EQ(format_text("{0:2}", std::uint64_t{UINT64_MAX}), std::string(64, '1'));
    EXPECT_EQ(format_text("{0:2}", std::uint16_t{65535}), std::string(16, '1'));
}

TEST(Formatter, TextValuesIgnoreParameters) {
    EXPECT_EQ(format_text("Handshake error({0}): {1}", std::int32_t{-1}, std::string("x")), "Handshake error(-1): x");
    EXPECT_EQ(format_text("[{0:16|4}]", std::string("abc")), "[abc]");
    EXPECT_EQ(format_text("[{0:zz}]", "cstr"), "[cstr]");
    EXPECT_EQ(format_text("[{0:1}]", QString::fromUtf8("ação")), "[ação]");
    const QString longText(100, QChar('x'));  // longer than the first scratch buffer
    EXPECT_EQ(format_text("{0}", longText), std::string(100, 'x'));
}

TEST(Formatter, ConverterAnswers) {
    EXPECT_EQ(format_text("[{0}]", probe{0, "abc"}), "[abc]");
    EXPECT_EQ(format_text("[{0}]", probe{0, std::string(200, 'k')}), "[" + std::string(200, 'k') + "]");
    EXPECT_EQ(format_text("[{0}]", probe{0, ""}), "[]");
    EXPECT_EQ(format_text("{1} [{0}]", probe{2, ""}, 1u), "1 [<0: Invalid param>]");
    EXPECT_EQ(format_text("[{0}] {0}", probe{3, ""}), "[<0: Invalid value>] <0: Invalid value>");
}

TEST(Formatter, ValuesAreNeverFilledAgain) {
    EXPECT_EQ(format_text("{0} {1}", std::string("{1}"), std::string("b")), "{1} b");
    EXPECT_EQ(format_text("{0}", std::string("{0}")), "{0}");
}

TEST(Formatter, MissingAndExtraValues) {
    EXPECT_EQ(format_text("only {0}", std::string("a"), std::string("b")), "only a");
    EXPECT_EQ(format_text("{0} and {1}", std::string("a")), "a and {1}");
    EXPECT_EQ(format_text("no escapes {x} {} {", std::string("a")), "no escapes {x} {} {");
}

TEST(Formatter, IndexAboveLimitLeavesTextUnchanged) {
    auto f = lumo::core::v0::text_formatter::parser("{10000}");
    f.replace_arg_escape(10000, std::string("v"));
    EXPECT_EQ(f.make_string(), "{10000}");
    auto g = lumo::core::v0::text_formatter::parser("{9999}");
    g.replace_arg_escape(9999, std::string("v"));
    EXPECT_EQ(g.make_string(), "v");
}

}  // namespace
