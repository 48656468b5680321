#include "passthru_fixture.h"
TEST_F(PassThruTest, Placeholder) {}
