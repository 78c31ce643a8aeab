% quarlo() from Octave: messages of the dispatcher and the decoders, no-hardware initialisation,
% outputs, echo and argument classes.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

% Before initialisation: an unknown keyword and the initialisation check.
out = evalc("quarlo('io', 'x')");
expect_text(out, "Illegal string at 1st argument");
expect_text(out, "IOinit must be called first");

% No inputs at all: nothing happens.
assert(isempty(evalc("quarlo()")));

% A debug code out of range changes nothing.
out = evalc("r = quarlo('debug', 33)");
expect_text(out, "Quarlo(debug,... 33) 2nd argument must be between -400 and 32");

% Octave integer classes are not silently misread as doubles.
out = evalc("quarlo('debug', int32(5))");
expect_text(out, "Quarlo(debug,...) Expect number at 2nd argument");

% Initialisation without hardware: channel counts, bandwidth, build date and version.
[nin, nout, bw, built, ver] = quarlo('IOinit', 'c:\quarlo\vbin\quarlo.out', 1);
assert(nin == 2 && nout == 2 && bw == 20000);
assert(strcmp(built, '01\23\01 19:16 '));
assert(strcmp(ver, '3.26'));

% Input ranges of the channels after initialisation: 10 V.
g = quarlo('get', 'inpgain', [1 2]);
assert(numel(g) == 2 && all(abs(g - 10) < 1e-3));
out = evalc("quarlo('get', 'inpgain', [1 99])");
expect_text(out, "Quarlo(get,...) Invalid channel number");

% The command echo (debug bit 1) shows arguments, percent signs included, then repeats as "=".
quarlo('debug', 3);
out = evalc("quarlo('process', 'Lines78%', [1 2.5])");
expect_text(out, "quarlo(process,Lines78%,[1 2.5 ])");
% A repeat shows "=" where the echo was; what the command itself prints follows.
out = evalc("quarlo('process', 'Lines78%', [1 2.5])");
assert(strncmp(out, "=", 1) && isempty(strfind(out, "quarlo(process")));
assert(quarlo('debug', -91) == 3);

disp('octave dispatcher tests passed');
