// Where the daemon and tovra-canc keep their temporary files: the system
// temporary folder, and below it the installation's private folder (CA
// bundles, the backups under way). Every path of a temporary file is built
// from pasta_temporaria(), so that none is ever built on an empty folder.
//
// Every function may be called from any thread.
#pragma once

#include <QString>
#include <optional>

namespace tovra::app {

// The folder TMPDIR names (canonical), or /tmp when TMPDIR is unset or
// empty; /tmp too when the folder TMPDIR names is not there (missing,
// removed while running, not a folder), which is logged once per process as
// a warning naming TMPDIR. Looked at again on every call; never empty.
QString pasta_temporaria();

// The installation's own folder below pasta_temporaria(), named after the
// user and the configuration folder: "tovra-UID-" and the first 16
// hexadecimal digits of the SHA-256 of the configuration folder's path
// (canonical when it exists). Two installations of one user never share
// it; the service daemon and tovra-canc of one installation do.
QString nome_pasta_privada();

// That folder, created with mode 0700, or accepted when it is a real
// directory of this user that no one else can enter. Empty when neither holds.
std::optional<QString> pasta_privada();

// A folder of the private folder (the name is one path component), made and
// checked as the private folder is. Empty when it cannot be used.
std::optional<QString> subpasta_privada(const QString& nome);

// A folder that could not be made or used, and why ("não é um diretório",
// "pertence a outro usuário", or the system's text for errno).
struct FalhaPasta {
    QString caminho;
    QString motivo;
};
// subpasta_privada, telling on failure which folder and why.
std::optional<QString> subpasta_privada(const QString& nome, FalhaPasta& falha);

}  // namespace tovra::app
