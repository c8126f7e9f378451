// The session layer's service. So far: its configuration.
#include "hal_p2.h"

// Read and written in place by the service's commands, write and the
// transmit thread; the frame codec reaches it through the interface record.
[[maybe_unused]] static hal_p2_config_t _hal_p2_config = HAL_P2_CONFIG_DEFAULTS;
