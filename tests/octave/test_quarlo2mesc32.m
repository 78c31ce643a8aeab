% quarlo2mesc32() from Octave: a measured transfer function exported and read back by the
% independent file reader, the gateway's messages, and its argument conversions for the values
% scripts really pass.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

% What the independent reader finds in a file (it fails the test when the file breaks the format).
function c = read_block(file)
  unsetenv('LD_PRELOAD');  % the reader is a plain python3
  [status, out] = system(sprintf('"%s" "%s" "%s"', getenv('QUARLO_PYTHON'), ...
                                 getenv('QUARLO_DBPARSE'), file));
  assert(status == 0, 'the reader refused %s: %s', file, out);
  c = jsondecode(out);
end

function r = q(varargin)
  r = quarlo2mesc32(varargin{:});
end

% A fresh data block of one real trace of n samples.
function new_block(n, spacing)
  q('initializedbfile');
  assert(q('setdatablockxaxisspacing', spacing) == 0);
  assert(q('setdatablocktracedataformat', 0) == 0);
  assert(q('setdatablocknumberoftraces', 1) == 0);
  assert(q('setdatablocknumberofsamples', n) == 0);
end

dir = tempname();
mkdir(dir);

% ---- before binding --------------------------------------------------------------------------
out = evalc('quarlo2mesc32();');
assert(strcmp(out, ["Quarlo2mesc32 requires at least 1 argument!\n" ...
                    "This string will be the name of the DbFile.dll function to call.\n"]));
out = evalc("r = quarlo2mesc32('settracelabel', 1, 'Accel 1');");
assert(strcmp(out, "Must Call INITDLL First!\n") && r == 0);
out = evalc("r = quarlo2mesc32('nosuch');");
assert(strcmp(out, "Illegal string at 1st argument\nMust Call INITDLL First!\n") && r == 0);

% ---- binding: commands match after lower-casing ----------------------------------------------
assert(quarlo2mesc32('INITDLL') == 1);
assert(quarlo2mesc32('GetDbFileVersion') == 3);
out = evalc("r = quarlo2mesc32('nosuch');");
assert(strcmp(out, "Illegal string at 1st argument\n") && r == 0);
out = evalc("r = quarlo2mesc32(42);");  % not a string: no command
assert(strcmp(out, "Expect string at 1st argumentIllegal string at 1st argument\n") && r == 0);
assert(quarlo2mesc32('initdll') == 1);  % binding again keeps the library and its data block

% ---- a measured transfer function: 2 channels, 401 lines, complex ------------------------------
f = (0:400)' * 2.5;
fn = [300 520];
H = zeros(401, 2);
for t = 1:2
  H(:, t) = t ./ (1 - (f / fn(t)).^2 + 0.04i * f / fn(t));
end
q('initializedbfile');
assert(q('setdatablockxaxisspacing', 1) == 0);
assert(q('setdatablocktracedataformat', 1) == 0);
assert(q('setdatablocknumberoftraces', 2) == 0);
assert(q('setdatablocknumberofsamples', 401) == 0);
q('setdatablockxaxisstart', 0);
q('setdatablockxaxisincrement', 2.5);
q('setdatablocklabel', '  Hammer test, run 5  ');
q('setdatablockxaxisunits', 'Hz');
q('setdatablockmeasurementtype', 5);
for t = 1:2
  assert(q('settracelabel', t, sprintf('FRF %d:+Z/1:+Z', t)) == 0);
  assert(q('settracemeasurementunits', t, 'm/s²/N') == 0);  % UTF-8 in, one byte 178 in the file
  assert(q('settracedegreeoffreedom', t, sprintf('%d:+Z', t)) == 0);
  assert(q('settracedateandtime', t, '07-Mar-1999 10:22:05') == 0);
  for k = 1:401
    assert(q('settracesamplevalue', t, k, real(H(k, t)), imag(H(k, t))) == 0);
  end
