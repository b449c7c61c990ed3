// The stand-in web-filter module without NetProtectionAllowList_Url_RemoveEntry.
#define WEBFILTER_WITHOUT_URL_REMOVE
#include "modules/webfilter/exports.inl"
