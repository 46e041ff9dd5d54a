// Compiles the configuration-control binding library's chief header against the installed
// headers and the package's usage requirements alone.
#include "ConfigurationControlWobImpl.h"
