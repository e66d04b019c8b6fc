#include "tests/records/RecordsFixture.h"
