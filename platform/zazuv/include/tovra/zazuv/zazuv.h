// The compressor that packs a directory into one archive file.
//
//   TOVRA::ZAZuv::ZAZuv z;
//   z.inicializar(0);                      // 0: zip (deflate), 1: tar.gz
//   std::error_condition e;
//   z.compactarParaArquivo("/backup/x.zip", "/tmp/dump", e);
//
// The archive holds every regular file below the directory, named by its
// path relative to it; directories themselves and other kinds of file
// (links, devices) are left out. The archive file is created with mode 0600
// (it holds database dumps); an existing file of that name is replaced.
// Failures leave no archive behind and are reported in the condition.
#pragma once

#include <QString>
#include <system_error>

namespace TOVRA::ZAZuv {

// Failures of packing ("tovra-zazuv").
enum class Errc {
    nao_inicializado = 1,     // compactarParaArquivo before inicializar
    tipo_invalido = 2,        // a compact type this library does not know
    diretorio_invalido = 3,   // the source is not a readable directory
    falha_arquivo = 4,        // the archive could not be created or written
    falha_leitura = 5,        // a source file could not be read
};
const std::error_category& zazuv_category() noexcept;
std::error_condition make_error_condition(Errc e) noexcept;

class ZAZuv {
public:
    enum TipoCompactacao : int { Zip = 0, TarGz = 1 };

    // Chooses the archive format; false for an unknown type.
    bool inicializar(int tipo);
    // Packs the directory into the archive file. On failure erro holds the
    // reason (errno values in the generic category where the system gave one).
    void compactarParaArquivo(const QString& arquivo, const QString& diretorio, std::error_condition& erro);

private:
    int tipo_ = -1;
};

}  // namespace TOVRA::ZAZuv

template <>
struct std::is_error_condition_enum<TOVRA::ZAZuv::Errc> : std::true_type {};
