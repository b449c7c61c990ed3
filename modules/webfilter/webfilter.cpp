// The stand-in web-filter module "webfilter.dll": all 39 exports.
#include "modules/webfilter/exports.inl"
