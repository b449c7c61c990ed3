// The stand-in real-time module with the misspelt RtpUnrotectPathFromModificationV3 only.
#define ONACCESS_UNROTECT_ONLY
#include "modules/onaccess/exports.inl"
