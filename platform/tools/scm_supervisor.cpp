// The supervisor of one started service; see platform/services/service_supervisor.h.

#include "platform/services/service_supervisor.h"

int main(int argc, char** argv) { return Platform::RunServiceSupervisor(argc, argv); }
