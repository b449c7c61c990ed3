// The stand-in quarantine module "quarantine.dll": all 16 exports.
#include "modules/quarantine/exports.inl"
