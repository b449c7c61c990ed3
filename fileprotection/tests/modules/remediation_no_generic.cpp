// The stand-in remediation module without RemediationRemediateGenericV4.
#define REMEDIATION_WITHOUT_GENERIC
#include "modules/remediation/remediation.cpp"
