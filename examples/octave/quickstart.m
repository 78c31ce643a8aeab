% A first measurement with the Quarlo driver: bring the boxes up, drive a 1 kHz sine, measure the
% averaged spectra of inputs 1 and 2, the transfer function and the coherence between them, print
% the figures, save a plot of the spectra as a PNG and shut down.
%
% On the simulated bus (QUARLO_BUS, by default two 4-input boxes at SCSI ids 1 and 2) output k of
% a box is wired to its input k: input 1 sees output 1, the stimulus, and input 2 sees output 2,
% which here stands in for a device under test (the same sine at half the level, 30 degrees
% ahead). On real boxes wire output 1 to input 1 and to your device, its output to input 2.
%
% Environment: QUARLO_DEMO_FIRMWARE the firmware image (default build/firmware/quarlo.out),
% QUARLO_DEMO_PNG where the plot goes (default quickstart.png in the current folder).
here = fileparts(mfilename('fullpath'));
image = getenv('QUARLO_DEMO_FIRMWARE');
if isempty(image)
  image = fullfile(here, '..', '..', 'build', 'firmware', 'quarlo.out');
end
png = getenv('QUARLO_DEMO_PNG');
if isempty(png)
  png = fullfile(pwd, 'quickstart.png');
end

printf('Quarlo quickstart\n');
if exist(image, 'file') != 2
  error('quickstart: no firmware image at %s (make builds it)', image);
end
[nin, nout, bw] = quarlo('ioinit', image);
printf('\nioinit: %d inputs, %d outputs, bandwidth %d Hz\n', nin, nout, bw);
if nin < 2 || nout < 2
  quarlo('debug', -79);
  error('quickstart: needs a box with two inputs and two outputs');
end

% The source: 1 V peak at 1 kHz on output 1; output 2 the "device": 0.5 V, 30 degrees ahead.
f0 = 1000;
quarlo('outsine', 1, f0);
quarlo('outlevel', 1, 1.0);
quarlo('outsine', 2, f0);
quarlo('outlevel', 2, 0.5);
quarlo('outphase', 2, 30);

% The inputs: records of 1024 samples at 51200 samples/s (400 lines of 50 Hz up to 20 kHz),
% ranges for signals up to 2 V, 20 Hann-windowed spectra averaged; the auto spectra of inputs 1
% and 2 and the pair (response 2, reference 1).
N = 1024;
lines = 401;
quarlo('inpset', [1 2], N);
quarlo('inpgain', [1 2], 2);
quarlo('compute', [1 2], 2, 1);
quarlo('process', 'add', 20, 'window', 0);

% Asks for one function and waits for it.
function [x, navg] = measure(varargin)
  h = quarlo('datareq', varargin{:});
  if h < 0
    error('quickstart: datareq refused (%d)', h);
  end
  navg = 0;
  for k = 1:1000
    navg = quarlo('datardy', h);
    if navg != 0
      break;
    end
    quarlo('delayms', 5);
  end
  if navg <= 0
    error('quickstart: no data (%d)', navg);
  end
  [x, ovl] = quarlo('dataget', h);
end

[auto, navg] = measure(lines, [1 2], 'aspeca');  % volts^2 (RMS) per line
H = measure(lines, 2, 'xfer', 'ref', 1);
C = measure(lines, 2, 'coh', 'ref', 1);

df = 51200 / N;
f = (0:lines - 1)' * df;
[pk, at] = max(auto(:, 1));
k0 = round(f0 / df) + 1;
printf('\n%d averages, %g Hz per line\n', navg, df);
printf('input 1: peak at %g Hz, %.4f V RMS (%.2f dBV)\n', f(at), sqrt(pk), 10 * log10(pk));
[pk2, at2] = max(auto(:, 2));
printf('input 2: peak at %g Hz, %.4f V RMS (%.2f dBV)\n', f(at2), sqrt(pk2), 10 * log10(pk2));
printf('transfer 2/1 at %g Hz: magnitude %.4f, phase %.2f degrees\n', f(k0), abs(H(k0)), ...
       angle(H(k0)) * 180 / pi);
printf('coherence at %g Hz: %.4f\n', f(k0), C(k0));

% The plot: both spectra in dB re 1 V^2, and the transfer magnitude with the coherence.
plotted = false;
if !isempty(available_graphics_toolkits()) && !isempty(getenv('DISPLAY'))
  fig = figure('position', [0 0 900 640]);
  subplot(2, 1, 1);
  floor_db = -160;
  plot(f / 1000, max(10 * log10(auto + 1e-30), floor_db));
  grid on;
  xlabel('frequency (kHz)');
  ylabel('dB re 1 V^2');
  title(sprintf('averaged auto spectra (%d averages, Hann)', navg));
  legend('input 1', 'input 2');
  subplot(2, 1, 2);
  sure = C > 0.9;  % the transfer function where the coherence vouches for it
  plot(f / 1000, C, '-', f(sure) / 1000, abs(H(sure)), 'o');
  grid on;
  axis([0 f(end) / 1000 0 1.1]);
  xlabel('frequency (kHz)');
  legend('coherence', '|H| input 2 / input 1 (coherence > 0.9)', 'location', 'east');
  title('transfer function and coherence');
  drawnow;
  frame = getframe(fig);
  imwrite(frame.cdata, png);
  close(fig);
  plotted = true;
  printf('\nplot saved to %s\n', png);
else
  printf('\nno display for graphics: no plot saved (make demo runs under xvfb-run)\n');
end

quarlo('debug', -79);
printf('shut down\n');
