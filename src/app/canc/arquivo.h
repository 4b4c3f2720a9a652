// Reading and writing "canc_timer.json" as a whole.
#pragma once

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>

namespace tovra::app::canc {

// Reads the whole of "canc_timer.json" into out; a missing file reads as
// empty. False with the stack replaced by code 6 (open) or 7 (read).
bool ler_arquivo(lumo::core::v0::byte_array& out, lumo::core::v0::result::stack& stack);

// Writes the bytes to a temporary name beside "canc_timer.json", syncs them
// and renames the file into place: a reader finds the old file or the new
// one, never a part. False with the stack replaced by code 6 (the temporary
// file cannot be created) or 8 (write, sync or rename failed); the file is
// then as it was.
bool escrever_arquivo(const lumo::core::v0::byte_array& bytes, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::canc
