// A plug-in module with the uninitialise export of the AMSI engine plug-in. The
// instance it is handed is a counter of the test, raised once per call.

extern "C" __attribute__((visibility("default"))) void vqamsitvx_uninitialize(void* context) {
  ++*static_cast<int*>(context);
}
