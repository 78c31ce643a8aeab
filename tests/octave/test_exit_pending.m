% Leaving with work pending: `clear quarlo`, `clear all` and the end of Octave while data requests,
% status requests and client notices wait must end cleanly (the test passes on exit status 0), and
% no client function runs during a shut-down.
1;
function on_notice(varargin)
  global shutting ran_in_shutdown
  if shutting
    ran_in_shutdown = true;
  end
end

% Initialises, sets notices up and leaves requests and their completions waiting unpumped.
function leave_pending(func)
  evalc('quarlo(''ioinit'', getenv(''QUARLO_TEST_FIRMWARE''))');
  evalc('quarlo(''inpset'', 1:8, 1024)');
  quarlo('statuscallback', func, 1);
  quarlo('datareq', 64, [1 6], 'timea', 'callback', func, 'a');
  quarlo('datareq', 64, [2 7], 'timea', 'callback', func, 'b');
  pause(0.2);  % the boxes answer; nothing here pumps the module's messages
end

global shutting ran_in_shutdown
shutting = false;
ran_in_shutdown = false;
leave_pending('on_notice');
shutting = true;
out = evalc('clear quarlo');
assert(!ran_in_shutdown && isempty(strfind(out, 'callback')), out);
shutting = false;
leave_pending('on_notice');
shutting = true;
out = evalc('clear all');
global ran_in_shutdown
assert(isempty(ran_in_shutdown) && isempty(strfind(out, 'callback')), out);
% Once more, then the end of Octave: the script's functions are gone with `clear all`.
evalc('quarlo(''ioinit'', getenv(''QUARLO_TEST_FIRMWARE''))');
evalc('quarlo(''inpset'', 1:8, 1024)');
quarlo('statuscallback', 'disp', 1);
quarlo('datareq', 64, [1 6], 'timea', 'callback', 'disp', 'a');
pause(0.2);
disp('leaving Octave with requests and notices pending');
