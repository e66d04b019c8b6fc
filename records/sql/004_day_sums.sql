-- The views' numbers summed per day as records come and go, so that a
-- report over millions of records reads a few thousand rows instead of
-- every record. Triggers on test_record keep the sums and reader_first in
-- step with whatever writes it (ship, psql, a purge of old records), in the
-- writer's own statement and transaction. kind is '' for none (ship never
-- stores an empty kind: it is null).
CREATE TABLE yield_day (
    day date NOT NULL,
    station text NOT NULL,
    kind text NOT NULL,
    records bigint NOT NULL,
    tested bigint NOT NULL,
    passed bigint NOT NULL,
    PRIMARY KEY (day, station, kind)
);

CREATE TABLE step_failures_day (
    day date NOT NULL,
    station text NOT NULL,
    kind text NOT NULL,
    step text NOT NULL,
    failed bigint NOT NULL,
    PRIMARY KEY (day, station, kind, step)
);

-- $1 the rows (added or removed), $2 +1 or -1. Keys are taken in their
-- order, so that writers running at once wait for each other rather than
-- deadlock.
CREATE FUNCTION record_sums_sql(rows text, sign int) RETURNS text LANGUAGE sql IMMUTABLE AS $fn$
SELECT format($q$
INSERT INTO yield_day AS y (day, station, kind, records, tested, passed)
SELECT (started AT TIME ZONE 'UTC')::date, station, coalesce(kind, ''),
       %2$s * count(*), %2$s * count(passed), %2$s * count(*) FILTER (WHERE passed)
FROM %1$I GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
ON CONFLICT (day, station, kind) DO UPDATE SET records = y.records + excluded.records,
    tested = y.tested + excluded.tested, passed = y.passed + excluded.passed;
INSERT INTO step_failures_day AS f (day, station, kind, step, failed)
SELECT (r.started AT TIME ZONE 'UTC')::date, r.station, coalesce(r.kind, ''),
       s.step->>'name', %2$s * count(*)
FROM %1$I r
CROSS JOIN LATERAL jsonb_array_elements(
    CASE jsonb_typeof(r.doc->'steps') WHEN 'array' THEN r.doc->'steps' ELSE '[]' END) AS s(step)
WHERE r.passed = false AND s.step->>'outcome' = 'FAIL' AND s.step->>'name' <> 'Summary'
GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
ON CONFLICT (day, station, kind, step) DO UPDATE SET failed = f.failed + excluded.failed
$q$, rows, sign)
$fn$;

-- With the search path of the migration, whatever the writer's: the sums
-- land beside the records.
CREATE FUNCTION test_record_changed() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $fn$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE yield_day, step_failures_day, reader_first;
        RETURN NULL;
    END IF;
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        EXECUTE record_sums_sql('removed', -1);
        -- A reader whose first test went is known again by the tests left.
        WITH gone AS (
            DELETE FROM reader_first f USING removed r WHERE f.id = r.id
            RETURNING f.kind, f.reader)
        INSERT INTO reader_first (kind, reader, id, started, station, passed)
        SELECT DISTINCT ON (coalesce(t.kind, ''), coalesce(t.psn, t.id::text))
               coalesce(t.kind, ''), coalesce(t.psn, t.id::text), t.id, t.started, t.station,
               t.passed
        FROM test_record t
        JOIN gone g ON g.kind = coalesce(t.kind, '') AND g.reader = coalesce(t.psn, t.id::text)
        WHERE t.passed IS NOT NULL
        ORDER BY coalesce(t.kind, ''), coalesce(t.psn, t.id::text), t.started, t.id;
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        EXECUTE record_sums_sql('added', 1);
        INSERT INTO reader_first AS f (kind, reader, id, started, station, passed)
        SELECT DISTINCT ON (coalesce(kind, ''), coalesce(psn, id::text))
               coalesce(kind, ''), coalesce(psn, id::text), id, started, station, passed
        FROM added WHERE passed IS NOT NULL
        ORDER BY coalesce(kind, ''), coalesce(psn, id::text), started, id
        ON CONFLICT (kind, reader) DO UPDATE SET id = excluded.id, started = excluded.started,
            station = excluded.station, passed = excluded.passed
        WHERE (excluded.started, excluded.id) < (f.started, f.id);
    END IF;
    RETURN NULL;
END
$fn$;

CREATE TRIGGER test_record_added AFTER INSERT ON test_record
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed();
CREATE TRIGGER test_record_removed AFTER DELETE ON test_record
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed();
CREATE TRIGGER test_record_updated AFTER UPDATE ON test_record
    REFERENCING OLD TABLE AS removed NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed();
CREATE TRIGGER test_record_truncated AFTER TRUNCATE ON test_record
    FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed();

-- The records already there.
DO $$ BEGIN EXECUTE record_sums_sql('test_record', 1); END $$;

CREATE OR REPLACE VIEW yield_daily AS
SELECT day, station, nullif(kind, '') AS kind, tested, passed
FROM yield_day WHERE records > 0;

CREATE OR REPLACE VIEW failures_by_step AS
SELECT day, station, nullif(kind, '') AS kind, step, failed
FROM step_failures_day WHERE failed > 0;