end
file = fullfile(dir, 'frf.blk');
assert(q('outputdatablock', file) == 0);
c = read_block(file);
b = c.block;
assert(strcmp(b.label, 'Hammer test, run 5') && strcmp(b.x_units, 'Hz'));
assert(b.trace_count == 2 && b.sample_count == 401 && b.spacing == 1);
assert(b.x_start == 0 && b.x_increment == 2.5);
for t = 1:2
  tr = c.traces(t);
  assert(tr.number == t && tr.values_per_sample == 2 && tr.measurement_type == 5);
  assert(strcmp(tr.label, sprintf('FRF %d:+Z/1:+Z', t)));
  assert(strcmp(tr.units, 'm/s²/N'));
  assert(strcmp(tr.dof, sprintf('%d:+Z', t)) && strcmp(tr.date_time, '07-Mar-1999 10:22:05'));
  % Octave's JSON reader rounds in the last bit of a double; each float32 still comes back exactly.
  assert(isequal(single(tr.samples), single([real(H(:, t)) imag(H(:, t))])));
end

% The name is never written over: the file stays as it was.
before = fileread(file);
q('setdatablocklabel', 'changed');
assert(q('outputdatablock', file) == -2);
assert(strcmp(fileread(file), before));

% ---- argument conversions ----------------------------------------------------------------------
% Integers round half up: spacing 2.5 is 3, with point-by-point X values.
new_block(3, 1);
assert(q('setdatablockxaxisspacing', 2.5) == 0);
assert(q('setdatablocknumberofsamples', 3) == 0);
for k = 1:3
  assert(q('setdatablockxaxisvalue', k, 10 * k) == 0);
end
% A type out of the gateway's range is reported and still passed on.
out = evalc("r = q('setdatablockmeasurementtype', 25);");
assert(strcmp(out, '2nd argument must be between 0 and 18') && r == 0);
% Integer classes, logical, single and sparse arguments give their (1,1) element.
assert(q('settracesamplevalue', int8(1), uint16(1), single(1.25)) == 0);
assert(q('settracesamplevalue', true, int32(2), sparse([0 0; 0 7])) == 0);  % (1,1) is 0
assert(q('settracesamplevalue', 1, 3, sparse(-4)) == 0);
file = fullfile(dir, 'conversions.blk');
assert(q('outputdatablock', file) == 0);
c = read_block(file);
assert(c.block.spacing == 3 && isequal(c.block.x_values, [10; 20; 30]));
assert(c.traces.measurement_type == 25);
assert(isequal(c.traces.samples, [1.25; 0; -4]));

% The second value defaults to 0 (complex data).
q('initializedbfile');
q('setdatablocktracedataformat', 1);
q('setdatablocknumberoftraces', 1);
q('setdatablocknumberofsamples', 10);
assert(q('settracesamplevalue', 1, 10, 0.5, 7) == 0);
assert(q('settracesamplevalue', 1, 10, 0.5) == 0);
assert(q('settracesamplevalue', 1, 9, 0.25, []) == 0);  % an empty optional value is absent too
file = fullfile(dir, 'second.blk');
assert(q('outputdatablock', file) == 0);
c = read_block(file);
assert(isequal(c.traces.samples(9:10, :), [0.25 0; 0.5 0]));

% A file name of 300 characters is cut to 239 (and is not changed otherwise).
long = fullfile(dir, ['ä' repmat('x', 1, 300)]);
assert(q('outputdatablock', long) == 0);
assert(exist(long(1:239), 'file') == 2 && exist(long(1:240), 'file') == 0);
read_block(long(1:239));

