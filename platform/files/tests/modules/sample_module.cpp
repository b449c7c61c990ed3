// A library for the module tests: one export of its own.

extern "C" __attribute__((visibility("default"))) int SampleAnswer() { return 42; }
