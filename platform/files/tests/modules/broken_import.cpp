// A library that imports a procedure nothing provides, so loading it must fail.

extern "C" int TarvexNoSuchProcedure();
extern "C" __attribute__((visibility("default"))) int CallsTheMissingProcedure() { return TarvexNoSuchProcedure(); }
