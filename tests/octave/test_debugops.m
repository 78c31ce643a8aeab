% The service operations of quarlo('debug', code, ...) in Octave without hardware: the queries that
% run there, arguments of Octave's integer classes (hex literals are integers) read by value, and a
% wrong argument that ends the command with its error while the next command still runs.
1;
function expect_error(cmd, text)
  try
    eval(cmd);
  catch e
    if isempty(strfind(e.message, text))
      error('"%s": expected "%s", got "%s"', cmd, text, e.message);
    end
    return;
  end
  error('"%s" raised no error', cmd);
end

quarlo('debug', 1);  % no hardware
[r, date, ver] = quarlo('debug', -27);
assert(r == 1 && strcmp(date, '01\23\01 19:16 ') && strcmp(ver, '3.26'));
[ha, adapters] = quarlo('debug', -45);
assert(ha == 0 && adapters == 0);

assert(isa(0x7000, 'uint16'));
[r, when, v, model] = quarlo('debug', -25, 0x3);
assert(r == 0 && ischar(when) && model == 0);
[r, inchans, outchans] = quarlo('debug', -20, int8(-1));
assert(r == 0 && inchans == 0 && outchans == 0);
assert(quarlo('debug', -25, single(2.7)) == 0);

expect_error("quarlo('debug', -25, 'x')", 'QRLdll Error: Expect double at Argument 2');
expect_error("quarlo('debug', -25, {3})", 'QRLdll Error: Expect double at Argument 2');
expect_error("quarlo('debug', -25, [])", 'QRLdll Error: Expect double at Argument 2');
expect_error("quarlo('debug', -25)", 'QRLdll Error: Expect more parameters  at Argument 2');
expect_error("quarlo('debug', -20, 9)", 'QRLdll Error: Expect a SCSI id 0..7 at Argument 2');
% The command mutex was released on each of those ways out.
assert(quarlo('debug', -27) == 1);

% Without hardware every other service code answers 0 and reads none of its arguments.
assert(quarlo('debug', -41, 'x') == 0);
assert(quarlo('debug', -83, -5, 1) == 0);
assert(quarlo('debug', -91) == 1);

disp('octave debug operation tests passed');
