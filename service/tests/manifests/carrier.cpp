// A module that only carries a manifest, for the confirmation application checks.
extern "C" __attribute__((visibility("default"))) int YocManifestCarrier() { return 0; }
