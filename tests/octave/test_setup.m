% The input, clock, trigger and measurement set-up commands from Octave, without hardware: each
% command's outputs, its messages, and values of the classes a script really passes.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function expect_silent(command)
  out = evalc(command);
  if !isempty(out)
    error('"%s" printed:\n%s', command, out);
  end
end

nin = quarlo('ioinit', '', 1);  % no hardware: one box with inputs 1 and 2
assert(nin == 2);

% "inpgain": the range chosen, kept for the conversion of data ("get").
assert(quarlo('inpgain', [1 2], 5) == 5);
assert(quarlo('inpgain', 2, 5.1, 'ac') == 10);
assert(quarlo('inpgain', 1, 1e-5, 'offset', 0.1) == 10 / 512);
g = quarlo('get', 'inpgain', [1 2]);
assert(abs(g - [10 / 512; 10]) < 1e-6);

% "inpset": decimation factor and the zoom centre frequency set.
[d, cf] = quarlo('inpset', [1 2], 1024, 'bw', 5000);
assert(d == 4 && cf == 0);
[d, cf] = quarlo('inpset', 1, 2048, 'dfac', 15, 'cfreq', 1234.5);
assert(d == 10 && abs(cf - 1234.4999313354492) < 1e-9);
% Channels as int32: refused, not misread.
expect_text(evalc("quarlo('inpset', int32([1 2]), 1024)"),
            "Quarlo(inpset,...) Expect vector at 2nd argument");
% Refused after the zoom is worked out: both outputs still tell what it would have been.
out = evalc("[d, cf] = quarlo('inpset', 1, 8192, 'cfreq', 1000, 'dfac', 4)");
expect_text(out, "Maximum Zoom Record Size is 4096");
assert(d == 4 && cf == 1000);
% Refused before: the second output is empty, the first the command's 0.
out = evalc("[d, cf] = quarlo('inpset', zeros(1, 0), 100)");
expect_text(out, "No channels specified");
assert(d == 0 && isempty(cf));
expect_text(evalc("quarlo('inpset', [], 100)"), "2nd argument must be row or col vector");
out = evalc("quarlo('inpset', [2 1], 100)");
expect_text(out, "Quarlo(inpset,...) Invalid channel number");
out = evalc("quarlo('inpset', 1, 100, 'sclock', 48000)");
expect_text(out, "Invalid sample clock frequency");
% Sparse channel vectors hold only their non-zeros: refused, not misread.
out = evalc("quarlo('inpset', sparse([1 2]), 100)");
expect_text(out, "Quarlo(inpset,...) Expect vector at 2nd argument");

% "trigger": the level set, in percent of range.
t = quarlo('trigger', 1, 'every', 'sourcei', 1, 'level', 50);
assert(abs(t - 53.03300856) < 1e-6);
out = evalc("quarlo('trigger', 1, 'every')");
expect_text(out, "Must specify trigger source");

% "compute": 0 when sent, -1 when refused.
assert(quarlo('compute', [1 2], 2, 1) == 0);
out = evalc("c = quarlo('compute', [1 2], 2, 2)");
expect_text(out, "Resp =Ref Chan");
assert(c == -1);
out = evalc("c = quarlo('compute', {1})");
expect_text(out, "Expect vector at 2nd argument");
assert(c == -1);

% The rest run quietly, or say what the system says.
expect_silent("quarlo('process', 'exp', 10, 'window', [0 1], 'Lines78%')");
expect_silent("quarlo('event', 1, 'AvgStart')");
expect_silent("quarlo('setwindow', 17, [0.5 0.25 1])");
expect_text(evalc("quarlo('setwindow', 5, 1)"), "Warning: Modifying standard FFT window");
out = evalc("quarlo('setkernel', 2, 4)");
assert(strcmp(out, "SetKernel i = 1\n/t/t k = 4\n"));
expect_text(evalc("quarlo('setkernel', 2, zeros(1, 101))"), "Invalid kernel length");
expect_text(evalc("quarlo('settones', 1, [100 NaN])"), "Invalid tone frequency");
expect_text(evalc("quarlo('settones', 1, single(100))"), "Expect vector at 3rd argument");
expect_silent("quarlo('rpmreq', 2, 1, 60, 'status')");
assert(quarlo('rpmreq', 'get') == -1);
expect_silent("quarlo('capture', [1 2], 100, 'function', 2)");
expect_silent("quarlo('playback', 'getmem', 1000, 3)");
expect_silent("quarlo('rawcommand', 0, 4096)");
expect_text(evalc("quarlo('rawcommand', 4100)"), "Packet header claims 5 words, 1 given");
expect_text(evalc("quarlo('process', repmat('x', 1, 300))"), "Illegal string at 2nd argument");

tic;
quarlo('delayms', 20);
assert(toc >= 0.02);

disp('octave set-up command tests passed');
