// Reading the database parameter sets of "tovra.conf".
#include <tovra/util/configuration.h>

#include <gtest/gtest.h>

#include <QBuffer>

using TOVRA::Util::Configuration;
using TOVRA::Util::ConfigurationErrc;

namespace {

bool load(const char* text, Configuration& c, std::error_condition& cond) {
    QByteArray bytes(text);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return c.load(buffer, cond);
}

TEST(Configuration, BothSetsWithValuesReadWhole) {
    Configuration c;
    std::error_condition cond;
    ASSERT_TRUE(load("# comentário\n"
                     "[tovra]\n"
                     "host = 127.0.0.1\n"
                     "port=3307\r\n"
                     "user = tovra\n"
                     "password = a,b\"c;d#e='f' = g\n"
                     "name = tovra\n"
                     "desconhecida = ignorada\n"
                     "\n"
                     "[outro]\n"
                     "host = nao\n"
                     "; outro comentário\n"
                     "[xml]\n"
                     "host=db.local\n"
                     "user=x\n"
                     "password=y\n"
                     "name=tovra_xml\n",
                     c, cond));
    ASSERT_TRUE(c.tovraDatabase());
    const auto t = c.tovraDatabase().value();
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 3307u);
    EXPECT_EQ(t.user, "tovra");
    EXPECT_EQ(t.password, "a,b\"c;d#e='f' = g");
    EXPECT_EQ(t.name, "tovra");
    ASSERT_TRUE(c.xmlDatabase());
    EXPECT_EQ(c.xmlDatabase()->host, "db.local");
    EXPECT_EQ(c.xmlDatabase()->port, 3306u);  // absent: the default port
}

TEST(Configuration, AbsentGroupsAndEmptyValues) {
    Configuration c;
    std::error_condition cond;
    ASSERT_TRUE(load("[tovra]\nhost=\nport=0\n", c, cond));
    ASSERT_TRUE(c.tovraDatabase());
    EXPECT_TRUE(c.tovraDatabase()->host.isEmpty());
    EXPECT_TRUE(c.tovraDatabase()->user.isEmpty());
    EXPECT_EQ(c.tovraDatabase()->port, 0u);
    EXPECT_FALSE(c.xmlDatabase());

    ASSERT_TRUE(load("", c, cond));
    EXPECT_FALSE(c.tovraDatabase());
    EXPECT_FALSE(c.xmlDatabase());
}

TEST(Configuration, Failures) {
    const struct {
        const char* text;
        ConfigurationErrc errc;
        int line;
    } cases[] = {
        {"[tovra]\nisto não é uma chave\n", ConfigurationErrc::malformed_line, 2},
        {"[tovra\nhost=x\n", ConfigurationErrc::malformed_line, 1},
        {"[tovra]\n=valor\n", ConfigurationErrc::malformed_line, 2},
        {"[tovra]\nport=abc\n", ConfigurationErrc::invalid_port, 2},
        {"[tovra]\nport=70000\n", ConfigurationErrc::invalid_port, 2},
        {"[tovra]\nport=-1\n", ConfigurationErrc::invalid_port, 2},
        {"[xml]\nuser=a\nuser=b\n", ConfigurationErrc::duplicate_key, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Configuration c;
        std::error_condition cond;
        EXPECT_FALSE(load(k.text, c, cond));
        EXPECT_EQ(cond, k.errc);
        EXPECT_FALSE(cond.message().empty());
        EXPECT_EQ(c.errorLine(), k.line);
        EXPECT_FALSE(c.tovraDatabase());
        EXPECT_FALSE(c.xmlDatabase());
    }
}

TEST(Configuration, UnreadableDevice) {
    QBuffer closed;
    Configuration c;
    std::error_condition cond;
    EXPECT_FALSE(c.load(closed, cond));
    EXPECT_EQ(cond, ConfigurationErrc::read_failed);
}

}  // namespace
