#pragma once

#include "station/RecordShipping.h"
#include "station/StationCheck.h"

// tavisto --check's line about the records: the station's name, whether the
// records reach the database and how many wait. A database that cannot be
// reached is a warning: the station tests on and keeps its records.
CheckLine RecordsCheck(const RecordsFacts &facts);
