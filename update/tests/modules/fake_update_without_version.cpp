// The adapter tests' update library without the export UpdateGetUpdateVersion.
#define UPDATE_TEST_WITHOUT_VERSION
#include "update/tests/modules/fake_update.cpp"
