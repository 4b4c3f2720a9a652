/*
 * Finds the program's standard folders from two environment variables with built-in fallbacks, and
 * builds file paths inside them. The variables are read again at each lookup, so nothing is cached
 * here and a changed environment shows in the next call. MakeEnvironmentPathsAbsolute rewrites
 * relative values in the environment itself, so it has to run while the current directory is still
 * the one those values refer to.
 */
#include <tovra/util/util.h>

#include <QFileInfo>
#include <cstdlib>

namespace TOVRA::Util {

namespace {

QString env_dir(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset and gives the fallback.
    if (value && *value) return QString::fromLocal8Bit(value);
    return QString::fromLatin1(fallback);
}

QString config_dir() { return env_dir("TOVRA_CONFIG_DIR", "/etc/tovra"); }
QString data_dir() { return env_dir("TOVRA_DATA_DIR", "/var/lib/tovra"); }

void make_absolute(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return;
    QFileInfo info(QString::fromLocal8Bit(value));
    if (info.isAbsolute()) return;
    ::setenv(name, info.absoluteFilePath().toLocal8Bit().constData(), 1);
}

}  // namespace

void MakeEnvironmentPathsAbsolute() {
    make_absolute("TOVRA_CONFIG_DIR");
    make_absolute("TOVRA_DATA_DIR");
    // A relative TMPDIR names a folder of the one the program was started in,
    // detached or not: after the detach it would be read against "/".
    make_absolute("TMPDIR");
}

QDir GetStandardDirectory(int location) {
    switch (location) {
        case ConfigLocation: return QDir(config_dir());
        case DataLocation: return QDir(data_dir());
        case LogLocation: return QDir(data_dir() + "/log");
        case XmlLocation: return QDir(data_dir() + "/xml");
        case TrustedCaLocation: return QDir(config_dir() + "/ca");
    }
    // A location that matches no case gets the configuration folder.
    return QDir(config_dir());
}

QString GetFilePath(int location, const QString& name) { return GetStandardDirectory(location).filePath(name); }

}  // namespace TOVRA::Util
