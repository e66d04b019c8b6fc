#pragma once

#include <span>

// The schema's migrations, from the numbered files of records/sql/ (built in
// at compile time): migration N takes the schema from version N-1 to N and
// is applied in one transaction together with its row in records_schema.
struct Migration {
    int version;
    const char *name; // the file's name
    const char *sql;
};

std::span<const Migration> Migrations();
