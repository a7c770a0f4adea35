#include "devices/glpipe/pgaipc_device.h"

#include "core/dev_log.h"

int __cdecl PgaIpcConstruct(PPDMDEVINS, int, PCFGMNODE) {
    DevLog("%s: device not available in this build", "orvpgaipc");
    return VERR_GENERAL_FAILURE;
}

int __cdecl PgaIpcDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
