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
// Failures leave no archive behind and are reported in the condition; so
// is a packing given up at the caller's request (definirParada).
#pragma once

#include <QString>
#include <functional>
#include <system_error>

namespace TOVRA::ZAZuv {

// Failures of packing ("tovra-zazuv").
enum class Errc {
    nao_inicializado = 1,    // compactarParaArquivo before inicializar
    tipo_invalido = 2,       // a compact type this library does not know
    diretorio_invalido = 3,  // the source is not a readable directory
    falha_arquivo = 4,       // the archive could not be created or written
    falha_leitura = 5,       // a source file could not be read
    interrompido = 6,        // given up: the stop predicate answered true
};
const std::error_category& zazuv_category() noexcept;
std::error_condition make_error_condition(Errc e) noexcept;

class ZAZuv {
public:
    enum TipoCompactacao : int { Zip = 0, TarGz = 1 };

    // Chooses the archive format; false for an unknown type.
    bool inicializar(int tipo);
    // A predicate asked before each file and after each block of 64 KiB
    // read from it, and before the archive is synced: once it
    // answers true the packing is given up (Errc::interrompido), so that a
    // caller waits no longer than one block for it. Called on the packing
    // thread; empty (the default): never given up.
    void definirParada(std::function<bool()> parar) { parar_ = std::move(parar); }
    // Packs the directory into the archive file. On failure erro holds the
    // reason (errno values in the generic category where the system gave
    // one, as a write of the archive that found the disk full: ENOSPC).
    void compactarParaArquivo(const QString& arquivo, const QString& diretorio, std::error_condition& erro);

private:
    int tipo_ = -1;
    std::function<bool()> parar_;
};

}  // namespace TOVRA::ZAZuv

template <>
struct std::is_error_condition_enum<TOVRA::ZAZuv::Errc> : std::true_type {};
