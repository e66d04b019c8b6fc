#pragma once

// tavisto-records: ship, report, status; returns the exit status.
int RecordsMain(int argc, char **argv);
