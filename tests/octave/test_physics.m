% What the simulated boxes measure, through the whole stack, as a table of checks. The bus
% (QUARLO_BUS, see tests/octave/CMakeLists.txt) wires box 1: inputs 1 and 2 to its output 1, input
% 3 to a DC level of 0.25 V, input 4 to white noise of 0.1 V RMS; box 2: input 5 to its output 1
% (group output 3), input 6 to the same output 25 samples later, input 7 to its output 2 (group
% output 4), input 8 to sines of 0.5 V at 5000 Hz and 0.2 V at 5100 Hz.
1;
function x = read(h)
  assert(h >= 0, 'datareq failed: %d', h);
  for k = 1:400
    r = quarlo('datardy', h);
    if r != 0
      break;
    end
    quarlo('delayms', 5, 1);
  end
  assert(r > 0, 'datardy gave %d', r);
  [x, ovl] = quarlo('dataget', h);
end
function [x, ovl] = read2(h)
  for k = 1:400
    if quarlo('datardy', h) != 0
      break;
    end
    quarlo('delayms', 5, 1);
  end
  [x, ovl] = quarlo('dataget', h);
end

image = getenv('QUARLO_TEST_FIRMWARE');
evalc('n = quarlo(''ioinit'', image);');
assert(n == 8);
N = 1024;
fs = 51200;
quarlo('inpset', 1:8, N);
quarlo('inpgain', 1:8, 5);  % the 5 V range (7.07 V peaks)
quarlo('inpgain', 7, 1);    % the 1.25 V range: 5 V peaks overload it
quarlo('outsine', 1, 1000);
quarlo('outlevel', 1, 1.0);
quarlo('outburst', 3, 1, -1, 'rand', 1);  % random without pause
quarlo('outlevel', 3, 0.5);
quarlo('outsine', 4, 1000);
quarlo('outlevel', 4, 5.0);
quarlo('compute', 1:8, [2 6], [1 5]);
quarlo('process', 'add', 100, 'window', 0);  % Hann

w = 0.5 - 0.5 * cos(2 * pi * (0:N - 1)' / N);
line = @(f) round(f * N / fs) + 1;  % 1-based element of a frequency
rows = {};
function rows = check(rows, name, value, lo, hi)
  ok = all(value >= lo) && all(value <= hi);
  rows{end + 1} = sprintf('%-54s %10.6g   [%g, %g]  %s', name, value(1), lo, hi, ...
                          ifelse_text(ok));
  if !ok
    error('physics check failed: %s = %g, want %g..%g', name, value(1), lo, hi);
  end
end
function t = ifelse_text(ok)
  if ok
    t = 'ok';
  else
    t = 'FAILED';
  end
end

s = read(quarlo('datareq', 401, 1:4, 'aspeca'));
[pk, at] = max(s(:, 1));
rows = check(rows, 'sine 1 kHz: line of the peak', at, line(1000), line(1000));
rows = check(rows, 'sine 1 V: level at its line (V^2 RMS)', pk, 0.5 * 10 ^ (-1.43 / 10), 0.5 * 1.01);
rows = check(rows, 'DC 0.25 V: DC line (V^2)', s(1, 3), 0.0625 * 0.98, 0.0625 * 1.02);
expect = 2 * 0.1 ^ 2 * sum(w .^ 2) / sum(w) ^ 2;
rows = check(rows, 'noise 0.1 V RMS: mean line / 2 s^2 ENBW/N', mean(s(2:401, 4)) / expect, 0.95, 1.05);
h = read(quarlo('datareq', 401, 2, 'xfer', 'ref', 1));
rows = check(rows, 'direct wire: |H| at 1 kHz', abs(h(line(1000))), 0.999, 1.001);
rows = check(rows, 'direct wire: phase of H at 1 kHz (deg)', angle(h(line(1000))) * 180 / pi, -0.1, 0.1);
c = read(quarlo('datareq', 401, 2, 'coh', 'ref', 1));
rows = check(rows, 'direct wire: coherence at 1 kHz', c(line(1000)), 0.99, 1);
r = read(quarlo('datareq', N, 6, 'ccor', 'ref', 5));
[~, at] = max(r);
rows = check(rows, 'delay 25 samples: cross-correlation peak lag', at - 1, 25, 25);
[x, ovl] = read2(quarlo('datareq', N, [5 7], 'timea'));
rows = check(rows, 'overload: input 7 (5 V peaks, 1.25 V range) listed', any(ovl == 7), 1, 1);
rows = check(rows, 'overload: input 5 not listed', any(ovl == 5), 0, 0);
rows = check(rows, 'overload: input 7 held at the ADC limit (V)', max(x(:, 2)), 1.25 * 32767 / 23170 - 1e-3, 1.25 * 32767 / 23170 + 1e-3);

% Tone analysis of input 1 (the 1 kHz sine of 1 V from output 1) with a kernel of 64 ones
% decimated by 4: its level, and its phase against the box's time 0 (a sine of phase 0 shows -90
% degrees) whatever the records' start.
evalc('quarlo(''setkernel'', 4, 64); quarlo(''settones'', 1, [1000 1234]);');
t = read(quarlo('datareq', 6, 1, 'whoitone'));
rows = check(rows, 'tone 1 kHz: level (V peak)', abs(t(1) + 1i * t(2)), 0.995, 1.005);
rows = check(rows, 'tone 1 kHz: phase (deg)', angle(t(1) + 1i * t(2)) * 180 / pi, -90.5, -89.5);
rows = check(rows, 'tone 1234 Hz: level (V peak)', abs(t(3) + 1i * t(4)), 0, 0.005);

% Zoom: 256 lines about 5000 Hz at decimation 10 (5120 samples/s, 20 Hz lines).
Nz = 256;
[d, cf] = quarlo('inpset', 1:8, Nz, 'cfreq', 5000, 'dfac', 10);
z = read(quarlo('datareq', Nz, 8, 'timea'));
rows = check(rows, 'zoom: record is complex', iscomplex(z), 1, 1);
rows = check(rows, 'zoom: |z| of the 0.5 V sine at the centre (mean)', mean(abs(z)), 0.5 - 0.2, 0.5 + 0.2);
zs = read(quarlo('datareq', Nz, 8, 'aspeca'));
[pk, at] = max(zs);
rows = check(rows, 'zoom: line of the centre frequency', at, Nz / 2 + 1, Nz / 2 + 1);
rows = check(rows, 'zoom: level at the centre (V^2 RMS)', pk, 0.125 * 0.98, 0.125 * 1.02);
rows = check(rows, 'zoom: 5100 Hz five lines above the centre', zs(Nz / 2 + 6) / 0.02, 0.98, 1.02);
printf('%s\n', rows{:});
quarlo('debug', -79);
printf('physics: all %d checks passed\n', numel(rows));
