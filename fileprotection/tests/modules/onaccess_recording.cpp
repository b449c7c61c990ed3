// The stand-in real-time module whose file exports journal every argument,
// addresses included, so a test sees exactly what reached the module.
#define ONACCESS_RECORDING_FILES
#include "modules/onaccess/exports.inl"
