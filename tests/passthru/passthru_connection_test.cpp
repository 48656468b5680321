#include "passthru_fixture.h"
