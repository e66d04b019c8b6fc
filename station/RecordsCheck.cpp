/*
 * Turns the gathered records facts into one check line. It tests in order for a station.conf
 * problem, a missing database, an unreachable database and lines still waiting; the first case
 * that applies decides the level and the fix.
 */
#include "station/RecordsCheck.h"

CheckLine RecordsCheck(const RecordsFacts &facts) {
    CheckLine line;
    line.subject = "records";
    line.found = "station " + facts.station +
                 (facts.named ? " (station.conf)" : " (the host name; no name in station.conf)");
    // A configuration problem is reported before anything about the database, even when a database
    // is set.
    if (!facts.problem.empty()) {
        line.level = CheckLevel::Warn;
        line.found += "; " + facts.problem;
        line.fix = "write station.conf's lines as \"name = NAME\" or \"database = CONNINFO\"";
        return line;
    }
    if (!facts.databaseSet) {
        line.found += "; records stay in tavisto-records.jsonl (no database in station.conf)";
        return line;
    }
    // waiting stays -1 when status exited non-zero or printed no line for the file, so a run that
    // was asked can still land here.
    if (!facts.asked || facts.waiting < 0) {
        line.level = CheckLevel::Warn;
        line.found += "; the records do not reach the database: " + facts.error;
        line.fix = "check \"database =\" in station.conf and the database server; the records "
                   "wait in tavisto-records.jsonl and are sent after the next test";
        return line;
    }
    line.found += "; records reach the database, " + std::to_string(facts.waiting) + " waiting";
    // Zero waiting leaves the CheckLine's default level and no fix; 3 waiting gives a warning.
    if (facts.waiting > 0) {
        line.level = CheckLevel::Warn;
        line.fix = "run tavisto-records ship to send them now (the next test also sends them)";
    }
    return line;
}
