-- Every test of every station once: the record's UUID is the key.
CREATE TABLE test_record (
    id uuid PRIMARY KEY,
    station text NOT NULL,
    kind text,
    started timestamptz NOT NULL,
    passed boolean,               -- null: nothing was tested
    psn text,                     -- psnHex: with kind, which reader it was
    doc jsonb NOT NULL,           -- the record as the station wrote it
    shipped timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX test_record_started ON test_record (started);
CREATE INDEX test_record_station_started ON test_record (station, started);

-- How far each file has been shipped, written in the transaction of the
-- batch it ends: a ship killed at any moment leaves the two in step.
CREATE TABLE shipped_file (
    source text PRIMARY KEY,      -- shipping host and the file's absolute path
    device bigint NOT NULL,
    inode bigint NOT NULL,
    position bigint NOT NULL,     -- bytes shipped, up to the end of a line
    line bigint NOT NULL,         -- lines shipped
    last_line_start bigint NOT NULL,
    last_line_sha1 text NOT NULL, -- of the bytes from last_line_start to position
    updated timestamptz NOT NULL DEFAULT now()
);
