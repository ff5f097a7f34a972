-- Test stand-ins for the customer's three OBO stored functions. Each answers
-- from obo_test.script, keyed by function and API user so that tests running
-- at the same time against one cluster never see each other's answers, and
-- logs every call (arguments, array dimensions and lower bound, backend pid)
-- to obo_test.calls. A call that fails rolls its log row back with it.
--
-- Modes: row (one row of col0, col1 / n), rows (that row, then two more),
-- none (no row), raise (a raised error), syntax (a real syntax error),
-- check (a check-constraint violation), sleep (sleep_s seconds, then row).
-- An unscripted call answers no row.

REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO PUBLIC;
CREATE SCHEMA obo_test;

CREATE TABLE obo_test.script (
  fn text NOT NULL,
  api_user text NOT NULL,
  mode text NOT NULL DEFAULT 'row',
  col0 text,
  col1 text,
  n integer,
  sleep_s double precision NOT NULL DEFAULT 0,
  PRIMARY KEY (fn, api_user)
);

CREATE TABLE obo_test.calls (
  id bigserial PRIMARY KEY,
  fn text NOT NULL,
  api_user text,
  nmers bigint[],
  ndims integer,
  lower_bound integer,
  args text[],
  backend_pid integer NOT NULL,
  started timestamptz NOT NULL,
  finished timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE TABLE obo_test.checked (v integer CONSTRAINT obo_value_positive CHECK (v > 0));

CREATE FUNCTION obo_test.answer(p_fn text, p_user text, p_nmers bigint[], p_args text[])
RETURNS TABLE (c0 text, c1 text, n integer)
LANGUAGE plpgsql AS $$
DECLARE
  s obo_test.script;
  t0 timestamptz := clock_timestamp();
BEGIN
  SELECT * INTO s FROM obo_test.script AS x WHERE x.fn = p_fn AND x.api_user = p_user;
  IF NOT FOUND THEN
    s.mode := 'none';
  END IF;
  IF s.mode = 'raise' THEN
    RAISE EXCEPTION 'scripted failure of % for %', p_fn, p_user;
  ELSIF s.mode = 'syntax' THEN
    EXECUTE 'SELEC 1';
  ELSIF s.mode = 'check' THEN
    INSERT INTO obo_test.checked VALUES (-1);
  ELSIF s.mode = 'sleep' THEN
    PERFORM set_config('application_name', 'obo-sleep-' || p_user, false);
    PERFORM pg_sleep(s.sleep_s);
  END IF;
  INSERT INTO obo_test.calls (fn, api_user, nmers, ndims, lower_bound, args, backend_pid, started)
  VALUES (p_fn, p_user, p_nmers, array_ndims(p_nmers), array_lower(p_nmers, 1), p_args, pg_backend_pid(), t0);
  IF s.mode IN ('row', 'sleep') THEN
    RETURN QUERY SELECT s.col0, s.col1, s.n;
  ELSIF s.mode = 'rows' THEN
    RETURN QUERY SELECT s.col0, s.col1, s.n
      UNION ALL SELECT 'second-row', 'second-row', 2
      UNION ALL SELECT 'third-row', 'third-row', 3;
  END IF;
END
$$;

CREATE FUNCTION public.request_obo(nmers bigint[], api_user text, api_id text)
RETURNS TABLE (user_name text, obo_api_id text)
LANGUAGE sql SECURITY DEFINER SET search_path = obo_test, pg_catalog AS $$
  SELECT c0, c1 FROM obo_test.answer('request_obo', api_user, nmers, ARRAY[api_user, api_id])
$$;

CREATE FUNCTION public.response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)
RETURNS TABLE (user_name text, obo_api_id text)
LANGUAGE sql SECURITY DEFINER SET search_path = obo_test, pg_catalog AS $$
  SELECT c0, c1 FROM obo_test.answer('response_obo', api_user, nmers,
                                     ARRAY[api_user, api_id, obo_user, obo_api])
$$;

CREATE FUNCTION public.original_call_terminated(api_user text, api_id text)
RETURNS SETOF integer
LANGUAGE sql SECURITY DEFINER SET search_path = obo_test, pg_catalog AS $$
  SELECT n FROM obo_test.answer('original_call_terminated', api_user, NULL, ARRAY[api_user, api_id])
$$;

REVOKE ALL ON FUNCTION public.request_obo(bigint[], text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION public.response_obo(bigint[], text, text, text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION public.original_call_terminated(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION obo_test.answer(text, text, bigint[], text[]) FROM PUBLIC;
