// The two run routines of the executable; each returns the exit code.
#pragma once

namespace tovra::app {

// The service daemon (any program name but "tovra-canc").
int dfe_service_main();
// The cancellation daemon (program name "tovra-canc").
int canc_service_main();

// Start-up steps both daemons share: launcher, proxy, environment values.
// Each failed step has logged its reason.
bool iniciar_dependencias();

}  // namespace tovra::app
