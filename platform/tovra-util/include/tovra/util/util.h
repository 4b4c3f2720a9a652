// File locations of the daemon. Every location can be moved by the
// environment, which is how tests and scripts/run use private folders.
#pragma once

#include <QDir>
#include <QString>

namespace TOVRA::Util {

enum StandardLocation : int {
    // $TOVRA_CONFIG_DIR when set, else /etc/tovra. Must be writable by the daemon.
    ConfigLocation = 1,
    // $TOVRA_DATA_DIR when set, else /var/lib/tovra.
    DataLocation = 2,
    // $TOVRA_DATA_DIR/log (default /var/lib/tovra/log).
    LogLocation = 3,
    // $TOVRA_DATA_DIR/xml (default /var/lib/tovra/xml): XML files written by the services.
    XmlLocation = 4,
    // The "ca" folder of the configuration location: trusted CA files (*.pem).
    TrustedCaLocation = 5,
};

// Resolves relative TOVRA_CONFIG_DIR, TOVRA_DATA_DIR and TMPDIR against the
// current directory and stores them back in the environment; call once at
// start, before any detach changes the working directory.
void MakeEnvironmentPathsAbsolute();

// The directory of a location (it may not exist yet).
QDir GetStandardDirectory(int location);

// The path of a file name at a location.
QString GetFilePath(int location, const QString& name);

}  // namespace TOVRA::Util
