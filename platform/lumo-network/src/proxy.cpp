#include <lumo/network/v0/proxy.h>
