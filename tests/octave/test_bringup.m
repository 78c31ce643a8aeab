% quarlo('ioinit') in Octave against the simulated bus (two 4-input boxes at ids 1 and 2): the
% boxes are found and loaded with the build's firmware image, "ioinit" gives its five outputs, and
% the driver shuts down by "debug" -79 and when the module is cleared. The status channel: a
% status read, and notices to an Octave function while the driver lets messages through.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function on_status(arg, chans)
  global notices
  notices{end + 1} = {arg, chans};
end

function on_status_fails(arg, chans)
  error('a failing notice function');
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(exist(image, 'file') == 2);

[nin, nout, bw, date, ver] = quarlo('ioinit', image);
assert(isequal([nin, nout, bw], [8, 4, 20000]));
assert(strcmp(date, '01\23\01 19:16 '));
assert(strcmp(ver, '3.26'));
[boxes, state] = quarlo('debug', -77);
assert(boxes == 2 && state == 0);

% A status read: the first pass asks every box at once and for its bias report.
bias = -1;
for k = 1:200
  quarlo('getstat');
  bias = quarlo('get', 'bias');
  if bias >= 0
    break;
  end
  pause(0.01);
end
assert(bias == 0);

% Notices to a function: each block the boxes send runs it while "delayms" lets messages through,
% with its argument and the overloaded channels ([0]: none).
global notices
notices = {};
quarlo('statuscallback', 'on_status', 'rig A');
for k = 1:200
  quarlo('delayms', 5, 1);
  if numel(notices) >= 2
    break;
  end
end
assert(numel(notices) >= 2);
assert(strcmp(notices{1}{1}, 'rig A') && isequal(notices{1}{2}, 0));
% An error in the function is shown, and the driver goes on.
quarlo('statuscallback', 'on_status_fails', 7);
out = '';
for k = 1:200
  out = [out, evalc("quarlo('delayms', 5, 1)")];
  if ~isempty(strfind(out, 'Quarlo: callback on_status_fails failed: a failing notice function'))
    break;
  end
end
expect_text(out, 'Quarlo: callback on_status_fails failed: a failing notice function');
% Clearing the module with notices set calls no function while it stops the requests.
quarlo('statuscallback', 'on_status', 1);
notices = {};
clear quarlo
assert(isempty(notices));
assert(quarlo('ioinit', image) == 8);

% Shut down: commands need "ioinit" again.
quarlo('debug', -79);
out = evalc("quarlo('inpset')");
expect_text(out, 'IOinit must be called first');

% Up again; clearing the module shuts the driver down from its exit hook, and a fresh module
% comes up again.
assert(quarlo('ioinit', image) == 8);
clear quarlo
assert(quarlo('ioinit', image) == 8);
clear quarlo

% A missing image: the boxes are found but give no channels.
out = evalc("[nin, nout] = quarlo('ioinit', 'no-such-image.out')");
expect_text(out, 'Download File Not Found [no-such-image.out]');
assert(nin == 0 && nout == 0);
quarlo('debug', -79);

disp('octave bring-up tests passed');
