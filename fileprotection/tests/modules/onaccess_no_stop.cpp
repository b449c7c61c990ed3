// The stand-in real-time module without RtpStopV3.
#define ONACCESS_WITHOUT_STOP
#include "modules/onaccess/exports.inl"
