// The stand-in real-time protection module "onaccess.dll": all 73 exports.
#include "modules/onaccess/exports.inl"
