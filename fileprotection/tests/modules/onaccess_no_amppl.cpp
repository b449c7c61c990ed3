// The stand-in real-time module without RtpIsAmPplSupportedV3 (and so without the early-launch install).
#define ONACCESS_WITHOUT_AMPPL
#include "modules/onaccess/exports.inl"
