#pragma once

#include <string>

// Getting the station's records to its database without anyone waiting:
// after each record, a detached "tavisto-records ship" of the records file
// when station.conf names a database. The ship runs in a session of its own,
// its output goes nowhere, and the test never learns how it went: the file
// stays the record of truth, and a ship that failed is made good by the next
// one (each ship sends everything not yet in the database).

// The program: $TAVISTO_RECORDS_PROGRAM, else tavisto-records beside this
// program, else the one on PATH.
std::string RecordsProgram();

// Starts the ship and returns at once; nothing when no database is set.
void ShipRecordsInBackground(const char *recordsFile);

// What tavisto --check reports of the records.
struct RecordsFacts {
    std::string station;      // the name the records carry
    bool named = false;       // from station.conf (else the host name)
    std::string problem;      // the first problem of station.conf
    bool databaseSet = false; // station.conf names a database
    bool asked = false;       // tavisto-records status ran and answered
    int exitStatus = -1;
    long long waiting = -1; // lines of the file not yet in the database
    std::string error;      // why the database was not reached
};

// Asks "tavisto-records status" (at most some seconds) about the file.
RecordsFacts GatherRecordsFacts(const char *recordsFile);
