-- Each reader's first test with a verdict, kept up to date by every ship in
-- the transaction of its batch, so that first-pass yield needs no sort of
-- all records. A reader is its kind ('' for none) and its PSN, else the
-- record's own id.
CREATE TABLE reader_first (
    kind text NOT NULL,
    reader text NOT NULL,
    id uuid NOT NULL,
    started timestamptz NOT NULL,
    station text NOT NULL,
    passed boolean NOT NULL,
    PRIMARY KEY (kind, reader)
);

INSERT INTO reader_first (kind, reader, id, started, station, passed)
SELECT DISTINCT ON (coalesce(kind, ''), coalesce(psn, id::text))
       coalesce(kind, ''), coalesce(psn, id::text), id, started, station, passed
FROM test_record
WHERE passed IS NOT NULL
ORDER BY coalesce(kind, ''), coalesce(psn, id::text), started, id;

CREATE OR REPLACE VIEW first_pass_daily AS
SELECT (started AT TIME ZONE 'UTC')::date AS day, station, nullif(kind, '') AS kind,
       count(*) AS readers,
       count(*) FILTER (WHERE passed) AS passed_first
FROM reader_first
GROUP BY 1, 2, 3;
