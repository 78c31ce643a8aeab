% The source commands from Octave against two simulated boxes (QA4 at ids 1 and 2: outputs 1-2 and
% 3-4, inputs 1-4 and 5-8): the packets sent (printed with debug bit 2), the outputs, the sample
% downloads of the vectors a script really passes, and the refusals.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function expect_none(out, text)
  if !isempty(strfind(out, text))
    error('did not expect "%s" in output:\n%s', text, out);
  end
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(quarlo('ioinit', image) == 8);
quarlo('debug', 4);  % print every command packet sent

% A 1 kHz sine on output 1 (51200 Hz clock: 10485.76 per Hz); output 3 is the second box's first.
expect_text(evalc("quarlo('outsine', 1, 1000)"), "command : 01 00 21 01 : 00 A0 00 00\n");
expect_text(evalc("quarlo('outsine', 2, 1000, 0)"), "command : 02 01 21 01 : 00 A0 00 00\n");
expect_text(evalc("quarlo('OutLevel', 3, 1.5)"), "command : 01 00 20 01 : 00 16 E3 60\n");
expect_text(evalc("quarlo('outlevel', 1, 0.5, 'ramptime', 2)"),
            "command : 01 00 20 03 : 00 07 A1 20 : 00 00 00 00 : 00 01 90 00\n");
expect_text(evalc("quarlo('outphase', 4, 90)"), "command : 02 00 24 01 : 08 00 00 00\n");

% The frequency a periodic source really has, and the burst's times and centre frequency.
assert(abs(quarlo('outpulse', 1, 20000) - 51200 / 3) < 1e-9);
assert(quarlo('outpulse', 1, 1, 'square') == 1);
[on, off, cf] = quarlo('outburst', 1, 0.5, 1, 'arb', 5, 'cfreq', 1000);
assert(on == 0.5 && off == 1 && cf == 1000);
out = evalc("[on, off] = quarlo('outburst', 1, 1, 0)");
expect_text(out, "Must specify function type as Rand, Arb, or Chirp");
expect_text(out, "command : 01 08 23 04");
assert(on == 1 && off == 0);

% Refused: nothing sent, and outputs not made are empty.
out = evalc("[on, off, cf] = quarlo('outburst', 1, 40001, 0)");
expect_text(out, "Quarlo(outburst,...) 3rd argument is out of range");
expect_none(out, "command : 01");
assert(isempty(off) && isempty(cf));
out = evalc("quarlo('outsine', 5, 1000)");
expect_text(out, "Quarlo(outsine,... 5) 2nd argument must be between 1 and 4");
expect_none(out, "21 01");
expect_text(evalc("quarlo('outsine', int32(1), 1000)"), "Expect number at 2nd argument");
expect_text(evalc("quarlo('outsine', 1, 1000, 2000, 70000)"), "5th argument is out of range");
expect_text(evalc("quarlo('outlevel', 1, NaN)"), "3rd argument is out of range");
expect_text(evalc("quarlo('outpulse', 1, 100, 'sine')"), "Illegal string at 4th argument");

% Sample downloads: the result is the send status (1), or -1 when nothing was sent.
assert(quarlo('sendarb', sin(2 * pi * (0:1023) / 64), 1) == 1);
assert(quarlo('sendarb', sin(2 * pi * (0:1023)' / 64), 4, 1024, 0, 15) == 1);  % a column, page 15
assert(quarlo('sendint', [0.1 -0.2], 8, 2, 0, -1) == 1);
assert(quarlo('sendarb', [1 -1], 2, 2, 0, 0, 2) == 1);      % full scale 2 V
assert(quarlo('sendarb', [NaN Inf -Inf 2 -2 0.5], 1) == 1);  % clamped before conversion
assert(quarlo('sendarb', [1+2i 3], 1) == 1);                 % the real part
out = evalc("r = quarlo('sendarb', [0 0 0], 1)");
expect_text(out, "SendArb/Int : Odd number of elements not allowed. ");
assert(r == 1);
x = zeros(1, 40000);
out = evalc("r = quarlo('sendarb', x, 1);");
assert(strcmp(out, "Too many elements to send") && r == -1);
assert(quarlo('sendarb', x, 1, 32002, 2) == 1);
assert(quarlo('sendarb', x(1:32000), 1) == 1);

cases = {
  "quarlo('sendarb', int16([1 2]), 1)", "Expect vector at 2nd argument";
  "quarlo('sendarb', single([1 2]), 1)", "Expect vector at 2nd argument";
  "quarlo('sendarb', [true false], 1)", "Expect vector at 2nd argument";
  "quarlo('sendarb', [], 1)", "2nd argument must be row or col vector";
  "quarlo('sendarb', zeros(1, 0), 1)", "2nd argument must hold at least 2 samples";
  "quarlo('sendarb', 0.5, 1)", "2nd argument must hold at least 2 samples";
  "quarlo('sendarb', [1 2; 3 4], 1)", "2nd argument must be row or col vector";
  "quarlo('sendarb', [1 2 3 4], 5)", "3rd argument must be between 1 and 4";
  "quarlo('sendint', [1 2 3 4], 9)", "3rd argument must be between 1 and 8";
  "quarlo('sendarb', [1 2 3 4], 1, 5)", "4th argument must be between 2 and 4";
  "quarlo('sendarb', [1 2 3 4], 1, 4, 3)", "5th argument must be between 0 and 2";
  "quarlo('sendarb', [1 2 3 4], 1, 4, 0, 16)", "6th argument must be between 0 and 15";
  "quarlo('sendint', [1 2 3 4], 1, 4, 0, 5001)", "6th argument must be between -1 and 5000";
  "quarlo('sendarb', [1 2], 1, 2, 0, 0, 0)", "7th argument is out of range";
};
for k = 1:rows(cases)
  out = evalc(["r = " cases{k, 1} ";"]);
  expect_text(out, cases{k, 2});
  assert(r == -1, cases{k, 1});
end

% Calibration tables: each packet printed as sent; refusals send nothing.
expect_text(evalc("quarlo('sendcal', 'restorei')"), "command : 00 02 44 00\n");
out = evalc("quarlo('sendcal', 'chan', 3, 'igain', ones(1, 10), 'factoryo')");
expect_text(out, "command : 03 00 40 05 : 6D 24 6D 24");
expect_text(out, "command : 00 11 44 00\n");
out = evalc("quarlo('sendcal', 'savei', 'igain', ones(1, 9))");
expect_text(out, "Incorrect calizbration vector length");
expect_none(out, "44 00");
expect_text(evalc("quarlo('sendcal', 'chan', 9, 'igain', ones(1, 10))"),
            "invalid input chan for cal");
expect_text(evalc("quarlo('sendcal', 'chan', 5, 'saveo')"), "invalid output chan for cal");
expect_text(evalc("quarlo('sendcal', 'igain', [ones(1, 9) NaN])"),
            "3rd argument holds a calibration value that does not fit");

quarlo('debug', -79);
disp('octave source command tests passed');
