// Where the daemon finds its files, with and without the environment.
#include <tovra/util/util.h>

#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>

namespace {

using namespace TOVRA::Util;

class Locations : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TOVRA_CONFIG_DIR");
        ::unsetenv("TOVRA_DATA_DIR");
    }
    void TearDown() override { SetUp(); }
};

TEST_F(Locations, Defaults) {
    EXPECT_EQ(GetFilePath(ConfigLocation, "log.json"), "/etc/tovra/log.json");
    EXPECT_EQ(GetStandardDirectory(XmlLocation).path(), "/var/lib/tovra/xml");
    EXPECT_EQ(GetStandardDirectory(TrustedCaLocation).path(), "/etc/tovra/ca");
}

TEST_F(Locations, EnvironmentMovesThemAndIsMadeAbsolute) {
    ::setenv("TOVRA_CONFIG_DIR", "conf/tovra", 1);
    ::setenv("TOVRA_DATA_DIR", "/srv/dados", 1);
    MakeEnvironmentPathsAbsolute();
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(QString::fromLocal8Bit(std::getenv("TOVRA_CONFIG_DIR")), cwd + "/conf/tovra");
    EXPECT_EQ(GetFilePath(ConfigLocation, "proxy.conf"), cwd + "/conf/tovra/proxy.conf");
    EXPECT_EQ(GetStandardDirectory(TrustedCaLocation).path(), cwd + "/conf/tovra/ca");
    EXPECT_EQ(GetStandardDirectory(XmlLocation).path(), "/srv/dados/xml");

    // An empty variable is the same as none.
    ::setenv("TOVRA_CONFIG_DIR", "", 1);
    MakeEnvironmentPathsAbsolute();
    EXPECT_EQ(GetFilePath(ConfigLocation, "log.json"), "/etc/tovra/log.json");
}

}  // namespace
