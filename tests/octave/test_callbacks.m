% What only the Octave module does, against two simulated boxes (QA4 at ids 1 and 2): client
% functions called from the module's pump with the arguments each notice gives, a failing function
% that prints one line and leaves the command mutex free, a function that calls the module again,
% quarlo() without arguments, the module lock across `clear`, free bytes (debug -78) and
% "statespace".
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function on_data(arg, r, h)
  global calls
  calls{end + 1} = {'data', arg, r, h};
end

function on_status(arg, chans)
  global calls
  calls{end + 1} = {'status', arg, chans};
end

function failing(arg, r, h)
  error('failing callback %d', h);
end

function nested_instatus(arg, r, h)
  global calls
  [ovl, code] = quarlo('instatus');
  calls{end + 1} = {'nested', ovl, code};
end

% The nested command ends with an Octave error: debug -68 calls "dumfunc", which does not exist.
function nested_error(arg, r, h)
  quarlo('debug', -68, 1);
end

% Runs the module's pump until n calls have come or 1 s has passed.
function wait_calls(n)
  global calls
  for k = 1:200
    if numel(calls) >= n
      break;
    end
    quarlo('delayms', 5, 1);
  end
end

% Another process must get the command mutex at once.
function expect_second_process_runs()
  tic;
  [status, out] = system(getenv('QUARLO_TEST_PROBE'));
  t = toc;
  assert(status == 0, 'second process: %s', out);
  assert(t < 1, 'second process waited %.1f s', t);
end

% ---- the module lock keeps its state across clear (before "ioinit", which leaves thread-local
% state of the platform layer behind that keeps the module mapped anyway) ----
quarlo('debug', -74);
quarlo('debug', 8);
clear quarlo
assert(quarlo('debug', -91) == 8, 'a locked module was unloaded');
quarlo('debug', -73);
clear quarlo
assert(quarlo('debug', -91) == 0, 'an unlocked module stayed');

global calls
calls = {};
image = getenv('QUARLO_TEST_FIRMWARE');
evalc('n = quarlo(''ioinit'', image);');
assert(n == 8);
evalc('quarlo(''inpset'', 1:8, 1024);');

% ---- data ready: once for a group of two boxes, with a number as the argument ----
h = quarlo('datareq', 64, [2 7], 'timea', 'callback', 'on_data', 17);
evalc('wait_calls(1)');
evalc('quarlo(''delayms'', 50, 1)');  % nothing more comes
assert(numel(calls) == 1, 'data notices: %d', numel(calls));
assert(isequal(calls{1}(1:2), {'data', 17}) && calls{1}{3} > 0 && calls{1}{4} == h);
[x, ovl] = quarlo('dataget', h);
assert(isequal(size(x), [64 2]));

% ---- a failing function: one line, the module carries on, the mutex is free ----
calls = {};
h = quarlo('datareq', 64, [1 6], 'timea', 'callback', 'failing', 'x');
out = evalc('quarlo(''delayms'', 100, 1)');
expect_text(out, sprintf('Quarlo: callback failing failed: failing callback %d\n', h));
expect_second_process_runs();
[x, ovl] = quarlo('dataget', h);
assert(isequal(size(x), [64 2]));

% ---- a function that calls the module: nested commands run, and their errors stay inside ----
h = quarlo('datareq', 64, [3 8], 'timea', 'callback', 'nested_instatus', 'x');
evalc('wait_calls(1)');
assert(numel(calls) == 1 && strcmp(calls{1}{1}, 'nested'), 'nested call did not run');
[x, ovl] = quarlo('dataget', h);  % the outer state is intact
assert(isequal(size(x), [64 2]));
h = quarlo('datareq', 64, [1 5], 'timea', 'callback', 'nested_error', 'x');
out = evalc('quarlo(''delayms'', 100, 1)');
expect_text(out, 'Quarlo: callback nested_error failed: ');
expect_second_process_runs();
[x, ovl] = quarlo('dataget', h);
assert(isequal(size(x), [64 2]));

% ---- quarlo() without arguments runs waiting notices ----
calls = {};
h = quarlo('datareq', 64, [4 6], 'timea', 'callback', 'on_data', 'bare');
for k = 1:200
  quarlo();
  if !isempty(calls)
    break;
  end
  pause(0.005);
end
assert(numel(calls) == 1 && strcmp(calls{1}{2}, 'bare'), 'quarlo() ran no notice');
[x, ovl] = quarlo('dataget', h);

% ---- the status notice: the argument and [0] when no input overloads ----
calls = {};
quarlo('statuscallback', 'on_status', 'rig');
evalc('wait_calls(1)');
assert(!isempty(calls) && isequal(calls{1}, {'status', 'rig', 0}));
quarlo('statuscallback');

% ---- a name over 32 characters is refused, never cut ----
out = evalc('h = quarlo(''datareq'', 64, [1 5], ''timea'', ''callback'', repmat(''f'', 1, 33), 1)');
expect_text(out, '6th argument is longer than 32 characters');
assert(h == -1);

% ---- free bytes for the caller ----
assert(quarlo('debug', -78, '/proc') == 0);
free = quarlo('debug', -78, [tempdir() '/no/such/folder/file.dat']);
assert(free > 0 && free == fix(free));
assert(quarlo('debug', -78) == -1);

% ---- "statespace" ----
assert(quarlo('statespace', magic(3), [1; 2; 3], [1 2 3], 0.5, [0; 0; 0]) == 4);
assert(quarlo('statespace', magic(3), [1 0; 2 0; 3 0], [1 2 3], [1 2], [0; 0; 0]) == 8);
out = evalc('r = quarlo(''statespace'', magic(3), [1; 2; 3], [1 2 3], 0.5)');
expect_text(out, "6 input parameters required:'statespace',A,B,C,D,x0");
assert(r == 0);
out = evalc('r = quarlo(''statespace'', magic(3), [1; 2; 3], [1 2 3], 0.5, [0 0 0])');
expect_text(out, 'x0 must be a column vector.');
out = evalc('quarlo(''statespace'', ''stpo'')');
expect_text(out, 'Illegal string at 2nd argument');


disp('octave callback tests passed');
