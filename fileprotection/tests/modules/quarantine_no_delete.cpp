// The stand-in quarantine module without QuarantineDelete.
#define QUARANTINE_WITHOUT_DELETE
#include "modules/quarantine/exports.inl"
