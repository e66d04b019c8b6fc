-- The line's yield for psql, Grafana, Metabase and tavisto-records report.
-- day is the UTC date of the record's start.
CREATE VIEW yield_daily AS
SELECT (started AT TIME ZONE 'UTC')::date AS day, station, kind,
       count(passed) AS tested,
       count(*) FILTER (WHERE passed) AS passed
FROM test_record
GROUP BY 1, 2, 3;

-- The steps that failed (Summary aside), per day, station and kind.
CREATE VIEW failures_by_step AS
SELECT (r.started AT TIME ZONE 'UTC')::date AS day, r.station, r.kind,
       s.step->>'name' AS step, count(*) AS failed
FROM test_record r
CROSS JOIN LATERAL jsonb_array_elements(
    CASE jsonb_typeof(r.doc->'steps') WHEN 'array' THEN r.doc->'steps' ELSE '[]' END) AS s(step)
WHERE r.passed = false AND s.step->>'outcome' = 'FAIL' AND s.step->>'name' <> 'Summary'
GROUP BY 1, 2, 3, 4;

-- First-pass yield: each reader (kind and PSN) counted once, on the UTC day
-- of its first test with a verdict; passed_first when that test passed. A
-- record without a PSN is a reader of its own.
CREATE VIEW first_pass_daily AS
WITH first AS (
    SELECT DISTINCT ON (kind, coalesce(psn, id::text))
           started, station, kind, passed
    FROM test_record
    WHERE passed IS NOT NULL
    ORDER BY kind, coalesce(psn, id::text), started, id
)
SELECT (started AT TIME ZONE 'UTC')::date AS day, station, kind,
       count(*) AS readers,
       count(*) FILTER (WHERE passed) AS passed_first
FROM first
GROUP BY 1, 2, 3;

-- Each failed test with its first failing step and the reason shown.
CREATE VIEW failed_test AS
SELECT r.id, r.started, r.station, r.kind, r.psn,
       (SELECT s->>'name' FROM jsonb_array_elements(
            CASE jsonb_typeof(r.doc->'steps') WHEN 'array' THEN r.doc->'steps' ELSE '[]' END) s
        WHERE s->>'outcome' = 'FAIL' AND s->>'name' <> 'Summary' LIMIT 1) AS step,
       r.doc->>'reason' AS reason
FROM test_record r
WHERE r.passed = false;
