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

-- One function for every change, its sign the trigger's argument: the rows
-- a statement added (+1) or removed (-1) are the transition table
-- "changed" (an update is both: its old rows, then its new ones). Keys are
-- taken in their order, so that writers running at once wait for each
-- other rather than deadlock. It runs with the search path of the
-- migration, whatever the writer's: the sums land beside the records.
CREATE FUNCTION test_record_changed() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $fn$
DECLARE
    sign constant int := TG_ARGV[0]::int;
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE yield_day, step_failures_day, reader_first;
        RETURN NULL;
    END IF;
    INSERT INTO yield_day AS y (day, station, kind, records, tested, passed)
    SELECT (started AT TIME ZONE 'UTC')::date, station, coalesce(kind, ''),
           sign * count(*), sign * count(passed), sign * count(*) FILTER (WHERE passed)
    FROM changed GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (day, station, kind) DO UPDATE SET records = y.records + excluded.records,
        tested = y.tested + excluded.tested, passed = y.passed + excluded.passed;
    INSERT INTO step_failures_day AS f (day, station, kind, step, failed)
    SELECT (r.started AT TIME ZONE 'UTC')::date, r.station, coalesce(r.kind, ''),
           s.step->>'name', sign * count(*)
    FROM changed r
    CROSS JOIN LATERAL jsonb_array_elements(
        CASE jsonb_typeof(r.doc->'steps') WHEN 'array' THEN r.doc->'steps' ELSE '[]' END) AS s(step)
    WHERE r.passed = false AND s.step->>'outcome' = 'FAIL' AND s.step->>'name' <> 'Summary'
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (day, station, kind, step) DO UPDATE SET failed = f.failed + excluded.failed;
    IF sign < 0 THEN
        -- A reader whose first test went is known again by the tests left.
        WITH gone AS (
            DELETE FROM reader_first f USING changed r WHERE f.id = r.id
            RETURNING f.kind, f.reader)
        INSERT INTO reader_first (kind, reader, id, started, station, passed)
        SELECT DISTINCT ON (coalesce(t.kind, ''), coalesce(t.psn, t.id::text))
               coalesce(t.kind, ''), coalesce(t.psn, t.id::text), t.id, t.started, t.station,
               t.passed
        FROM test_record t
        JOIN gone g ON g.kind = coalesce(t.kind, '') AND g.reader = coalesce(t.psn, t.id::text)
        WHERE t.passed IS NOT NULL
        ORDER BY coalesce(t.kind, ''), coalesce(t.psn, t.id::text), t.started, t.id;
    ELSE
        INSERT INTO reader_first AS f (kind, reader, id, started, station, passed)
        SELECT DISTINCT ON (coalesce(kind, ''), coalesce(psn, id::text))
               coalesce(kind, ''), coalesce(psn, id::text), id, started, station, passed
        FROM changed WHERE passed IS NOT NULL
        ORDER BY coalesce(kind, ''), coalesce(psn, id::text), started, id
        ON CONFLICT (kind, reader) DO UPDATE SET id = excluded.id, started = excluded.started,
            station = excluded.station, passed = excluded.passed
        WHERE (excluded.started, excluded.id) < (f.started, f.id);
    END IF;
    RETURN NULL;
END
$fn$;

CREATE TRIGGER test_record_added AFTER INSERT ON test_record
    REFERENCING NEW TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed('1');
CREATE TRIGGER test_record_removed AFTER DELETE ON test_record
    REFERENCING OLD TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed('-1');
-- Triggers of one event fire in the order of their names: old rows first.
CREATE TRIGGER test_record_updated_1_old AFTER UPDATE ON test_record
    REFERENCING OLD TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed('-1');
CREATE TRIGGER test_record_updated_2_new AFTER UPDATE ON test_record
    REFERENCING NEW TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed('1');
CREATE TRIGGER test_record_truncated AFTER TRUNCATE ON test_record
    FOR EACH STATEMENT EXECUTE FUNCTION test_record_changed('0');

-- The records already there: reader_first has them (migration 3 and the
-- ships since), the failed steps are what the view still counts (a kind
-- written as '' by some other writer counts as none).
INSERT INTO yield_day (day, station, kind, records, tested, passed)
SELECT (started AT TIME ZONE 'UTC')::date, station, coalesce(kind, ''),
       count(*), count(passed), count(*) FILTER (WHERE passed)
FROM test_record GROUP BY 1, 2, 3;
INSERT INTO step_failures_day (day, station, kind, step, failed)
SELECT day, station, coalesce(kind, ''), step, sum(failed) FROM failures_by_step
GROUP BY 1, 2, 3, 4;

CREATE OR REPLACE VIEW yield_daily AS
SELECT day, station, nullif(kind, '') AS kind, tested, passed
FROM yield_day WHERE records > 0;

CREATE OR REPLACE VIEW failures_by_step AS
SELECT day, station, nullif(kind, '') AS kind, step, failed
FROM step_failures_day WHERE failed > 0;
