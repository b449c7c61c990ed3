// The stand-in real-time module with RtpIsAmPplSupportedV3 but without RtpInstallSpecificElamDriverV3.
#define ONACCESS_WITHOUT_ELAM_INSTALL
#include "modules/onaccess/exports.inl"
