// The stand-in behaviour-protection module "wardel.dll": all 27 exports.
#include "modules/wardel/exports.inl"
