// A library in the place of the engine core that lacks the core's creation export.

extern "C" __attribute__((visibility("default"))) void* QIRMCreateCoreInput() { return nullptr; }