% Texts of 300 characters are cut to 239 and then to their fields.
q('setdatablocklabel', repmat('L', 1, 300));
q('setdatablockxaxisunits', ['u' char([9 200]) 'v']);  % tab and 200 become blanks
out = evalc("r = q('settracelabel', 1, 'Accel' + 0);");  % numbers, not a text: an empty label
assert(strcmp(out, 'Expect string at 3rd argument') && r == 0);
file = fullfile(dir, 'texts.blk');
assert(q('outputdatablock', file) == 0);
c = read_block(file);
assert(strcmp(c.block.label, repmat('L', 1, 128)) && strcmp(c.block.x_units, 'u  v'));
assert(isempty(c.traces.label));

% ---- out of range, not a number, missing ------------------------------------------------------
% Values beyond the parameter's type are saturated, not wrapped: 65537 is not trace 1, 2^32 + 3
% samples are not 3 samples. NaN and infinities are out of range.
new_block(3, 1);
cases = {
  % call                                               output                              result
  "q('settracelabel', 65537, 'x')",                    '2nd argument must be between 1 and 10000', -1
  "q('settracelabel', NaN, 'x')",                      '2nd argument must be between 1 and 10000', -1
  "q('settracelabel', Inf, 'x')",                      '2nd argument must be between 1 and 10000', -1
  "q('settracelabel', -Inf, 'x')",                     '2nd argument must be between 1 and 10000', -1
  "q('setdatablocknumberofsamples', 2^32 + 3)",        '2nd argument must be between 1 and 1000000', -1
  "q('setdatablocknumberoftraces', int64(65537))",     '2nd argument must be between 1 and 10000', -1
  "q('setdatablockxaxisvalue', 1, 2)",                 '', -1
  "q('settracesamplevalue', 1, 2^32 + 2, 5)",          '3rd argument must be between 1 and 1000000', -2
  "q('settracesamplevalue', 1, NaN, 5)",               '3rd argument must be between 1 and 1000000', -2
  "q('settracelabel', [], 'x')",                       'Too few arguments', -1
  "q('settracelabel', zeros(0, 3), 'x')",              'Too few arguments', -1
  "q('settracelabel', '', 'x')",                       'Too few arguments', -1
  "q('settracelabel')",                                'Too few argumentsToo few arguments', -1
  "q('settracelabel', {1}, 'x')",                      "Expect number at 2nd argument\n2nd argument must be between 1 and 10000", -1
  "q('setdatablockxaxisspacing', 'B')",                "Expect number at 2nd argument\n2nd argument must be between 1 and 3", -1
  "q('setdatablockxaxisspacing', 1+2i)",               "Expect number at 2nd argument\n2nd argument must be between 1 and 3", -1
  "q('settracesamplevalue', 1, 2)",                    "Quarlo2mesc32(settracesamplev,...) Too few arguments!\n", 0
  "q('settracesamplevalue', 1, 2, 'x')",               "MexExamp(settracesamplev,...) Expect number at 4th argument\n", 0
  "q('settracesamplevalue', 1, 2, 3+4i)",              "MexExamp(settracesamplev,...) Expect number at 4th argument\n", 0
};
for i = 1:rows(cases)
  [call, text, result] = cases{i, :};
  out = evalc(['r = ' call ';']);
  assert(strcmp(out, text), '%s printed "%s"', call, out);
  assert(r == result, '%s gave %d', call, r);
end
% Nothing reached trace 1 through a wrapped number, and refused samples left the count alone.
file = fullfile(dir, 'refused.blk');
assert(q('outputdatablock', file) == 0);
c = read_block(file);
assert(c.block.sample_count == 3 && isempty(c.traces.label) && isequal(c.traces.samples, [0; 0; 0]));

% ---- unbinding ----------------------------------------------------------------------------------
assert(q('cleardll') == 0);
out = evalc("r = q('getdbfileversion');");
assert(strcmp(out, "Must Call INITDLL First!\n") && r == 0);
out = evalc("r = q('cleardll');");
assert(strcmp(out, "Must Call INITDLL First!\n"));

confirm_recursive_rmdir(false);
rmdir(dir, 's');
disp('octave quarlo2mesc32 tests passed');
