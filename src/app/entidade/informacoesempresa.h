// The company-information record of the Brisel company list and of the
// company-information change request. One type, defined with the protocol's
// records so that what the repositories fill is what goes on the wire.
#pragma once

#include <tovra/network/brisel/data.h>
