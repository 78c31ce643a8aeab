% quarlo('ioinit') in Octave against the simulated bus (two 4-input boxes at ids 1 and 2): the
% boxes are found and loaded with the build's firmware image, "ioinit" gives its five outputs, and
% the driver shuts down by "debug" -79 and when the module is cleared.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(exist(image, 'file') == 2);

[nin, nout, bw, date, ver] = quarlo('ioinit', image);
assert(isequal([nin, nout, bw], [8, 4, 20000]));
assert(strcmp(date, '01\23\01 19:16 '));
assert(strcmp(ver, '3.26'));
[boxes, state] = quarlo('debug', -77);
assert(boxes == 2 && state == 0);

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
