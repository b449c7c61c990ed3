// The stand-in web-filter module without NetProtectionCreate.
#define WEBFILTER_WITHOUT_CREATE
#include "modules/webfilter/exports.inl"
