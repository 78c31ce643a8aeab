% The command mutex from Octave: released when a handler ends with an Octave error, unmapped when
% the module is cleared, and reported when it cannot be used.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

% How many mappings of the command mutex this process holds.
function n = mutex_mappings()
  name = getenv('QUARLO_MUTEX_NAME');
  maps = fileread('/proc/self/maps');
  n = numel(strfind(maps, ['/dev/shm' name]));
end

% Runs a command in a second process; it must get the mutex at once.
function expect_second_process_runs()
  tic;
  [status, out] = system(getenv('QUARLO_TEST_PROBE'));
  t = toc;
  assert(status == 0, 'second process: %s', out);
  assert(t < 4, 'second process waited %.1f s', t);
end

% ---- a handler that ends with an Octave error releases the mutex ----
% Debug code -68 calls "dumfunc"; this one fails when given text.
dir = tempname();
mkdir(dir);
fid = fopen(fullfile(dir, 'dumfunc.m'), 'w');
fprintf(fid, "function dumfunc(x)\n  global dumfunc_arg\n  dumfunc_arg = x;\n");
fprintf(fid, "  if ischar(x)\n    error('dumfunc failed on %%s', x);\n  end\nend\n");
fclose(fid);
addpath(dir);
global dumfunc_arg
quarlo('debug', 1);
quarlo('debug', -68, 0);
assert(isequal(dumfunc_arg, 0));
failed = false;
try
  quarlo('debug', -68, 1);
catch e
  failed = true;
  expect_text(e.message, 'dumfunc failed on Aarg');
end
assert(failed, 'the error in dumfunc did not reach the script');
assert(strcmp(dumfunc_arg, 'Aarg'));
expect_second_process_runs();
rmpath(dir);
confirm_recursive_rmdir(false, 'local');
rmdir(dir, 's');

% ---- clearing the module unmaps the mutex: reloads leave no mapping behind ----
quarlo('debug', -91);
assert(mutex_mappings() == 1);
for k = 1:5
  clear quarlo
  quarlo('debug', -91);
end
assert(mutex_mappings() == 1, 'mappings after reloads: %d', mutex_mappings());

% ---- a mutex that cannot be used is reported once, whatever the debug bits ----
own = getenv('QUARLO_MUTEX_NAME');
clear quarlo
setenv('QUARLO_MUTEX_NAME', 'a/b');
out = evalc("quarlo('debug', 8)");
expect_text(out, "Quarlo: no command runs without the command mutex: bad mutex name \"a/b\"\n");
out = evalc("quarlo('debug', 8)");
assert(isempty(out), 'reported again: %s', out);
setenv('QUARLO_MUTEX_NAME', own);
assert(quarlo('debug', -91) == 0);  % the module is fresh, and the refused commands set nothing

disp('octave mutex tests passed');
