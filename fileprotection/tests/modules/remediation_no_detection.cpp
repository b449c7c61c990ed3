// The stand-in remediation module without RemediationRemediateDetectionV9.
#define REMEDIATION_WITHOUT_DETECTION
#include "modules/remediation/remediation.cpp"
