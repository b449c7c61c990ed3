// The stand-in behaviour-protection module without WardelProtectionFree.
#define WARDEL_WITHOUT_FREE
#include "modules/wardel/exports.inl"
