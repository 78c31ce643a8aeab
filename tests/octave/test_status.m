% The status channel from Octave against a simulated box (QA4 at id 1): the capture-done notice
% to an Octave function by name, with a text or a numeric argument (it has run by the time a
% later command returns, and it reads the done state), and a capture state answer waited for.
1;
function on_done(arg, done)
  global dones
  dones{end + 1} = {arg, done};
end

% Lets messages through until a done notice has run.
function wait_for_notice()
  global dones
  for k = 1:400
    evalc("quarlo('delayms', 5, 1)");
    if ~isempty(dones)
      break;
    end
  end
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(quarlo('ioinit', image) == 4);

global dones
dones = {};
assert(quarlo('capstatus', 'donecallback', 'on_done', 'rig A') == 0);
quarlo('capture', 1, 3);  % the box reports the capture's end at once
wait_for_notice();
assert(numel(dones) == 1);
assert(strcmp(dones{1}{1}, 'rig A') && dones{1}{2} == 1);
assert(quarlo('capstatus', 'done') == 0);  % the notice took the done state

dones = {};
quarlo('capstatus', 'donecallback', 'on_done', 7);
quarlo('capture', 1, 5);
wait_for_notice();
assert(numel(dones) == 1);
assert(dones{1}{1} == 7 && dones{1}{2} == 1);

% The capture state: the frames of the last capture and the box's memory in words.
quarlo('playback', 'getstat');
assert(quarlo('capstatus', 'frames', 'wait') == 5);
assert(quarlo('capstatus', 'bufsize') == 1024 * 1024);

quarlo('debug', -79);
disp('octave status tests passed');
